// The platform the helper runs on: threads, timers, the plug-in's pipes,
// the device bus, the temporary directory, picture files and message boxes.
//
// Everything the product needs from the operating system goes through an
// Env, so that the same code runs on Linux, on Windows, and in tests against
// a fake platform (platform/fake) or a wrapper that injects faults
// (EnvWrapper). The product reaches the process's Env through Env::Current().
#ifndef TZ_PLATFORM_ENV_H_
#define TZ_PLATFORM_ENV_H_

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "platform/camera_lock.h"
#include "platform/pipe_server.h"
#include "platform/portable_device.h"
#include "platform/writable_file.h"

namespace platform {

// Blocks the main thread until the device bus changes. Used by the main
// thread only.
class DeviceChangeWatcher {
 public:
  virtual ~DeviceChangeWatcher() = default;
  // Returns once per device change (a device attached, detached, or renamed
  // into or out of place), in order; changes that happen while the caller is
  // busy are counted and returned one by one. Returns false when watching
  // has failed for good.
  virtual bool WaitForChange() = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // The operating system's Env. Never null; lives for the whole process.
  static Env* Default();
  // The Env the product uses: Default() unless a test installed another.
  // Any thread; install before starting anything that uses it.
  static Env* Current();
  static void SetCurrent(Env* env);

  // --- Threads and time ---

  // Starts `body` on a new detached thread. False when the thread could not
  // be created. Any thread.
  virtual bool StartThread(std::function<void()> body) = 0;
  // Pauses the calling thread. Any thread.
  virtual void SleepForMilliseconds(uint32_t ms) = 0;
  // Milliseconds on a monotonic clock (never set back, not the time of
  // day), from an arbitrary start. Any thread.
  virtual uint64_t NowMilliseconds() = 0;
  // Joining or leaving the thread's COM apartment; no-ops where there is no
  // such thing. Any thread.
  virtual void EnterMultithreadedApartment() {}
  virtual void LeaveApartment() {}

  // Starts a periodic timer that calls `callback` every `period_ms` on a
  // timer thread of its own. Returns its identifier, 0 on failure. Any
  // thread.
  virtual uint32_t StartPeriodicTimer(uint32_t period_ms, void (*callback)()) = 0;
  // Stops the timer; once this returns, its callback is not running and
  // will not run again. Unknown identifiers are ignored. Not from the
  // timer's own callback.
  virtual void KillPeriodicTimer(uint32_t timer_id) = 0;

  // Ends the process with `status`; does not return.
  [[noreturn]] virtual void ExitProcess(int status) = 0;

  // --- The plug-in link ---

  // A new server for the plug-in's input and output pipes (not yet created).
  virtual std::unique_ptr<PipeServer> NewPipeServer() = 0;

  // --- The device bus ---

  // CoCreateInstance stand-ins for the portable-device classes. On success
  // *result holds a new object.
  virtual wpd::HRESULT CreatePortableDeviceManager(
      std::unique_ptr<wpd::PortableDeviceManager>* result) = 0;
  virtual wpd::HRESULT CreatePortableDevice(std::shared_ptr<wpd::PortableDevice>* result) = 0;
  virtual wpd::HRESULT CreatePortableDeviceValues(
      std::unique_ptr<wpd::PortableDeviceValues>* result) {
    *result = wpd::NewMemoryValues();
    return wpd::kSOk;
  }
  virtual wpd::HRESULT CreatePortableDevicePropVariantCollection(
      std::shared_ptr<wpd::PortableDevicePropVariantCollection>* result) {
    *result = wpd::NewMemoryPropVariantCollection();
    return wpd::kSOk;
  }
  // A watcher of device changes for the main thread; null when the bus
  // cannot be watched.
  virtual std::unique_ptr<DeviceChangeWatcher> NewDeviceChangeWatcher() = 0;
  // Takes the lock of camera `id` (platform/camera_lock.h) into *lock;
  // *lock is untouched unless kLocked. Any thread.
  virtual CameraLockStatus LockCamera(const std::u16string& id, std::unique_ptr<CameraLock>* lock) {
    return LockCameraOnThisSystem(id, lock);
  }

  // --- Files and the user ---

