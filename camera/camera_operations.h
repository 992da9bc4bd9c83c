// The PTP operations the camera layer sends: three standard and eleven
// vendor operations, each a function that builds its parameters from the
// camera layer's state, runs the transaction and hands a data phase to its
// own callback. They work on the opened camera (m_pDevice) and return
// kEFail without sending when none is open.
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
platform::wpd::HRESULT SendInitiateZelvanCapture();
platform::wpd::HRESULT SendTerminateZelvanCapture();
platform::wpd::HRESULT SendReceivedZelvanCreatedObject();
platform::wpd::HRESULT SendSetCardWritingMode(bool SD1, bool SD2);
platform::wpd::HRESULT SendSetCardWritingModeAuto();
platform::wpd::HRESULT SendDeleteTransferCandidate();
platform::wpd::HRESULT SendGetDeviceInfo();
platform::wpd::HRESULT SendGetAllCondition();
platform::wpd::HRESULT SendGetObjectInfo();
platform::wpd::HRESULT SendGetObject();
platform::wpd::HRESULT SendGetZelvanMainImage();
platform::wpd::HRESULT SendGetTransferCandidateFileInfo(int32_t RequestTransferImageType);
platform::wpd::HRESULT SendGetCamFileOperationCommand();
platform::wpd::HRESULT SendGetTransferFileDataBlock();

// Data callbacks of this unit (the ObjectInfo, transfer-candidate and
// object callbacks belong to picture retrieval, camera/image_retrieval.h).
void ReceivedGetDeviceInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);
void ReceivedGetAllConditionDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);
void ReceivedGetZelvanMainImageDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);
void ReceivedGetCamFileOperationCommandDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);
void ReceivedGetTransferFileDataBlockDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);

#endif  // TZ_CAMERA_CAMERA_OPERATIONS_H_
