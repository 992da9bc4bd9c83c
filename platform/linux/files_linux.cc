#include "platform/linux/files_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/errors.h"
#include "platform/linux/unique_fd.h"

namespace platform {
namespace {

// Writes smaller than kDirectWriteBytes are gathered in a buffer of
// kFileBufferBytes; larger ones go to the file directly (after what is
// buffered), so big blocks are never copied.
constexpr size_t kFileBufferBytes = 1 << 20;
constexpr size_t kDirectWriteBytes = 64 * 1024;

// Writes all `size` bytes at `offset`. On failure *error holds the reason.
bool PwriteAll(int fd, const char* data, size_t size, uint64_t offset, std::string* error) {
  while (size > 0) {
    ssize_t rc = RetryOnEintr([&] { return ::pwrite(fd, data, size, static_cast<off_t>(offset)); });
    if (rc < 0) {
      *error = ErrnoText(errno);
      return false;
    }
    if (rc == 0) {
      *error = "nothing was written";
      return false;
    }
    data += rc;
    size -= static_cast<size_t>(rc);
    offset += static_cast<uint64_t>(rc);
  }
  return true;
}

// Positioned writes through a write-behind buffer. The buffer always holds
// the bytes just before the current position: [position - size, position).
// Used by one thread at a time.
class LinuxWritableFile : public WritableFile {
 public:
  explicit LinuxWritableFile(UniqueFd fd) : fd_(std::move(fd)) {}
  ~LinuxWritableFile() override {
    if (fd_.valid()) Close();
  }

  bool Write(const void* data, size_t size) override {
    if (!fd_.valid()) return Closed();
    const char* p = static_cast<const char*>(data);
    if (size == 0) return true;
    if (size < kDirectWriteBytes && buffer_.size() + size <= kFileBufferBytes) {
      if (buffer_.capacity() < kFileBufferBytes) buffer_.reserve(kFileBufferBytes);
      buffer_.insert(buffer_.end(), p, p + size);
      position_ += size;
      return true;
    }
    bool ok = Flush();
    if (ok && size < kDirectWriteBytes) {
      buffer_.insert(buffer_.end(), p, p + size);
    } else if (ok) {
      ok = PwriteAll(fd_.get(), p, size, position_, &error_);
      if (!ok) failed_ = true;
    }
    position_ += size;  // the stream moves on even past a failed write
    return ok;
  }

  bool Seek(Origin origin, uint64_t offset) override {
    if (!fd_.valid()) return Closed();
    if (!Flush()) return false;
    uint64_t base = 0;
    switch (origin) {
      case Origin::kBegin:
        base = 0;
        break;
      case Origin::kCurrent:
        base = position_;
        break;
      case Origin::kEnd: {
        struct stat st;
        if (::fstat(fd_.get(), &st) != 0) {
          error_ = ErrnoText(errno);
          return false;
        }
        base = static_cast<uint64_t>(st.st_size);
        break;
      }
    }
    const uint64_t target = base + offset;
    if (target < base || target > static_cast<uint64_t>(INT64_MAX)) {
      error_ = ErrnoText(EOVERFLOW);
      return false;
    }
    position_ = target;
    return true;
  }

  bool Close() override {
    if (!fd_.valid()) return Closed();
    const bool flushed = Flush();
    const bool closed = fd_.Close();
    if (!closed) error_ = ErrnoText(errno);
    buffer_ = std::vector<char>();
    return flushed && closed && !failed_;
  }

  std::string ErrorText() const override { return error_; }

 private:
  // The answer of every call on a closed file.
  bool Closed() {
    error_ = ErrnoText(EBADF);
    return false;
  }

  // Writes the buffer out. On failure the buffered bytes are lost, the file
  // remembers it (Close reports it) and the buffer is empty again.
  bool Flush() {
    if (buffer_.empty()) return true;
    const uint64_t start = position_ - buffer_.size();
    const bool ok = PwriteAll(fd_.get(), buffer_.data(), buffer_.size(), start, &error_);
    buffer_.clear();
    if (!ok) failed_ = true;
    return ok;
  }

  UniqueFd fd_;
  std::vector<char> buffer_;
  uint64_t position_ = 0;
  bool failed_ = false;
  std::string error_;  // why the last failed call failed
};

}  // namespace

std::string LinuxTempPath() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = (tmpdir != nullptr && tmpdir[0] == '/') ? std::string(tmpdir) : std::string("/tmp");
  if (dir.back() != '/') dir += '/';
  return dir;
}

PictureFileStatus CreateLinuxPictureFile(const std::string& path, PictureFileOpening opening,
                                         std::unique_ptr<WritableFile>* file, std::string* error) {
  file->reset();
  auto refused = [error](PictureFileStatus status, const std::string& why) {
    if (error != nullptr) *error = why;
    return status;
  };
  // O_EXCL: a new picture's file is made by this open or not at all, so
  // nothing at the name (a link included) is ever opened or replaced.
  const int exclusive = opening == PictureFileOpening::kNew ? O_EXCL : 0;
  UniqueFd fd(RetryOnEintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | exclusive | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  }));
  if (!fd.valid()) {
    const int err = errno;
    switch (err) {
      case EEXIST:   // anything at the name of a new file
      case EACCES:   // not ours to write (also a foreign file in a sticky directory)
      case EPERM:
      case ETXTBSY:  // a running program
      case ELOOP:    // a symbolic link
      case EISDIR:   // a directory
      case ENXIO:    // a FIFO without a reader, a socket
      case EWOULDBLOCK:
        return refused(PictureFileStatus::kNameTaken, ErrnoText(err));
      default:
        return refused(PictureFileStatus::kError, ErrnoText(err));
    }
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return refused(PictureFileStatus::kError, ErrnoText(errno));
  // A read-only file, a file with a second name somewhere (writing it
  // would change that other file) or anything but our own regular file is
  // left as it is.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink > 1 || (st.st_mode & S_IWUSR) == 0) {
    return refused(PictureFileStatus::kNameTaken, "not a writable file of this user with one name");
  }
  if (st.st_size != 0 && RetryOnEintr([&] { return ::ftruncate(fd.get(), 0); }) != 0) {
    return refused(PictureFileStatus::kError, ErrnoText(errno));
  }
  *file = std::make_unique<LinuxWritableFile>(std::move(fd));
  return PictureFileStatus::kOk;
}

std::unique_ptr<WritableFile> OpenLinuxWritableFile(const std::string& path) {
  // O_NONBLOCK: a FIFO planted under the name must not block the open; the
  // flag has no effect on the regular file we accept.
  UniqueFd fd(RetryOnEintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  }));
  if (!fd.valid()) return nullptr;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return nullptr;
  // Truncate only once we know the file is ours, and only when it holds
  // something: truncating a new, empty file is not free on every file
  // system (ext4 then flushes the whole file at close, as it does for a
  // file replaced by truncation).
  if (st.st_size != 0 && RetryOnEintr([&] { return ::ftruncate(fd.get(), 0); }) != 0) return nullptr;
  return std::make_unique<LinuxWritableFile>(std::move(fd));
}

}  // namespace platform
