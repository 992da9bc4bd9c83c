#include "plugin_link/tether_link.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lua_table/ag_lua_te.h"
#include "lua_table/message_codec.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/sync.h"
#include "plugin_link/crc_message.h"
#include "plugin_link/queued_messages.h"
#include "plugin_link/request_dispatcher.h"
#include "tether_service/zelvan_tether_service.h"

namespace plugin_link {

using tether_service::ZelvanTetherService;

namespace {

// How long one wait of the serving loop lasts at most: the latest a broken
// input pipe is noticed when no read completes.
constexpr int kServeWaitMs = 1000;

// The plug-in's end of the input pipe broke (the host quit or crashed):
// nothing queued will be written any more, and the camera session is ended
// as "disconnectDevice" ends it, so that the camera does not stay in
// tethering mode (the service bounds the wait).
void EndSessionAfterPluginLoss() {
  platform::Log("pipe: the plug-in's input pipe broke; ending the camera session before exiting");
  CloseOutgoingQueue();
  if (g_tether_service != nullptr) g_tether_service->PluginGone();
}

// Writes the reply to "shutdown" at once, past the queue.
void WriteShutdownComplete(int32_t message_id, platform::PipeServer* server) {
  AgLuaTEString type("shutdownComplete");
  AgLuaTENil data;
  CRCMessage reply(message_id, &type, &data);
  SendMessageToClientImp(&reply, server);
}

// Decodes one request in place and dispatches it. True when the loop must
// shut down; *message_id then holds the request's identifier.
bool DecodeAndDispatch(const char* bytes, size_t n, int32_t* message_id) {
  lua_table::DecodedMessage request;
  if (!lua_table::DecodeMessage(bytes, n, &request)) {
    platform::Log("pipe: a request of %s bytes was dropped: it is not a valid message", std::to_string(n).c_str());
    return false;
  }
  *message_id = request.message_id;
  EServerMessageResult result = HandleRemoteCommunicationMessage(
      request.message_id, request.message_type.get(), request.message_data.get());
  return result == kServerMessageShutdown;
}

}  // namespace

void InitTetherService() {
  // The semaphore first, so that callbacks that fire as soon as the service
  // has registered them find it.
  CreateMessageWaitingSignal();
  if (g_tether_service == nullptr) g_tether_service = new ZelvanTetherService();
  StartPipeThread();
}

bool StartPipeThread() {
  if (!CreateMessageWaitingSignal()) return false;
  return platform::Env::Current()->StartThread([] { PipeWatchThread(nullptr); });
}

uint32_t PipeWatchThread(void* param) {
  platform::Env* env = platform::Env::Current();
  // Command handlers on this thread reach the camera.
  env->EnterMultithreadedApartment();
  platform::SetLogThreadName("pipe");
  std::unique_ptr<platform::PipeServer> server = env->NewPipeServer();
  int status = server ? RunPipeLink(server.get()) : 0;
  if (status == 0) return 0;
  env->ExitProcess(status);
  return static_cast<uint32_t>(status);  // not reached: ExitProcess does not return
}

int RunPipeLink(platform::PipeServer* server) {
  if (!server->Create()) return 0;
  if (!server->WaitForConnection()) return 1;
  return ServeConnectedLink(server);
}

int ServeConnectedLink(platform::PipeServer* server) {
  // One receive buffer for every request, allocated once.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[platform::kMaxPipeMessageBytes]);
  if (!buffer) {
    server->Close();
    return 1;
  }
  // The semaphore first: while it holds a count, a completed read is looked
  // at only in a later pass. Without a semaphore (it could not be created)
  // the loop waits on the input alone and finds queued messages by the
  // time-out.
  CreateMessageWaitingSignal();
  std::vector<platform::Waitable*> wait_list;
  if (MessageWaitingSignal() != nullptr) wait_list.push_back(MessageWaitingSignal());
  const int input_index = static_cast<int>(wait_list.size());
  if (server->input_ready() != nullptr) wait_list.push_back(server->input_ready());

  for (;;) {
    bool input_ready = false;
    if (QueuedMessagesEmpty()) {
      input_ready = platform::WaitForAny(wait_list, kServeWaitMs) == input_index;
    }

    // A broken input may still hold whole requests that the plug-in sent
    // before closing its end (on Windows the read in flight has already
    // taken them, so the pipe reports the break first): they are read and
    // served, and the loop ends when the read itself reports the break.
    const bool input_broken = !input_ready && server->IsInputBroken();
    if (input_ready || input_broken) {
      size_t n = 0;
      switch (server->ReadMessage(buffer.get(), platform::kMaxPipeMessageBytes, &n)) {
        case platform::PipeServer::ReadStatus::kMessage:
          if (n > 0) {
            int32_t message_id = 0;
            if (DecodeAndDispatch(buffer.get(), n, &message_id)) {
              WriteShutdownComplete(message_id, server);
              server->Close();
              return 1;
            }
          }
          break;
        case platform::PipeServer::ReadStatus::kPending:
          if (!input_broken) break;
          // Broken, and nothing whole is left to read.
          EndSessionAfterPluginLoss();
          server->Close();
          return 1;
        case platform::PipeServer::ReadStatus::kSkipped:
          break;
        case platform::PipeServer::ReadStatus::kBroken:
          EndSessionAfterPluginLoss();
          server->Close();
          return 1;
      }
    }

    WriteNextQueuedMessage(server);
  }
}

}  // namespace plugin_link
