/*
 * Ignores SIGPIPE process-wide, so a write to a closed peer returns EPIPE.
 */
#include <signal.h>

#include "tools/plugin_client/process_setup.h"

namespace plugin_client {

void IgnoreBrokenPipeSignal() { signal(SIGPIPE, SIG_IGN); }

}  // namespace plugin_client
