// Picture retrieval (see image_retrieval.h).
//
// Decisions beyond the basic design:
// - A transaction fails when its HRESULT is non-zero or the camera answers
//   anything but OK. A picture is reported complete only when its file was
//   written whole: every transaction of its data succeeded, the data phase
//   was as long as announced, every write and the close succeeded.
// - The file is chosen and opened before the picture is announced, so the
//   announced path is the file written (a taken name gets the next "(n)").
// - A failed picture is tried again on later timer wakes under the path it
//   was announced with; each try rewrites the file from its start. The
//   partly written file of a failed try stays where it is until the next
//   try rewrites it; a picture given up leaves its partial file in place,
//   never reported complete (the plug-in only imports completed files).
// - After the last try the one rule applies: without a memory card slot
//   being written the camera holds the only copy, so the picture is never
//   acknowledged or deleted; it keeps blocking the camera's queue and is
//   tried again at a slow pace, so that a fixed cause (space freed, a link
//   removed) lets it through. With a card copy it is acknowledged (standard)
//   or deleted (extended) so that later pictures can come.
// - The ObjectInfo and transfer-candidate callbacks only keep the camera's
//   file name; the path is chosen once the transaction has succeeded.
// - The extended transfer always leaves m_fout closed. A second open
//   command reopens the file from its start.
#include "camera/image_retrieval.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "camera/camera_operations.h"
#include "camera/camera_status.h"
#include "camera/picture_file.h"
#include "camera/tethering_session.h"
#include "camera/zcs_state.h"
#include "platform/byte_order.h"
#include "platform/log.h"
#include "platform/ptp_codes.h"
#include "ptp/ptp_strings.h"

namespace {

// Offsets in the ObjectInfo dataset and in the transfer candidate info.
constexpr uint32_t kObjectInfoFormatOffset = 4;
constexpr uint32_t kObjectInfoCompressedSizeOffset = 8;
constexpr uint32_t kObjectInfoFilenameOffset = 53;
constexpr uint32_t kCandidateFilenameOffset = 4;

// An ObjectCompressedSize that says the size is not known.
constexpr uint32_t kZcsUnknownObjectSize = 0xFFFFFFFFu;

// Length of the extension that RenameDuplicateFileName keeps at the end.
constexpr size_t kExtensionLength = 4;

// An extended transfer that has not ended after this many commands is
// abandoned, so a camera that never sends a close cannot hold the watch
// thread for ever.
constexpr uint32_t kMaxFileOperationCommands = 1u << 20;

enum ECamFileOperationCommand : uint8_t {
  kCommandOpen = 1,
  kCommandClose = 2,
  kCommandData = 3,
  kCommandSeekFromStart = 4,
  kCommandSeekFromCurrent = 5,
  kCommandSeekFromEnd = 6,
};

// The camera file name of the current request, kept by the data callbacks
// (watch thread only).
std::string g_PendingFileName;
bool g_HasPendingFileName = false;

// The UTF-16 name at `offset`, made 8-bit by keeping the low byte of each
// unit, up to the first zero unit or the end of the data, at most 511
// characters.
std::string ReadCameraFileName(const uint8_t* pData, uint32_t DataNBytes, uint32_t offset) {
  return ReadUtf16LowBytes(pData, DataNBytes, offset, kZcsPathBufferSize - 1);
}

bool TransactionSucceeded(platform::wpd::HRESULT hr) { return hr == 0 && MtcQueryResponseCode() == platform::ptp::kResponseOk; }

void RaiseCreated(uint32_t NBytes) {
  ZcsCreatedImageDataCallbackFunc pFunc = m_pCreatedImageDataCallbackFunc.load();
  if (pFunc != nullptr) pFunc(m_SavedImageFilePath, ZcsCopyCameraStatus().IsSaveRawAndJpegMode, NBytes);
}

void RaiseSaved(uint32_t NBytes) {
  ZcsSavedImageFileCallbackFunc pFunc = m_pSavedImageFileCallbackFunc.load();
  if (pFunc != nullptr) pFunc(m_SavedImageFilePath, ZcsCopyCameraStatus().IsSaveRawAndJpegMode, NBytes, m_FileAccessError);
}

}  // namespace

