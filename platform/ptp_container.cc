/*
 * Converts PTP containers to bytes and back, with a little-endian header of length, type, code and
 * transaction id ahead of the payload. The length counts the header as well as the payload. The
 * encoders build a whole container in one vector, while ContainerDecoder collects one from pieces
 * of any size. Its caller feeds bytes until the state leaves kNeedMore, then calls Next before
 * feeding more.
 */
#include "platform/ptp_container.h"

#include <algorithm>

namespace platform {
namespace ptp {

void EncodeContainerHeader(const ContainerHeader& header, uint8_t* out) {
  PutLe32(out, header.length);
  PutLe16(out + 4, header.type);
  PutLe16(out + 6, header.code);
  PutLe32(out + 8, header.transaction_id);
}

bool DecodeContainerHeader(const uint8_t* bytes, size_t size, ContainerHeader* header) {
  if (bytes == nullptr || size < kContainerHeaderSize) return false;
  ContainerHeader h;
  h.length = GetLe32(bytes);
  h.type = GetLe16(bytes + 4);
  h.code = GetLe16(bytes + 6);
  h.transaction_id = GetLe32(bytes + 8);
  // A shorter length would make the payload size computed in Feed wrap around to a huge unsigned
  // number.
  if (h.length < kContainerHeaderSize) return false;
  *header = h;
  return true;
}

bool EncodeParamsContainer(uint16_t type, uint16_t code, uint32_t transaction_id,
                           const uint32_t* params, size_t nparams, std::vector<uint8_t>* out) {
  if (nparams > kMaxContainerParams || (nparams > 0 && params == nullptr)) return false;
  ContainerHeader h;
  h.length = static_cast<uint32_t>(kContainerHeaderSize + 4 * nparams);
  h.type = type;
  h.code = code;
  h.transaction_id = transaction_id;
  out->assign(h.length, 0);
  EncodeContainerHeader(h, out->data());
  for (size_t i = 0; i < nparams; ++i) PutLe32(out->data() + kContainerHeaderSize + 4 * i, params[i]);
  return true;
}

bool EncodeDataContainer(uint16_t type, uint16_t code, uint32_t transaction_id,
                         const uint8_t* payload, size_t size, std::vector<uint8_t>* out) {
  // Keeps header plus payload within the 32-bit length field.
  if (size > UINT32_MAX - kContainerHeaderSize || (size > 0 && payload == nullptr)) return false;
  ContainerHeader h;
  h.length = static_cast<uint32_t>(kContainerHeaderSize + size);
  h.type = type;
  h.code = code;
  h.transaction_id = transaction_id;
  out->resize(h.length);
  EncodeContainerHeader(h, out->data());
  if (size > 0) std::copy(payload, payload + size, out->data() + kContainerHeaderSize);
  return true;
}

bool DecodeParams(const uint8_t* payload, size_t size, uint32_t* params, size_t* nparams) {
  // Eight bytes give two parameters; six are refused as a broken value. The caller's array needs
  // room for kMaxContainerParams entries.
  if (size % 4 != 0 || size / 4 > kMaxContainerParams) return false;
  size_t n = size / 4;
  for (size_t i = 0; i < n; ++i) params[i] = GetLe32(payload + 4 * i);
  *nparams = n;
  return true;
}

ContainerDecoder::ContainerDecoder(uint32_t max_length)
    : max_length_(std::max(max_length, kContainerHeaderSize)) {}

// Returns how many bytes were used, which may be fewer than given: bytes past the container's end
// are left for the caller to feed again after Next.
size_t ContainerDecoder::Feed(const uint8_t* data, size_t size) {
  if (state_ != kNeedMore || data == nullptr) return 0;
  size_t used = 0;
  if (have_header_bytes_ < kContainerHeaderSize) {
    size_t take = std::min(size, kContainerHeaderSize - have_header_bytes_);
    std::copy(data, data + take, header_bytes_ + have_header_bytes_);
    have_header_bytes_ += take;
    used += take;
    if (have_header_bytes_ < kContainerHeaderSize) return used;
    if (!DecodeContainerHeader(header_bytes_, kContainerHeaderSize, &header_) ||
        header_.length > max_length_) {
      state_ = kError;
      return used;
    }
    payload_.clear();
  }
  // The payload grows only by what arrives: a length claim alone reserves
  // nothing.
  size_t want = header_.length - kContainerHeaderSize - payload_.size();
  // If 10 payload bytes are missing and 16 remain in the input, 10 are taken and 6 stay unused.
  size_t take = std::min(size - used, want);
  payload_.insert(payload_.end(), data + used, data + used + take);
  used += take;
  if (payload_.size() == header_.length - kContainerHeaderSize) state_ = kReady;
  return used;
}

// Also the way out of kError. It discards the payload, so that must be used first.
void ContainerDecoder::Next() {
  state_ = kNeedMore;
  have_header_bytes_ = 0;
  header_ = ContainerHeader();
  payload_.clear();
}

}  // namespace ptp
}  // namespace platform
