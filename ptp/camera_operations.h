// The PTP operations the camera layer sends: three standard and eleven
// vendor operations, each a function that builds its parameters from the
// camera layer's state, runs the transaction and hands a data phase to its
// own callback. They work on the opened camera (m_pDevice) and return
// kEFail without sending when none is open.
#ifndef TZ_PTP_CAMERA_OPERATIONS_H_
#define TZ_PTP_CAMERA_OPERATIONS_H_

#include <cstdint>

#include "camera/zcs_sdk.h"
#include "ptp/mtp_transport.h"

enum EPtpOperationCode : uint32_t {
  GetDeviceInfo = 0x1001,
  GetObjectInfo = 0x1008,
  GetObject = 0x1009,
  SetZelvanVendorMode = 0x9001,
  ReceivedZelvanCreatedObject = 0x9003,
  SetCardWritingMode = 0x9004,
  GetZelvanMainImage = 0x9008,
  GetTransferCandidateFileInfo = 0x900B,
  GetCamFileOperationCommand = 0x900C,
  GetTransferFileDataBlock = 0x900D,
  DeleteTransferCandidate = 0x900E,
  GetAllCondition = 0x900F,
  InitiateZelvanCapture = 0x9011,
  TerminateZelvanCapture = 0x9012,
};

enum EResponseCode : uint32_t {
  OK = 0x2001,
};

// The model code sent as the second vendor-mode parameter, per product.
uint32_t ZelvanModelCode(EZcsProductNameID product);

HRESULT SendSetZelvanVendorMode(bool blIsStart);
HRESULT SendInitiateZelvanCapture();
HRESULT SendTerminateZelvanCapture();
HRESULT SendReceivedZelvanCreatedObject();
HRESULT SendSetCardWritingMode(bool SD1, bool SD2);
HRESULT SendSetCardWritingModeAuto();
HRESULT SendDeleteTransferCandidate();
HRESULT SendGetDeviceInfo();
HRESULT SendGetAllCondition();
HRESULT SendGetObjectInfo();
HRESULT SendGetObject();
HRESULT SendGetZelvanMainImage();
HRESULT SendGetTransferCandidateFileInfo(int32_t RequestTransferImageType);
HRESULT SendGetCamFileOperationCommand();
HRESULT SendGetTransferFileDataBlock();

// Data callbacks of this unit (the ObjectInfo, transfer-candidate and
// object callbacks belong to picture retrieval, camera/image_retrieval.h).
void ReceivedGetDeviceInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);
void ReceivedGetAllConditionDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);
void ReceivedGetZelvanMainImageDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);
void ReceivedGetCamFileOperationCommandDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);
void ReceivedGetTransferFileDataBlockDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);

#endif  // TZ_PTP_CAMERA_OPERATIONS_H_