char* RenameDuplicateFileName(const char* FileName) {
  thread_local char s_Renamed[kZcsPathBufferSize];
  static const char kInsert[] = "(1)";
  constexpr size_t kInsertLength = sizeof(kInsert) - 1;
  std::string name = FileName != nullptr ? FileName : "";
  std::string result;
  if (name.size() < kExtensionLength) {
    result = name + kInsert;
  } else {
    size_t stem = name.size() - kExtensionLength;
    result = name.substr(0, stem) + kInsert + name.substr(stem);
  }
  if (result.size() > kZcsPathBufferSize - 1) {
    // Cut the stem so that "(1)" and the extension survive.
    size_t keep = kInsertLength + kExtensionLength;
    result = result.substr(0, kZcsPathBufferSize - 1 - keep) + result.substr(result.size() - keep);
  }
  std::memcpy(s_Renamed, result.c_str(), result.size() + 1);
  return s_Renamed;
}

void ReceivedGetObjectInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  g_HasPendingFileName = false;
  if (pData == nullptr || DataNBytes < kObjectInfoFilenameOffset) return;
  m_ObjectInfoDataSet.ObjectFormat = platform::GetLe16(pData + kObjectInfoFormatOffset);
  m_ObjectInfoDataSet.ObjectCompressedSize = platform::GetLe32(pData + kObjectInfoCompressedSizeOffset);
  g_PendingFileName = ReadCameraFileName(pData, DataNBytes, kObjectInfoFilenameOffset);
  std::memset(m_ObjectInfoDataSet.Filename, 0, sizeof(m_ObjectInfoDataSet.Filename));
  std::memcpy(m_ObjectInfoDataSet.Filename, g_PendingFileName.c_str(), g_PendingFileName.size());
  g_HasPendingFileName = true;
}

void ReceivedGetTransferCandidateFileInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  g_HasPendingFileName = false;
  if (pData == nullptr || DataNBytes < kCandidateFilenameOffset) return;
  g_PendingFileName = ReadCameraFileName(pData, DataNBytes, kCandidateFilenameOffset);
  g_HasPendingFileName = true;
}

void ReceivedGetObjectDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  m_FileAccessError = false;
  std::unique_ptr<platform::WritableFile> pFile = platform::Env::Current()->OpenWritableFile(m_SavedImageFilePath);
  if (!pFile) {
    m_FileAccessError = true;
    return;
  }
  if (DataNBytes > 0 && !pFile->Write(pData, DataNBytes)) m_FileAccessError = true;
  if (!pFile->Close()) m_FileAccessError = true;
}

