// The camera layer's module state: one instance per process, shared by the
// discovery, session, status and retrieval units and by the camera
// operations. All of it is zero, false or null at process start.
//
// Threads: scans run on the pipe thread and the main thread (never at the
// same time); session start and end on the pipe thread; everything during a
// session on the watch thread. Camera transactions are serialised by the
// transport, which also orders the writes made inside them. The few values
// read across threads outside a transaction are atomics.
#ifndef TZ_CAMERA_ZCS_STATE_H_
#define TZ_CAMERA_ZCS_STATE_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "camera/zcs_sdk.h"
#include "platform/env.h"
#include "platform/portable_device.h"
#include "platform/sync.h"
#include "platform/writable_file.h"

// The registered callbacks.
extern std::atomic<ZcsWatchCameraStatusCallbackFunc> m_pWatchCameraStatusCallbackFunc;
extern std::atomic<ZcsCapturedImageCallbackFunc> m_pCapturedImageCallbackFunc;
extern std::atomic<ZcsCreatedImageDataCallbackFunc> m_pCreatedImageDataCallbackFunc;
extern std::atomic<ZcsSavedImageFileCallbackFunc> m_pSavedImageFileCallbackFunc;
extern std::atomic<ZcsPreviewImageCallbackFunc> m_pPreviewImageCallbackFunc;
extern std::atomic<ZcsConnectedCameraRemovedCallbackFunc> m_pConnectedCameraRemovedCallbackFunc;
extern std::atomic<ZcsRequestStartConnectCameraCallbackFunc> m_pRequestStartConnectCameraCallbackFunc;
extern std::atomic<ZcsNotificationCallbackFunc> m_pNotificationCallbackFunc;

// Discovery.
constexpr uint32_t kZcsDeviceTableSize = 32;
extern ZCS_DEVICE_INFO m_DeviceInfo[kZcsDeviceTableSize];
extern uint32_t m_CurrentDeviceIDIndex;
extern uint32_t m_CurrentDeviceInfoIndex;
// Written by a scan (main or pipe thread) while the watch thread may read it.
extern std::atomic<EZcsProductNameID> m_CurrentProductNameID;
extern std::atomic<bool> m_blWarningMassStrageCameraFounded;

// Session.
extern std::unique_ptr<platform::wpd::PortableDeviceValues> m_pClientInformation;
// The opened camera. Replaced on the pipe thread while the watch thread may
// send: read and written only through std::atomic_load / std::atomic_store
// (or std::atomic_exchange).
extern std::shared_ptr<platform::wpd::PortableDevice> m_pDevice;
extern std::atomic<bool> m_Connected;
extern std::atomic<bool> m_IsContinuesReleasingNow;
extern uint32_t m_uTimerID;

// Status. A poll on one thread may rewrite it while another reads it: it is
// written by SetCameraStatusBy and read through ZcsCopyCameraStatus, both
// under the status lock (see camera_status.h).
extern ZCS_CAMERA_STATUS m_CameraStatus;

// Retrieval.
extern uint32_t m_CallbackedObjectHandleID;
extern ZCS_MTP_OBJECT_INFO_DATA_SET m_ObjectInfoDataSet;
extern char m_SavedImageFilePath[512];
extern bool m_FileAccessError;
extern uint32_t m_ObjectSize;
extern uint8_t m_CamFileOperationCommandType;
extern uint32_t m_CamFileOperationCommandParam;
extern std::unique_ptr<platform::WritableFile> m_fout;

// Puts every module variable back to its process-start value, stops a
// running timer and the watch thread's work. For tests only; no thread of
// the layer may be inside a camera transaction.
void ZcsResetModuleStateForTesting();

#endif  // TZ_CAMERA_ZCS_STATE_H_
