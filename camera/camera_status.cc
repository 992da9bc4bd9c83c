// Decoding of the all-condition block (see camera_status.h).
#include "camera/camera_status.h"

#include <atomic>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace {

// Guards the polled status against a reader on one thread while a poll on
// another rewrites it.
platform::Mutex g_CameraStatusLock;
// The camera's status as last polled; all zero before the first poll.
ZCS_CAMERA_STATUS g_CameraStatus GUARDED_BY(g_CameraStatusLock) = {};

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
uint32_t ReadWord(const uint8_t* pBlock, uint32_t uOffset) {
  return platform::GetLe32(pBlock + uOffset);
}

bool IsRawPlusJpegFormatPair(uint32_t uFirst, uint32_t uSecond) {
  if (uFirst == 3 || uFirst == 4) return true;
  if (uSecond == 3 || uSecond == 4) return true;
  if (uFirst == 0 && (uSecond == 1 || uSecond == 2)) return true;
  if (uSecond == 0 && (uFirst == 1 || uFirst == 2)) return true;
  return false;
}

}  // namespace

const char* CameraWhiteBalanceName(uint32_t uCode) {
  if (uCode < kWhiteBalanceNameCount) return kWhiteBalanceNames[uCode];
  return "Auto";
}

bool IsRawPlusCaptureMode(const uint8_t* pBlock) {
  if (pBlock == nullptr) return false;
  return IsRawPlusJpegFormatPair(ReadWord(pBlock, kOffsetFirstFormat),
                                 ReadWord(pBlock, kOffsetSecondFormat));
}

bool SetCameraStatusBy(const uint8_t* pBlock, uint32_t DataNBytes) {
  if (pBlock == nullptr || DataNBytes < kAllConditionBlockMinBytes) return false;

  // Decoded aside, then published whole, so a reader never sees a mix of
  // two polls.
  ZCS_CAMERA_STATUS s = CopyCameraStatus();
  s.HasCreatedObject = ReadWord(pBlock, kOffsetHasCreatedObject) == 1;
  s.CreatedObjectHandle = ReadWord(pBlock, kOffsetCreatedObjectHandle);
  s.ExposureMode = ReadWord(pBlock, kOffsetExposureMode);
  s.MirrorUpMode = ReadWord(pBlock, kOffsetMirrorUpMode);
  s.DriveMode = ReadWord(pBlock, kOffsetDriveMode);
  s.ShutterSpeedNumerator = ReadWord(pBlock, kOffsetShutterSpeedNumerator);
  s.ShutterSpeedDenominator = ReadWord(pBlock, kOffsetShutterSpeedDenominator);
  s.Aperture = ReadWord(pBlock, kOffsetAperture);
  s.IsoSpeed = ReadWord(pBlock, kOffsetIsoSpeed);

  // Every name fits: the longest is 11 characters.
  const char* pName = CameraWhiteBalanceName(ReadWord(pBlock, kOffsetWhiteBalance));
  std::memset(s.WhiteBalance, 0, sizeof(s.WhiteBalance));
  std::strncpy(s.WhiteBalance, pName, sizeof(s.WhiteBalance) - 1);

  s.IsSaveRawAndJpegMode = IsRawPlusCaptureMode(pBlock);
  s.SD1WritingFlag = ReadWord(pBlock, kOffsetSD1WritingFlag);
  s.SD2WritingFlag = ReadWord(pBlock, kOffsetSD2WritingFlag);
  s.Spare1 = ReadWord(pBlock, kOffsetSpare1);
  s.Spare2 = ReadWord(pBlock, kOffsetSpare2);
  s.IsBulbTimer = (ReadWord(pBlock, kOffsetBulbTimer) & kBulbTimerBit) != 0;
  s.StatusFlags = ReadWord(pBlock, kOffsetStatusFlags);
  ReplaceCameraStatus(s);
  return true;
}

ZCS_CAMERA_STATUS CopyCameraStatus() {
  platform::MutexLock lock(&g_CameraStatusLock);
  return g_CameraStatus;
}

void ReplaceCameraStatus(const ZCS_CAMERA_STATUS& status) {
  platform::MutexLock lock(&g_CameraStatusLock);
  g_CameraStatus = status;
}

namespace {

// The length of the last all-condition block when it was too short to
// decode, kStatusBlockWhole when it was whole: what the status log lines
// said last. Any thread that polls.
constexpr uint32_t kStatusBlockWhole = 0xFFFFFFFFu;
std::atomic<uint32_t> g_ShortStatusBlockBytes{kStatusBlockWhole};

}  // namespace

bool TakeCameraStatusBlock(const uint8_t* pBlock, uint32_t DataNBytes) {
  const bool whole = SetCameraStatusBy(pBlock, DataNBytes);
  const uint32_t length = pBlock == nullptr ? 0 : DataNBytes;
  const uint32_t before = g_ShortStatusBlockBytes.exchange(whole ? kStatusBlockWhole : length);
  if (whole && before != kStatusBlockWhole) {
    platform::Log("camera status: whole again (%u bytes); the status is read from it", length);
  } else if (!whole && before != length) {
    platform::Log("camera status: a block of %u bytes, shorter than the %u it needs, is ignored; the status stays "
                  "as last read until a whole one comes",
                  length, kAllConditionBlockMinBytes);
  }
  return whole;
}