namespace {

// The picture being tried and what its earlier tries left (watch thread).
struct PictureAttempt {
  bool active = false;
  uint32_t handle = 0;       // standard retrieval: the object handle
  std::string camera_name;   // the camera's name for it
  bool announced = false;    // the created-image callback named its path
  std::string path;          // the path announced
  uint32_t failed_tries = 0;
  uint32_t timer_wakes = 0;  // timer wakes since the last failed try
};
PictureAttempt g_Attempt;

// Requests from other threads, taken by the next retrieval (watch thread).
std::atomic<bool> g_NewSessionRequested{false};
std::atomic<bool> g_ResetRequested{false};

// Applies what other threads asked for since the last retrieval.
void TakeRequests() {
  if (g_ResetRequested.exchange(false)) {
    g_NewSessionRequested.store(false);
    g_Attempt = PictureAttempt();
  }
  if (g_NewSessionRequested.exchange(false)) {
    g_Attempt.announced = false;
    g_Attempt.failed_tries = 0;
    g_Attempt.timer_wakes = 0;
  }
}

// Whether the tracked picture may be tried on this wake: a picture that
// failed is tried again only on timer wakes, and after its last quick try
// only every kZcsSlowRetryTimerWakes of them.
bool MayTryAgain(bool timer_wake) {
  PictureAttempt& a = g_Attempt;
  if (!a.active || a.failed_tries == 0) return true;
  if (!timer_wake) return false;
  ++a.timer_wakes;
  if (a.failed_tries < kZcsPictureTries) return true;
  return a.timer_wakes >= kZcsSlowRetryTimerWakes;
}

std::string AttemptLabel() {
  const PictureAttempt& a = g_Attempt;
  std::string label = "picture " + a.camera_name;
  if (a.handle != 0) label += " (handle " + platform::HexCode(a.handle) + ")";
  if (a.announced) label += " at " + a.path;
  return label;
}

// Records a failed try at `step` and applies the rule after the last one.
RetrievalResult FailTry(const char* step, platform::wpd::HRESULT hr, const ZCS_CAMERA_STATUS& status) {
  PictureAttempt& a = g_Attempt;
  ++a.failed_tries;
  a.timer_wakes = 0;
  const uint32_t code = MtcQueryResponseCode();
  platform::Log("%s: try %u failed at %s (HRESULT %s, response %s)", AttemptLabel().c_str(), a.failed_tries, step,
                platform::HexCode(static_cast<uint32_t>(hr)).c_str(), platform::HexCode(code).c_str());
  if (a.failed_tries < kZcsPictureTries) {
    platform::Log("%s: not taken off the camera; tried again on a later wake", AttemptLabel().c_str());
    return RetrievalResult::kFailed;
  }
  const bool card_copy = status.SD1WritingFlag != 0 || status.SD2WritingFlag != 0;
  if (!card_copy) {
    platform::Log("%s: no memory card holds a copy, so the picture stays on the camera and is tried again "
                  "every %u timer wakes",
                  AttemptLabel().c_str(), kZcsSlowRetryTimerWakes);
    return RetrievalResult::kFailed;
  }
  platform::Log("%s: given up after %u tries; the camera keeps it on its memory card", AttemptLabel().c_str(),
                a.failed_tries);
  const uint32_t handle = a.handle;
  const bool standard = a.handle != 0;
  g_Attempt = PictureAttempt();
  if (standard) {
    SendReceivedZelvanCreatedObject();
    m_CallbackedObjectHandleID = handle;
  } else {
    SendDeleteTransferCandidate();
  }
  return RetrievalResult::kAcknowledged;
}

// Opens the tracked picture's file for this try: a new file (chosen by the
// path rules, then announced through `announce`) on its first try, the
// announced path again on later tries. Null on failure.
std::unique_ptr<platform::WritableFile> OpenAttemptFile(const std::function<void()>& announce) {
  platform::Env* env = platform::Env::Current();
  PictureAttempt& a = g_Attempt;
  if (a.announced) {
    std::unique_ptr<platform::WritableFile> file;
    if (ReopenPictureFile(env, a.path, &file) != platform::PictureFileStatus::kOk) return nullptr;
    return file;
  }
  if (!a.path.empty()) {
    // Announced in an earlier session: announced again under its path.
    std::unique_ptr<platform::WritableFile> file;
    if (ReopenPictureFile(env, a.path, &file) != platform::PictureFileStatus::kOk) return nullptr;
    std::memset(m_SavedImageFilePath, 0, sizeof(m_SavedImageFilePath));
    std::memcpy(m_SavedImageFilePath, a.path.c_str(), a.path.size());
    a.announced = true;
    announce();
    return file;
  }
  OpenedPictureFile opened;
  if (OpenNewPictureFile(env, env->TempDirectory(), a.camera_name, m_SavedImageFilePath, kZcsPathBufferSize - 1,
                         &opened) != platform::PictureFileStatus::kOk) {
    return nullptr;
  }
  std::memset(m_SavedImageFilePath, 0, sizeof(m_SavedImageFilePath));
  std::memcpy(m_SavedImageFilePath, opened.path.c_str(), opened.path.size());
  a.path = opened.path;
  a.announced = true;
  announce();
  return std::move(opened.file);
}

// Writes pieces of a data phase to `file` as they arrive; stops the reading
// at the first failed write.
struct PieceWriter {
  platform::WritableFile* file;
  bool write_failed = false;
  bool operator()(const uint8_t* pData, uint32_t DataNBytes) {
    if (DataNBytes > 0 && !file->Write(pData, DataNBytes)) {
      write_failed = true;
      return false;
    }
    return true;
  }
};

}  // namespace

