// Feeds arbitrary bytes to the PTP container decoder in pieces whose sizes
// come from the input, and to the header and parameter readers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ptp_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  // First byte: the piece size; the rest: the stream, as an exact-size
  // heap copy so that any read past its end is caught.
  size_t piece = static_cast<size_t>(data[0]) + 1;
  std::vector<uint8_t> stream(data + 1, data + size);
  uint8_t* bytes = stream.empty() ? nullptr : new uint8_t[stream.size()];
  if (bytes != nullptr) std::memcpy(bytes, stream.data(), stream.size());

  platform::ptp::ContainerDecoder decoder(64 * 1024);
  size_t off = 0;
  while (off < stream.size()) {
    size_t n = piece < stream.size() - off ? piece : stream.size() - off;
    size_t used = decoder.Feed(bytes + off, n);
    off += used;
    if (decoder.state() == platform::ptp::ContainerDecoder::kReady) {
      const auto& h = decoder.header();
      if (decoder.payload().size() != h.length - platform::ptp::kContainerHeaderSize) __builtin_trap();
      uint32_t params[5];
      size_t nparams;
      platform::ptp::DecodeParams(decoder.payload().data(), decoder.payload().size(), params, &nparams);
      decoder.Next();
    } else if (decoder.state() == platform::ptp::ContainerDecoder::kError) {
      break;
    } else if (used != n) {
      __builtin_trap();  // a decoder that needs more must take all it is given
    }
  }
  platform::ptp::ContainerHeader h;
  platform::ptp::DecodeContainerHeader(bytes, stream.size(), &h);
  delete[] bytes;
  return 0;
}
