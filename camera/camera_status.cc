// Decoding of the all-condition block (see camera_status.h).
#include "camera/camera_status.h"

#include <atomic>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace camera {

namespace {

// Guards the polled status against a reader on one thread while a poll on
// another rewrites it.
platform::Mutex g_camera_status_lock;
// The camera's status as last polled; all zero before the first poll.
ZcsCameraStatus g_camera_status GUARDED_BY(g_camera_status_lock) = {};

// Byte offsets of the words the layer reads from the all-condition block.
constexpr uint32_t kOffsetHasCreatedObject = 32;
constexpr uint32_t kOffsetCreatedObjectHandle = 36;
constexpr uint32_t kOffsetStatusFlags = 104;
constexpr uint32_t kOffsetWhiteBalance = 120;
constexpr uint32_t kOffsetExposureMode = 184;
constexpr uint32_t kOffsetMirrorUpMode = 196;
constexpr uint32_t kOffsetShutterSpeedNumerator = 272;
constexpr uint32_t kOffsetShutterSpeedDenominator = 276;
constexpr uint32_t kOffsetAperture = 280;
constexpr uint32_t kOffsetIsoSpeed = 312;
constexpr uint32_t kOffsetFirstFormat = 464;
constexpr uint32_t kOffsetSecondFormat = 468;
constexpr uint32_t kOffsetSD1WritingFlag = 476;
constexpr uint32_t kOffsetSD2WritingFlag = 480;
constexpr uint32_t kOffsetSpare1 = 484;
constexpr uint32_t kOffsetSpare2 = 488;
constexpr uint32_t kOffsetDriveMode = 492;
constexpr uint32_t kOffsetBulbTimer = 504;

static_assert(kOffsetBulbTimer + 4 == kAllConditionBlockMinBytes,
              "the minimum block size must cover the last word read");

constexpr uint32_t kBulbTimerBit = 0x40;

// The names of white-balance codes 0 to 17; "Flasd" is the camera's own
// spelling, which the plug-in expects.
constexpr const char* kWhiteBalanceNames[] = {
    "AWB",         "Daylight",    "Shade",       "Cloudy", "FL-D", "FL-N",     "FL-W",
    "Tungsten",    "Flasd",       "MWB1",        "MWB2",   "MWB3", "Color Temp1",
    "Color Temp2", "Color Temp3", "FL-L",        "CTE",    "Multi AWB",
};
constexpr uint32_t kWhiteBalanceNameCount = sizeof(kWhiteBalanceNames) / sizeof(kWhiteBalanceNames[0]);
static_assert(kWhiteBalanceNameCount == 18, "white-balance codes 0 to 17");

// Callers have checked that the block holds offset + 4 bytes.
uint32_t ReadWord(const uint8_t* block, uint32_t offset) {
  return platform::GetLe32(block + offset);
}

bool IsRawPlusJpegFormatPair(uint32_t first, uint32_t second) {
  if (first == 3 || first == 4) return true;
  if (second == 3 || second == 4) return true;
  if (first == 0 && (second == 1 || second == 2)) return true;
  if (second == 0 && (first == 1 || first == 2)) return true;
  return false;
}

}  // namespace

const char* CameraWhiteBalanceName(uint32_t code) {
  if (code < kWhiteBalanceNameCount) return kWhiteBalanceNames[code];
  return "Auto";
}

bool IsRawPlusCaptureMode(const uint8_t* block) {
  if (block == nullptr) return false;
  return IsRawPlusJpegFormatPair(ReadWord(block, kOffsetFirstFormat),
                                 ReadWord(block, kOffsetSecondFormat));
}

bool SetCameraStatusBy(const uint8_t* block, uint32_t data_n_bytes) {
  if (block == nullptr || data_n_bytes < kAllConditionBlockMinBytes) return false;

  // Decoded aside, then published whole, so a reader never sees a mix of
  // two polls.
  ZcsCameraStatus s = CopyCameraStatus();
  s.has_created_object = ReadWord(block, kOffsetHasCreatedObject) == 1;
  s.created_object_handle = ReadWord(block, kOffsetCreatedObjectHandle);
  s.exposure_mode = ReadWord(block, kOffsetExposureMode);
  s.mirror_up_mode = ReadWord(block, kOffsetMirrorUpMode);
  s.drive_mode = ReadWord(block, kOffsetDriveMode);
  s.shutter_speed_numerator = ReadWord(block, kOffsetShutterSpeedNumerator);
  s.shutter_speed_denominator = ReadWord(block, kOffsetShutterSpeedDenominator);
  s.aperture = ReadWord(block, kOffsetAperture);
  s.iso_speed = ReadWord(block, kOffsetIsoSpeed);

  // Every name fits: the longest is 11 characters.
  const char* name = CameraWhiteBalanceName(ReadWord(block, kOffsetWhiteBalance));
  std::memset(s.white_balance, 0, sizeof(s.white_balance));
  std::strncpy(s.white_balance, name, sizeof(s.white_balance) - 1);

  s.is_save_raw_and_jpeg_mode = IsRawPlusCaptureMode(block);
  s.sd1_writing_flag = ReadWord(block, kOffsetSD1WritingFlag);
  s.sd2_writing_flag = ReadWord(block, kOffsetSD2WritingFlag);
  s.spare1 = ReadWord(block, kOffsetSpare1);
  s.spare2 = ReadWord(block, kOffsetSpare2);
  s.is_bulb_timer = (ReadWord(block, kOffsetBulbTimer) & kBulbTimerBit) != 0;
  s.status_flags = ReadWord(block, kOffsetStatusFlags);
  ReplaceCameraStatus(s);
  return true;
}

ZcsCameraStatus CopyCameraStatus() {
  platform::MutexLock lock(&g_camera_status_lock);
  return g_camera_status;
}

void ReplaceCameraStatus(const ZcsCameraStatus& status) {
  platform::MutexLock lock(&g_camera_status_lock);
  g_camera_status = status;
}

namespace {

// The length of the last all-condition block when it was too short to
// decode, kStatusBlockWhole when it was whole: what the status log lines
// said last. Any thread that polls.
constexpr uint32_t kStatusBlockWhole = 0xFFFFFFFFu;
std::atomic<uint32_t> g_short_status_block_bytes{kStatusBlockWhole};

}  // namespace

bool TakeCameraStatusBlock(const uint8_t* block, uint32_t data_n_bytes) {
  const bool whole = SetCameraStatusBy(block, data_n_bytes);
  const uint32_t length = block == nullptr ? 0 : data_n_bytes;
  const uint32_t before = g_short_status_block_bytes.exchange(whole ? kStatusBlockWhole : length);
  if (whole && before != kStatusBlockWhole) {
    platform::Log("camera status: whole again (%u bytes); the status is read from it", length);
  } else if (!whole && before != length) {
    platform::Log("camera status: a block of %u bytes, shorter than the %u it needs, is ignored; the status stays "
                  "as last read until a whole one comes",
                  length, kAllConditionBlockMinBytes);
  }
  return whole;
}

}  // namespace camera
