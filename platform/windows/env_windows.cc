// The Windows Env: assembles the pieces of this directory.
// clang-format off
#include <windows.h>
#include <objbase.h>
// clang-format on

#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/env.h"
#include "platform/windows/files_windows.h"
#include "platform/windows/host_window_windows.h"
#include "platform/windows/log_file_windows.h"
#include "platform/windows/message_box_windows.h"
#include "platform/windows/pipe_server_windows.h"
#include "platform/windows/portable_devices_windows.h"
#include "platform/windows/timer_windows.h"

namespace platform {
namespace {

// Stateless apart from what the pieces keep; any thread.
class WindowsEnv : public Env {
 public:
  bool StartThread(std::function<void()> body) override {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void SleepForMilliseconds(uint32_t ms) override { ::Sleep(ms); }
  uint64_t NowMilliseconds() override { return ::GetTickCount64(); }

  void EnterMultithreadedApartment() override { ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void LeaveApartment() override { ::CoUninitialize(); }

  uint32_t StartPeriodicTimer(uint32_t period_ms, void (*callback)()) override {
    return StartWindowsPeriodicTimer(period_ms, callback);
  }
  void KillPeriodicTimer(uint32_t timer_id) override { KillWindowsPeriodicTimer(timer_id); }

  // Other threads (the watch thread in a download, the main thread in a
  // rescan, the timer thread) still run when the pipe thread ends the
  // process. The standard streams are flushed and the process ends at
  // once, without running DLL detach code under those threads.
  [[noreturn]] void ExitProcess(int status) override {
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    ::ExitProcess(static_cast<UINT>(status));
  }

  std::unique_ptr<PipeServer> NewPipeServer() override { return NewNamedPipeServer(); }

  wpd::HRESULT CreatePortableDeviceManager(
      std::unique_ptr<wpd::PortableDeviceManager>* result) override {
    return CreateWindowsPortableDeviceManager(result);
  }
  wpd::HRESULT CreatePortableDevice(std::shared_ptr<wpd::PortableDevice>* result) override {
    return CreateWindowsPortableDevice(result);
  }
  wpd::HRESULT CreatePortableDeviceValues(
      std::unique_ptr<wpd::PortableDeviceValues>* result) override {
    return CreateWindowsPortableDeviceValues(result);
  }
  wpd::HRESULT CreatePortableDevicePropVariantCollection(
      std::shared_ptr<wpd::PortableDevicePropVariantCollection>* result) override {
    return CreateWindowsPortableDevicePropVariantCollection(result);
  }
  std::unique_ptr<DeviceChangeWatcher> NewDeviceChangeWatcher() override {
    return NewHostWindowWatcher();
  }

  std::string TempDirectory() override { return WindowsTempPath(); }
  std::string PicturePath(const std::string& directory, const std::string& file_name) override {
    return WindowsPicturePath(directory, file_name);
  }
  std::unique_ptr<WritableFile> OpenWritableFile(const std::string& path) override {
    return OpenWindowsWritableFile(path);
  }
  // Pictures are always written directly in TempDirectory(): the name's
  // limit there includes what the 8-bit API's path limit leaves after it.
  size_t MaxFileNameBytes() override { return WindowsMaxPictureNameBytes(WindowsTempPath()); }
  PictureFileStatus CreatePictureFile(const std::string& path, PictureFileOpening opening,
                                      std::unique_ptr<WritableFile>* file, std::string* error) override {
    return CreateWindowsPictureFile(path, opening, file, error);
  }
  void ShowMessageBox(const std::string& caption, const std::string& text) override {
    ShowWindowsMessageBox(caption, text);
  }
  // The log file in a directory of its own (log_file_windows.h); standard
  // error and the plug-in's pipes are never written.
  void WriteLogLine(const std::string& line) override { WindowsProcessLog()->Append(line); }
};

}  // namespace

Env* Env::Default() {
  // Never destroyed: threads may still use it while the process exits.
  static Env* env = new WindowsEnv;
  return env;
}

}  // namespace platform
