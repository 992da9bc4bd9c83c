// What a device sends on the bus, read without I/O: the description a
// connection begins with, and the answer to each transaction (at most one
// data container, then the response). The socket code receives bytes and
// feeds them here; the reader checks every length, type and transaction
// identifier, counts the data phase and keeps the response.
//
//   reader.ExpectAnswer(tid);
//   while (reader.wanted() > 0) {
//     n = receive(buf, min(reader.wanted(), sizeof(buf)));  // at most wanted
//     reader.Feed(buf, n);
//   }
//   if (reader.stage() == DeviceBusReader::kAnswered) use(reader.response());
//
// Bounded: the reader never asks for more than the piece it is reading
// needs (so the bytes of a next container stay on the connection), holds at
// most a header, five parameters and a description of at most 1024 bytes,
// and allocates nothing. The bytes of a data phase pass through Feed (which
// drops them) or are moved by the caller itself and counted with TakeData.
// One thread at a time.
#ifndef TZ_PLATFORM_LINUX_DEVICE_BUS_READER_H_
#define TZ_PLATFORM_LINUX_DEVICE_BUS_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ptp_container.h"

namespace platform {

class DeviceBusReader {
 public:
  // The longest description a device may send.
  static constexpr uint32_t kMaxDescriptionBytes = 1024;

  enum Stage {
    kIdle,                // nothing expected
    kDescriptionLength,   // the description's 4-byte length
    kDescriptionText,     // its text
    kDescribed,           // the description is complete: description()
    kAnswerHeader,        // the header of the first container of an answer
    kDataPhase,           // data_left() bytes of the data phase, then the response
    kResponseHeader,      // the response's header, after a data phase
    kResponseParams,      // the response's parameters
    kAnswered,            // the response is complete: response()
    kFailed,              // the device broke the bus rules: failure()
  };

  enum Failure {
    kNoFailure,
    kDescriptionTooLong,   // a description length above kMaxDescriptionBytes
    kMalformedHeader,      // a container length below the header's 12 bytes
    kWrongTransaction,     // another transaction's identifier
    kNotAResponse,         // a container that is neither the data nor the response
    kBadResponseLength,    // response parameters not whole, or more than five
  };

  struct Response {
    uint16_t code = 0;
    uint32_t params[ptp::kMaxContainerParams] = {};
    size_t nparams = 0;
  };

  // Starts reading a description (the start of every connection).
  void ExpectDescription();
  // Starts reading the answer to transaction `transaction_id`; forgets any
  // answer read before.
  void ExpectAnswer(uint32_t transaction_id);

  // The most bytes Feed takes now: the rest of the piece being read (in the
  // data phase, what is left of it, or the response header once it is all
  // taken). 0 when nothing more is expected (kIdle, kDescribed, kAnswered,
  // kFailed).
  uint64_t wanted() const;
  // Reads bytes that arrived and returns how many it took: never more than
  // wanted(), and all of them when size <= wanted() unless the device broke
  // the rules (then the stage is kFailed and the rest is not looked at).
  // Data-phase bytes are dropped.
  size_t Feed(const uint8_t* data, size_t size);
  // In the data phase: the caller moved `n` bytes of it itself. At most
  // data_left() are counted.
  void TakeData(uint64_t n);

  Stage stage() const { return stage_; }
  Failure failure() const { return failure_; }
  // The failure as the log words it, e.g. "response of 15 bytes".
  std::string FailureText() const;

  // Valid in kDescribed.
  std::string description() const { return std::string(text_, text_length_); }
  // Valid from kDataPhase on, when the answer had a data container.
  bool has_data() const { return has_data_; }
  uint64_t data_size() const { return data_size_; }
  uint64_t data_offset() const { return data_offset_; }
  uint64_t data_left() const { return data_size_ - data_offset_; }
  // Valid in kAnswered.
  const Response& response() const { return response_; }

 private:
  // Moves to `stage`, which reads a piece of `bytes` into buf_.
  void Begin(Stage stage, size_t bytes);
  void Fail(Failure failure);
  // Judges the piece just completed in buf_ and moves on.
  void Complete();
  // Judges a container header of the answer; false when it failed.
  bool CheckHeader(ptp::ContainerHeader* header);
  void BeginResponseParams(const ptp::ContainerHeader& header);

  Stage stage_ = kIdle;
  Failure failure_ = kNoFailure;
  uint32_t failed_value_ = 0;  // the type or the length a failure names
  uint32_t transaction_id_ = 0;
  // The piece being read into buf_: a header, the parameters or the
  // description's length.
  uint8_t buf_[4 * ptp::kMaxContainerParams];
  size_t need_ = 0;
  size_t have_ = 0;
  char text_[kMaxDescriptionBytes];
  size_t text_length_ = 0;   // announced
  size_t text_have_ = 0;     // arrived
  bool has_data_ = false;
  uint64_t data_size_ = 0;
  uint64_t data_offset_ = 0;
  uint16_t response_code_ = 0;
  Response response_;
};

}  // namespace platform

#endif  // TZ_PLATFORM_LINUX_DEVICE_BUS_READER_H_
