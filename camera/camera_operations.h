// The PTP operations the camera layer sends: three standard and ten
// vendor operations, each a function that builds its parameters from the
// camera layer's state, runs the transaction and hands a data phase to its
// own callback. They work on the session's opened camera
// (CopySessionDevice) and return kEFail without sending when none is open.
//
// State: this unit owns the shutter latch (m_IsContinuesReleasingNow),
// under its own lock; everything else it reads or fills belongs to the
// discovery, session, status and retrieval units.
#ifndef TZ_CAMERA_CAMERA_OPERATIONS_H_
#define TZ_CAMERA_CAMERA_OPERATIONS_H_

#include <cstdint>

#include "camera/zcs_sdk.h"
#include "ptp/mtp_transport.h"

// Fills FirmwareVersion of *pDeviceInfo from a DeviceInfo dataset of
// DataNBytes bytes (see ReadDeviceVersion in ptp/ptp_dataset.h): empty when
// the dataset ends before its DeviceVersion, cut to 31 characters. A null
// pDeviceInfo is ignored. Any thread.
void SetDeviceInfoFromDeviceInfoDataset(ZCS_DEVICE_INFO* pDeviceInfo, const uint8_t* pData,
                                        uint32_t DataNBytes);

// The model code sent as the second vendor-mode parameter, per product.
uint32_t ZelvanModelCode(EZcsProductNameID product);

platform::wpd::HRESULT SendSetZelvanVendorMode(bool blIsStart);
// The vendor mode with the model code of `product` (the session's camera)
// rather than the current selection's.
platform::wpd::HRESULT SendSetZelvanVendorModeFor(bool blIsStart, EZcsProductNameID product);
platform::wpd::HRESULT SendInitiateZelvanCapture();
platform::wpd::HRESULT SendTerminateZelvanCapture();
platform::wpd::HRESULT SendReceivedZelvanCreatedObject();
platform::wpd::HRESULT SendSetCardWritingMode(bool SD1, bool SD2);
platform::wpd::HRESULT SendSetCardWritingModeAuto();
platform::wpd::HRESULT SendDeleteTransferCandidate();
// Reads the DeviceInfo dataset; its firmware version goes into *pInfo.
platform::wpd::HRESULT SendGetDeviceInfo(ZCS_DEVICE_INFO* pInfo);
platform::wpd::HRESULT SendGetAllCondition();
platform::wpd::HRESULT SendGetObjectInfo();
platform::wpd::HRESULT SendGetTransferCandidateFileInfo(int32_t RequestTransferImageType);
platform::wpd::HRESULT SendGetCamFileOperationCommand();

// GetObject of `handle` and GetTransferFileDataBlock of the commanded block,
// with the data phase handed to `pFunc` piece by piece as it arrives (see
// MtcSendCommandWithReceiveDataStream); *pReceivedNBytes gets the bytes
// handed over. The picture's bytes are never held whole in memory.
platform::wpd::HRESULT SendGetObjectStreamed(uint32_t handle, const ReceivedDataPieceCallback& pFunc,
                                             uint32_t* pReceivedNBytes);
platform::wpd::HRESULT SendGetTransferFileDataBlockStreamed(const ReceivedDataPieceCallback& pFunc,
                                                            uint32_t* pReceivedNBytes);

// Data callbacks of this unit (the ObjectInfo, transfer-candidate and
// file-operation callbacks belong to picture retrieval,
// camera/image_retrieval.h).
void ReceivedGetDeviceInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);
void ReceivedGetAllConditionDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);

// Whether an initiate answered OK left the shutter held (continuous drive,
// or bulb without the bulb timer) and no terminate answered OK since; the
// next capture request then releases it. Any thread.
bool IsContinuesReleasingNow();
// Sets the latch. For tests.
void SetContinuesReleasingNowForTesting(bool held);

#endif  // TZ_CAMERA_CAMERA_OPERATIONS_H_
