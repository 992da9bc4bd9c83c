// The helper's hidden top-level host window and its message loop: the
// Windows side of Env::NewDeviceChangeWatcher.
//
// The window exists so that the process receives the system's device-change
// broadcast (a message-only window receives no broadcasts). It is created
// invisible and disabled, with the title "Tether Zelvan", a client area of
// 116 x 0, no control box (no system-menu icon, no minimise, maximise or
// close buttons), and the close command removed from its system menu.
//
// Its window procedure counts every WM_DEVICECHANGE whose wParam, taken as
// a 32-bit integer, is DBT_DEVNODES_CHANGED; WaitForChange runs the message
// loop and returns once per counted change, so the rescan runs on the main
// thread between messages. A broadcast that arrives while the rescan runs
// (the USB-mode message box runs a message loop of its own) is counted and
// returned afterwards, never handled re-entrantly. WM_CLOSE is ignored: the
// window cannot be closed. Every other message goes to DefWindowProcW.
#ifndef TZ_PLATFORM_WINDOWS_HOST_WINDOW_WINDOWS_H_
#define TZ_PLATFORM_WINDOWS_HOST_WINDOW_WINDOWS_H_

#include <memory>

#include "platform/env.h"

namespace platform {

// The window's class name and title, for whoever looks for it.
constexpr const wchar_t* kHostWindowClass = L"tether_zelvan.MainForm";
constexpr const wchar_t* kHostWindowTitle = L"Tether Zelvan";

// Creates the window on the calling thread (which joins a single-threaded
// COM apartment for as long as the watcher lives) and returns the watcher
// that runs its message loop. Null when the window cannot be created (no
// window station, for instance). The watcher and every call on it belong
// to the calling thread, in practice the main thread.
std::unique_ptr<DeviceChangeWatcher> NewHostWindowWatcher();

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_HOST_WINDOW_WINDOWS_H_