  // The user's temporary directory as an 8-bit path ending in the path
  // separator (GetTempPathA).
  virtual std::string TempDirectory() = 0;
  // The full path of a picture file: the directory as TempDirectory returns
  // it, a separator, and the camera's file name made safe for this file
  // system (the result always names an entry directly inside `directory`).
  virtual std::string PicturePath(const std::string& directory, const std::string& file_name) = 0;
  // Opens (creating or truncating) a file for binary writing, never
  // following a symbolic link. Null on failure. Any thread.
  virtual std::unique_ptr<WritableFile> OpenWritableFile(const std::string& path) = 0;
  // The file system's limit for one name (one path component), in bytes of
  // the 8-bit name. Any thread.
  virtual size_t MaxFileNameBytes() { return 255; }
  // Opens a picture file for binary writing, never following a symbolic
  // link, and says why when it cannot. kNew creates the file only where
  // nothing is at `path` (compared as the file system compares names):
  // kNameTaken for any entry there. kRewrite opens the file an earlier try
  // of the same picture made and empties it: kNameTaken when something the
  // helper must not write is at `path` (a symbolic link or other reparse
  // point, a directory, anything but a regular file, another user's file,
  // a read-only file, a file another program holds). kError for any other
  // failure (no space, the directory is gone, ...). On kOk *file holds the
  // open, empty file; otherwise it is null, nothing at `path` was changed
  // and *error (when `error` is not null) holds the system's text for why
  // ("No space left on device"). Any thread.
  virtual PictureFileStatus CreatePictureFile(const std::string& path, PictureFileOpening opening,
                                              std::unique_ptr<WritableFile>* file, std::string* error) = 0;
  // Shows a modal error message box and returns when the user has closed
  // it (or at once where no one can see it). Any thread.
  virtual void ShowMessageBox(const std::string& caption, const std::string& text) = 0;

  // --- The diagnostic log ---

  // Writes one finished log line (platform/log.h makes it; no line end) to
  // the log's sink: never the plug-in's pipes or standard output. This
  // default writes it to standard error. Any thread; lines from different
  // threads never interleave.
  virtual void WriteLogLine(const std::string& line);
};

// Forwards every call to another Env. Tests derive from it and override the
// calls they want to fail or observe.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  bool StartThread(std::function<void()> body) override { return target_->StartThread(std::move(body)); }
  void SleepForMilliseconds(uint32_t ms) override { target_->SleepForMilliseconds(ms); }
  uint64_t NowMilliseconds() override { return target_->NowMilliseconds(); }
  void EnterMultithreadedApartment() override { target_->EnterMultithreadedApartment(); }
  void LeaveApartment() override { target_->LeaveApartment(); }
  uint32_t StartPeriodicTimer(uint32_t period_ms, void (*callback)()) override {
    return target_->StartPeriodicTimer(period_ms, callback);
  }
  void KillPeriodicTimer(uint32_t timer_id) override { target_->KillPeriodicTimer(timer_id); }
  [[noreturn]] void ExitProcess(int status) override {
    target_->ExitProcess(status);
    std::abort();  // not reached: the target does not return either
  }
  std::unique_ptr<PipeServer> NewPipeServer() override { return target_->NewPipeServer(); }
  wpd::HRESULT CreatePortableDeviceManager(std::unique_ptr<wpd::PortableDeviceManager>* r) override {
    return target_->CreatePortableDeviceManager(r);
  }
  wpd::HRESULT CreatePortableDevice(std::shared_ptr<wpd::PortableDevice>* r) override {
    return target_->CreatePortableDevice(r);
  }
  wpd::HRESULT CreatePortableDeviceValues(std::unique_ptr<wpd::PortableDeviceValues>* r) override {
    return target_->CreatePortableDeviceValues(r);
  }
  wpd::HRESULT CreatePortableDevicePropVariantCollection(
      std::shared_ptr<wpd::PortableDevicePropVariantCollection>* r) override {
    return target_->CreatePortableDevicePropVariantCollection(r);
  }
  std::unique_ptr<DeviceChangeWatcher> NewDeviceChangeWatcher() override {
    return target_->NewDeviceChangeWatcher();
  }
  CameraLockStatus LockCamera(const std::u16string& id, std::unique_ptr<CameraLock>* lock) override {
    return target_->LockCamera(id, lock);
  }
  std::string TempDirectory() override { return target_->TempDirectory(); }
  std::string PicturePath(const std::string& d, const std::string& f) override {
    return target_->PicturePath(d, f);
  }
  std::unique_ptr<WritableFile> OpenWritableFile(const std::string& path) override {
    return target_->OpenWritableFile(path);
  }
  size_t MaxFileNameBytes() override { return target_->MaxFileNameBytes(); }
  PictureFileStatus CreatePictureFile(const std::string& path, PictureFileOpening opening,
                                      std::unique_ptr<WritableFile>* file, std::string* error) override {
    return target_->CreatePictureFile(path, opening, file, error);
  }
  void ShowMessageBox(const std::string& caption, const std::string& text) override {
    target_->ShowMessageBox(caption, text);
  }
  void WriteLogLine(const std::string& line) override { target_->WriteLogLine(line); }

 private:
  Env* const target_;
};

}  // namespace platform

#endif  // TZ_PLATFORM_ENV_H_
