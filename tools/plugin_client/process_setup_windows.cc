#include "tools/plugin_client/process_setup.h"

namespace plugin_client {

// Writes to a broken pipe fail with ERROR_NO_DATA; no signal is raised.
void IgnoreBrokenPipeSignal() {}

}  // namespace plugin_client
