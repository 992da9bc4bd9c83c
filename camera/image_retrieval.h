// Retrieval of new pictures from the camera into files in the user's
// temporary directory: standard retrieval (GetObjectInfo, GetObject) for
// product 0 and the vendor's extended file transfer for products 1 to 3.
//
// State: this unit owns what retrieval keeps between transactions (the
// saved handle, the ObjectInfo, the picture's path and file, the file-access
// flag, the extended transfer's command and byte count, the picture being
// tried), defined in image_retrieval.cc under the retrieval lock. Other units
// reach it only through the functions below.
//
// Threads: everything here runs on the watch thread, inside a wake that saw
// has_created_object; its transactions run on the device the wake passes in.
// The sinks that write a data phase to the file run inside their
// transaction.
// The retrieval lock is held only between transactions, never while a
// transaction or a registered callback runs.
#ifndef TZ_CAMERA_IMAGE_RETRIEVAL_H_
#define TZ_CAMERA_IMAGE_RETRIEVAL_H_

#include <cstdint>
#include <string>

#include "camera/zcs_types.h"
#include "platform/portable_device.h"

namespace camera {

// Size of the picture path buffer (saved_image_file_path), terminator
// included.
constexpr uint32_t kPathBufferSize = 512;

// What one wake's retrieval came to.
enum class RetrievalResult {
  kNothingNew,    // no picture waiting, or the waiting one was saved before
  kSavedWhole,    // a picture was written whole and reported complete
  kAcknowledged,  // a picture given up after its last try was taken off
                  // the camera (it keeps a copy on its memory card)
  kFailed,        // a picture failed, or waits for its next try
};

// How a failing picture is tried again. The first kPictureTries tries
// come on consecutive timer wakes (200 ms apart), which mends a passing
// fault (a busy camera, a data phase cut short) at once; the later ones
// every kSlowRetryTimerWakes timer wakes (5 s), cheap enough to go on
// for long and quick enough to follow a cause mended by hand (space freed,
// a directory put back). A picture whose copy the camera also keeps on a
// memory card is given up (taken off the camera, so that the pictures
// behind it can come) at its first failed try once kGiveUpAfterMs have
// passed since its first failed try: five minutes leave a user the time
// to read the log, free space or mend the folder, while the camera's queue
// waits no longer than that. Without a card copy the picture is never
// given up. The refused acknowledgements and deletions of a picture are
// sent at most kPictureTries times.
constexpr uint32_t kPictureTries = 5;
constexpr uint32_t kSlowRetryTimerWakes = 25;
constexpr uint64_t kGiveUpAfterMs = 5 * 60 * 1000;

// Standard retrieval of the object named by created_object_handle: nothing
// when that handle was saved last and its acknowledgement has not gone
// through (see AcknowledgeOfferedPicture). A new picture: GetObjectInfo,
// its file chosen and opened (OpenNewPictureFile), the captured-image and
// created-image callbacks, GetObject written
// to the file piece by piece as it arrives, and the saved-file callback
// once the file is whole (the service then asks for the acknowledgement,
// once the plug-in has been told; without it the handle stays saved last
// and unacknowledged, so the picture is not fetched again in this session).
//
// A try fails when a transaction fails, the camera answers anything but OK,
// the data phase is shorter than the ObjectInfo's ObjectCompressedSize
// (0xFFFFFFFF, an unknown size, is never short), or the file cannot be
// written or closed. A failed try after the announcement raises the saved-
// file callback with the error set (never a complete picture); the picture
// is not acknowledged and is tried again on a later timer wake
// (`timer_wake`) under the path already announced, with no second
// announcement, at the pace of kPictureTries and
// kSlowRetryTimerWakes. When the last status shows a memory card slot
// being written, the camera keeps a copy, and a picture still failing
// kGiveUpAfterMs after its first failed try (and after kPictureTries
// tries) is acknowledged so that the pictures after it can come
// (kAcknowledged); otherwise the camera holds the only copy, so it is never
// acknowledged. The log says why a try failed (step, the system's reason
// for a file that could not be made, written or closed, HRESULT, response
// code) and what happens next, once per picture and again only when the
// reason or the plan changes; a picture stored whole after failed tries,
// and one given up, get a line each. A busy answer (busy_answers.h) is no
// failed try while the busy answers in a row last less than kBusyRetryMs:
// the picture is tried again on the next timer wakes, one log line opening
// the episode and one ending it; past that the try fails as above. Watch
// thread.
RetrievalResult ReceiveCapturedImageFile(platform::wpd::PortableDevice* device, bool timer_wake = true);

// The extended file transfer of the current candidate: the candidate info,
// then the camera's file-operation commands. The file is chosen and opened
// (and the picture announced) at the first open command; data blocks are
// written piece by piece as they arrive. A close after a whole transfer
// reports the picture complete and deletes the candidate once the saved-
// file callback allows it; when it does not (the plug-in will not hear of
// the picture), the candidate stays on the camera and is neither deleted
// nor fetched again in this session (kNothingNew). Anything else
// (a failed or unknown command, a data block shorter or longer than
// commanded, of which nothing past the commanded size is written, a file
// error) fails the try under the rules of ReceiveCapturedImageFile: the
// candidate is not deleted, so the camera offers it again from its start,
// and after the last try it is deleted only when a memory card slot holds
// a copy. A refused deletion (of a picture stored whole or given up) is
// logged and sent again on later timer wakes while the camera offers a
// candidate of that name first, kPictureTries refusals at most; such a
// candidate is never fetched or announced again, and once its deletion is
// refused for good the log says once that it blocks the camera's queue.
// Busy answers follow the rule of ReceiveCapturedImageFile; "no transfer
// candidate" (No Valid ObjectInfo) is the camera's normal answer for an
// empty queue and is not logged. Watch thread.
RetrievalResult ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(platform::wpd::PortableDevice* device,
                                                                           bool timer_wake = true);

// The plug-in's acknowledgement of the picture it was given: sends
// ReceivedZelvanCreatedObject for the handle the camera offers; true when
// the camera took it. When the camera refuses the acknowledgement of the
// handle saved last, retrieval sends it again on later timer wakes
// (kPictureTries refusals at most, each logged) and never fetches that
// picture again; once an acknowledgement went through, the same handle
// offered on a later timer wake is a new picture. Watch thread.
bool AcknowledgeOfferedPicture(platform::wpd::PortableDevice* device);

// A new session begins: the picture being tried, if any, is announced
// again in it (under the path it had) and its tries count afresh; the
// handle saved last is forgotten (a new session may number objects
// afresh); a candidate whose deletion was refused is deleted again, its
// tries counting afresh. Takes effect at the next retrieval. Any thread.
void StartPictureRetriesForNewSession();

// The watch thread starts: no picture has been saved by it yet. Watch
// thread.
void StartRetrievalOnWatchThread();

// A copy of retrieval's plain values, taken under the retrieval lock.
struct RetrievalProgress {
  uint32_t callbacked_object_handle_id = 0;  // the handle saved or given up last
  ZcsMtpObjectInfoDataSet object_info_data_set = {};
  std::string saved_image_file_path;  // the current picture's path
  bool file_access_error = false;
  uint32_t object_size = 0;  // the extended transfer's requested bytes
  uint8_t cam_file_operation_command_type = 0;
  uint32_t cam_file_operation_command_param = 0;
  bool has_open_file = false;  // out_file holds a file
};
// Any thread.
RetrievalProgress CopyRetrievalProgress();

// For tests, on a thread where no retrieval runs: put the unit's state back
// to its process-start value (a fresh state object); replace its plain
// values (has_open_file is ignored; the path is cut to 511 bytes).
void ResetRetrievalForTesting();
void ReplaceRetrievalProgressForTesting(const RetrievalProgress& progress);

}  // namespace camera

#endif  // TZ_CAMERA_IMAGE_RETRIEVAL_H_
