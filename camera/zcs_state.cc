// Definitions of the camera layer's module state (see zcs_state.h).
#include "camera/zcs_state.h"

#include <cstring>

#include "camera/device_discovery.h"
#include "camera/image_retrieval.h"
#include "camera/tethering_session.h"

// Holds the single process-wide copy of the values through which scans, the session, status polls
// and picture retrieval hand results to each other, plus one function that puts them back for
// tests. The callbacks and a few flags are atomics because threads read them with no lock or
// transaction around them. The plain values rely on the order that transactions or a lock give
// them, so the reset may touch them only once the watch thread has ended.
std::atomic<ZcsWatchCameraStatusCallbackFunc> m_pWatchCameraStatusCallbackFunc{nullptr};
std::atomic<ZcsCapturedImageCallbackFunc> m_pCapturedImageCallbackFunc{nullptr};
std::atomic<ZcsCreatedImageDataCallbackFunc> m_pCreatedImageDataCallbackFunc{nullptr};
std::atomic<ZcsSavedImageFileCallbackFunc> m_pSavedImageFileCallbackFunc{nullptr};
std::atomic<ZcsPreviewImageCallbackFunc> m_pPreviewImageCallbackFunc{nullptr};
std::atomic<ZcsConnectedCameraRemovedCallbackFunc> m_pConnectedCameraRemovedCallbackFunc{nullptr};
std::atomic<ZcsRequestStartConnectCameraCallbackFunc> m_pRequestStartConnectCameraCallbackFunc{nullptr};
std::atomic<ZcsNotificationCallbackFunc> m_pNotificationCallbackFunc{nullptr};

// Valid indexes run from 0 to 31. Both current indexes start at 0, which does not mean a camera
// was found: entry 0 is then all zero and its name reads as empty.
ZCS_DEVICE_INFO m_DeviceInfo[kZcsDeviceTableSize] = {};
uint32_t m_CurrentDeviceIDIndex = 0;
uint32_t m_CurrentDeviceInfoIndex = 0;
// The start value is a real model, so it cannot be told apart from a scan that found one.
std::atomic<EZcsProductNameID> m_CurrentProductNameID{ZCS_PRODUCT_RX70};
std::atomic<bool> m_blWarningMassStrageCameraFounded{false};

std::unique_ptr<platform::wpd::PortableDeviceValues> m_pClientInformation;
std::shared_ptr<platform::wpd::PortableDevice> m_pDevice;
std::atomic<bool> m_Connected{false};
std::atomic<bool> m_IsContinuesReleasingNow{false};
uint32_t m_uTimerID = 0;

ZCS_CAMERA_STATUS m_CameraStatus = {};

uint32_t m_CallbackedObjectHandleID = 0;
ZCS_MTP_OBJECT_INFO_DATA_SET m_ObjectInfoDataSet = {};
char m_SavedImageFilePath[512] = {};
bool m_FileAccessError = false;
uint32_t m_ObjectSize = 0;
uint8_t m_CamFileOperationCommandType = 0;
uint32_t m_CamFileOperationCommandParam = 0;
std::unique_ptr<platform::WritableFile> m_fout;

// A thread that loaded a callback pointer just before it was cleared can still call it, until the
// session reset has waited for the watch thread to end.
void ZcsResetModuleStateForTesting() {
  m_pWatchCameraStatusCallbackFunc = nullptr;
  m_pCapturedImageCallbackFunc = nullptr;
  m_pCreatedImageDataCallbackFunc = nullptr;
  m_pSavedImageFileCallbackFunc = nullptr;
  m_pPreviewImageCallbackFunc = nullptr;
  m_pConnectedCameraRemovedCallbackFunc = nullptr;
  m_pRequestStartConnectCameraCallbackFunc = nullptr;
  m_pNotificationCallbackFunc = nullptr;
  // With no callback registered, the watch thread's last wake reports and
  // fetches nothing.
  ResetTetheringSessionForTesting();
  ResetDeviceDiscoveryForTesting();
  // From here on plain memory is overwritten, which would race with a poll still running.
  std::memset(m_DeviceInfo, 0, sizeof(m_DeviceInfo));
  m_CurrentDeviceIDIndex = 0;
  m_CurrentDeviceInfoIndex = 0;
  m_CurrentProductNameID = ZCS_PRODUCT_RX70;
  m_blWarningMassStrageCameraFounded = false;
  m_pClientInformation.reset();
  // Drops only this reference; a caller holding a copy keeps the device alive until it lets go.
  std::atomic_store(&m_pDevice, std::shared_ptr<platform::wpd::PortableDevice>());
  m_Connected = false;
  m_IsContinuesReleasingNow = false;
  m_uTimerID = 0;
  std::memset(&m_CameraStatus, 0, sizeof(m_CameraStatus));
  m_CallbackedObjectHandleID = 0;
  ResetPictureRetries();
  std::memset(&m_ObjectInfoDataSet, 0, sizeof(m_ObjectInfoDataSet));
  std::memset(m_SavedImageFilePath, 0, sizeof(m_SavedImageFilePath));
  m_FileAccessError = false;
  m_ObjectSize = 0;
  m_CamFileOperationCommandType = 0;
  m_CamFileOperationCommandParam = 0;
  m_fout.reset();
}
