// The PTP operations the camera layer sends (see camera_operations.h).
#include "camera/camera_operations.h"

#include <cstring>

#include "platform/byte_order.h"
#include "platform/ptp_codes.h"
#include "ptp/ptp_dataset.h"
#include "ptp/ptp_strings.h"

namespace {

namespace codes = platform::ptp;
using platform::wpd::kEFail;
using platform::wpd::PortableDevice;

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
constexpr uint32_t kObjectInfoFilenameOffset = 53;
constexpr uint32_t kCandidateFilenameOffset = 4;
// The longest camera file name kept, in characters.
constexpr uint32_t kFileNameMaxChars = sizeof(ZCS_MTP_OBJECT_INFO_DATA_SET::Filename) - 1;

uint32_t MirrorOption(const ZCS_CAMERA_STATUS& status) {
  if (status.MirrorUpMode == 0) return 2;
  return (status.StatusFlags & kPtpStatusFlagMirrorUp) != 0 ? 2 : 3;
}

// No device: nothing is sent.
PtpResult NoDevice() { return {kEFail, 0}; }

PtpResult SendWithout(PortableDevice* pDevice, uint32_t OpCode, const uint32_t* Params, uint8_t NParams) {
  if (pDevice == nullptr) return NoDevice();
  return ptp::MtcSendCommandWithoutDataBlock(pDevice, OpCode, Params, NParams);
}

// A transaction whose data phase is read whole into *pData.
PtpResult SendWithData(PortableDevice* pDevice, uint32_t OpCode, const uint32_t* Params, uint8_t NParams,
                       std::vector<uint8_t>* pData) {
  if (pDevice == nullptr) return NoDevice();
  return ptp::MtcSendCommandWithReceiveDataBlock(pDevice, OpCode, Params, NParams, pData);
}

// The UTF-16 name at `offset`, made 8-bit by keeping the low byte of each
// unit, up to the first zero unit or the end of the data, at most 511
// characters.
std::string ReadCameraFileName(const uint8_t* pData, uint32_t DataNBytes, uint32_t offset) {
  return ptp::ReadUtf16LowBytes(pData, DataNBytes, offset, kFileNameMaxChars);
}

}  // namespace

uint32_t ZelvanModelCode(EZcsProductNameID product) {
  switch (product) {
    case ZCS_PRODUCT_RX70: return kModelCodeRX70;
    case ZCS_PRODUCT_Q7: return kModelCodeQ7;
    case ZCS_PRODUCT_QS: return kModelCodeQS;
    case ZCS_PRODUCT_Q7_MARK_II: return kModelCodeQ7MarkII;
  }
  return 0;
}

ReleaseKind JudgeReleaseKind(const ZCS_CAMERA_STATUS& status) {
  if (codes::IsContinuousDriveMode(status.DriveMode)) return {1, true};
  if (codes::IsBulbExposureMode(status.ExposureMode)) {
    return {2, !status.IsBulbTimer};
  }
  return {0, false};
}

ObjectInfo ParseObjectInfo(const uint8_t* pData, uint32_t DataNBytes) {
  ObjectInfo info;
  if (pData == nullptr || DataNBytes < kObjectInfoFilenameOffset) return info;
  info.dataset.ObjectFormat = platform::GetLe16(pData + kObjectInfoFormatOffset);
  info.dataset.ObjectCompressedSize = platform::GetLe32(pData + kObjectInfoCompressedSizeOffset);
  const std::string name = ReadCameraFileName(pData, DataNBytes, kObjectInfoFilenameOffset);
  std::memcpy(info.dataset.Filename, name.c_str(), name.size());
  info.whole = true;
  return info;
}

TransferCandidateInfo ParseTransferCandidateInfo(const uint8_t* pData, uint32_t DataNBytes) {
  TransferCandidateInfo info;
  if (pData == nullptr || DataNBytes < kCandidateFilenameOffset) return info;
  info.file_name = ReadCameraFileName(pData, DataNBytes, kCandidateFilenameOffset);
  info.whole = true;
  return info;
}

FileOperationCommand ParseFileOperationCommand(const uint8_t* pData, uint32_t DataNBytes) {
  FileOperationCommand command;
  // Not a whole command: taken as an unknown command (type 0), which ends
  // the transfer, rather than acting on a guess.
  if (pData == nullptr || DataNBytes < 5) return command;
  command.type = pData[0];
  command.param = platform::GetLe32(pData + 1);
  return command;
}

PtpResult SendSetZelvanVendorMode(PortableDevice* pDevice, bool blIsStart, EZcsProductNameID product) {
  uint32_t params[5] = {0x0D, ZelvanModelCode(product), blIsStart ? 1u : 0u, 1, 0};
  return SendWithout(pDevice, codes::kOperationSetZelvanVendorMode, params, 5);
}

PtpResult SendInitiateZelvanCapture(PortableDevice* pDevice, const ZCS_CAMERA_STATUS& status) {
  uint32_t params[5] = {JudgeReleaseKind(status).kind, MirrorOption(status), 0, 0, 0};
  return SendWithout(pDevice, codes::kOperationInitiateZelvanCapture, params, 4);
}

