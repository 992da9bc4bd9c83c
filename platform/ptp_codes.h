// The PTP codes this system speaks: the standard and Zelvan vendor
// operation codes, the response codes, the object formats, and the values
// of the camera's status that change how the shutter is released. One
// table shared by the helper and the camera stand-in. Constants only.
#ifndef TZ_PLATFORM_PTP_CODES_H_
#define TZ_PLATFORM_PTP_CODES_H_

#include <cstdint>

namespace platform {
namespace ptp {

// Operation codes: the standard ones (0x1xxx), then the vendor ones
// (0x9xxx).
constexpr uint16_t kOperationGetDeviceInfo = 0x1001;
constexpr uint16_t kOperationOpenSession = 0x1002;
constexpr uint16_t kOperationCloseSession = 0x1003;
constexpr uint16_t kOperationGetObjectInfo = 0x1008;
constexpr uint16_t kOperationGetObject = 0x1009;
constexpr uint16_t kOperationSetZelvanVendorMode = 0x9001;
constexpr uint16_t kOperationReceivedZelvanCreatedObject = 0x9003;
constexpr uint16_t kOperationSetCardWritingMode = 0x9004;
constexpr uint16_t kOperationGetZelvanMainImage = 0x9008;
constexpr uint16_t kOperationGetTransferCandidateFileInfo = 0x900B;
constexpr uint16_t kOperationGetCamFileOperationCommand = 0x900C;
constexpr uint16_t kOperationGetTransferFileDataBlock = 0x900D;
constexpr uint16_t kOperationDeleteTransferCandidate = 0x900E;
constexpr uint16_t kOperationGetAllCondition = 0x900F;
constexpr uint16_t kOperationInitiateZelvanCapture = 0x9011;
constexpr uint16_t kOperationTerminateZelvanCapture = 0x9012;
// The first vendor operation code.
constexpr uint16_t kFirstVendorOperation = 0x9000;

// Response codes.
constexpr uint16_t kResponseOk = 0x2001;
constexpr uint16_t kResponseGeneralError = 0x2002;
constexpr uint16_t kResponseSessionNotOpen = 0x2003;
constexpr uint16_t kResponseOperationNotSupported = 0x2005;
constexpr uint16_t kResponseParameterNotSupported = 0x2006;
constexpr uint16_t kResponseInvalidObjectHandle = 0x2009;
constexpr uint16_t kResponseAccessDenied = 0x200F;
constexpr uint16_t kResponseNoValidObjectInfo = 0x2015;
constexpr uint16_t kResponseDeviceBusy = 0x2019;
constexpr uint16_t kResponseInvalidParameter = 0x201D;
constexpr uint16_t kResponseSessionAlreadyOpen = 0x201E;

// Object format codes of ObjectInfo and the transfer-candidate file info.
constexpr uint16_t kFormatExifJpeg = 0x3801;
constexpr uint16_t kFormatJfif = 0x3808;
constexpr uint16_t kFormatZelvanRaw = 0xB802;

// Exposure modes in which the shutter stays open while it is held (bulb).
inline bool IsBulbExposureMode(uint32_t exposure_mode) {
  return exposure_mode == 9 || exposure_mode == 12 || exposure_mode == 20;
}

// Drive modes that shoot continuously while the shutter is held.
inline bool IsContinuousDriveMode(uint32_t drive_mode) {
  return drive_mode == 4 || drive_mode == 5 || drive_mode == 6;
}

}  // namespace ptp
}  // namespace platform

#endif  // TZ_PLATFORM_PTP_CODES_H_
