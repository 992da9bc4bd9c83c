/*
 * Moves bytes from a writer to a reader through one string guarded by one mutex. Write blocks on
 * the condition variable for room, Receive takes what is there without blocking, and ReadExact,
 * WaitForEnd and WaitUntilDrained wait on the same variable up to a time limit. Each change of the
 * bytes or the closed flags is followed by UpdateReadable and a notify under that mutex, so
 * blocked threads and the waitable event see the same state.
 */
#include "platform/fake/fake_pipes.h"

#include <algorithm>
#include <cstring>

namespace platform {

std::shared_ptr<FakeByteStream> FakeByteStream::Create(size_t capacity) {
  std::unique_ptr<Event> readable = Event::Create();
  if (readable == nullptr) return nullptr;
  return std::shared_ptr<FakeByteStream>(new FakeByteStream(capacity, std::move(readable)));
}

FakeByteStream::FakeByteStream(size_t capacity, std::unique_ptr<Event> readable)
    : capacity_(capacity), readable_(std::move(readable)) {}

FakeByteStream::~FakeByteStream() = default;

void FakeByteStream::UpdateReadable() {
  if (start_ < buffer_.size() || writer_closed_ || reader_closed_) {
    readable_->Set();
  } else {
    readable_->Reset();
  }
}

size_t FakeByteStream::Write(const char* data, size_t size) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t taken = 0;
  while (taken < size) {
    cv_.wait(lock, [&] { return reader_closed_ || writer_closed_ || buffer_.size() - start_ < capacity_; });
    if (reader_closed_ || writer_closed_) break;
    if (start_ > 0) {  // drop what was read before growing the buffer
      buffer_.erase(0, start_);
      start_ = 0;
    }
    // With capacity 8 and a full buffer of which 3 bytes were read, the erase leaves 5, so up to 3
    // more fit. Without the erase n would be 0 and the loop would make no progress.
    const size_t n = std::min(size - taken, capacity_ - buffer_.size());
    buffer_.append(data + taken, n);
    taken += n;
    UpdateReadable();
    cv_.notify_all();
  }
  return taken;
}

void FakeByteStream::CloseWriter() {
  std::lock_guard<std::mutex> lock(mu_);
  writer_closed_ = true;
  UpdateReadable();
  cv_.notify_all();
}

long FakeByteStream::Receive(char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (reader_closed_) return -1;
  const size_t available = buffer_.size() - start_;
  if (available == 0) return writer_closed_ ? -1 : 0;
  const size_t n = std::min(size, available);
  std::memcpy(buffer, buffer_.data() + start_, n);
  start_ += n;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  UpdateReadable();
  cv_.notify_all();
  return static_cast<long>(n);
}

bool FakeByteStream::ReadExact(char* buffer, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    {
      // Receive locks mu_ itself, so this lock must end with the scope. Bytes taken before a false
      // return are gone from the stream.
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_until(lock, deadline,
                          [&] { return reader_closed_ || writer_closed_ || start_ < buffer_.size(); })) {
        return false;
      }
    }
    long n = Receive(buffer, size);
    if (n < 0) return false;
    buffer += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool FakeByteStream::WaitForEnd(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    buffer_.clear();
    start_ = 0;
    UpdateReadable();
    cv_.notify_all();
    if (writer_closed_ || reader_closed_) return true;
    // Bytes that arrived together with the timeout send the loop round once more to be discarded.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
        !(writer_closed_ || reader_closed_) && buffer_.empty()) {
      return false;
    }
  }
}

bool FakeByteStream::AtEnd() {
  std::lock_guard<std::mutex> lock(mu_);
  return reader_closed_ || (writer_closed_ && start_ == buffer_.size());
}

void FakeByteStream::CloseReader() {
  std::lock_guard<std::mutex> lock(mu_);
  reader_closed_ = true;
  buffer_.clear();
  start_ = 0;
  UpdateReadable();
  cv_.notify_all();
}

bool FakeByteStream::WaitUntilDrained(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  cv_.wait_until(lock, deadline, [&] { return reader_closed_ || start_ == buffer_.size(); });
  // CloseReader empties the buffer too, so an empty buffer alone does not show that the reader
  // took everything.
  return !reader_closed_ && start_ == buffer_.size();
}

}  // namespace platform
