// A picture file being written: binary, positioned writes, explicit close.
#ifndef TZ_PLATFORM_WRITABLE_FILE_H_
#define TZ_PLATFORM_WRITABLE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Used by one thread at a time (the watch thread). The destructor closes a
// file that is still open and ignores the outcome.
class WritableFile {
 public:
  virtual ~WritableFile() = default;

  // Writes `size` bytes at the current position and advances it. Returns
  // false when not all bytes were written; the file stays usable.
  virtual bool Write(const void* data, size_t size) = 0;

  enum class Origin { kBegin, kCurrent, kEnd };
  // Sets the write position `offset` bytes from `origin` (a position past
  // the end is allowed; the gap reads as zero bytes). False on failure.
  virtual bool Seek(Origin origin, uint64_t offset) = 0;

  // Closes the file. Returns false when closing (or an earlier buffered
  // write) failed, and also when the file was already closed.
  virtual bool Close() = 0;

  // The system's text for why the last failed Write, Seek or Close failed
  // ("No space left on device"); empty while none failed.
  virtual std::string ErrorText() const = 0;
};

// How a picture file is opened (Env::CreatePictureFile).
enum class PictureFileOpening {
  // A new picture's file: made only where nothing is at the name yet (the
  // system's exclusive create, so that no file, whoever made it, is ever
  // replaced, even by a race). The name is compared as the file system
  // compares names (on Windows without regard to case).
  kNew,
  // The file that an earlier, failed try of the same picture made under
  // the path already announced: opened again and emptied, to be written
  // from its start.
  kRewrite,
};

// What opening a picture file came to (Env::CreatePictureFile).
enum class PictureFileStatus {
  kOk,         // the file is open and empty
  kNameTaken,  // the name is taken: by anything (kNew), or by something
               // the helper must not write (kRewrite)
  kError,      // any other failure
};

}  // namespace platform

#endif  // TZ_PLATFORM_WRITABLE_FILE_H_