void StartPictureRetriesForNewSession() { g_NewSessionRequested.store(true); }

void ResetPictureRetries() { g_ResetRequested.store(true); }

RetrievalResult ReceiveCapturedImageFile(bool timer_wake) {
  TakeRequests();
  const ZCS_CAMERA_STATUS status = ZcsCopyCameraStatus();
  const uint32_t handle = status.CreatedObjectHandle;
  if (handle == m_CallbackedObjectHandleID) return RetrievalResult::kNothingNew;
  if (!g_Attempt.active || g_Attempt.handle != handle) {
    g_Attempt = PictureAttempt();
    g_Attempt.active = true;
    g_Attempt.handle = handle;
  } else if (!MayTryAgain(timer_wake)) {
    return RetrievalResult::kFailed;
  }

  g_HasPendingFileName = false;
  platform::wpd::HRESULT hr = SendGetObjectInfo();
  if (!TransactionSucceeded(hr) || !g_HasPendingFileName) return FailTry("GetObjectInfo", hr, status);
  if (!g_Attempt.announced) g_Attempt.camera_name = g_PendingFileName;
  const uint32_t size = m_ObjectInfoDataSet.ObjectCompressedSize;

  std::unique_ptr<platform::WritableFile> file = OpenAttemptFile([&] {
    ZcsCapturedImageCallbackFunc pCaptured = m_pCapturedImageCallbackFunc.load();
    if (pCaptured != nullptr) pCaptured(handle);
    RaiseCreated(size);
    if (m_pPreviewImageCallbackFunc.load() != nullptr) SendGetZelvanMainImage();
  });
  if (!file) return FailTry(g_Attempt.announced ? "opening the announced file again" : "making the file", 0, status);

  PieceWriter writer{file.get()};
  uint32_t received = 0;
  hr = SendGetObjectStreamed(handle, std::ref(writer), &received);
  const bool answered = TransactionSucceeded(hr);
  const bool closed = file->Close();
  const char* failed = nullptr;
  if (writer.write_failed) {
    failed = "writing the file";
  } else if (!answered) {
    failed = "GetObject";
  } else if (size != kZcsUnknownObjectSize && received < size) {
    failed = "GetObject: data phase shorter than the object's size";
  } else if (!closed) {
    failed = "closing the file";
  }
  if (failed != nullptr) {
    m_FileAccessError = true;
    RaiseSaved(size);
    if (std::strncmp(failed, "GetObject: ", 11) == 0) {
      platform::Log("%s: %u of %u bytes arrived", AttemptLabel().c_str(), received, size);
    }
    return FailTry(failed, hr, status);
  }
  m_FileAccessError = false;
  m_CallbackedObjectHandleID = handle;
  g_Attempt = PictureAttempt();
  RaiseSaved(size);
  return RetrievalResult::kSavedWhole;
}

