// The helper's two modal error boxes on Windows.
#ifndef TZ_PLATFORM_WINDOWS_MESSAGE_BOX_WINDOWS_H_
#define TZ_PLATFORM_WINDOWS_MESSAGE_BOX_WINDOWS_H_

#include <string>

namespace platform {

// The flags the boxes are shown with: OK button, error icon, brought to the
// foreground and kept above other windows (MB_SETFOREGROUND | MB_TOPMOST),
// so that the box does not open hidden behind the photo host that started
// the helper.
unsigned WindowsMessageBoxFlags();

// Shows a modal box with `caption` and `text` (8-bit, ANSI code page) and
// returns when it has been closed. Any thread; the box belongs to no window.
void ShowWindowsMessageBox(const std::string& caption, const std::string& text);

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_MESSAGE_BOX_WINDOWS_H_
