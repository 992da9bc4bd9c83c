// The records, enumerations and callback types of the camera layer's
// public surface (camera/zcs_sdk.h), in a header of their own so that the
// layer's units use them without depending on the surface's functions.
#ifndef TZ_CAMERA_ZCS_TYPES_H_
#define TZ_CAMERA_ZCS_TYPES_H_

#include <cstdint>

namespace camera {

// One entry of the device table.
struct ZcsDeviceInfo {
  char device_name[32];       // the device's description, 8-bit, NUL-terminated
  char firmware_version[32];  // DeviceVersion of the camera's DeviceInfo, 8-bit
};

// The camera's state as last polled.
struct ZcsCameraStatus {
  bool has_created_object;
  uint32_t created_object_handle;
  uint32_t shutter_speed_numerator;
  uint32_t shutter_speed_denominator;
  uint32_t aperture;  // F-number times ten
  uint32_t iso_speed;
  char white_balance[32];
  bool is_save_raw_and_jpeg_mode;
  uint32_t exposure_mode;  // 9, 12 and 20 are the bulb modes
  uint32_t mirror_up_mode;
  uint32_t drive_mode;  // 4, 5 and 6 are the continuous modes
  uint32_t sd1_writing_flag;
  uint32_t sd2_writing_flag;
  uint32_t spare1;
  uint32_t spare2;
  bool is_bulb_timer;
  uint32_t status_flags;  // bit 11: the mirror is up
};

// The ObjectInfo dataset of the last picture fetched by standard retrieval.
struct ZcsMtpObjectInfoDataSet {
  uint32_t storage_id;
  uint16_t object_format;
  uint16_t protection_status;
  uint32_t object_compressed_size;
  uint16_t thumb_format;
  uint32_t thumb_compressed_size;
  uint32_t thumb_pix_width;
  uint32_t thumb_pix_height;
  uint32_t image_pix_width;
  uint32_t image_pix_height;
  uint32_t image_bit_depth;
  uint32_t parent_object;
  uint16_t association_type;
  uint32_t association_desc;
  uint32_t sequence_number;
  char filename[512];
};

enum EZcsNotificationCode : int32_t {
  kZcsNotificationUsbModeNotPtp = 0,
  kZcsNotificationFirmwareNotSupported = 1,
};

enum EZcsProductNameID : int32_t {
  kZcsProductRx70 = 0,
  kZcsProductQ7 = 1,
  kZcsProductQs = 2,
  kZcsProductQ7MarkIi = 3,
};

typedef void (*ZcsWatchCameraStatusCallbackFunc)(ZcsCameraStatus* camera_status);
typedef void (*ZcsCapturedImageCallbackFunc)(uint32_t ptp_object_handle_id);
typedef void (*ZcsCreatedImageDataCallbackFunc)(char* path, bool is_save_raw_and_jpeg_mode, uint32_t n_bytes);
// The saved-file callback returns true when the picture stored whole may be
// taken off the camera (the plug-in has been told that it is complete);
// false leaves it there. Its result is ignored when file_access_error is set.
typedef bool (*ZcsSavedImageFileCallbackFunc)(char* path, bool is_save_raw_and_jpeg_mode, uint32_t n_bytes,
                                              bool file_access_error);
typedef void (*ZcsConnectedCameraRemovedCallbackFunc)();
typedef void (*ZcsRequestStartConnectCameraCallbackFunc)();
typedef void (*ZcsNotificationCallbackFunc)(EZcsNotificationCode code);

}  // namespace camera

#endif  // TZ_CAMERA_ZCS_TYPES_H_
