// Picture retrieval (see image_retrieval.h).
//
// Decisions beyond the basic design:
// - A transaction fails when its HRESULT is non-zero or the camera answers
//   anything but OK. A picture is reported complete only when its file was
//   written whole: every transaction of its data succeeded, the data phase
//   was as long as announced, every extended-transfer block exactly as long
//   as its command asked (a longer one is not written past the commanded
//   bytes and fails the try), every write and the close succeeded. The
//   transfer candidate's information is read for its file name only.
// - The file is chosen and opened before the picture is announced, so the
//   announced path is the file written (a taken name gets the next "(n)").
// - A failed picture is tried again on later timer wakes under the path it
//   was announced with; each try rewrites the file from its start. The
//   partly written file of a failed try stays where it is until the next
//   try rewrites it; a picture given up leaves its partial file in place,
//   never reported complete (the plug-in only imports completed files).
// - After the quick tries the picture is tried again at a slow pace, so
//   that a cause mended by hand (space freed, a link removed) lets it
//   through. Without a memory card slot being written the camera holds the
//   only copy, so the picture is never acknowledged or deleted and keeps
//   blocking the camera's queue. With a card copy it is acknowledged
//   (standard) or deleted (extended) so that later pictures can come, but
//   only once it has failed for kZcsGiveUpAfterMs on the monotonic clock:
//   a count of tries alone would give up a picture a second after a disk
//   filled up, before anyone could free it.
// - The log tells the cause and the plan of a failing picture once, and
//   again only when they change: a picture failing for minutes on 200 ms
//   wakes writes a handful of lines, not one per try.
// - The ObjectInfo and transfer-candidate callbacks only keep the camera's
//   file name; the path is chosen once the transaction has succeeded.
// - The extended transfer always leaves m_fout closed. A second open
//   command reopens the file from its start.
// - The state below is guarded by the retrieval lock, held only for a
//   step between transactions: never across a transaction (its data
//   callbacks take the lock themselves) nor while a callback of the caller
//   runs (it is given copies, the path among them).
#include "camera/image_retrieval.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "camera/camera_callbacks.h"
#include "camera/camera_operations.h"
#include "camera/camera_status.h"
#include "camera/picture_file.h"
#include "camera/tethering_session.h"
#include "platform/byte_order.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/ptp_codes.h"
#include "platform/writable_file.h"
#include "ptp/ptp_strings.h"

