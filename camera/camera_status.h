// Decoding of the camera's all-condition block into m_CameraStatus.
//
// Threads: runs on whichever thread issued the poll (the pipe thread during
// session start, the watch thread during a session); the transport serialises
// polls, so there is never more than one decoder at a time.
#ifndef TZ_CAMERA_CAMERA_STATUS_H_
#define TZ_CAMERA_CAMERA_STATUS_H_

#include <cstdint>

// The all-condition block is read up to offset 507; shorter blocks are
// rejected.
constexpr uint32_t kZcsAllConditionBlockMinBytes = 508;

// Decodes one all-condition block of DataNBytes bytes into m_CameraStatus,
// rewriting every field. Returns true on success. A null block or one shorter
// than kZcsAllConditionBlockMinBytes leaves m_CameraStatus unchanged and
// returns false.
bool SetCameraStatusBy(const uint8_t* pDataContena, uint32_t DataNBytes);

// The raw-plus-JPEG rule over the two format codes at offsets 464 and 468.
// pDataContena must hold at least kZcsAllConditionBlockMinBytes bytes.
bool IsRawPlusCaptrueMode(const uint8_t* pDataContena);

// The white-balance name of a camera code ("Auto" for unknown codes). Never
// null; the text is static.
const char* ZcsWhiteBalanceName(uint32_t uCode);

#endif  // TZ_CAMERA_CAMERA_STATUS_H_
