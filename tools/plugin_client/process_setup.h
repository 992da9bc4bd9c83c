// Process-wide set-up of the plug-in stand-in that differs between systems
// (process_setup_linux.cc, process_setup_windows.cc, chosen by CMake).
#ifndef TZ_TOOLS_PLUGIN_CLIENT_PROCESS_SETUP_H_
#define TZ_TOOLS_PLUGIN_CLIENT_PROCESS_SETUP_H_

namespace plugin_client {

// Makes a write to a connection the helper has closed fail with an error
// instead of ending the process (SIGPIPE on Linux; nothing to do on
// Windows). Call once, early, from main.
void IgnoreBrokenPipeSignal();

}  // namespace plugin_client

#endif  // TZ_TOOLS_PLUGIN_CLIENT_PROCESS_SETUP_H_
