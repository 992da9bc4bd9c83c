// The camera layer's public surface: the records it hands out, its two
// enumerations, the seven callbacks a caller can register, and the Zcs
// functions. The layer serves one camera at a time; its state is
// process-wide, each part owned by one unit of the layer under that unit's
// lock (see docs/architecture.md).
#ifndef TZ_CAMERA_ZCS_SDK_H_
#define TZ_CAMERA_ZCS_SDK_H_

#include <cstdint>
#include <string>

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

// Callback setters: store pFunc, replacing any earlier one; null
// unregisters. Call before the first scan.
void ZcsSetWatchCameraStatusCallbackFunc(ZcsWatchCameraStatusCallbackFunc pFunc);
void ZcsSetCapturedImageCallbackFunc(ZcsCapturedImageCallbackFunc pFunc);
void ZcsSetCreatedImageDataCallbackFunc(ZcsCreatedImageDataCallbackFunc pFunc);
void ZcsSetSavedImageFileCallbackFunc(ZcsSavedImageFileCallbackFunc pFunc);
void ZcsSetConnectedCameraRemovedCallbackFunc(ZcsConnectedCameraRemovedCallbackFunc pFunc);
void ZcsSetRequestStartConnectCameraCallbackFunc(ZcsRequestStartConnectCameraCallbackFunc pFunc);
void ZcsSetNotificationCallbackFunc(ZcsNotificationCallbackFunc pFunc);

// Rescans the devices, selects the current device, returns the number of
// supported cameras found; raises notification 0 when the scan saw a camera
// in mass-storage mode. Pipe thread.
uint32_t ZcsGetZelvanTetheringDeviceList();
// A copy of the current device's name (at most 31 characters; empty before
// any scan found a camera), taken under the discovery lock so that a scan
// on another thread cannot change it midway. Any thread.
std::string ZcsCopyCurrentDeviceName();
// Opens the current device, switches it to tethering and starts polling.
// Pipe thread.
bool ZcsStartTethering();
// Stops polling and switches the camera back (about two seconds with a
// session); always true. Pipe thread.
bool ZcsEndTethering();
// Asks the watch thread to press the shutter, or to release it while held;
// returns at once; always true. Pipe thread.
bool ZcsDoCapture();
// Tells the camera that the current picture has been received (product 0
// only); always true. Watch thread (from the saved-file callback).
bool ZcsClearCurrentCapturedImageFile();
// Reaction to a device-change broadcast. Main thread; also the lost-camera
// probe thread, when a camera that stopped answering answers again
// (lost_camera_watch.h).
void ZcsOnChangedUsbDevicesConnect();

#endif  // TZ_CAMERA_ZCS_SDK_H_
