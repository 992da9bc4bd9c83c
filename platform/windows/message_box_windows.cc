/*
 * Converts caption and text from ANSI to UTF-16 for a modal, ownerless error box; the temporaries
 * live until MessageBoxW returns, keeping their pointers valid.
 */
#include "platform/windows/message_box_windows.h"

#include <windows.h>

#include "platform/windows/files_windows.h"

namespace platform {

unsigned WindowsMessageBoxFlags() { return MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST; }

void ShowWindowsMessageBox(const std::string& caption, const std::string& text) {
  ::MessageBoxW(nullptr, AnsiToWide(text).c_str(), AnsiToWide(caption).c_str(),
                WindowsMessageBoxFlags());
}

}  // namespace platform
