// The Linux Env: assembles the pieces of this directory.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/env.h"
#include "platform/linux/device_bus.h"
#include "platform/linux/files_linux.h"
#include "platform/linux/message_box_linux.h"
#include "platform/linux/pipe_server_linux.h"
#include "platform/linux/timer_linux.h"

namespace platform {
namespace {

// Stateless apart from what the pieces keep; any thread.
class LinuxEnv : public Env {
 public:
  LinuxEnv() { IgnoreSigpipe(); }

  bool StartThread(std::function<void()> body) override {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void SleepForMilliseconds(uint32_t ms) override {
    timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  uint64_t NowMilliseconds() override {
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  }

  uint32_t StartPeriodicTimer(uint32_t period_ms, void (*callback)()) override {
    return StartLinuxPeriodicTimer(period_ms, callback);
  }
  void KillPeriodicTimer(uint32_t timer_id) override { KillLinuxPeriodicTimer(timer_id); }

  // The other threads (the watch thread in a download, the main thread in
  // a rescan, the timer thread) are still running when the pipe thread ends
  // the process. std::exit would destroy the program's global objects under
  // them, which can crash at the very end and change the exit status. The
  // standard streams are flushed, which is all the exit handlers of this
  // program have to do, and the process ends at once.
  [[noreturn]] void ExitProcess(int status) override {
    std::fflush(nullptr);
    ::_exit(status);
  }

  std::unique_ptr<PipeServer> NewPipeServer() override { return NewSocketPipeServer(); }

  wpd::HRESULT CreatePortableDeviceManager(
      std::unique_ptr<wpd::PortableDeviceManager>* result) override {
    if (result == nullptr) return wpd::kEPointer;
    *result = NewDeviceBusManager();
    return *result != nullptr ? wpd::kSOk : wpd::kEFail;
  }
  wpd::HRESULT CreatePortableDevice(std::shared_ptr<wpd::PortableDevice>* result) override {
    if (result == nullptr) return wpd::kEPointer;
    *result = NewDeviceBusDevice();
    return *result != nullptr ? wpd::kSOk : wpd::kEFail;
  }
  std::unique_ptr<DeviceChangeWatcher> NewDeviceChangeWatcher() override {
    return NewDeviceBusWatcher();
  }

  std::string TempDirectory() override { return LinuxTempPath(); }
  std::string PicturePath(const std::string& directory, const std::string& file_name) override {
    return LinuxPicturePath(directory, file_name);
  }
  std::unique_ptr<WritableFile> OpenWritableFile(const std::string& path) override {
    return OpenLinuxWritableFile(path);
  }
  size_t MaxFileNameBytes() override { return kMaxFileNameBytes; }
  PictureFileStatus CreatePictureFile(const std::string& path, PictureFileOpening opening,
                                      std::unique_ptr<WritableFile>* file, std::string* error) override {
    return CreateLinuxPictureFile(path, opening, file, error);
  }
  void ShowMessageBox(const std::string& caption, const std::string& text) override {
    ShowLinuxMessageBox(caption, text);
  }

  // Standard error, one write(2) per line so that lines of different
  // threads (and message-box lines) never interleave.
  void WriteLogLine(const std::string& line) override {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to write: the line is dropped
      done += static_cast<size_t>(n);
    }
  }
};

}  // namespace

Env* Env::Default() {
  // Never destroyed: threads may still use it while the process exits.
  static Env* env = new LinuxEnv;
  return env;
}

}  // namespace platform