namespace {

// Offsets in the ObjectInfo dataset and in the transfer candidate info.
constexpr uint32_t kObjectInfoFormatOffset = 4;
constexpr uint32_t kObjectInfoCompressedSizeOffset = 8;
constexpr uint32_t kObjectInfoFilenameOffset = 53;
constexpr uint32_t kCandidateFilenameOffset = 4;

// An ObjectCompressedSize that says the size is not known.
constexpr uint32_t kZcsUnknownObjectSize = 0xFFFFFFFFu;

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

// The picture being tried and what its earlier tries left.
struct PictureAttempt {
  bool active = false;
  uint32_t handle = 0;       // standard retrieval: the object handle
  std::string camera_name;   // the camera's name for it
  bool announced = false;    // the created-image callback named its path
  std::string path;          // the path announced
  uint32_t failed_tries = 0;
  uint32_t timer_wakes = 0;  // timer wakes since the last failed try
  uint64_t first_failure_ms = 0;  // Env::NowMilliseconds of the first failed try
  std::string logged_failure;     // the failure and plan the log told last
};

// A transfer candidate stored whole (or given up) whose deletion the camera
// refused: while the camera offers a candidate of this name first, it is
// this one, deleted again on timer wakes and never fetched again. A
// withheld one was stored whole but its announcement never reached the
// plug-in: it is never deleted, and never fetched again in this session.
struct UndeletedCandidate {
  bool active = false;
  std::string camera_name;
  uint32_t refusals = 0;
  bool blocked_logged = false;  // the blocked queue has been logged
  bool withheld = false;
};

// Everything retrieval keeps between transactions: written by the watch
// thread's retrieval and by the data callbacks of its transactions, read by
// any thread through CopyRetrievalProgress.
struct RetrievalState {
  // The object handle saved (or given up) last, and whether its
  // acknowledgement went through, or how often the camera refused it.
  uint32_t m_CallbackedObjectHandleID = 0;
  bool acknowledged = false;
  uint32_t ack_refusals = 0;
  ZCS_MTP_OBJECT_INFO_DATA_SET m_ObjectInfoDataSet = {};
  // The path of the current picture, NUL-terminated.
  char m_SavedImageFilePath[kZcsPathBufferSize] = {};
  bool m_FileAccessError = false;
  // The extended transfer's running total of requested bytes.
  uint32_t m_ObjectSize = 0;
  uint8_t m_CamFileOperationCommandType = 0;
  uint32_t m_CamFileOperationCommandParam = 0;
  // The file of the extended transfer in progress.
  std::unique_ptr<platform::WritableFile> m_fout;
  // The camera file name of the current request, kept by the data callbacks.
  std::string pending_file_name;
  bool has_pending_file_name = false;
  PictureAttempt attempt;
  UndeletedCandidate undeleted;
  // Set by another thread when a session starts; taken by the next
  // retrieval.
  bool new_session_requested = false;
};

platform::Mutex g_RetrievalLock;
RetrievalState g_Retrieval GUARDED_BY(g_RetrievalLock);

// Makes `handle` (0: none) the handle saved or given up last, its
// acknowledgement not yet through.
void RememberHandledPicture(uint32_t handle) REQUIRES(g_RetrievalLock) {
  g_Retrieval.m_CallbackedObjectHandleID = handle;
  g_Retrieval.acknowledged = false;
  g_Retrieval.ack_refusals = 0;
}

// The UTF-16 name at `offset`, made 8-bit by keeping the low byte of each
// unit, up to the first zero unit or the end of the data, at most 511
// characters.
std::string ReadCameraFileName(const uint8_t* pData, uint32_t DataNBytes, uint32_t offset) {
  return ReadUtf16LowBytes(pData, DataNBytes, offset, kZcsPathBufferSize - 1);
}

bool TransactionSucceeded(platform::wpd::HRESULT hr) { return hr == 0 && MtcQueryResponseCode() == platform::ptp::kResponseOk; }

void SetSavedImageFilePath(const std::string& path) REQUIRES(g_RetrievalLock) {
  std::memset(g_Retrieval.m_SavedImageFilePath, 0, sizeof(g_Retrieval.m_SavedImageFilePath));
  std::memcpy(g_Retrieval.m_SavedImageFilePath, path.c_str(), path.size());
}

void SetFileAccessError(bool error) {
  platform::MutexLock lock(&g_RetrievalLock);
  g_Retrieval.m_FileAccessError = error;
}

// The callbacks are given a copy of the path, so that they run without the
// retrieval lock.
void RaiseCreated(uint32_t NBytes) {
  ZcsCreatedImageDataCallbackFunc pFunc = CopyCallbacks().m_pCreatedImageDataCallbackFunc;
  if (pFunc == nullptr) return;
  char path[kZcsPathBufferSize];
  {
    platform::MutexLock lock(&g_RetrievalLock);
    std::memcpy(path, g_Retrieval.m_SavedImageFilePath, sizeof(path));
  }
  pFunc(path, ZcsCopyCameraStatus().IsSaveRawAndJpegMode, NBytes);
}

// True when the picture may be taken off the camera (see
// ZcsSavedImageFileCallbackFunc); false without a callback.
bool RaiseSaved(uint32_t NBytes) {
  ZcsSavedImageFileCallbackFunc pFunc = CopyCallbacks().m_pSavedImageFileCallbackFunc;
  if (pFunc == nullptr) return false;
  char path[kZcsPathBufferSize];
  bool error;
  {
    platform::MutexLock lock(&g_RetrievalLock);
    std::memcpy(path, g_Retrieval.m_SavedImageFilePath, sizeof(path));
    error = g_Retrieval.m_FileAccessError;
  }
  return pFunc(path, ZcsCopyCameraStatus().IsSaveRawAndJpegMode, NBytes, error);
}

// The camera name of the last ObjectInfo or candidate request; false when
// the request brought none.
bool TakePendingFileName(std::string* pName) {
  platform::MutexLock lock(&g_RetrievalLock);
  if (!g_Retrieval.has_pending_file_name) return false;
  *pName = g_Retrieval.pending_file_name;
  return true;
}

void ForgetPendingFileName() {
  platform::MutexLock lock(&g_RetrievalLock);
  g_Retrieval.has_pending_file_name = false;
}

}  // namespace

void ReceivedGetObjectInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  platform::MutexLock lock(&g_RetrievalLock);
  g_Retrieval.has_pending_file_name = false;
  if (pData == nullptr || DataNBytes < kObjectInfoFilenameOffset) return;
  g_Retrieval.m_ObjectInfoDataSet.ObjectFormat = platform::GetLe16(pData + kObjectInfoFormatOffset);
  g_Retrieval.m_ObjectInfoDataSet.ObjectCompressedSize = platform::GetLe32(pData + kObjectInfoCompressedSizeOffset);
  g_Retrieval.pending_file_name = ReadCameraFileName(pData, DataNBytes, kObjectInfoFilenameOffset);
  std::memset(g_Retrieval.m_ObjectInfoDataSet.Filename, 0, sizeof(g_Retrieval.m_ObjectInfoDataSet.Filename));
  std::memcpy(g_Retrieval.m_ObjectInfoDataSet.Filename, g_Retrieval.pending_file_name.c_str(),
              g_Retrieval.pending_file_name.size());
  g_Retrieval.has_pending_file_name = true;
}

void ReceivedGetTransferCandidateFileInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  platform::MutexLock lock(&g_RetrievalLock);
  g_Retrieval.has_pending_file_name = false;
  if (pData == nullptr || DataNBytes < kCandidateFilenameOffset) return;
  g_Retrieval.pending_file_name = ReadCameraFileName(pData, DataNBytes, kCandidateFilenameOffset);
  g_Retrieval.has_pending_file_name = true;
}

void ReceivedGetCamFileOperationCommandDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  platform::MutexLock lock(&g_RetrievalLock);
  if (pData == nullptr || DataNBytes < 5) {
    // Not a whole command: taken as an unknown command (type 0), which ends
    // the transfer, rather than acting on a guess.
    g_Retrieval.m_CamFileOperationCommandType = 0;
    g_Retrieval.m_CamFileOperationCommandParam = 0;
    return;
  }
  g_Retrieval.m_CamFileOperationCommandType = pData[0];
  g_Retrieval.m_CamFileOperationCommandParam = platform::GetLe32(pData + 1);
}

uint32_t TakeFileBlockRequest() {
  platform::MutexLock lock(&g_RetrievalLock);
  // The running total counts what was asked for, whether or not it arrives.
  g_Retrieval.m_ObjectSize += g_Retrieval.m_CamFileOperationCommandParam;
  return g_Retrieval.m_CamFileOperationCommandParam;
}

RetrievalProgress CopyRetrievalProgress() {
  platform::MutexLock lock(&g_RetrievalLock);
  RetrievalProgress p;
  p.m_CallbackedObjectHandleID = g_Retrieval.m_CallbackedObjectHandleID;
  p.m_ObjectInfoDataSet = g_Retrieval.m_ObjectInfoDataSet;
  p.m_SavedImageFilePath = g_Retrieval.m_SavedImageFilePath;
  p.m_FileAccessError = g_Retrieval.m_FileAccessError;
  p.m_ObjectSize = g_Retrieval.m_ObjectSize;
  p.m_CamFileOperationCommandType = g_Retrieval.m_CamFileOperationCommandType;
  p.m_CamFileOperationCommandParam = g_Retrieval.m_CamFileOperationCommandParam;
  p.has_open_file = g_Retrieval.m_fout != nullptr;
  return p;
}

void StartRetrievalOnWatchThread() {
  platform::MutexLock lock(&g_RetrievalLock);
  RememberHandledPicture(0);
}

