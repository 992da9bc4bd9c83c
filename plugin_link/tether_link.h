// The plug-in link's server: starts the tether service and the pipe thread,
// which creates the plug-in's two pipes, waits until the plug-in has
// connected to both, and then serves requests until the plug-in goes away
// or asks for shutdown, when it ends the whole process with status 1.
//
// The serving loop blocks in one wait on two objects: the semaphore that
// counts queued messages (first) and the input pipe's readiness (second),
// with a 1 s time-out that only bounds how late a broken input pipe is
// noticed. Each pass writes at most one queued message; while messages wait
// the loop does not wait and does not look at the input, so everything
// queued is written before the next request is decoded.
#ifndef TZ_PLUGIN_LINK_TETHER_LINK_H_
#define TZ_PLUGIN_LINK_TETHER_LINK_H_

#include <cstdint>

#include "platform/pipe_server.h"

namespace plugin_link {

// Creates the tether service (once; its constructor registers the camera
// callbacks) and starts the pipe thread, then returns at once. Main thread,
// once, before the main loop.
void InitTetherService();

// Creates g_message_waiting_signal and starts the pipe thread through
// platform::Env::Current(). True when the thread was started; the plug-in
// is waited for on that thread. Main thread.
bool StartPipeThread();

// The pipe thread's entry. Returns 0 when the pipes cannot be created (the
// process runs on without a link); otherwise ends the process through
// Env::Current()->ExitProcess(1) and does not return.
uint32_t PipeWatchThread(void* param);

// The pipe thread's work on `server`: creates the pipes (0 when that fails;
// nothing left behind), waits for the plug-in without time-out (1 at once,
// without clean-up, when accepting fails), then serves
// (ServeConnectedLink). Pipe thread.
int RunPipeLink(platform::PipeServer* server);

// Serves a connected link until the input pipe breaks or a "shutdown"
// request has been handled and its "shutdownComplete" reply written; then
// closes `server` and returns 1 (the process's exit status). Requests that
// cannot be decoded, zero-length requests and requests skipped by the
// server for their size are dropped; write failures are printed and
// serving goes on. Messages still queued at the end are not written.
// Needs g_message_waiting_signal (CreateMessageWaitingSignal). Pipe thread.
int ServeConnectedLink(platform::PipeServer* server);

}  // namespace plugin_link

#endif  // TZ_PLUGIN_LINK_TETHER_LINK_H_