RetrievalResult ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(bool timer_wake) {
  TakeRequests();
  const ZCS_CAMERA_STATUS status = ZcsCopyCameraStatus();
  if (!MayTryAgain(timer_wake)) return RetrievalResult::kFailed;
  m_ObjectSize = 0;
  g_HasPendingFileName = false;
  platform::wpd::HRESULT hr = SendGetTransferCandidateFileInfo(0);
  if (!TransactionSucceeded(hr) || !g_HasPendingFileName) {
    if (g_Attempt.active) return FailTry("GetTransferCandidateFileInfo", hr, status);
    platform::Log("extended transfer: no transfer candidate (HRESULT %s, response %s)",
                  platform::HexCode(static_cast<uint32_t>(hr)).c_str(),
                  platform::HexCode(MtcQueryResponseCode()).c_str());
    return RetrievalResult::kNothingNew;
  }
  // The camera offers a candidate until it is deleted: the same name again
  // is the same picture, tried again.
  if (!g_Attempt.active || g_Attempt.camera_name != g_PendingFileName) {
    g_Attempt = PictureAttempt();
    g_Attempt.active = true;
    g_Attempt.camera_name = g_PendingFileName;
  }

  const char* failed = nullptr;
  for (uint32_t n = 0; n < kMaxFileOperationCommands && failed == nullptr; ++n) {
    // A block that does not set the command reads as an unknown command.
    m_CamFileOperationCommandType = 0;
    hr = SendGetCamFileOperationCommand();
    if (!TransactionSucceeded(hr)) {
      failed = "GetCamFileOperationCommand";
      break;
    }
    const uint32_t param = m_CamFileOperationCommandParam;
    switch (m_CamFileOperationCommandType) {
      case kCommandOpen:
        m_fout.reset();  // a second open starts the file again
        m_FileAccessError = false;
        m_fout = OpenAttemptFile([] { RaiseCreated(m_ObjectSize); });
        if (!m_fout) failed = g_Attempt.announced ? "opening the announced file again" : "making the file";
        continue;
      case kCommandClose: {
        if (!m_fout) {
          failed = "close command without an open file";
          break;
        }
        const bool closed = m_fout->Close();
        m_fout.reset();
        if (!closed) {
          failed = "closing the file";
          break;
        }
        m_FileAccessError = false;
        g_Attempt = PictureAttempt();
        RaiseSaved(m_ObjectSize);
        hr = SendDeleteTransferCandidate();
        if (!TransactionSucceeded(hr)) {
          platform::Log("extended transfer: DeleteTransferCandidate failed (HRESULT %s, response %s)",
                        platform::HexCode(static_cast<uint32_t>(hr)).c_str(),
                        platform::HexCode(MtcQueryResponseCode()).c_str());
        }
        return RetrievalResult::kSavedWhole;
      }
      case kCommandData: {
        if (!m_fout) {
          failed = "data command without an open file";
          break;
        }
        PieceWriter writer{m_fout.get()};
        uint32_t received = 0;
        hr = SendGetTransferFileDataBlockStreamed(std::ref(writer), &received);
        if (writer.write_failed) {
          failed = "writing the file";
        } else if (!TransactionSucceeded(hr)) {
          failed = "GetTransferFileDataBlock";
        } else if (received < param) {
          platform::Log("%s: a data block of %u bytes brought %u", AttemptLabel().c_str(), param, received);
          failed = "GetTransferFileDataBlock: block shorter than commanded";
        }
        continue;
      }
      case kCommandSeekFromStart:
      case kCommandSeekFromCurrent:
      case kCommandSeekFromEnd: {
        const platform::WritableFile::Origin origin =
            m_CamFileOperationCommandType == kCommandSeekFromStart     ? platform::WritableFile::Origin::kBegin
            : m_CamFileOperationCommandType == kCommandSeekFromCurrent ? platform::WritableFile::Origin::kCurrent
                                                                       : platform::WritableFile::Origin::kEnd;
        if (!m_fout || !m_fout->Seek(origin, param)) failed = "seeking in the file";
        continue;
      }
      default:
        failed = "unknown file-operation command";
        break;
    }
  }
  if (failed == nullptr) failed = "too many file-operation commands";
  // The transfer stopped without a whole file: nothing is deleted.
  if (m_fout) {
    m_fout->Close();
    m_fout.reset();
  }
  if (g_Attempt.announced) {
    m_FileAccessError = true;
    RaiseSaved(m_ObjectSize);
  }
  return FailTry(failed, hr, status);
}

bool ZcsSaveCapturedImageFile() {
  if (m_pPreviewImageCallbackFunc.load() != nullptr) SendGetZelvanMainImage();
  m_FileAccessError = false;
  if (!TransactionSucceeded(SendGetObject())) m_FileAccessError = true;
  return true;
}
