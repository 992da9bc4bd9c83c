// The records, enumerations and callback types of the camera layer's
// public surface (camera/zcs_sdk.h), in a header of their own so that the
// layer's units use them without depending on the surface's functions.
#ifndef TZ_CAMERA_ZCS_TYPES_H_
#define TZ_CAMERA_ZCS_TYPES_H_

#include <cstdint>

// One entry of the device table.
struct ZCS_DEVICE_INFO {
  char DeviceName[32];       // the device's description, 8-bit, NUL-terminated
  char FirmwareVersion[32];  // DeviceVersion of the camera's DeviceInfo, 8-bit
};

// The camera's state as last polled.
struct ZCS_CAMERA_STATUS {
  bool HasCreatedObject;
  uint32_t CreatedObjectHandle;
  uint32_t ShutterSpeedNumerator;
  uint32_t ShutterSpeedDenominator;
  uint32_t Aperture;  // F-number times ten
  uint32_t IsoSpeed;
  char WhiteBalance[32];
  bool IsSaveRawAndJpegMode;
  uint32_t ExposureMode;  // 9, 12 and 20 are the bulb modes
  uint32_t MirrorUpMode;
  uint32_t DriveMode;  // 4, 5 and 6 are the continuous modes
  uint32_t SD1WritingFlag;
  uint32_t SD2WritingFlag;
  uint32_t Spare1;
  uint32_t Spare2;
  bool IsBulbTimer;
  uint32_t StatusFlags;  // bit 11: the mirror is up
};

// The ObjectInfo dataset of the last picture fetched by standard retrieval.
struct ZCS_MTP_OBJECT_INFO_DATA_SET {
  uint32_t StorageID;
  uint16_t ObjectFormat;
  uint16_t ProtectionStatus;
  uint32_t ObjectCompressedSize;
  uint16_t ThumbFormat;
  uint32_t ThumbCompressedSize;
  uint32_t ThumbPixWidth;
  uint32_t ThumbPixHeight;
  uint32_t ImagePixWidth;
  uint32_t ImagePixHeight;
  uint32_t ImageBitDepth;
  uint32_t ParentObject;
  uint16_t AssociationType;
  uint32_t AssociationDesc;
  uint32_t SequenceNumber;
  char Filename[512];
};

enum EZcsNotificationCode : int32_t {
  ZCS_NOTIFICATION_USB_MODE_NOT_PTP = 0,
  ZCS_NOTIFICATION_FIRMWARE_NOT_SUPPORTED = 1,
};

enum EZcsProductNameID : int32_t {
  ZCS_PRODUCT_RX70 = 0,
  ZCS_PRODUCT_Q7 = 1,
  ZCS_PRODUCT_QS = 2,
  ZCS_PRODUCT_Q7_MARK_II = 3,
};

typedef void (*ZcsWatchCameraStatusCallbackFunc)(ZCS_CAMERA_STATUS* pCameraStatus);
typedef void (*ZcsCapturedImageCallbackFunc)(uint32_t PtpObjectHandleID);
typedef void (*ZcsCreatedImageDataCallbackFunc)(char* pPath, bool IsSaveRawAndJpegMode, uint32_t NBytes);
// The saved-file callback returns true when the picture stored whole may be
// taken off the camera (the plug-in has been told that it is complete);
// false leaves it there. Its result is ignored when FileAccessError is set.
typedef bool (*ZcsSavedImageFileCallbackFunc)(char* pPath, bool IsSaveRawAndJpegMode, uint32_t NBytes,
                                              bool FileAccessError);
typedef void (*ZcsConnectedCameraRemovedCallbackFunc)();
typedef void (*ZcsRequestStartConnectCameraCallbackFunc)();
typedef void (*ZcsNotificationCallbackFunc)(EZcsNotificationCode eCode);

#endif  // TZ_CAMERA_ZCS_TYPES_H_
