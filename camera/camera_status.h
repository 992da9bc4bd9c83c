// The camera's status as last polled, and the decoding of the camera's
// all-condition block into it.
//
// State: this unit owns the polled status (g_camera_status, defined in
// camera_status.cc), guarded by the status lock. No other unit reaches it
// but through the functions below.
//
// Threads: the decoder runs on whichever thread issued the poll (the pipe
// thread during session start, the watch thread during a session). The watch
// thread of an ending session may still read the status while a new
// session's start on the pipe thread polls, so the status is written and
// read as a whole under the status lock: the decoder publishes its result
// with ReplaceCameraStatus, and readers take a copy with
// CopyCameraStatus().
#ifndef TZ_CAMERA_CAMERA_STATUS_H_
#define TZ_CAMERA_CAMERA_STATUS_H_

#include <cstdint>

#include "camera/zcs_types.h"

namespace camera {

// The period of the session's status poll (its timer).
constexpr uint32_t kPollPeriodMs = 200;

// The all-condition block is read up to offset 507; shorter blocks are
// rejected.
constexpr uint32_t kAllConditionBlockMinBytes = 508;

// Decodes one all-condition block of data_n_bytes bytes into the polled status,
// rewriting every field. Returns true on success. A null block or one shorter
// than kAllConditionBlockMinBytes leaves the status unchanged and
// returns false.
bool SetCameraStatusBy(const uint8_t* block, uint32_t data_n_bytes);

// Takes a polled all-condition block (SetCameraStatusBy) and logs a block
// too short to decode when it starts and when its length changes, and the
// first whole block after it once, never on every poll. Returns whether the
// block was whole. Any thread that polls.
bool TakeCameraStatusBlock(const uint8_t* block, uint32_t data_n_bytes);

// Returns a consistent copy of the polled status, taken under the status
// lock. Any thread.
ZcsCameraStatus CopyCameraStatus();

// Replaces the polled status by `status` as a whole, under the status lock:
// the decoder's last step (tests stage a status with it too). Any thread.
void ReplaceCameraStatus(const ZcsCameraStatus& status);

// The raw-plus-JPEG rule over the two format codes at offsets 464 and 468.
// block must hold at least kAllConditionBlockMinBytes bytes.
bool IsRawPlusCaptureMode(const uint8_t* block);

// The white-balance name of a camera code ("Auto" for unknown codes). Never
// null; the text is static.
const char* CameraWhiteBalanceName(uint32_t code);

}  // namespace camera

#endif  // TZ_CAMERA_CAMERA_STATUS_H_
