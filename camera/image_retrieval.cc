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
//   only once it has failed for kGiveUpAfterMs on the monotonic clock:
//   a count of tries alone would give up a picture a second after a disk
//   filled up, before anyone could free it.
// - The log tells the cause and the plan of a failing picture once, and
//   again only when they change: a picture failing for minutes on 200 ms
//   wakes writes a handful of lines, not one per try.
// - Of the ObjectInfo and the transfer candidate only the camera's file
//   name (and the ObjectInfo's size) is used; the path is chosen once the
//   transaction has succeeded.
// - The extended transfer always leaves out_file closed. A second open
//   command reopens the file from its start.
// - The state below is guarded by the retrieval lock, held only for a
//   step between transactions: never across a transaction (its data
//   sinks take the lock themselves) nor while a callback of the caller
//   runs (it is given copies, the path among them).
#include "camera/image_retrieval.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "camera/busy_answers.h"
#include "camera/camera_callbacks.h"
#include "camera/camera_operations.h"
#include "camera/camera_status.h"
#include "camera/picture_file.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/ptp_codes.h"
#include "platform/writable_file.h"

namespace camera {

namespace {

using platform::wpd::PortableDevice;

// An ObjectCompressedSize that says the size is not known.
constexpr uint32_t kUnknownObjectSize = 0xFFFFFFFFu;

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
// thread's retrieval and by the file sink of its transactions, read by
// any thread through CopyRetrievalProgress.
struct RetrievalState {
  // The object handle saved (or given up) last, and whether its
  // acknowledgement went through, or how often the camera refused it.
  uint32_t callbacked_object_handle_id = 0;
  bool acknowledged = false;
  uint32_t ack_refusals = 0;
  ZcsMtpObjectInfoDataSet object_info_data_set = {};
  // The path of the current picture, NUL-terminated.
  char saved_image_file_path[kPathBufferSize] = {};
  bool file_access_error = false;
  // The extended transfer's running total of requested bytes.
  uint32_t object_size = 0;
  uint8_t cam_file_operation_command_type = 0;
  uint32_t cam_file_operation_command_param = 0;
  // The file of the extended transfer in progress.
  std::unique_ptr<platform::WritableFile> out_file;
  PictureAttempt attempt;
  UndeletedCandidate undeleted;
  // Busy answers to a picture's transfer in a row: ridden out on later
  // timer wakes for kBusyRetryMs before a try counts as failed.
  BusyEpisode transfer_busy;
  // Set by another thread when a session starts; taken by the next
  // retrieval.
  bool new_session_requested = false;
};

platform::Mutex g_retrieval_lock;
RetrievalState g_retrieval GUARDED_BY(g_retrieval_lock);

// Makes `handle` (0: none) the handle saved or given up last, its
// acknowledgement not yet through.
void RememberHandledPicture(uint32_t handle) REQUIRES(g_retrieval_lock) {
  g_retrieval.callbacked_object_handle_id = handle;
  g_retrieval.acknowledged = false;
  g_retrieval.ack_refusals = 0;
}

// The step of a picture's try that failed; each has its text in the log.
enum class FailedStep {
  kGetObjectInfo,
  kGetTransferCandidateFileInfo,
  kMakingTheFile,
  kOpeningTheAnnouncedFileAgain,
  kWritingTheFile,
  kGetObject,
  kGetObjectShort,
  kClosingTheFile,
  kGetCamFileOperationCommand,
  kCloseWithoutOpenFile,
  kDataWithoutOpenFile,
  kBlockLongerThanCommanded,
  kGetTransferFileDataBlock,
  kBlockShorterThanCommanded,
  kSeekingInTheFile,
  kUnknownCommand,
  kTooManyCommands,
};

const char* FailedStepText(FailedStep step) {
  switch (step) {
    case FailedStep::kGetObjectInfo: return "GetObjectInfo";
    case FailedStep::kGetTransferCandidateFileInfo: return "GetTransferCandidateFileInfo";
    case FailedStep::kMakingTheFile: return "making the file";
    case FailedStep::kOpeningTheAnnouncedFileAgain: return "opening the announced file again";
    case FailedStep::kWritingTheFile: return "writing the file";
    case FailedStep::kGetObject: return "GetObject";
    case FailedStep::kGetObjectShort: return "GetObject: data phase shorter than the object's size";
    case FailedStep::kClosingTheFile: return "closing the file";
    case FailedStep::kGetCamFileOperationCommand: return "GetCamFileOperationCommand";
    case FailedStep::kCloseWithoutOpenFile: return "close command without an open file";
    case FailedStep::kDataWithoutOpenFile: return "data command without an open file";
    case FailedStep::kBlockLongerThanCommanded: return "GetTransferFileDataBlock: block longer than commanded";
    case FailedStep::kGetTransferFileDataBlock: return "GetTransferFileDataBlock";
    case FailedStep::kBlockShorterThanCommanded: return "GetTransferFileDataBlock: block shorter than commanded";
    case FailedStep::kSeekingInTheFile: return "seeking in the file";
    case FailedStep::kUnknownCommand: return "unknown file-operation command";
    case FailedStep::kTooManyCommands: return "too many file-operation commands";
  }
  return "";
}

void SetSavedImageFilePath(const std::string& path) REQUIRES(g_retrieval_lock) {
  std::memset(g_retrieval.saved_image_file_path, 0, sizeof(g_retrieval.saved_image_file_path));
  std::memcpy(g_retrieval.saved_image_file_path, path.c_str(), path.size());
}

void SetFileAccessError(bool error) {
  platform::MutexLock lock(&g_retrieval_lock);
  g_retrieval.file_access_error = error;
}

// The callbacks are given a copy of the path, so that they run without the
// retrieval lock.
void RaiseCreated(uint32_t n_bytes) {
  ZcsCreatedImageDataCallbackFunc func = CopyCallbacks().created_image_data_callback_func;
  if (func == nullptr) return;
  char path[kPathBufferSize];
  {
    platform::MutexLock lock(&g_retrieval_lock);
    std::memcpy(path, g_retrieval.saved_image_file_path, sizeof(path));
  }
  func(path, CopyCameraStatus().is_save_raw_and_jpeg_mode, n_bytes);
}

// True when the picture may be taken off the camera (see
// ZcsSavedImageFileCallbackFunc); false without a callback.
bool RaiseSaved(uint32_t n_bytes) {
  ZcsSavedImageFileCallbackFunc func = CopyCallbacks().saved_image_file_callback_func;
  if (func == nullptr) return false;
  char path[kPathBufferSize];
  bool error;
  {
    platform::MutexLock lock(&g_retrieval_lock);
    std::memcpy(path, g_retrieval.saved_image_file_path, sizeof(path));
    error = g_retrieval.file_access_error;
  }
  return func(path, CopyCameraStatus().is_save_raw_and_jpeg_mode, n_bytes, error);
}

}  // namespace

RetrievalProgress CopyRetrievalProgress() {
  platform::MutexLock lock(&g_retrieval_lock);
  RetrievalProgress p;
  p.callbacked_object_handle_id = g_retrieval.callbacked_object_handle_id;
  p.object_info_data_set = g_retrieval.object_info_data_set;
  p.saved_image_file_path = g_retrieval.saved_image_file_path;
  p.file_access_error = g_retrieval.file_access_error;
  p.object_size = g_retrieval.object_size;
  p.cam_file_operation_command_type = g_retrieval.cam_file_operation_command_type;
  p.cam_file_operation_command_param = g_retrieval.cam_file_operation_command_param;
  p.has_open_file = g_retrieval.out_file != nullptr;
  return p;
}

void StartRetrievalOnWatchThread() {
  platform::MutexLock lock(&g_retrieval_lock);
  RememberHandledPicture(0);
}

namespace {

// Applies what other threads asked for since the last retrieval.
void TakeRequests() {
  platform::MutexLock lock(&g_retrieval_lock);
  if (g_retrieval.new_session_requested) {
    g_retrieval.new_session_requested = false;
    g_retrieval.attempt.announced = false;
    g_retrieval.attempt.failed_tries = 0;
    g_retrieval.attempt.timer_wakes = 0;
    g_retrieval.attempt.logged_failure.clear();
    g_retrieval.transfer_busy = BusyEpisode();
    // A new session may number its objects afresh: the handle saved last
    // means nothing in it.
    RememberHandledPicture(0);
    // The candidate whose deletion was refused is deleted again (a
    // reconnect may have cured the camera), never fetched again. A
    // withheld one is fetched and announced again.
    if (g_retrieval.undeleted.withheld) g_retrieval.undeleted = UndeletedCandidate();
    g_retrieval.undeleted.refusals = 0;
    g_retrieval.undeleted.blocked_logged = false;
  }
}

// Notes how the acknowledgement of `handle` went: when it is the handle
// saved last, a refusal is logged and counted (the acknowledgement is sent
// again on later timer wakes, kPictureTries times at most) and a success
// lets the camera offer the handle again for a new picture.
void NoteAcknowledgement(uint32_t handle, const PtpResult& r) REQUIRES(g_retrieval_lock) {
  if (handle != g_retrieval.callbacked_object_handle_id) return;
  if (r.ok()) {
    g_retrieval.acknowledged = true;
    return;
  }
  const uint32_t refusals = ++g_retrieval.ack_refusals;
  platform::Log("picture (handle %s): acknowledgement %u refused (HRESULT %s, response %s)",
                platform::HexCode(handle).c_str(), refusals, platform::HexCode(static_cast<uint32_t>(r.hr)).c_str(),
                platform::HexCode(r.response).c_str());
  if (refusals < kPictureTries) {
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
// is deleted again on later timer wakes, kPictureTries times at most,
// and never fetched again.
void NoteDeletion(const std::string& camera_name, const PtpResult& r) REQUIRES(g_retrieval_lock) {
  UndeletedCandidate& u = g_retrieval.undeleted;
  if (r.ok()) {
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
                camera_name.c_str(), refusals, platform::HexCode(static_cast<uint32_t>(r.hr)).c_str(),
                platform::HexCode(r.response).c_str());
  if (refusals < kPictureTries) {
    platform::Log("extended transfer: %s is deleted again on a later wake; never fetched again", camera_name.c_str());
  } else {
    platform::Log("extended transfer: deleting %s refused for good; it is not fetched or announced again",
                  camera_name.c_str());
  }
}

// The candidate offered first is the one whose deletion was refused: it is
// deleted again on a timer wake while tries are left; otherwise, once, the
// log says that it blocks the camera's queue.
RetrievalResult DeleteUndeletedCandidateAgain(PortableDevice* device, bool timer_wake) {
  std::string camera_name;
  {
    platform::MutexLock lock(&g_retrieval_lock);
    UndeletedCandidate& u = g_retrieval.undeleted;
    if (u.withheld) return RetrievalResult::kNothingNew;
    if (u.refusals >= kPictureTries) {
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
  const PtpResult sent = SendDeleteTransferCandidate(device);
  platform::MutexLock lock(&g_retrieval_lock);
  NoteDeletion(camera_name, sent);
  return g_retrieval.undeleted.active ? RetrievalResult::kFailed : RetrievalResult::kAcknowledged;
}

// The camera offers the handle saved last. Until its acknowledgement went
// through that is the same picture: nothing new, and a refused
// acknowledgement is sent again on a timer wake while tries are left. Once
// it went through, the handle offered on a timer wake (its status polled
// after the acknowledgement) names a new picture: true, and the handle is
// forgotten so that the picture is fetched.
bool OfferedHandleIsNew(PortableDevice* device, uint32_t handle, bool timer_wake, RetrievalResult* result) {
  {
    platform::MutexLock lock(&g_retrieval_lock);
    *result = RetrievalResult::kNothingNew;
    if (!timer_wake) return false;
    if (g_retrieval.acknowledged) {
      RememberHandledPicture(0);
      return true;
    }
    if (g_retrieval.ack_refusals == 0 || g_retrieval.ack_refusals >= kPictureTries) return false;
  }
  const PtpResult sent = SendReceivedZelvanCreatedObject(device, handle);
  platform::MutexLock lock(&g_retrieval_lock);
  NoteAcknowledgement(handle, sent);
  *result = g_retrieval.acknowledged ? RetrievalResult::kAcknowledged : RetrievalResult::kFailed;
  return false;
}

// Whether the tracked picture may be tried on this wake: a picture that
// failed is tried again only on timer wakes, and after its last quick try
// only every kSlowRetryTimerWakes of them.
bool MayTryAgain(bool timer_wake) {
  platform::MutexLock lock(&g_retrieval_lock);
  if (g_retrieval.transfer_busy.active() && !timer_wake) return false;
  if (!g_retrieval.attempt.active || g_retrieval.attempt.failed_tries == 0) return true;
  if (!timer_wake) return false;
  ++g_retrieval.attempt.timer_wakes;
  if (g_retrieval.attempt.failed_tries < kPictureTries) return true;
  return g_retrieval.attempt.timer_wakes >= kSlowRetryTimerWakes;
}

std::string AttemptLabel() REQUIRES(g_retrieval_lock) {
  std::string label = "picture " + g_retrieval.attempt.camera_name;
  if (g_retrieval.attempt.handle != 0) label += " (handle " + platform::HexCode(g_retrieval.attempt.handle) + ")";
  if (g_retrieval.attempt.announced) label += " at " + g_retrieval.attempt.path;
  return label;
}

// The tracked picture was stored whole: after failed tries the log says
// so, as it said why they failed. The attempt is over.
void EndAttemptStoredWhole() REQUIRES(g_retrieval_lock) {
  g_retrieval.transfer_busy.End(AttemptLabel(), platform::Env::Current()->NowMilliseconds());
  if (g_retrieval.attempt.failed_tries > 0) {
    platform::Log("%s: stored whole at try %u, after the failed ones", AttemptLabel().c_str(),
                  g_retrieval.attempt.failed_tries + 1);
  }
  g_retrieval.attempt = PictureAttempt();
}

bool IsAttemptActive() {
  platform::MutexLock lock(&g_retrieval_lock);
  return g_retrieval.attempt.active;
}

bool IsAttemptAnnounced() {
  platform::MutexLock lock(&g_retrieval_lock);
  return g_retrieval.attempt.announced;
}

// What happens next to a picture whose try failed and that is kept: the
// same text on every try, so that the log repeats it only when it changes.
std::string RetryPlan(bool card_copy) {
  const std::string plan = "tried again on the next timer wakes up to try " + std::to_string(kPictureTries) +
                           ", then every " + std::to_string(kSlowRetryTimerWakes * kPollPeriodMs / 1000) +
                           " s; ";
  if (!card_copy) return plan + "never given up, as the camera holds the only copy";
  return plan + "given up if it still fails " + std::to_string(kGiveUpAfterMs / 1000) +
         " s after its first failed try, as the camera keeps a copy on its memory card";
}

// Records a failed try at `step` (`cause`: the system's reason, or empty)
// and applies the rules of the retry plan: the picture is given up only
// with a card copy, after kPictureTries tries and kGiveUpAfterMs of
// failing.
RetrievalResult FailTry(PortableDevice* device, FailedStep step, const std::string& cause, const PtpResult& r,
                        const ZcsCameraStatus& status) {
  const uint64_t now = platform::Env::Current()->NowMilliseconds();
  {
    // A busy answer is no failed try while the busy answers in a row stay
    // within kBusyRetryMs: the picture is tried again on the next timer
    // wake, its tries and plan untouched.
    platform::MutexLock lock(&g_retrieval_lock);
    if (!IsBusyAnswer(r)) {
      g_retrieval.transfer_busy.End(AttemptLabel(), now);
    } else if (g_retrieval.transfer_busy.Note(AttemptLabel(), FailedStepText(step), r, now, now, kBusyRetryMs)) {
      return RetrievalResult::kFailed;
    }
  }
  const bool card_copy = status.sd1_writing_flag != 0 || status.sd2_writing_flag != 0;
  const std::string failure = std::string(FailedStepText(step)) + (cause.empty() ? "" : " (" + cause + ")") +
                              " (HRESULT " + platform::HexCode(static_cast<uint32_t>(r.hr)) + ", response " +
                              platform::HexCode(r.response) + ")";
  uint32_t handle;
  std::string camera_name;
  {
    platform::MutexLock lock(&g_retrieval_lock);
    PictureAttempt& attempt = g_retrieval.attempt;
    const uint32_t tries = ++attempt.failed_tries;
    attempt.timer_wakes = 0;
    if (tries == 1) attempt.first_failure_ms = now;
    const uint64_t failing_ms = now - attempt.first_failure_ms;
    if (!card_copy || tries < kPictureTries || failing_ms < kGiveUpAfterMs) {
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
    g_retrieval.attempt = PictureAttempt();
    if (handle != 0) RememberHandledPicture(handle);
  }
  const PtpResult sent =
      handle != 0 ? SendReceivedZelvanCreatedObject(device, handle) : SendDeleteTransferCandidate(device);
  platform::MutexLock lock(&g_retrieval_lock);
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
    platform::MutexLock lock(&g_retrieval_lock);
    announced = g_retrieval.attempt.announced;
    path = g_retrieval.attempt.path;
    camera_name = g_retrieval.attempt.camera_name;
    previous_path = g_retrieval.saved_image_file_path;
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
      platform::MutexLock lock(&g_retrieval_lock);
      SetSavedImageFilePath(path);
      g_retrieval.attempt.announced = true;
    }
    announce();
    return file;
  }
  OpenedPictureFile opened;
  if (OpenNewPictureFile(env, env->TempDirectory(), camera_name, previous_path, kPathBufferSize - 1, &opened,
                         error) != platform::PictureFileStatus::kOk) {
    return nullptr;
  }
  {
    platform::MutexLock lock(&g_retrieval_lock);
    SetSavedImageFilePath(opened.path);
    g_retrieval.attempt.path = opened.path;
    g_retrieval.attempt.announced = true;
  }
  announce();
  return std::move(opened.file);
}

// Writes pieces of a data phase to out_file as they arrive, each under the
// retrieval lock; stops the reading at the first failed write (a missing
// file fails the first piece) and at the first piece that would take the
// block past the `commanded` bytes, which it does not write.
struct TransferPieceWriter {
  uint32_t commanded = 0;
  uint32_t written = 0;
  bool write_failed = false;
  bool too_long = false;
  std::string error;  // why the write failed
  bool operator()(const uint8_t* data, uint32_t data_n_bytes) {
    if (data_n_bytes == 0) return true;
    if (data_n_bytes > commanded - written) {
      too_long = true;
      return false;
    }
    written += data_n_bytes;
    platform::MutexLock lock(&g_retrieval_lock);
    if (!g_retrieval.out_file || !g_retrieval.out_file->Write(data, data_n_bytes)) {
      write_failed = true;
      error = g_retrieval.out_file ? g_retrieval.out_file->ErrorText() : "no open file";
      return false;
    }
    return true;
  }
};

uint32_t CopyObjectSize() {
  platform::MutexLock lock(&g_retrieval_lock);
  return g_retrieval.object_size;
}

// Writes pieces of a data phase to `file` as they arrive; stops the reading
// at the first failed write.
struct PieceWriter {
  platform::WritableFile* file;
  bool write_failed = false;
  bool operator()(const uint8_t* data, uint32_t data_n_bytes) {
    if (data_n_bytes > 0 && !file->Write(data, data_n_bytes)) {
      write_failed = true;
      return false;
    }
    return true;
  }
};

}  // namespace

bool AcknowledgeOfferedPicture(PortableDevice* device) {
  const uint32_t handle = CopyCameraStatus().created_object_handle;
  const PtpResult sent = SendReceivedZelvanCreatedObject(device, handle);
  platform::MutexLock lock(&g_retrieval_lock);
  NoteAcknowledgement(handle, sent);
  return sent.ok();
}

void StartPictureRetriesForNewSession() {
  platform::MutexLock lock(&g_retrieval_lock);
  g_retrieval.new_session_requested = true;
}

void ResetRetrievalForTesting() {
  platform::MutexLock lock(&g_retrieval_lock);
  g_retrieval = RetrievalState();
}

void ReplaceRetrievalProgressForTesting(const RetrievalProgress& progress) {
  platform::MutexLock lock(&g_retrieval_lock);
  g_retrieval.callbacked_object_handle_id = progress.callbacked_object_handle_id;
  g_retrieval.object_info_data_set = progress.object_info_data_set;
  SetSavedImageFilePath(progress.saved_image_file_path.substr(0, kPathBufferSize - 1));
  g_retrieval.file_access_error = progress.file_access_error;
  g_retrieval.object_size = progress.object_size;
  g_retrieval.cam_file_operation_command_type = progress.cam_file_operation_command_type;
  g_retrieval.cam_file_operation_command_param = progress.cam_file_operation_command_param;
}

RetrievalResult ReceiveCapturedImageFile(PortableDevice* device, bool timer_wake) {
  TakeRequests();
  const ZcsCameraStatus status = CopyCameraStatus();
  const uint32_t handle = status.created_object_handle;
  bool saved_last;
  {
    platform::MutexLock lock(&g_retrieval_lock);
    saved_last = handle == g_retrieval.callbacked_object_handle_id;
  }
  if (saved_last) {
    RetrievalResult result;
    if (!OfferedHandleIsNew(device, handle, timer_wake, &result)) return result;
  }
  bool same_picture;
  {
    platform::MutexLock lock(&g_retrieval_lock);
    same_picture = g_retrieval.attempt.active && g_retrieval.attempt.handle == handle;
    if (!same_picture) {
      g_retrieval.attempt = PictureAttempt();
      g_retrieval.attempt.active = true;
      g_retrieval.attempt.handle = handle;
    }
  }
  if (same_picture && !MayTryAgain(timer_wake)) return RetrievalResult::kFailed;

  ObjectInfo info;
  PtpResult r = SendGetObjectInfo(device, handle, &info);
  if (info.whole) {
    // Kept even when the camera's answer fails the try.
    platform::MutexLock lock(&g_retrieval_lock);
    g_retrieval.object_info_data_set = info.dataset;
  }
  if (!r.ok() || !info.whole) return FailTry(device, FailedStep::kGetObjectInfo, "", r, status);
  const uint32_t size = info.dataset.object_compressed_size;
  {
    platform::MutexLock lock(&g_retrieval_lock);
    if (!g_retrieval.attempt.announced) g_retrieval.attempt.camera_name = info.dataset.filename;
  }

  std::string cause;
  std::unique_ptr<platform::WritableFile> file = OpenAttemptFile(
      [&] {
        ZcsCapturedImageCallbackFunc captured = CopyCallbacks().captured_image_callback_func;
        if (captured != nullptr) captured(handle);
        RaiseCreated(size);
      },
      &cause);
  if (!file) {
    const FailedStep step =
        IsAttemptAnnounced() ? FailedStep::kOpeningTheAnnouncedFileAgain : FailedStep::kMakingTheFile;
    // Logged with HRESULT 0 and the response of the ObjectInfo
    // transaction, the last one sent.
    return FailTry(device, step, cause, {0, r.response}, status);
  }

  PieceWriter writer{file.get()};
  uint32_t received = 0;
  r = SendGetObjectStreamed(device, handle, std::ref(writer), &received);
  if (writer.write_failed) cause = file->ErrorText();
  const bool closed = file->Close();
  bool failed = true;
  FailedStep step = FailedStep::kWritingTheFile;
  if (writer.write_failed) {
    step = FailedStep::kWritingTheFile;
  } else if (!r.ok()) {
    step = FailedStep::kGetObject;
  } else if (size != kUnknownObjectSize && received < size) {
    step = FailedStep::kGetObjectShort;
    cause = std::to_string(received) + " of " + std::to_string(size) + " bytes arrived";
  } else if (!closed) {
    step = FailedStep::kClosingTheFile;
    cause = file->ErrorText();
  } else {
    failed = false;
  }
  if (failed) {
    SetFileAccessError(true);
    RaiseSaved(size);
    return FailTry(device, step, cause, r, status);
  }
  {
    platform::MutexLock lock(&g_retrieval_lock);
    g_retrieval.file_access_error = false;
    RememberHandledPicture(handle);
    EndAttemptStoredWhole();
  }
  // The bytes written: the stated size may be unknown (0xFFFFFFFF).
  RaiseSaved(received);
  return RetrievalResult::kSavedWhole;
}

RetrievalResult ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(PortableDevice* device,
                                                                           bool timer_wake) {
  TakeRequests();
  const ZcsCameraStatus status = CopyCameraStatus();
  if (!MayTryAgain(timer_wake)) return RetrievalResult::kFailed;
  {
    platform::MutexLock lock(&g_retrieval_lock);
    g_retrieval.object_size = 0;
  }
  // The result of the last transaction sent, which a failure is logged
  // with.
  TransferCandidateInfo candidate;
  PtpResult last = SendGetTransferCandidateFileInfo(device, 0, &candidate);
  if (!last.ok() || !candidate.whole) {
    if (IsAttemptActive()) return FailTry(device, FailedStep::kGetTransferCandidateFileInfo, "", last, status);
    // No candidate (No Valid ObjectInfo) is the camera's normal answer
    // when its queue is empty: not logged. A busy camera is asked again on
    // the next wakes.
    const uint64_t now = platform::Env::Current()->NowMilliseconds();
    platform::MutexLock lock(&g_retrieval_lock);
    if (IsBusyAnswer(last)) {
      g_retrieval.transfer_busy.Note("extended transfer", FailedStepText(FailedStep::kGetTransferCandidateFileInfo),
                                     last, now, now, kBusyRetryMs);
      return RetrievalResult::kNothingNew;
    }
    g_retrieval.transfer_busy.End("extended transfer", now);
    if (last.hr != 0 || last.response != platform::ptp::kResponseNoValidObjectInfo) {
      platform::Log("extended transfer: no transfer candidate (HRESULT %s, response %s)",
                    platform::HexCode(static_cast<uint32_t>(last.hr)).c_str(),
                    platform::HexCode(last.response).c_str());
    }
    return RetrievalResult::kNothingNew;
  }
  if (!IsAttemptActive()) {
    // The camera answers again; a picture's own busy answers are ended by
    // its try.
    platform::MutexLock lock(&g_retrieval_lock);
    g_retrieval.transfer_busy.End("extended transfer", platform::Env::Current()->NowMilliseconds());
  }
  const std::string& camera_name = candidate.file_name;
  // The camera offers a candidate until it is deleted: the same name again
  // is the same picture, tried again; the name of a candidate stored whole
  // whose deletion was refused is that candidate, deleted again.
  bool undeleted;
  {
    platform::MutexLock lock(&g_retrieval_lock);
    undeleted = g_retrieval.undeleted.active && g_retrieval.undeleted.camera_name == camera_name;
    if (!undeleted) g_retrieval.undeleted = UndeletedCandidate();
  }
  if (undeleted) return DeleteUndeletedCandidateAgain(device, timer_wake);
  {
    platform::MutexLock lock(&g_retrieval_lock);
    if (!g_retrieval.attempt.active || g_retrieval.attempt.camera_name != camera_name) {
      g_retrieval.attempt = PictureAttempt();
      g_retrieval.attempt.active = true;
      g_retrieval.attempt.camera_name = camera_name;
    }
  }

  bool failed = false;
  FailedStep step = FailedStep::kTooManyCommands;
  std::string cause;  // the system's reason or what arrived, when known
  auto fail = [&](FailedStep at) {
    failed = true;
    step = at;
  };
  for (uint32_t n = 0; n < kMaxFileOperationCommands && !failed; ++n) {
    FileOperationCommand command;  // a block that does not set it reads as an unknown command
    last = SendGetCamFileOperationCommand(device, &command);
    {
      platform::MutexLock lock(&g_retrieval_lock);
      g_retrieval.cam_file_operation_command_type = command.type;
      if (last.hr == 0) g_retrieval.cam_file_operation_command_param = command.param;
    }
    if (!last.ok()) {
      fail(FailedStep::kGetCamFileOperationCommand);
      break;
    }
    const uint8_t type = command.type;
    const uint32_t param = command.param;
    switch (type) {
      case kCommandOpen: {
        {
          platform::MutexLock lock(&g_retrieval_lock);
          g_retrieval.out_file.reset();  // a second open starts the file again
          g_retrieval.file_access_error = false;
        }
        std::unique_ptr<platform::WritableFile> file = OpenAttemptFile([] { RaiseCreated(CopyObjectSize()); }, &cause);
        if (!file) {
          fail(IsAttemptAnnounced() ? FailedStep::kOpeningTheAnnouncedFileAgain : FailedStep::kMakingTheFile);
        }
        platform::MutexLock lock(&g_retrieval_lock);
        g_retrieval.out_file = std::move(file);
        continue;
      }
      case kCommandClose: {
        bool closed;
        {
          platform::MutexLock lock(&g_retrieval_lock);
          if (!g_retrieval.out_file) {
            fail(FailedStep::kCloseWithoutOpenFile);
            break;
          }
          closed = g_retrieval.out_file->Close();
          if (!closed) cause = g_retrieval.out_file->ErrorText();
          g_retrieval.out_file.reset();
        }
        if (!closed) {
          fail(FailedStep::kClosingTheFile);
          break;
        }
        uint32_t size;
        {
          platform::MutexLock lock(&g_retrieval_lock);
          g_retrieval.file_access_error = false;
          EndAttemptStoredWhole();
          size = g_retrieval.object_size;
        }
        if (!RaiseSaved(size)) {
          // The plug-in will not hear of the picture: it stays on the
          // camera, and is not fetched again in this session.
          platform::MutexLock lock(&g_retrieval_lock);
          g_retrieval.undeleted = UndeletedCandidate();
          g_retrieval.undeleted.active = true;
          g_retrieval.undeleted.camera_name = camera_name;
          g_retrieval.undeleted.withheld = true;
          return RetrievalResult::kNothingNew;
        }
        const PtpResult deleted = SendDeleteTransferCandidate(device);
        if (!deleted.ok()) {
          platform::MutexLock lock(&g_retrieval_lock);
          NoteDeletion(camera_name, deleted);
        }
        return RetrievalResult::kSavedWhole;
      }
      case kCommandData: {
        bool open;
        {
          platform::MutexLock lock(&g_retrieval_lock);
          open = g_retrieval.out_file != nullptr;
          // The running total counts what was asked for, whether or not it
          // arrives.
          if (open) g_retrieval.object_size += param;
        }
        if (!open) {
          fail(FailedStep::kDataWithoutOpenFile);
          break;
        }
        TransferPieceWriter writer;
        writer.commanded = param;
        uint32_t received = 0;
        last = SendGetTransferFileDataBlockStreamed(device, param, std::ref(writer), &received);
        if (writer.too_long) {
          // The camera sent more than it commanded: bytes that belong to no
          // known place in the file.
          fail(FailedStep::kBlockLongerThanCommanded);
          cause = "a data block of " + std::to_string(param) + " bytes brought more";
        } else if (writer.write_failed) {
          fail(FailedStep::kWritingTheFile);
          cause = writer.error;
        } else if (!last.ok()) {
          fail(FailedStep::kGetTransferFileDataBlock);
        } else if (received < param) {
          fail(FailedStep::kBlockShorterThanCommanded);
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
        platform::MutexLock lock(&g_retrieval_lock);
        if (!g_retrieval.out_file || !g_retrieval.out_file->Seek(origin, param)) {
          fail(FailedStep::kSeekingInTheFile);
          cause = g_retrieval.out_file ? g_retrieval.out_file->ErrorText() : "no open file";
        }
        continue;
      }
      default:
        fail(FailedStep::kUnknownCommand);
        break;
    }
  }
  // Without a failure the loop ran out of commands (step stays
  // kTooManyCommands). The transfer stopped without a whole file: nothing
  // is deleted.
  bool announced;
  uint32_t size;
  {
    platform::MutexLock lock(&g_retrieval_lock);
    if (g_retrieval.out_file) {
      g_retrieval.out_file->Close();
      g_retrieval.out_file.reset();
    }
    announced = g_retrieval.attempt.announced;
    if (announced) g_retrieval.file_access_error = true;
    size = g_retrieval.object_size;
  }
  if (announced) RaiseSaved(size);
  return FailTry(device, step, cause, last, status);
}

}  // namespace camera
