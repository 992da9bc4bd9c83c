/*
 * Turns an ExitStatus into text; one with neither flag set reads "not ended".
 */
#include "tools/plugin_client/child_process.h"

namespace plugin_client {

std::string ExitStatus::ToString() const {
  if (exited) return "exit " + std::to_string(code);
  if (signaled) return "signal " + std::to_string(signal);
  return "not ended";
}

}  // namespace plugin_client
