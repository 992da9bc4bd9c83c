// Fuzzes the camera layer's decoders of camera data: the all-condition block
// (status decoding), and the ObjectInfo and transfer-candidate blocks that
// name a picture. The first byte picks the decoder; the rest is the block,
// copied to a buffer of exactly its size so that any over-read is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "camera/camera_status.h"
#include "camera/camera_operations.h"

using camera::CameraWhiteBalanceName;
using camera::CopyCameraStatus;
using camera::IsRawPlusCaptureMode;
using camera::ObjectInfo;
using camera::ParseObjectInfo;
using camera::ParseTransferCandidateInfo;
using camera::SetCameraStatusBy;
using camera::TransferCandidateInfo;
using camera::ZcsCameraStatus;
using camera::ZcsMtpObjectInfoDataSet;
using camera::kAllConditionBlockMinBytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 16)) return 0;
  uint8_t selector = data[0];
  std::vector<uint8_t> block(data + 1, data + size);
  uint8_t* p = block.empty() ? nullptr : block.data();
  uint32_t n = static_cast<uint32_t>(block.size());

  switch (selector % 3) {
    case 0: {
      ZcsCameraStatus before = CopyCameraStatus();
      bool decoded = SetCameraStatusBy(p, n);
      const ZcsCameraStatus after = CopyCameraStatus();
      if (decoded != (n >= kAllConditionBlockMinBytes)) std::abort();
      if (!decoded && std::memcmp(&before, &after, sizeof(before)) != 0) std::abort();
      if (std::memchr(after.white_balance, 0, sizeof(after.white_balance)) == nullptr) std::abort();
      if (decoded) {
        uint32_t code = static_cast<uint32_t>(p[120]) | (static_cast<uint32_t>(p[121]) << 8) |
                        (static_cast<uint32_t>(p[122]) << 16) | (static_cast<uint32_t>(p[123]) << 24);
        if (std::strcmp(after.white_balance, CameraWhiteBalanceName(code)) != 0) std::abort();
        if (after.is_save_raw_and_jpeg_mode != IsRawPlusCaptureMode(p)) std::abort();
      }
      break;
    }
    case 1: {
      const ObjectInfo info = ParseObjectInfo(p, n);
      if (info.whole != (n >= 53)) std::abort();
      if (std::memchr(info.dataset.filename, 0, sizeof(info.dataset.filename)) == nullptr) std::abort();
      break;
    }
    default: {
      const TransferCandidateInfo info = ParseTransferCandidateInfo(p, n);
      if (info.file_name.size() > sizeof(ZcsMtpObjectInfoDataSet::filename) - 1) std::abort();
      break;
    }
  }
  return 0;
}
