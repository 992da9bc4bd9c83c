// Decoding of the camera's all-condition block into m_CameraStatus.
//
// Threads: the decoder runs on whichever thread issued the poll (the pipe
// thread during session start, the watch thread during a session). The watch
// thread of an ending session may still read the status while a new
// session's start on the pipe thread polls, so m_CameraStatus is written and
// read as a whole under one status lock: the decoder copies its result in
// under it, and readers outside the decoder take a copy with
// ZcsCopyCameraStatus().
#ifndef TZ_CAMERA_CAMERA_STATUS_H_
#define TZ_CAMERA_CAMERA_STATUS_H_

#include <cstdint>

#include "camera/zcs_sdk.h"

// The all-condition block is read up to offset 507; shorter blocks are
// rejected.
constexpr uint32_t kZcsAllConditionBlockMinBytes = 508;

// Decodes one all-condition block of DataNBytes bytes into m_CameraStatus,
// rewriting every field. Returns true on success. A null block or one shorter
// than kZcsAllConditionBlockMinBytes leaves m_CameraStatus unchanged and
// returns false.
bool SetCameraStatusBy(const uint8_t* pDataContena, uint32_t DataNBytes);

// Returns a consistent copy of m_CameraStatus, taken under the status lock.
// Any thread.
ZCS_CAMERA_STATUS ZcsCopyCameraStatus();

// The raw-plus-JPEG rule over the two format codes at offsets 464 and 468.
// pDataContena must hold at least kZcsAllConditionBlockMinBytes bytes.
bool IsRawPlusCaptrueMode(const uint8_t* pDataContena);

// The white-balance name of a camera code ("Auto" for unknown codes). Never
// null; the text is static.
const char* ZcsWhiteBalanceName(uint32_t uCode);

#endif  // TZ_CAMERA_CAMERA_STATUS_H_
