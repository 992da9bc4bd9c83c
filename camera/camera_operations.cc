// The PTP operations the camera layer sends. Each builds its parameters from
// the camera layer's state, runs one transaction on the opened camera and,
// for a data phase, hands the bytes to its own callback.
//
// Threads: the pipe thread (session start and end) and the watch thread;
// the transport serialises the transactions, and the callbacks run inside
// them on the sending thread. The other units' state is read through their
// functions (the status as a copy taken under the status lock: a poll on the
// other thread may rewrite it). This unit owns the shutter latch, under the
// shutter lock, and the length of a short status block logged last (an
// atomic).
#include "camera/camera_operations.h"

#include <atomic>

#include "camera/camera_callbacks.h"
#include "camera/camera_status.h"
#include "camera/image_retrieval.h"
#include "camera/device_discovery.h"
#include "camera/tethering_session.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/ptp_codes.h"
#include "ptp/ptp_dataset.h"

namespace {

namespace ptp = platform::ptp;
using platform::wpd::kEFail;
using platform::wpd::kSOk;

constexpr uint32_t kPtpStatusFlagMirrorUp = 1u << 11;

// The values the camera expects as the second vendor-mode parameter to know
// which body it is driving. They are this helper's own assignment, one
// distinct value per supported product; the camera stand-in uses the same.
constexpr uint32_t kModelCodeRX70 = 0x5A4C0046;
constexpr uint32_t kModelCodeQ7 = 0x5A4C0107;
constexpr uint32_t kModelCodeQS = 0x5A4C0113;
constexpr uint32_t kModelCodeQ7MarkII = 0x5A4C0207;

// First parameter of the initiate and terminate operations, and whether an
// initiate answered OK leaves the shutter held until the next request.
struct ReleaseKind {
  uint32_t kind;
  bool latch;
};

ReleaseKind JudgeReleaseKind(const ZCS_CAMERA_STATUS& status) {
  if (ptp::IsContinuousDriveMode(status.DriveMode)) return {1, true};
  if (ptp::IsBulbExposureMode(status.ExposureMode)) {
    return {2, !status.IsBulbTimer};
  }
  return {0, false};
}

uint32_t MirrorOption(const ZCS_CAMERA_STATUS& status) {
  if (status.MirrorUpMode == 0) return 2;
  return (status.StatusFlags & kPtpStatusFlagMirrorUp) != 0 ? 2 : 3;
}

// The record the calling thread's GetDeviceInfo fills.
thread_local ZCS_DEVICE_INFO* t_pDeviceInfoTarget = nullptr;

// The length of the last all-condition block when it was too short to
// decode, kStatusBlockWhole when it was whole: what the status log lines
// said last. Any thread that polls.
constexpr uint32_t kStatusBlockWhole = 0xFFFFFFFFu;
std::atomic<uint32_t> g_ShortStatusBlockBytes{kStatusBlockWhole};

// Whether an initiate left the shutter held (continuous drive, or bulb
// without the bulb timer) until a terminate: written by the watch thread's
// press and release, read by the pipe thread's capture request.
platform::Mutex g_ShutterLock;
bool m_IsContinuesReleasingNow GUARDED_BY(g_ShutterLock) = false;

void SetContinuesReleasingNow(bool held) {
  platform::MutexLock lock(&g_ShutterLock);
  m_IsContinuesReleasingNow = held;
}

// The opened camera. The pipe thread replaces it at session start while the
// watch thread may still send (a late capture request), so every
// transaction holds its own reference, which keeps the device alive until
// the transaction ends.
std::shared_ptr<platform::wpd::PortableDevice> CurrentDevice() { return CopySessionDevice(); }

bool HasDevice() { return CurrentDevice() != nullptr; }

platform::wpd::HRESULT SendWithout(uint32_t OpCode, const uint32_t* Params, uint8_t NParams) {
  std::shared_ptr<platform::wpd::PortableDevice> pDevice = CurrentDevice();
  if (!pDevice) return kEFail;
  return MtcSendCommandWithoutDataBlock(pDevice.get(), OpCode, Params, NParams);
}

platform::wpd::HRESULT SendWithData(uint32_t OpCode, const uint32_t* Params, uint8_t NParams,
                     ReceivedDataBlockCallback pFunc) {
  std::shared_ptr<platform::wpd::PortableDevice> pDevice = CurrentDevice();
  if (!pDevice) return kEFail;
  return MtcSendCommandWithReceiveDataBlock(pDevice.get(), OpCode, Params, NParams, pFunc);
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

platform::wpd::HRESULT SendSetZelvanVendorMode(bool blIsStart) {
  return SendSetZelvanVendorModeFor(blIsStart, CurrentProductNameID());
}

platform::wpd::HRESULT SendSetZelvanVendorModeFor(bool blIsStart, EZcsProductNameID product) {
  if (!HasDevice()) return kEFail;
  uint32_t params[5] = {0x0D, ZelvanModelCode(product), blIsStart ? 1u : 0u, 1, 0};
  SendWithout(ptp::kOperationSetZelvanVendorMode, params, 5);
  // A failed transaction leaves the response code at 0, so it fails here too.
  return MtcQueryResponseCode() == ptp::kResponseOk ? kSOk : kEFail;
}

platform::wpd::HRESULT SendInitiateZelvanCapture() {
  if (!HasDevice()) return kEFail;
  const ZCS_CAMERA_STATUS status = ZcsCopyCameraStatus();
  ReleaseKind release = JudgeReleaseKind(status);
  uint32_t params[5] = {release.kind, MirrorOption(status), 0, 0, 0};
  platform::wpd::HRESULT hr = SendWithout(ptp::kOperationInitiateZelvanCapture, params, 4);
  if (MtcQueryResponseCode() == ptp::kResponseOk && release.latch) SetContinuesReleasingNow(true);
  return hr;
}

platform::wpd::HRESULT SendTerminateZelvanCapture() {
  if (!HasDevice()) return kEFail;
  uint32_t params[5] = {JudgeReleaseKind(ZcsCopyCameraStatus()).kind, 0, 0, 0, 0};
  platform::wpd::HRESULT hr = SendWithout(ptp::kOperationTerminateZelvanCapture, params, 1);
  if (MtcQueryResponseCode() == ptp::kResponseOk) SetContinuesReleasingNow(false);
  return hr;
}

platform::wpd::HRESULT SendReceivedZelvanCreatedObject() {
  if (!HasDevice()) return kEFail;
  uint32_t params[5] = {ZcsCopyCameraStatus().CreatedObjectHandle, 0, 0, 0, 0};
  return SendWithout(ptp::kOperationReceivedZelvanCreatedObject, params, 1);
}

platform::wpd::HRESULT SendSetCardWritingMode(bool SD1, bool SD2) {
  if (!HasDevice()) return kEFail;
  uint32_t mask = (SD1 ? 1u : 0u) | (SD2 ? 2u : 0u);
  uint32_t params[5] = {mask, 0, 0, 0, 0};
  return SendWithout(ptp::kOperationSetCardWritingMode, params, 2);
}

platform::wpd::HRESULT SendSetCardWritingModeAuto() {
  const ZCS_CAMERA_STATUS status = ZcsCopyCameraStatus();
  return SendSetCardWritingMode(status.SD1WritingFlag != 0, status.SD2WritingFlag != 0);
}

platform::wpd::HRESULT SendDeleteTransferCandidate() {
  if (!HasDevice()) return kEFail;
  uint32_t params[5] = {0, 0, 0, 0, 0};
  return SendWithout(ptp::kOperationDeleteTransferCandidate, params, 0);
}

platform::wpd::HRESULT SendGetDeviceInfo(ZCS_DEVICE_INFO* pInfo) {
  t_pDeviceInfoTarget = pInfo;
  if (!HasDevice()) return kEFail;
  uint32_t params[5] = {0, 0, 0, 0, 0};
  return SendWithData(ptp::kOperationGetDeviceInfo, params, 0, ReceivedGetDeviceInfoDataBlockCallback);
}

platform::wpd::HRESULT SendGetAllCondition() {
  if (!HasDevice()) return kEFail;
  uint32_t params[5] = {0, 0, 0, 0, 0};
  return SendWithData(ptp::kOperationGetAllCondition, params, 5, ReceivedGetAllConditionDataBlockCallback);
}

platform::wpd::HRESULT SendGetObjectInfo() {
  if (!HasDevice()) return kEFail;
  uint32_t params[5] = {ZcsCopyCameraStatus().CreatedObjectHandle, 0, 0, 0, 0};
  return SendWithData(ptp::kOperationGetObjectInfo, params, 1, ReceivedGetObjectInfoDataBlockCallback);
}

platform::wpd::HRESULT SendGetTransferCandidateFileInfo(int32_t RequestTransferImageType) {
  if (!HasDevice()) return kEFail;
  uint32_t params[5] = {static_cast<uint32_t>(RequestTransferImageType), 0, 0, 0, 0};
  return SendWithData(ptp::kOperationGetTransferCandidateFileInfo, params, 1,
                      ReceivedGetTransferCandidateFileInfoDataBlockCallback);
}

platform::wpd::HRESULT SendGetCamFileOperationCommand() {
  if (!HasDevice()) return kEFail;
  uint32_t params[5] = {0, 0, 0, 0, 0};
  return SendWithData(ptp::kOperationGetCamFileOperationCommand, params, 0,
                      ReceivedGetCamFileOperationCommandDataBlockCallback);
}

void SetDeviceInfoFromDeviceInfoDataset(ZCS_DEVICE_INFO* pDeviceInfo, const uint8_t* pData,
                                        uint32_t DataNBytes) {
  if (pDeviceInfo == nullptr) return;
  ReadDeviceVersion(pData, DataNBytes, pDeviceInfo->FirmwareVersion, sizeof(pDeviceInfo->FirmwareVersion));
}

platform::wpd::HRESULT SendGetObjectStreamed(uint32_t handle, const ReceivedDataPieceCallback& pFunc,
                                             uint32_t* pReceivedNBytes) {
  *pReceivedNBytes = 0;
  std::shared_ptr<platform::wpd::PortableDevice> pDevice = CurrentDevice();
  if (!pDevice) return kEFail;
  uint32_t params[5] = {handle, 0, 0, 0, 0};
  return MtcSendCommandWithReceiveDataStream(pDevice.get(), ptp::kOperationGetObject, params, 1, pFunc, nullptr, pReceivedNBytes);
}

platform::wpd::HRESULT SendGetTransferFileDataBlockStreamed(const ReceivedDataPieceCallback& pFunc,
                                                            uint32_t* pReceivedNBytes) {
  *pReceivedNBytes = 0;
  std::shared_ptr<platform::wpd::PortableDevice> pDevice = CurrentDevice();
  if (!pDevice) return kEFail;
  uint32_t params[5] = {TakeFileBlockRequest(), 0, 0, 0, 0};
  return MtcSendCommandWithReceiveDataStream(pDevice.get(), ptp::kOperationGetTransferFileDataBlock, params, 1, pFunc, nullptr,
                                             pReceivedNBytes);
}

void ReceivedGetDeviceInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  // The callback runs on the thread that sent the request, which named the
  // record to fill.
  if (t_pDeviceInfoTarget == nullptr) return;
  SetDeviceInfoFromDeviceInfoDataset(t_pDeviceInfoTarget, pData, DataNBytes);
}

void ReceivedGetAllConditionDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  // The decoder ignores a block too short to hold the whole status. Such a
  // block is logged when it starts and when its length changes, and the
  // first whole block after it once, never on every poll.
  const bool whole = SetCameraStatusBy(pData, DataNBytes);
  const uint32_t length = pData == nullptr ? 0 : DataNBytes;
  const uint32_t before = g_ShortStatusBlockBytes.exchange(whole ? kStatusBlockWhole : length);
  if (whole && before != kStatusBlockWhole) {
    platform::Log("camera status: whole again (%u bytes); the status is read from it", length);
  } else if (!whole && before != length) {
    platform::Log("camera status: a block of %u bytes, shorter than the %u it needs, is ignored; the status stays "
                  "as last read until a whole one comes",
                  length, kZcsAllConditionBlockMinBytes);
  }
}

bool IsContinuesReleasingNow() {
  platform::MutexLock lock(&g_ShutterLock);
  return m_IsContinuesReleasingNow;
}

void SetContinuesReleasingNowForTesting(bool held) { SetContinuesReleasingNow(held); }
