// The outgoing message queue: everything the helper says to the plug-in is
// handed to SendMessageToClient on any thread, copied, queued, and written
// by the pipe thread one message per pipe message.
#ifndef TZ_PLUGIN_LINK_OUTGOING_QUEUE_H_
#define TZ_PLUGIN_LINK_OUTGOING_QUEUE_H_

#include <cstdint>

#include "tether_service/message_sink.h"

class AgLuaTE;

namespace plugin_link {

// Queues a message with its own deep copy of `message_data` (null: the
// message has no data and is written with a nil). The caller keeps and
// destroys its values. Any thread, at any time after InitTetherService, also
// before the plug-in has connected.
void SendMessageToClient(int32_t message_id, const char* message_type, AgLuaTE* message_data);

// Queues a message as SendMessageToClient does and waits until the pipe
// thread has written it: true when the whole message was written; false
// when it was not (the write failed) or never will be (the queue is closed,
// CloseOutgoingQueue: "shutdown" was received or the plug-in has gone).
// No time-out of its own: the wait lasts while the pipe thread serves a
// request and ends at the latest when the link closes. Any thread but the
// pipe thread.
bool DeliverMessageToClient(int32_t message_id, const char* message_type, AgLuaTE* message_data);

// The queue as the tether service's message sink: each message goes to
// SendMessageToClient. One instance for the process, never destroyed. Any
// thread.
tether_service::TetherMessageSink* OutgoingQueueSink();

}  // namespace plugin_link

#endif  // TZ_PLUGIN_LINK_OUTGOING_QUEUE_H_
