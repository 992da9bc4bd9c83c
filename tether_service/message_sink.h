// Where the tether service's responses and events go. The service only
// knows this interface; the plug-in link's outgoing queue implements it, and
// the process entry connects the two (app/main.cc), so that the service
// depends on nothing above it.
#ifndef TZ_TETHER_SERVICE_MESSAGE_SINK_H_
#define TZ_TETHER_SERVICE_MESSAGE_SINK_H_

#include <cstdint>

class AgLuaTE;

namespace tether_service {

class TetherMessageSink {
 public:
  virtual ~TetherMessageSink() = default;

  // Takes a message for the plug-in: its identifier (a request's, or 0 for
  // an event), its type and its data (null: no data). The sink copies what
  // it keeps; the caller keeps and destroys `message_data`. Any thread; must
  // not block for long.
  virtual void SendMessageToClient(int32_t message_id, const char* message_type, AgLuaTE* message_data) = 0;

  // Takes a message as SendMessageToClient does and waits until the plug-in
  // has it: true once the whole message was written to the plug-in; false
  // when it will never be written (the write failed, or the link is closing:
  // "shutdown" was received or the plug-in has gone, and nothing queued is
  // written after that). The wait lasts while the link is busy with a
  // request, but never past the link's closing. Any thread but the one that
  // writes to the plug-in.
  virtual bool DeliverMessageToClient(int32_t message_id, const char* message_type, AgLuaTE* message_data) = 0;
};

// Makes `sink` the receiver of every message the service sends from now on;
// null drops them. The sink must outlive its use. Call before the first
// command or camera callback (the process entry does it once at start);
// any thread.
void SetTetherMessageSink(TetherMessageSink* sink);

}  // namespace tether_service

#endif  // TZ_TETHER_SERVICE_MESSAGE_SINK_H_