PtpResult SendTerminateZelvanCapture(PortableDevice* pDevice, const ZCS_CAMERA_STATUS& status) {
  uint32_t params[5] = {JudgeReleaseKind(status).kind, 0, 0, 0, 0};
  return SendWithout(pDevice, codes::kOperationTerminateZelvanCapture, params, 1);
}

PtpResult SendReceivedZelvanCreatedObject(PortableDevice* pDevice, uint32_t handle) {
  uint32_t params[5] = {handle, 0, 0, 0, 0};
  return SendWithout(pDevice, codes::kOperationReceivedZelvanCreatedObject, params, 1);
}

PtpResult SendSetCardWritingMode(PortableDevice* pDevice, bool SD1, bool SD2) {
  uint32_t mask = (SD1 ? 1u : 0u) | (SD2 ? 2u : 0u);
  uint32_t params[5] = {mask, 0, 0, 0, 0};
  return SendWithout(pDevice, codes::kOperationSetCardWritingMode, params, 2);
}

PtpResult SendDeleteTransferCandidate(PortableDevice* pDevice) {
  uint32_t params[5] = {0, 0, 0, 0, 0};
  return SendWithout(pDevice, codes::kOperationDeleteTransferCandidate, params, 0);
}

PtpResult SendGetDeviceInfo(PortableDevice* pDevice, ZCS_DEVICE_INFO* pInfo) {
  uint32_t params[5] = {0, 0, 0, 0, 0};
  std::vector<uint8_t> data;
  const PtpResult r = SendWithData(pDevice, codes::kOperationGetDeviceInfo, params, 0, &data);
  if (r.hr == 0 && pInfo != nullptr) {
    ptp::ReadDeviceVersion(data.data(), static_cast<uint32_t>(data.size()), pInfo->FirmwareVersion,
                      sizeof(pInfo->FirmwareVersion));
  }
  return r;
}

PtpResult SendGetAllCondition(PortableDevice* pDevice, std::vector<uint8_t>* pBlock) {
  uint32_t params[5] = {0, 0, 0, 0, 0};
  return SendWithData(pDevice, codes::kOperationGetAllCondition, params, 5, pBlock);
}

PtpResult SendGetObjectInfo(PortableDevice* pDevice, uint32_t handle, ObjectInfo* pInfo) {
  uint32_t params[5] = {handle, 0, 0, 0, 0};
  std::vector<uint8_t> data;
  const PtpResult r = SendWithData(pDevice, codes::kOperationGetObjectInfo, params, 1, &data);
  if (r.hr == 0) *pInfo = ParseObjectInfo(data.data(), static_cast<uint32_t>(data.size()));
  return r;
}

PtpResult SendGetTransferCandidateFileInfo(PortableDevice* pDevice, int32_t RequestTransferImageType,
                                           TransferCandidateInfo* pInfo) {
  uint32_t params[5] = {static_cast<uint32_t>(RequestTransferImageType), 0, 0, 0, 0};
  std::vector<uint8_t> data;
  const PtpResult r = SendWithData(pDevice, codes::kOperationGetTransferCandidateFileInfo, params, 1, &data);
  if (r.hr == 0) *pInfo = ParseTransferCandidateInfo(data.data(), static_cast<uint32_t>(data.size()));
  return r;
}

PtpResult SendGetCamFileOperationCommand(PortableDevice* pDevice, FileOperationCommand* pCommand) {
  uint32_t params[5] = {0, 0, 0, 0, 0};
  std::vector<uint8_t> data;
  const PtpResult r = SendWithData(pDevice, codes::kOperationGetCamFileOperationCommand, params, 0, &data);
  if (r.hr == 0) *pCommand = ParseFileOperationCommand(data.data(), static_cast<uint32_t>(data.size()));
  return r;
}

PtpResult SendGetObjectStreamed(PortableDevice* pDevice, uint32_t handle, const ptp::DataPieceSink& sink,
                                uint32_t* pReceivedNBytes) {
  *pReceivedNBytes = 0;
  if (pDevice == nullptr) return NoDevice();
  uint32_t params[5] = {handle, 0, 0, 0, 0};
  return ptp::MtcSendCommandWithReceiveDataStream(pDevice, codes::kOperationGetObject, params, 1, sink, nullptr,
                                                  pReceivedNBytes);
}

PtpResult SendGetTransferFileDataBlockStreamed(PortableDevice* pDevice, uint32_t block_bytes,
                                               const ptp::DataPieceSink& sink, uint32_t* pReceivedNBytes) {
  *pReceivedNBytes = 0;
  if (pDevice == nullptr) return NoDevice();
  uint32_t params[5] = {block_bytes, 0, 0, 0, 0};
  return ptp::MtcSendCommandWithReceiveDataStream(pDevice, codes::kOperationGetTransferFileDataBlock, params, 1,
                                                  sink, nullptr, pReceivedNBytes);
}
