#include "platform/windows/host_window_windows.h"

// clang-format off
#include <windows.h>
#include <dbt.h>
#include <objbase.h>
// clang-format on

#include <cstdint>

namespace platform {
namespace {

constexpr int kClientWidth = 116;
constexpr int kClientHeight = 0;
// A window without WS_SYSMENU has no control box; WS_CAPTION keeps a title.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_DISABLED;

class HostWindowWatcher : public DeviceChangeWatcher {
 public:
  HostWindowWatcher() = default;
  ~HostWindowWatcher() override {
    if (hwnd_ != nullptr) {
      ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      ::DestroyWindow(hwnd_);
    }
    if (com_initialized_) ::CoUninitialize();
  }

  bool Init() {
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    com_initialized_ = SUCCEEDED(hr);  // S_FALSE too: the count must be undone
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &HostWindowWatcher::WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kHostWindowClass;
    if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    RECT rect = {0, 0, kClientWidth, kClientHeight};
    ::AdjustWindowRectEx(&rect, kStyle, FALSE, 0);
    hwnd_ = ::CreateWindowExW(0, kHostWindowClass, kHostWindowTitle, kStyle, CW_USEDEFAULT,
                              CW_USEDEFAULT, rect.right - rect.left, rect.bottom - rect.top, nullptr,
                              nullptr, instance, this);
    if (hwnd_ == nullptr) return false;
    // The close command leaves the system menu; the result is not looked at.
    HMENU menu = ::GetSystemMenu(hwnd_, FALSE);
    if (menu != nullptr) ::RemoveMenu(menu, SC_CLOSE, MF_BYCOMMAND);
    return true;
  }

  bool WaitForChange() override {
    for (;;) {
      if (pending_ > 0) {
        --pending_;
        return true;
      }
      if (stopped_) return false;
      MSG msg;
      BOOL rc = ::GetMessageW(&msg, nullptr, 0, 0);
      if (rc == -1 || rc == 0) {
        // Retrieval failed, or WM_QUIT: changes already counted are still
        // returned, then watching ends.
        stopped_ = true;
        continue;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<HostWindowWatcher*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_DEVICECHANGE && static_cast<uint32_t>(wparam) == DBT_DEVNODES_CHANGED &&
        self != nullptr) {
      ++self->pending_;
      // A sent message is handled inside GetMessageW, which returns only for
      // a posted one: this wakes the loop in WaitForChange.
      ::PostMessageW(hwnd, WM_NULL, 0, 0);
    }
    if (message == WM_CLOSE) return 0;  // the window cannot be closed
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }

  HWND hwnd_ = nullptr;
  bool com_initialized_ = false;
  // Changes counted by the window procedure and not yet returned. The
  // window procedure runs on this thread only (sent messages from other
  // threads are delivered inside this thread's message retrieval).
  uint64_t pending_ = 0;
  bool stopped_ = false;  // WM_QUIT or a failed retrieval was seen
};

}  // namespace

std::unique_ptr<DeviceChangeWatcher> NewHostWindowWatcher() {
  auto watcher = std::make_unique<HostWindowWatcher>();
  if (!watcher->Init()) return nullptr;
  return watcher;
}

}  // namespace platform