namespace {

// Applies what other threads asked for since the last retrieval.
void TakeRequests() {
  platform::MutexLock lock(&g_RetrievalLock);
  if (g_Retrieval.new_session_requested) {
    g_Retrieval.new_session_requested = false;
    g_Retrieval.attempt.announced = false;
    g_Retrieval.attempt.failed_tries = 0;
    g_Retrieval.attempt.timer_wakes = 0;
    g_Retrieval.attempt.logged_failure.clear();
    // A new session may number its objects afresh: the handle saved last
    // means nothing in it.
    RememberHandledPicture(0);
    // The candidate whose deletion was refused is deleted again (a
    // reconnect may have cured the camera), never fetched again. A
    // withheld one is fetched and announced again.
    if (g_Retrieval.undeleted.withheld) g_Retrieval.undeleted = UndeletedCandidate();
    g_Retrieval.undeleted.refusals = 0;
    g_Retrieval.undeleted.blocked_logged = false;
  }
}

// Notes how the acknowledgement of `handle` went: when it is the handle
// saved last, a refusal is logged and counted (the acknowledgement is sent
// again on later timer wakes, kZcsPictureTries times at most) and a success
// lets the camera offer the handle again for a new picture.
void NoteAcknowledgement(uint32_t handle, platform::wpd::HRESULT hr) REQUIRES(g_RetrievalLock) {
  if (handle != g_Retrieval.m_CallbackedObjectHandleID) return;
  if (TransactionSucceeded(hr)) {
    g_Retrieval.acknowledged = true;
    return;
  }
  const uint32_t refusals = ++g_Retrieval.ack_refusals;
  platform::Log("picture (handle %s): acknowledgement %u refused (HRESULT %s, response %s)",
                platform::HexCode(handle).c_str(), refusals, platform::HexCode(static_cast<uint32_t>(hr)).c_str(),
                platform::HexCode(MtcQueryResponseCode()).c_str());
  if (refusals < kZcsPictureTries) {
    platform::Log("picture (handle %s): acknowledged again on a later wake; never fetched again",
                  platform::HexCode(handle).c_str());
  } else {
    platform::Log("picture (handle %s): acknowledgement refused %u times; the camera's queue is blocked until "
                  "the next session",
                  platform::HexCode(handle).c_str(), refusals);
  }
}

// Notes how the deletion of the candidate `camera_name` (stored whole or
// given up) went: a refusal is logged and remembered, so that the candidate
// is deleted again on later timer wakes, kZcsPictureTries times at most,
// and never fetched again.
void NoteDeletion(const std::string& camera_name, platform::wpd::HRESULT hr) REQUIRES(g_RetrievalLock) {
  UndeletedCandidate& u = g_Retrieval.undeleted;
  if (TransactionSucceeded(hr)) {
    u = UndeletedCandidate();
    return;
  }
  if (!u.active || u.camera_name != camera_name) {
    u = UndeletedCandidate();
    u.active = true;
    u.camera_name = camera_name;
  }
  const uint32_t refusals = ++u.refusals;
  platform::Log("extended transfer: DeleteTransferCandidate of %s refused %u times (HRESULT %s, response %s)",
                camera_name.c_str(), refusals, platform::HexCode(static_cast<uint32_t>(hr)).c_str(),
                platform::HexCode(MtcQueryResponseCode()).c_str());
  if (refusals < kZcsPictureTries) {
    platform::Log("extended transfer: %s is deleted again on a later wake; never fetched again", camera_name.c_str());
  } else {
    platform::Log("extended transfer: deleting %s refused for good; it is not fetched or announced again",
                  camera_name.c_str());
  }
}

// The candidate offered first is the one whose deletion was refused: it is
// deleted again on a timer wake while tries are left; otherwise, once, the
// log says that it blocks the camera's queue.
RetrievalResult DeleteUndeletedCandidateAgain(bool timer_wake) {
  std::string camera_name;
  {
    platform::MutexLock lock(&g_RetrievalLock);
    UndeletedCandidate& u = g_Retrieval.undeleted;
    if (u.withheld) return RetrievalResult::kNothingNew;
    if (u.refusals >= kZcsPictureTries) {
      if (!u.blocked_logged) {
        u.blocked_logged = true;
        platform::Log("extended transfer: the camera keeps offering %s first, which it refuses to delete: its "
                      "queue is blocked",
                      u.camera_name.c_str());
      }
      return RetrievalResult::kNothingNew;
    }
    if (!timer_wake) return RetrievalResult::kNothingNew;
    camera_name = u.camera_name;
  }
  const platform::wpd::HRESULT hr = SendDeleteTransferCandidate();
  platform::MutexLock lock(&g_RetrievalLock);
  NoteDeletion(camera_name, hr);
  return g_Retrieval.undeleted.active ? RetrievalResult::kFailed : RetrievalResult::kAcknowledged;
}

// The camera offers the handle saved last. Until its acknowledgement went
// through that is the same picture: nothing new, and a refused
// acknowledgement is sent again on a timer wake while tries are left. Once
// it went through, the handle offered on a timer wake (its status polled
// after the acknowledgement) names a new picture: true, and the handle is
// forgotten so that the picture is fetched.
bool OfferedHandleIsNew(uint32_t handle, bool timer_wake, RetrievalResult* pResult) {
  platform::wpd::HRESULT hr;
  {
    platform::MutexLock lock(&g_RetrievalLock);
    *pResult = RetrievalResult::kNothingNew;
    if (!timer_wake) return false;
    if (g_Retrieval.acknowledged) {
      RememberHandledPicture(0);
      return true;
    }
    if (g_Retrieval.ack_refusals == 0 || g_Retrieval.ack_refusals >= kZcsPictureTries) return false;
  }
  hr = SendReceivedZelvanCreatedObject();
  platform::MutexLock lock(&g_RetrievalLock);
  NoteAcknowledgement(handle, hr);
  *pResult = g_Retrieval.acknowledged ? RetrievalResult::kAcknowledged : RetrievalResult::kFailed;
  return false;
}

// Whether the tracked picture may be tried on this wake: a picture that
// failed is tried again only on timer wakes, and after its last quick try
// only every kZcsSlowRetryTimerWakes of them.
bool MayTryAgain(bool timer_wake) {
  platform::MutexLock lock(&g_RetrievalLock);
  if (!g_Retrieval.attempt.active || g_Retrieval.attempt.failed_tries == 0) return true;
  if (!timer_wake) return false;
  ++g_Retrieval.attempt.timer_wakes;
  if (g_Retrieval.attempt.failed_tries < kZcsPictureTries) return true;
  return g_Retrieval.attempt.timer_wakes >= kZcsSlowRetryTimerWakes;
}

std::string AttemptLabel() REQUIRES(g_RetrievalLock) {
  std::string label = "picture " + g_Retrieval.attempt.camera_name;
  if (g_Retrieval.attempt.handle != 0) label += " (handle " + platform::HexCode(g_Retrieval.attempt.handle) + ")";
  if (g_Retrieval.attempt.announced) label += " at " + g_Retrieval.attempt.path;
  return label;
}

// The tracked picture was stored whole: after failed tries the log says
// so, as it said why they failed. The attempt is over.
void EndAttemptStoredWhole() REQUIRES(g_RetrievalLock) {
  if (g_Retrieval.attempt.failed_tries > 0) {
    platform::Log("%s: stored whole at try %u, after the failed ones", AttemptLabel().c_str(),
                  g_Retrieval.attempt.failed_tries + 1);
  }
  g_Retrieval.attempt = PictureAttempt();
}

bool IsAttemptActive() {
  platform::MutexLock lock(&g_RetrievalLock);
  return g_Retrieval.attempt.active;
}

bool IsAttemptAnnounced() {
  platform::MutexLock lock(&g_RetrievalLock);
  return g_Retrieval.attempt.announced;
}

// What happens next to a picture whose try failed and that is kept: the
// same text on every try, so that the log repeats it only when it changes.
std::string RetryPlan(bool card_copy) {
  const std::string plan = "tried again on the next timer wakes up to try " + std::to_string(kZcsPictureTries) +
                           ", then every " + std::to_string(kZcsSlowRetryTimerWakes * kZcsPollPeriodMs / 1000) +
                           " s; ";
  if (!card_copy) return plan + "never given up, as the camera holds the only copy";
  return plan + "given up if it still fails " + std::to_string(kZcsGiveUpAfterMs / 1000) +
         " s after its first failed try, as the camera keeps a copy on its memory card";
}

// Records a failed try at `step` (`cause`: the system's reason, or empty)
// and applies the rules of the retry plan: the picture is given up only
// with a card copy, after kZcsPictureTries tries and kZcsGiveUpAfterMs of
// failing.
RetrievalResult FailTry(const char* step, const std::string& cause, platform::wpd::HRESULT hr,
                        const ZCS_CAMERA_STATUS& status) {
  const uint32_t code = MtcQueryResponseCode();
  const uint64_t now = platform::Env::Current()->NowMilliseconds();
  const bool card_copy = status.SD1WritingFlag != 0 || status.SD2WritingFlag != 0;
  const std::string failure = std::string(step) + (cause.empty() ? "" : " (" + cause + ")") + " (HRESULT " +
                              platform::HexCode(static_cast<uint32_t>(hr)) + ", response " +
                              platform::HexCode(code) + ")";
  uint32_t handle;
  std::string camera_name;
  {
    platform::MutexLock lock(&g_RetrievalLock);
    PictureAttempt& attempt = g_Retrieval.attempt;
    const uint32_t tries = ++attempt.failed_tries;
    attempt.timer_wakes = 0;
    if (tries == 1) attempt.first_failure_ms = now;
    const uint64_t failing_ms = now - attempt.first_failure_ms;
    if (!card_copy || tries < kZcsPictureTries || failing_ms < kZcsGiveUpAfterMs) {
      const std::string told = failure + "; " + RetryPlan(card_copy);
      if (told != attempt.logged_failure) {
        platform::Log("%s: try %u failed at %s", AttemptLabel().c_str(), tries, told.c_str());
        attempt.logged_failure = told;
      }
      return RetrievalResult::kFailed;
    }
    platform::Log("%s: try %u failed at %s; given up after failing for %s s; the camera keeps it on its memory card",
                  AttemptLabel().c_str(), tries, failure.c_str(), std::to_string(failing_ms / 1000).c_str());
    handle = attempt.handle;
    camera_name = attempt.camera_name;
    g_Retrieval.attempt = PictureAttempt();
    if (handle != 0) RememberHandledPicture(handle);
  }
  const platform::wpd::HRESULT sent = handle != 0 ? SendReceivedZelvanCreatedObject() : SendDeleteTransferCandidate();
  platform::MutexLock lock(&g_RetrievalLock);
  if (handle != 0) {
    NoteAcknowledgement(handle, sent);
  } else {
    NoteDeletion(camera_name, sent);
  }
  return RetrievalResult::kAcknowledged;
}

// Opens the tracked picture's file for this try: a new file (chosen by the
// path rules, then announced through `announce`) on its first try, the
// announced path again on later tries. Null on failure, with *error saying
// why.
std::unique_ptr<platform::WritableFile> OpenAttemptFile(const std::function<void()>& announce, std::string* error) {
  platform::Env* env = platform::Env::Current();
  bool announced;
  std::string path, camera_name, previous_path;
  {
    platform::MutexLock lock(&g_RetrievalLock);
    announced = g_Retrieval.attempt.announced;
    path = g_Retrieval.attempt.path;
    camera_name = g_Retrieval.attempt.camera_name;
    previous_path = g_Retrieval.m_SavedImageFilePath;
  }
  if (announced) {
    std::unique_ptr<platform::WritableFile> file;
    if (ReopenPictureFile(env, path, &file, error) != platform::PictureFileStatus::kOk) return nullptr;
    return file;
  }
  if (!path.empty()) {
    // Announced in an earlier session: announced again under its path.
    std::unique_ptr<platform::WritableFile> file;
    if (ReopenPictureFile(env, path, &file, error) != platform::PictureFileStatus::kOk) return nullptr;
    {
      platform::MutexLock lock(&g_RetrievalLock);
      SetSavedImageFilePath(path);
      g_Retrieval.attempt.announced = true;
    }
    announce();
    return file;
  }
  OpenedPictureFile opened;
  if (OpenNewPictureFile(env, env->TempDirectory(), camera_name, previous_path, kZcsPathBufferSize - 1, &opened,
                         error) != platform::PictureFileStatus::kOk) {
    return nullptr;
  }
  {
    platform::MutexLock lock(&g_RetrievalLock);
    SetSavedImageFilePath(opened.path);
    g_Retrieval.attempt.path = opened.path;
    g_Retrieval.attempt.announced = true;
  }
  announce();
  return std::move(opened.file);
}

// Writes pieces of a data phase to m_fout as they arrive, each under the
// retrieval lock; stops the reading at the first failed write (a missing
// file fails the first piece) and at the first piece that would take the
// block past the `commanded` bytes, which it does not write.
struct TransferPieceWriter {
  uint32_t commanded = 0;
  uint32_t written = 0;
  bool write_failed = false;
  bool too_long = false;
  std::string error;  // why the write failed
  bool operator()(const uint8_t* pData, uint32_t DataNBytes) {
    if (DataNBytes == 0) return true;
    if (DataNBytes > commanded - written) {
      too_long = true;
      return false;
    }
    written += DataNBytes;
    platform::MutexLock lock(&g_RetrievalLock);
    if (!g_Retrieval.m_fout || !g_Retrieval.m_fout->Write(pData, DataNBytes)) {
      write_failed = true;
      error = g_Retrieval.m_fout ? g_Retrieval.m_fout->ErrorText() : "no open file";
      return false;
    }
    return true;
  }
};

uint32_t CopyObjectSize() {
  platform::MutexLock lock(&g_RetrievalLock);
  return g_Retrieval.m_ObjectSize;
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

bool AcknowledgeOfferedPicture() {
  const uint32_t handle = ZcsCopyCameraStatus().CreatedObjectHandle;
  const platform::wpd::HRESULT hr = SendReceivedZelvanCreatedObject();
  platform::MutexLock lock(&g_RetrievalLock);
  NoteAcknowledgement(handle, hr);
  return TransactionSucceeded(hr);
}

void StartPictureRetriesForNewSession() {
  platform::MutexLock lock(&g_RetrievalLock);
  g_Retrieval.new_session_requested = true;
}

void ResetRetrievalForTesting() {
  platform::MutexLock lock(&g_RetrievalLock);
  g_Retrieval = RetrievalState();
}

void ReplaceRetrievalProgressForTesting(const RetrievalProgress& progress) {
  platform::MutexLock lock(&g_RetrievalLock);
  g_Retrieval.m_CallbackedObjectHandleID = progress.m_CallbackedObjectHandleID;
  g_Retrieval.m_ObjectInfoDataSet = progress.m_ObjectInfoDataSet;
  SetSavedImageFilePath(progress.m_SavedImageFilePath.substr(0, kZcsPathBufferSize - 1));
  g_Retrieval.m_FileAccessError = progress.m_FileAccessError;
  g_Retrieval.m_ObjectSize = progress.m_ObjectSize;
  g_Retrieval.m_CamFileOperationCommandType = progress.m_CamFileOperationCommandType;
  g_Retrieval.m_CamFileOperationCommandParam = progress.m_CamFileOperationCommandParam;
}

RetrievalResult ReceiveCapturedImageFile(bool timer_wake) {
  TakeRequests();
  const ZCS_CAMERA_STATUS status = ZcsCopyCameraStatus();
  const uint32_t handle = status.CreatedObjectHandle;
  bool saved_last;
  {
    platform::MutexLock lock(&g_RetrievalLock);
    saved_last = handle == g_Retrieval.m_CallbackedObjectHandleID;
  }
  if (saved_last) {
    RetrievalResult result;
    if (!OfferedHandleIsNew(handle, timer_wake, &result)) return result;
  }
  bool same_picture;
  {
    platform::MutexLock lock(&g_RetrievalLock);
    same_picture = g_Retrieval.attempt.active && g_Retrieval.attempt.handle == handle;
    if (!same_picture) {
      g_Retrieval.attempt = PictureAttempt();
      g_Retrieval.attempt.active = true;
      g_Retrieval.attempt.handle = handle;
    }
  }
  if (same_picture && !MayTryAgain(timer_wake)) return RetrievalResult::kFailed;

  ForgetPendingFileName();
  platform::wpd::HRESULT hr = SendGetObjectInfo();
  std::string camera_name;
  if (!TransactionSucceeded(hr) || !TakePendingFileName(&camera_name)) return FailTry("GetObjectInfo", "", hr, status);
  uint32_t size;
  {
    platform::MutexLock lock(&g_RetrievalLock);
    if (!g_Retrieval.attempt.announced) g_Retrieval.attempt.camera_name = camera_name;
    size = g_Retrieval.m_ObjectInfoDataSet.ObjectCompressedSize;
  }

  std::string cause;
  std::unique_ptr<platform::WritableFile> file = OpenAttemptFile(
      [&] {
        ZcsCapturedImageCallbackFunc pCaptured = CopyCallbacks().m_pCapturedImageCallbackFunc;
        if (pCaptured != nullptr) pCaptured(handle);
        RaiseCreated(size);
      },
      &cause);
  if (!file) {
    return FailTry(IsAttemptAnnounced() ? "opening the announced file again" : "making the file", cause, 0, status);
  }

  PieceWriter writer{file.get()};
  uint32_t received = 0;
  hr = SendGetObjectStreamed(handle, std::ref(writer), &received);
  const bool answered = TransactionSucceeded(hr);
  if (writer.write_failed) cause = file->ErrorText();
  const bool closed = file->Close();
  const char* failed = nullptr;
  if (writer.write_failed) {
    failed = "writing the file";
  } else if (!answered) {
    failed = "GetObject";
  } else if (size != kZcsUnknownObjectSize && received < size) {
    failed = "GetObject: data phase shorter than the object's size";
    cause = std::to_string(received) + " of " + std::to_string(size) + " bytes arrived";
  } else if (!closed) {
    failed = "closing the file";
    cause = file->ErrorText();
  }
  if (failed != nullptr) {
    SetFileAccessError(true);
    RaiseSaved(size);
    return FailTry(failed, cause, hr, status);
  }
  {
    platform::MutexLock lock(&g_RetrievalLock);
    g_Retrieval.m_FileAccessError = false;
    RememberHandledPicture(handle);
    EndAttemptStoredWhole();
  }
  RaiseSaved(size);
  return RetrievalResult::kSavedWhole;
}

RetrievalResult ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(bool timer_wake) {
  TakeRequests();
  const ZCS_CAMERA_STATUS status = ZcsCopyCameraStatus();
  if (!MayTryAgain(timer_wake)) return RetrievalResult::kFailed;
  {
    platform::MutexLock lock(&g_RetrievalLock);
    g_Retrieval.m_ObjectSize = 0;
    g_Retrieval.has_pending_file_name = false;
  }
  platform::wpd::HRESULT hr = SendGetTransferCandidateFileInfo(0);
  std::string camera_name;
  if (!TransactionSucceeded(hr) || !TakePendingFileName(&camera_name)) {
    if (IsAttemptActive()) return FailTry("GetTransferCandidateFileInfo", "", hr, status);
    platform::Log("extended transfer: no transfer candidate (HRESULT %s, response %s)",
                  platform::HexCode(static_cast<uint32_t>(hr)).c_str(),
                  platform::HexCode(MtcQueryResponseCode()).c_str());
    return RetrievalResult::kNothingNew;
  }
  // The camera offers a candidate until it is deleted: the same name again
  // is the same picture, tried again; the name of a candidate stored whole
  // whose deletion was refused is that candidate, deleted again.
  bool undeleted;
  {
    platform::MutexLock lock(&g_RetrievalLock);
    undeleted = g_Retrieval.undeleted.active && g_Retrieval.undeleted.camera_name == camera_name;
    if (!undeleted) g_Retrieval.undeleted = UndeletedCandidate();
  }
  if (undeleted) return DeleteUndeletedCandidateAgain(timer_wake);
  {
    platform::MutexLock lock(&g_RetrievalLock);
    if (!g_Retrieval.attempt.active || g_Retrieval.attempt.camera_name != camera_name) {
      g_Retrieval.attempt = PictureAttempt();
      g_Retrieval.attempt.active = true;
      g_Retrieval.attempt.camera_name = camera_name;
    }
  }

  const char* failed = nullptr;
  std::string cause;  // the system's reason or what arrived, when known
  for (uint32_t n = 0; n < kMaxFileOperationCommands && failed == nullptr; ++n) {
    {
      // A block that does not set the command reads as an unknown command.
      platform::MutexLock lock(&g_RetrievalLock);
      g_Retrieval.m_CamFileOperationCommandType = 0;
    }
    hr = SendGetCamFileOperationCommand();
    if (!TransactionSucceeded(hr)) {
      failed = "GetCamFileOperationCommand";
      break;
    }
    uint8_t type;
    uint32_t param;
    {
      platform::MutexLock lock(&g_RetrievalLock);
      type = g_Retrieval.m_CamFileOperationCommandType;
      param = g_Retrieval.m_CamFileOperationCommandParam;
    }
    switch (type) {
      case kCommandOpen: {
        {
          platform::MutexLock lock(&g_RetrievalLock);
          g_Retrieval.m_fout.reset();  // a second open starts the file again
          g_Retrieval.m_FileAccessError = false;
        }
        std::unique_ptr<platform::WritableFile> file = OpenAttemptFile([] { RaiseCreated(CopyObjectSize()); }, &cause);
        if (!file) failed = IsAttemptAnnounced() ? "opening the announced file again" : "making the file";
        platform::MutexLock lock(&g_RetrievalLock);
        g_Retrieval.m_fout = std::move(file);
        continue;
      }
      case kCommandClose: {
        bool closed;
        {
          platform::MutexLock lock(&g_RetrievalLock);
          if (!g_Retrieval.m_fout) {
            failed = "close command without an open file";
            break;
          }
          closed = g_Retrieval.m_fout->Close();
          if (!closed) cause = g_Retrieval.m_fout->ErrorText();
          g_Retrieval.m_fout.reset();
        }
        if (!closed) {
          failed = "closing the file";
          break;
        }
        uint32_t size;
        {
          platform::MutexLock lock(&g_RetrievalLock);
          g_Retrieval.m_FileAccessError = false;
          EndAttemptStoredWhole();
          size = g_Retrieval.m_ObjectSize;
        }
        if (!RaiseSaved(size)) {
          // The plug-in will not hear of the picture: it stays on the
          // camera, and is not fetched again in this session.
          platform::MutexLock lock(&g_RetrievalLock);
          g_Retrieval.undeleted = UndeletedCandidate();
          g_Retrieval.undeleted.active = true;
          g_Retrieval.undeleted.camera_name = camera_name;
          g_Retrieval.undeleted.withheld = true;
          return RetrievalResult::kNothingNew;
        }
        hr = SendDeleteTransferCandidate();
        if (!TransactionSucceeded(hr)) {
          platform::MutexLock lock(&g_RetrievalLock);
          NoteDeletion(camera_name, hr);
        }
        return RetrievalResult::kSavedWhole;
      }
      case kCommandData: {
        bool open;
        {
          platform::MutexLock lock(&g_RetrievalLock);
          open = g_Retrieval.m_fout != nullptr;
        }
        if (!open) {
          failed = "data command without an open file";
          break;
        }
        TransferPieceWriter writer;
        writer.commanded = param;
        uint32_t received = 0;
        hr = SendGetTransferFileDataBlockStreamed(std::ref(writer), &received);
        if (writer.too_long) {
          // The camera sent more than it commanded: bytes that belong to no
          // known place in the file.
          failed = "GetTransferFileDataBlock: block longer than commanded";
          cause = "a data block of " + std::to_string(param) + " bytes brought more";
        } else if (writer.write_failed) {
          failed = "writing the file";
          cause = writer.error;
        } else if (!TransactionSucceeded(hr)) {
          failed = "GetTransferFileDataBlock";
        } else if (received < param) {
          failed = "GetTransferFileDataBlock: block shorter than commanded";
          cause = "a data block of " + std::to_string(param) + " bytes brought " + std::to_string(received);
        }
        continue;
      }
      case kCommandSeekFromStart:
      case kCommandSeekFromCurrent:
      case kCommandSeekFromEnd: {
        const platform::WritableFile::Origin origin =
            type == kCommandSeekFromStart     ? platform::WritableFile::Origin::kBegin
            : type == kCommandSeekFromCurrent ? platform::WritableFile::Origin::kCurrent
                                              : platform::WritableFile::Origin::kEnd;
        platform::MutexLock lock(&g_RetrievalLock);
        if (!g_Retrieval.m_fout || !g_Retrieval.m_fout->Seek(origin, param)) {
          failed = "seeking in the file";
          cause = g_Retrieval.m_fout ? g_Retrieval.m_fout->ErrorText() : "no open file";
        }
        continue;
      }
      default:
        failed = "unknown file-operation command";
        break;
    }
  }
  if (failed == nullptr) failed = "too many file-operation commands";
  // The transfer stopped without a whole file: nothing is deleted.
  bool announced;
  uint32_t size;
  {
    platform::MutexLock lock(&g_RetrievalLock);
    if (g_Retrieval.m_fout) {
      g_Retrieval.m_fout->Close();
      g_Retrieval.m_fout.reset();
    }
    announced = g_Retrieval.attempt.announced;
    if (announced) g_Retrieval.m_FileAccessError = true;
    size = g_Retrieval.m_ObjectSize;
  }
  if (announced) RaiseSaved(size);
  return FailTry(failed, cause, hr, status);
}
