// The device bus's reader of what a camera sends (platform/linux/
// device_bus_reader.h), driven from a buffer as the bus drives it from a
// connection: the description, then one transaction after another (numbered
// 0, 1, 2, ...), each answer received in pieces of a size the input picks,
// its data phase either taken by the caller in pieces (as read-data does) or
// dropped through the reader (as a transaction without data and
// end-of-transfer do). The input ending is the camera closing.
//
// Input: byte 0 the size of the received pieces, byte 1 the size of the
// caller's data pieces, byte 2 which transactions take their data phase in
// pieces (bit i for transaction i mod 8), byte 3 bit 0 whether the stream
// starts with the description; the rest is the camera's byte stream, as an
// exact-size heap copy so that any read past its end is caught.
//
// Checked beyond "no crash": the reader never takes more than it wants nor
// more than it is given, takes something whenever it wants more and bytes
// are left, and an answer it calls complete took exactly its containers'
// lengths; a data phase is never counted beyond its announced size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/linux/device_bus_reader.h"

#define TZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))

namespace {

using platform::DeviceBusReader;

constexpr size_t kMaxInput = 64 * 1024;
constexpr size_t kControlBytes = 4;
constexpr uint32_t kMaxTransactions = 64;

TZ_NO_COVERAGE void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Feeds the stream from `*pos` in pieces of at most `piece` until the
// reader wants nothing more, the stream ends, or (with `stop_at_data`) the
// data phase is reached. Returns the bytes taken.
TZ_NO_COVERAGE size_t Receive(DeviceBusReader* reader, const uint8_t* stream, size_t size, size_t* pos, size_t piece,
               bool stop_at_data) {
  size_t taken = 0;
  while (*pos < size && reader->wanted() > 0 &&
         !(stop_at_data && reader->stage() == DeviceBusReader::kDataPhase)) {
    const uint64_t wanted = reader->wanted();
    size_t n = size - *pos < piece ? size - *pos : piece;
    if (n > wanted) n = static_cast<size_t>(wanted);
    const size_t used = reader->Feed(stream + *pos, n);
    Check(used <= n);
    // Given no more than it wants, the reader takes all of it unless the
    // camera broke a rule.
    Check(used == n || reader->stage() == DeviceBusReader::kFailed);
    *pos += used;
    taken += used;
    if (used == 0) break;
  }
  return taken;
}

}  // namespace

extern "C" TZ_NO_COVERAGE int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControlBytes || size > kMaxInput) return 0;
  const size_t piece = static_cast<size_t>(data[0]) * 4 + 1;
  const size_t data_piece = static_cast<size_t>(data[1]) * 16 + 1;
  const uint8_t take_data = data[2];
  const bool described = (data[3] & 1) != 0;
  const size_t stream_size = size - kControlBytes;
  uint8_t* stream = new uint8_t[stream_size == 0 ? 1 : stream_size];
  std::memcpy(stream, data + kControlBytes, stream_size);

  DeviceBusReader reader;
  size_t pos = 0;
  if (described) {
    reader.ExpectDescription();
    Receive(&reader, stream, stream_size, &pos, piece, false);
  }
  // Without its description a connection carries no transaction.
  const bool open = !described || reader.stage() == DeviceBusReader::kDescribed;
  for (uint32_t tid = 0; open && tid < kMaxTransactions && pos < stream_size; ++tid) {
    reader.ExpectAnswer(tid);
    const bool in_pieces = (take_data >> (tid % 8)) & 1;
    size_t taken = Receive(&reader, stream, stream_size, &pos, piece, in_pieces);
    if (in_pieces) {
      // Read-data: the caller moves the data phase itself, piece by piece.
      while (reader.stage() == DeviceBusReader::kDataPhase && reader.data_left() > 0 && pos < stream_size) {
        uint64_t n = reader.data_left() < data_piece ? reader.data_left() : data_piece;
        if (n > stream_size - pos) n = stream_size - pos;
        const uint64_t before = reader.data_offset();
        reader.TakeData(n);
        Check(reader.data_offset() == before + n);
        pos += static_cast<size_t>(n);
        taken += static_cast<size_t>(n);
      }
      taken += Receive(&reader, stream, stream_size, &pos, piece, false);
    }
    Check(reader.data_offset() <= reader.data_size());
    if (reader.stage() != DeviceBusReader::kAnswered) break;  // broken or cut short: the device is lost
    const size_t response = platform::ptp::kContainerHeaderSize + 4 * reader.response().nparams;
    const uint64_t data = reader.has_data() ? platform::ptp::kContainerHeaderSize + reader.data_size() : 0;
    Check(reader.response().nparams <= platform::ptp::kMaxContainerParams);
    Check(reader.data_offset() == reader.data_size());
    Check(taken == data + response);
    Check(reader.wanted() == 0 && reader.Feed(stream, stream_size) == 0);
  }
  delete[] stream;
  return 0;
}
