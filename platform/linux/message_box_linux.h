// Message boxes on Linux: a line on standard error, and a modal dialog when
// a graphical session and a dialog tool are there.
#ifndef TZ_PLATFORM_LINUX_MESSAGE_BOX_LINUX_H_
#define TZ_PLATFORM_LINUX_MESSAGE_BOX_LINUX_H_

#include <string>
#include <vector>

namespace platform {

// Writes "caption: text" and a newline to standard error. Then, when DISPLAY
// or WAYLAND_DISPLAY is set and zenity, kdialog or xmessage (looked for in
// that order) is on PATH, shows an error dialog with that tool and waits
// until it is closed. Any thread.
void ShowLinuxMessageBox(const std::string& caption, const std::string& text);

// The argument list (argv[0] is the tool's name) that shows the dialog with
// `tool` ("zenity", "kdialog" or "xmessage"); empty for another tool. For
// xmessage the text goes through its standard input, not the arguments.
std::vector<std::string> DialogArguments(const std::string& tool, const std::string& caption,
                                         const std::string& text);

}  // namespace platform

#endif  // TZ_PLATFORM_LINUX_MESSAGE_BOX_LINUX_H_
