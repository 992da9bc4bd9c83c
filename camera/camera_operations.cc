// The PTP operations the camera layer sends (see camera_operations.h).
#include "camera/camera_operations.h"

#include <cstring>

#include "platform/byte_order.h"
#include "platform/ptp_codes.h"
#include "ptp/ptp_dataset.h"
#include "ptp/ptp_strings.h"

namespace camera {

namespace {

namespace codes = platform::ptp;
using platform::wpd::kEFail;
using platform::wpd::PortableDevice;

// Bit 11 of status_flags, 0x800.
constexpr uint32_t kPtpStatusFlagMirrorUp = 1u << 11;

// The values the camera expects as the second vendor-mode parameter to know
// which body it is driving. They are this helper's own assignment, one
// distinct value per supported product; the camera stand-in uses the same.
constexpr uint32_t kModelCodeRX70 = 0x5A4C0046;
constexpr uint32_t kModelCodeQ7 = 0x5A4C0107;
constexpr uint32_t kModelCodeQS = 0x5A4C0113;
constexpr uint32_t kModelCodeQ7MarkII = 0x5A4C0207;

// Offsets in the ObjectInfo dataset and in the transfer candidate info.
constexpr uint32_t kObjectInfoFormatOffset = 4;
constexpr uint32_t kObjectInfoCompressedSizeOffset = 8;
// A PTP string begins with a one-byte character count, here at offset 52, so 53 is its first
// UTF-16 unit. The count is not read; the zero unit or the end of the data ends the name.
constexpr uint32_t kObjectInfoFilenameOffset = 53;
constexpr uint32_t kCandidateFilenameOffset = 4;
// The longest camera file name kept, in characters.
constexpr uint32_t kFileNameMaxChars = sizeof(ZcsMtpObjectInfoDataSet::filename) - 1;

// Gives 3 only when a mirror-up mode is set and the mirror is not yet reported up. With the mode
// at 0, or with the flag already set, it gives 2, so the same mode yields 3 on one release and 2
// on the next once the status shows the mirror up.
uint32_t MirrorOption(const ZcsCameraStatus& status) {
  if (status.mirror_up_mode == 0) return 2;
  return (status.status_flags & kPtpStatusFlagMirrorUp) != 0 ? 2 : 3;
}

// No device: nothing is sent.
PtpResult NoDevice() { return {kEFail, 0}; }

// The parameter arrays passed in hold five entries, but n_params decides how many are handed on
// for sending. Changing an entry beyond that count has no effect on the camera.
PtpResult SendWithout(PortableDevice* device, uint32_t op_code, const uint32_t* params, uint8_t n_params) {
  if (device == nullptr) return NoDevice();
  return ptp::MtcSendCommandWithoutDataBlock(device, op_code, params, n_params);
}

// A transaction whose data phase is read whole into *data.
PtpResult SendWithData(PortableDevice* device, uint32_t op_code, const uint32_t* params, uint8_t n_params,
                       std::vector<uint8_t>* data) {
  if (device == nullptr) return NoDevice();
  return ptp::MtcSendCommandWithReceiveDataBlock(device, op_code, params, n_params, data);
}

// The UTF-16 name at `offset`, made 8-bit by keeping the low byte of each
// unit, up to the first zero unit or the end of the data, at most 511
// characters.
std::string ReadCameraFileName(const uint8_t* data, uint32_t data_n_bytes, uint32_t offset) {
  return ptp::ReadUtf16LowBytes(data, data_n_bytes, offset, kFileNameMaxChars);
}

}  // namespace

// A product without a case falls through to 0, which SendSetZelvanVendorMode then sends as the
// model code; a new body needs both a constant and a case here.
uint32_t ZelvanModelCode(EZcsProductNameID product) {
  switch (product) {
    case kZcsProductRx70: return kModelCodeRX70;
    case kZcsProductQ7: return kModelCodeQ7;
    case kZcsProductQs: return kModelCodeQS;
    case kZcsProductQ7MarkIi: return kModelCodeQ7MarkII;
  }
  return 0;
}

// Continuous drive is tested first and so wins over bulb: a status with both gives kind 1, never
// 2. In bulb the second member is true only while is_bulb_timer is false.
ReleaseKind JudgeReleaseKind(const ZcsCameraStatus& status) {
  if (codes::IsContinuousDriveMode(status.drive_mode)) return {1, true};
  if (codes::IsBulbExposureMode(status.exposure_mode)) {
    return {2, !status.is_bulb_timer};
  }
  return {0, false};
}

ObjectInfo ParseObjectInfo(const uint8_t* data, uint32_t data_n_bytes) {
  ObjectInfo info;
  // Data shorter than 53 bytes leaves info as constructed, with whole not set here, so callers can
  // tell a truncated dataset from one with an empty name. Exactly 53 bytes is accepted and gives
  // an empty name.
  if (data == nullptr || data_n_bytes < kObjectInfoFilenameOffset) return info;
  info.dataset.object_format = platform::GetLe16(data + kObjectInfoFormatOffset);
  info.dataset.object_compressed_size = platform::GetLe32(data + kObjectInfoCompressedSizeOffset);
  const std::string name = ReadCameraFileName(data, data_n_bytes, kObjectInfoFilenameOffset);
  // No terminator is copied. The name is capped one character below the field's size, which leaves
  // room for one, but the string ends properly only if the bytes behind the name were zero
  // beforehand.
  std::memcpy(info.dataset.filename, name.c_str(), name.size());
  info.whole = true;
  return info;
}

TransferCandidateInfo ParseTransferCandidateInfo(const uint8_t* data, uint32_t data_n_bytes) {
  TransferCandidateInfo info;
  // Four bytes are enough to count as whole; the name is then empty.
  if (data == nullptr || data_n_bytes < kCandidateFilenameOffset) return info;
  info.file_name = ReadCameraFileName(data, data_n_bytes, kCandidateFilenameOffset);
  info.whole = true;
  return info;
}

FileOperationCommand ParseFileOperationCommand(const uint8_t* data, uint32_t data_n_bytes) {
  FileOperationCommand command;
  // Not a whole command: taken as an unknown command (type 0), which ends
  // the transfer, rather than acting on a guess.
  if (data == nullptr || data_n_bytes < 5) return command;
  command.type = data[0];
  // The parameter follows the type byte directly, unaligned and little-endian: the bytes 03 00 00
  // 10 00 give type 3 and parameter 0x00100000, or 1048576.
  command.param = platform::GetLe32(data + 1);
  return command;
}

PtpResult SendSetZelvanVendorMode(PortableDevice* device, bool is_start, EZcsProductNameID product) {
  // Starting and ending the mode differ only in the third parameter, 1 or 0.
  uint32_t params[5] = {0x0D, ZelvanModelCode(product), is_start ? 1u : 0u, 1, 0};
  return SendWithout(device, codes::kOperationSetZelvanVendorMode, params, 5);
}

PtpResult SendInitiateZelvanCapture(PortableDevice* device, const ZcsCameraStatus& status) {
  // Four of the five entries are sent. A bulb release with a mirror-up mode set and the mirror
  // still down goes out as 2, 3, 0, 0.
  uint32_t params[5] = {JudgeReleaseKind(status).kind, MirrorOption(status), 0, 0, 0};
  return SendWithout(device, codes::kOperationInitiateZelvanCapture, params, 4);
}

PtpResult SendTerminateZelvanCapture(PortableDevice* device, const ZcsCameraStatus& status) {
  // The kind is judged afresh from the status given here, so it matches the one that began the
  // capture only if the drive and exposure modes lead to the same result in both calls.
  uint32_t params[5] = {JudgeReleaseKind(status).kind, 0, 0, 0, 0};
  return SendWithout(device, codes::kOperationTerminateZelvanCapture, params, 1);
}

PtpResult SendReceivedZelvanCreatedObject(PortableDevice* device, uint32_t handle) {
  uint32_t params[5] = {handle, 0, 0, 0, 0};
  return SendWithout(device, codes::kOperationReceivedZelvanCreatedObject, params, 1);
}

PtpResult SendSetCardWritingMode(PortableDevice* device, bool sd1, bool sd2) {
  // Bit 0 stands for sd1 and bit 1 for sd2: both give 3, sd2 alone gives 2, neither gives 0. The
  // mask is sent with a second parameter of zero.
  uint32_t mask = (sd1 ? 1u : 0u) | (sd2 ? 2u : 0u);
  uint32_t params[5] = {mask, 0, 0, 0, 0};
  return SendWithout(device, codes::kOperationSetCardWritingMode, params, 2);
}

PtpResult SendDeleteTransferCandidate(PortableDevice* device) {
  uint32_t params[5] = {0, 0, 0, 0, 0};
  return SendWithout(device, codes::kOperationDeleteTransferCandidate, params, 0);
}

PtpResult SendGetDeviceInfo(PortableDevice* device, ZcsDeviceInfo* info, ptp::DeviceInfoSummary* summary) {
  uint32_t params[5] = {0, 0, 0, 0, 0};
  std::vector<uint8_t> data;
  const PtpResult r = SendWithData(device, codes::kOperationGetDeviceInfo, params, 0, &data);
  // Only the HRESULT decides whether the data is parsed. A camera's refusal comes back as success
  // with its own response code, which the caller must check as well. On a failed HRESULT both
  // outputs stay untouched.
  if (r.hr != 0) return r;
  if (info != nullptr) {
    ptp::ReadDeviceVersion(data.data(), static_cast<uint32_t>(data.size()), info->firmware_version,
                      sizeof(info->firmware_version));
  }
  if (summary != nullptr) *summary = ptp::ReadDeviceInfoSummary(data.data(), static_cast<uint32_t>(data.size()));
  return r;
}

PtpResult SendGetAllCondition(PortableDevice* device, std::vector<uint8_t>* block) {
  uint32_t params[5] = {0, 0, 0, 0, 0};
  // All five zero parameters are sent here, unlike the other operations without arguments, which
  // pass a count of 0.
  return SendWithData(device, codes::kOperationGetAllCondition, params, 5, block);
}

PtpResult SendGetObjectInfo(PortableDevice* device, uint32_t handle, ObjectInfo* info) {
  uint32_t params[5] = {handle, 0, 0, 0, 0};
  std::vector<uint8_t> data;
  const PtpResult r = SendWithData(device, codes::kOperationGetObjectInfo, params, 1, &data);
  // The caller's info is replaced whole on success and kept as it was on failure, so an object
  // reused between calls can still hold the previous picture's details.
  if (r.hr == 0) *info = ParseObjectInfo(data.data(), static_cast<uint32_t>(data.size()));
  return r;
}

PtpResult SendGetTransferCandidateFileInfo(PortableDevice* device, int32_t request_transfer_image_type,
                                           TransferCandidateInfo* info) {
  // A negative type is sent as its two's complement bits, for example -1 as 0xFFFFFFFF.
  uint32_t params[5] = {static_cast<uint32_t>(request_transfer_image_type), 0, 0, 0, 0};
  std::vector<uint8_t> data;
  const PtpResult r = SendWithData(device, codes::kOperationGetTransferCandidateFileInfo, params, 1, &data);
  if (r.hr == 0) *info = ParseTransferCandidateInfo(data.data(), static_cast<uint32_t>(data.size()));
  return r;
}

PtpResult SendGetCamFileOperationCommand(PortableDevice* device, FileOperationCommand* command) {
  uint32_t params[5] = {0, 0, 0, 0, 0};
  std::vector<uint8_t> data;
  const PtpResult r = SendWithData(device, codes::kOperationGetCamFileOperationCommand, params, 0, &data);
  // An answer shorter than five bytes still overwrites the caller's command, with the default one.
  if (r.hr == 0) *command = ParseFileOperationCommand(data.data(), static_cast<uint32_t>(data.size()));
  return r;
}

PtpResult SendGetObjectStreamed(PortableDevice* device, uint32_t handle, const ptp::DataPieceSink& sink,
                                uint32_t* received_n_bytes) {
  *received_n_bytes = 0;
  // The count is zeroed before this test, so the caller can read it even when nothing was sent.
  if (device == nullptr) return NoDevice();
  uint32_t params[5] = {handle, 0, 0, 0, 0};
  return ptp::MtcSendCommandWithReceiveDataStream(device, codes::kOperationGetObject, params, 1, sink, nullptr,
                                                  received_n_bytes);
}

PtpResult SendGetTransferFileDataBlockStreamed(PortableDevice* device, uint32_t block_bytes,
                                               const ptp::DataPieceSink& sink, uint32_t* received_n_bytes) {
  *received_n_bytes = 0;
  if (device == nullptr) return NoDevice();
  // The block size is passed to the camera as the operation's only parameter; the bytes that
  // arrive are reported separately through received_n_bytes.
  uint32_t params[5] = {block_bytes, 0, 0, 0, 0};
  return ptp::MtcSendCommandWithReceiveDataStream(device, codes::kOperationGetTransferFileDataBlock, params, 1,
                                                  sink, nullptr, received_n_bytes);
}

}  // namespace camera
