/*
 * Turns the bytes of a connection into a description or an answer through a state machine driven
 * by Feed. An Expect call picks the first stage, Feed gathers each fixed-size piece in buf_, and
 * Complete judges a full piece and chooses the next stage. Description text goes to its own
 * buffer, and data-phase bytes are only counted. A finished or failed read stays in its stage,
 * taking no bytes, until the next Expect call.
 */
#include "platform/linux/device_bus_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace platform {

void DeviceBusReader::ExpectDescription() {
  failure_ = kNoFailure;
  text_length_ = text_have_ = 0;
  Begin(kDescriptionLength, 4);
}

void DeviceBusReader::ExpectAnswer(uint32_t transaction_id) {
  failure_ = kNoFailure;
  transaction_id_ = transaction_id;
  has_data_ = false;
  data_size_ = data_offset_ = 0;
  response_ = Response();
  Begin(kAnswerHeader, ptp::kContainerHeaderSize);
}

uint64_t DeviceBusReader::wanted() const {
  switch (stage_) {
    case kDescriptionLength:
    case kAnswerHeader:
    case kResponseHeader:
    case kResponseParams:
      return need_ - have_;
    case kDescriptionText:
      return text_length_ - text_have_;
    case kDataPhase:
      // A used-up data phase keeps its stage until Feed sees another byte, so the response
      // header's size is announced here in advance.
      return data_left() > 0 ? data_left() : ptp::kContainerHeaderSize;
    default:
      return 0;
  }
}

size_t DeviceBusReader::Feed(const uint8_t* data, size_t size) {
  size_t used = 0;
  while (used < size) {
    const size_t left = size - used;
    switch (stage_) {
      case kDescriptionLength:
      case kAnswerHeader:
      case kResponseHeader:
      case kResponseParams: {
        const size_t n = std::min(need_ - have_, left);
        std::memcpy(buf_ + have_, data + used, n);
        have_ += n;
        used += n;
        // Complete may reset need_ and have_ for the next piece, so n must already be counted in
        // both have_ and used.
        if (have_ == need_) Complete();
        break;
      }
      case kDescriptionText: {
        const size_t n = std::min(text_length_ - text_have_, left);
        std::memcpy(text_ + text_have_, data + used, n);
        text_have_ += n;
        used += n;
        if (text_have_ == text_length_) stage_ = kDescribed;
        break;
      }
      case kDataPhase: {
        if (data_left() == 0) {
          // Takes no bytes: the loop comes round again and reads the same ones as the response
          // header.
          Begin(kResponseHeader, ptp::kContainerHeaderSize);
          break;
        }
        // The minimum is taken in 64 bits because data_left() may not fit a size_t; the result
        // never exceeds left, so the cast loses nothing.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(data_left(), left));
        data_offset_ += n;
        used += n;
        break;
      }
      default:
        return used;
    }
  }
  return used;
}

void DeviceBusReader::TakeData(uint64_t n) {
  if (stage_ != kDataPhase) return;
  // The cap keeps data_offset_ from passing data_size_, which would make the unsigned data_left()
  // wrap to a huge count.
  data_offset_ += std::min(n, data_left());
}

std::string DeviceBusReader::FailureText() const {
  switch (failure_) {
    case kNoFailure:
      return "";
    case kDescriptionTooLong:
      return "description of " + std::to_string(failed_value_) + " bytes";
    case kMalformedHeader:
      return "malformed container header";
    case kWrongTransaction:
      return "wrong transaction identifier";
    case kNotAResponse:
      return "container of type " + std::to_string(failed_value_) + " instead of a response";
    case kBadResponseLength:
      return "response of " + std::to_string(failed_value_) + " bytes";
  }
  return "";
}

void DeviceBusReader::Begin(Stage stage, size_t bytes) {
  stage_ = stage;
  need_ = bytes;
  have_ = 0;
}

void DeviceBusReader::Fail(Failure failure) {
  // failed_value_ is left alone: callers whose failure names a number set it first.
  failure_ = failure;
  stage_ = kFailed;
}

void DeviceBusReader::Complete() {
  switch (stage_) {
    case kDescriptionLength: {
      const uint32_t length = GetLe32(buf_);
      if (length > kMaxDescriptionBytes) {
        failed_value_ = length;
        Fail(kDescriptionTooLong);
        return;
      }
      text_length_ = length;
      // An empty text is complete at once, since no further byte would come to move the stage on.
      stage_ = length == 0 ? kDescribed : kDescriptionText;
      return;
    }
    case kAnswerHeader: {
      ptp::ContainerHeader header;
      if (!CheckHeader(&header)) return;
      if (header.type == ptp::kDataContainer) {
        has_data_ = true;
        data_size_ = header.length - ptp::kContainerHeaderSize;
        stage_ = kDataPhase;
        return;
      }
      BeginResponseParams(header);  // a response alone: an empty data phase
      return;
    }
    case kResponseHeader: {
      ptp::ContainerHeader header;
      // A second data container passes CheckHeader but ends as kNotAResponse.
      if (CheckHeader(&header)) BeginResponseParams(header);
      return;
    }
    case kResponseParams:
      ptp::DecodeParams(buf_, need_, response_.params, &response_.nparams);
      response_.code = response_code_;
      stage_ = kAnswered;
      return;
    default:
      return;
  }
}

bool DeviceBusReader::CheckHeader(ptp::ContainerHeader* header) {
  if (!ptp::DecodeContainerHeader(buf_, need_, header)) {
    Fail(kMalformedHeader);
    return false;
  }
  if (header->transaction_id != transaction_id_) {
    Fail(kWrongTransaction);
    return false;
  }
  return true;
}

void DeviceBusReader::BeginResponseParams(const ptp::ContainerHeader& header) {
  if (header.type != ptp::kResponseContainer) {
    failed_value_ = header.type;
    Fail(kNotAResponse);
    return;
  }
  const uint32_t payload = header.length - ptp::kContainerHeaderSize;
  // With a 12-byte header, a length of 20 leaves 8 bytes, two parameters; a length of 15 leaves 3
  // and fails, reported as the whole 15.
  if (payload > 4 * ptp::kMaxContainerParams || payload % 4 != 0) {
    failed_value_ = header.length;
    Fail(kBadResponseLength);
    return;
  }
  // Kept apart because the parameters overwrite the header in buf_.
  response_code_ = header.code;
  Begin(kResponseParams, payload);
  // Without parameters wanted() would be 0 and the caller would stop feeding short of kAnswered,
  // so the empty piece is completed here.
  if (payload == 0) Complete();
}

}  // namespace platform
