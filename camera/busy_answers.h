// Busy answers and how long they are ridden out.
//
// A camera that writes its card, or whose device another program (an
// importer, the file browser) holds for a moment, answers an operation
// busy: the device layer's HRESULT_FROM_WIN32(ERROR_BUSY), or the camera's
// own response Device Busy (0x2019). Such an answer says nothing about the
// camera's state or its pictures, so the camera layer sends the operation
// again for a bounded time before it counts as a failure. A BusyEpisode
// keeps one run of such answers: when it began, and whether its start and
// end have been logged, so that the log tells what was retried and why once
// per run, never once per try.
//
// State: none of its own; each episode is kept by the unit that retries
// (under that unit's lock). Threads: any.
#ifndef TZ_CAMERA_BUSY_ANSWERS_H_
#define TZ_CAMERA_BUSY_ANSWERS_H_

#include <cstdint>
#include <string>

#include "ptp/mtp_transport.h"

namespace camera {

// The bounds, chosen together:
// - kBusyRetryMs: in a session, busy answers of one kind of operation (the
//   status poll, a picture's transfer), and failed polls of a camera still
//   listed, are ridden out this long on later wakes. Three seconds cover the
//   busy spells seen in the field (a card being written, a second and a
//   half of Device Busy at connect, another program's short transfer)
//   while a camera that keeps failing is still reported removed within a
//   few seconds.
// - kBusyStartWaitMs: at session start the plug-in waits for the answer to
//   connectDevice (its other requests queue on the link meanwhile), so the
//   start's steps are retried in place, kBusyStartPauseMs apart, for at
//   most this long in all: enough for a camera busy at connect, short of
//   the plug-in's patience.
constexpr uint64_t kBusyRetryMs = 3000;
constexpr uint64_t kBusyStartWaitMs = 5000;
constexpr uint32_t kBusyStartPauseMs = 100;

// Whether `r` is a busy answer: the HRESULT is
// HRESULT_FROM_WIN32(ERROR_BUSY), or the transaction went through and the
// camera answered Device Busy.
bool IsBusyAnswer(const ptp::PtpResult& r);

// One run of busy answers (or of failures treated alike) of one kind of
// operation, within the bound its owner gives.
class BusyEpisode {
 public:
  // Notes a failed answer of `operation` at `now_ms`: the first one opens
  // the episode, which counts from `start_ms` (when the first failing
  // operation was sent, or an earlier moment the owner's bound runs from),
  // and is logged with `context`, the HRESULT and the response code. True
  // while the episode is within `bound_ms` of its start: the operation is
  // to be sent again. The first answer past the bound is logged and closes
  // the retries: every later one is a failure until an answer ends the
  // episode.
  bool Note(const std::string& context, const char* operation, const ptp::PtpResult& r, uint64_t start_ms,
            uint64_t now_ms, uint64_t bound_ms);
  // An answer that was not a failure ends the episode (logged, with the
  // operation that opened it, when one was open and still within its
  // bound).
  void End(const std::string& context, uint64_t now_ms);
  bool active() const { return active_; }

 private:
  bool active_ = false;
  bool outlasted_ = false;
  uint64_t start_ms_ = 0;
  uint32_t retries_ = 0;
  std::string operation_;  // the operation whose answer opened the episode
};

}  // namespace camera

#endif  // TZ_CAMERA_BUSY_ANSWERS_H_
