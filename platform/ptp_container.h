// PTP generic containers, the framing of the device bus after the
// description (the container format of the PTP USB transport):
//
//   offset 0  4 bytes  container length, header included (little-endian)
//   offset 4  2 bytes  type: 1 command, 2 data, 3 response, 4 event
//   offset 6  2 bytes  operation code (command, data) or response code
//   offset 8  4 bytes  transaction identifier
//   offset 12          payload: 0 to 5 parameters of 4 bytes, or the data
//
// Plain functions and one incremental decoder; no I/O. Used by the helper's
// device bus and by the camera stand-in. Any thread; a ContainerDecoder is
// used by one thread at a time.
#ifndef TZ_PLATFORM_PTP_CONTAINER_H_
#define TZ_PLATFORM_PTP_CONTAINER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/byte_order.h"
#include "platform/ptp_codes.h"

namespace platform {
namespace ptp {

enum ContainerType : uint16_t {
  kCommandContainer = 1,
  kDataContainer = 2,
  kResponseContainer = 3,
  kEventContainer = 4,
};

constexpr uint32_t kContainerHeaderSize = 12;
constexpr uint32_t kMaxContainerParams = 5;

struct ContainerHeader {
  uint32_t length = 0;  // header included
  uint16_t type = 0;
  uint16_t code = 0;
  uint32_t transaction_id = 0;
};

// Writes the 12 header bytes of `header` to out[0..11].
void EncodeContainerHeader(const ContainerHeader& header, uint8_t* out);

// Reads a header from the first 12 of `size` bytes. False (and *header
// untouched) when fewer than 12 bytes are given or the length field is
// below 12. The type is not judged here.
bool DecodeContainerHeader(const uint8_t* bytes, size_t size, ContainerHeader* header);

// A whole command or response container with `nparams` parameters.
// False when nparams > 5.
bool EncodeParamsContainer(uint16_t type, uint16_t code, uint32_t transaction_id,
                           const uint32_t* params, size_t nparams, std::vector<uint8_t>* out);

// A whole container carrying `size` payload bytes (data or event). False
// when the container length would not fit in 32 bits.
bool EncodeDataContainer(uint16_t type, uint16_t code, uint32_t transaction_id,
                         const uint8_t* payload, size_t size, std::vector<uint8_t>* out);

// Reads the parameters of a command or response payload. False when the
// payload is not a whole number of 4-byte parameters or holds more than 5.
bool DecodeParams(const uint8_t* payload, size_t size, uint32_t* params, size_t* nparams);

// Splits a byte stream into containers as the bytes arrive. Bounded: a
// container whose length field is below 12 or above max_length is an error,
// and the payload buffer grows only with the bytes actually fed, never with
// the length a header claims.
//
//   ContainerDecoder d(1 << 20);
//   while (n > 0) {
//     size_t used = d.Feed(p, n); p += used; n -= used;
//     if (d.state() == ContainerDecoder::kReady) { use(d.header(), d.payload()); d.Next(); }
//     else if (d.state() == ContainerDecoder::kError) break;
//   }
class ContainerDecoder {
 public:
  enum State { kNeedMore, kReady, kError };

  explicit ContainerDecoder(uint32_t max_length);

  // Consumes bytes of the current container and returns how many were
  // used: stops at the end of a container (state kReady, the rest is for
  // the next one) or at an error. Consumes nothing unless kNeedMore.
  size_t Feed(const uint8_t* data, size_t size);

  State state() const { return state_; }
  // Valid in kReady.
  const ContainerHeader& header() const { return header_; }
  const std::vector<uint8_t>& payload() const { return payload_; }
  // Moves the payload out (kReady); the decoder then needs Next().
  std::vector<uint8_t> TakePayload() { return std::move(payload_); }
  // Drops the ready container and waits for the next one.
  void Next();
  // True when no byte of a next container has been fed (a clean end of
  // stream here is not a truncation).
  bool AtBoundary() const { return state_ == kNeedMore && have_header_bytes_ == 0; }

 private:
  const uint32_t max_length_;
  State state_ = kNeedMore;
  uint8_t header_bytes_[kContainerHeaderSize];
  size_t have_header_bytes_ = 0;
  ContainerHeader header_;
  std::vector<uint8_t> payload_;
};

}  // namespace ptp
}  // namespace platform

#endif  // TZ_PLATFORM_PTP_CONTAINER_H_
