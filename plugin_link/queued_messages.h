// The pipe thread's side of the outgoing queue (the producers' side is
// SendMessageToClient in outgoing_queue.h): the semaphore that counts queued
// messages, taking messages out in order, and writing one message to the
// output pipe.
#ifndef TZ_PLUGIN_LINK_QUEUED_MESSAGES_H_
#define TZ_PLUGIN_LINK_QUEUED_MESSAGES_H_

#include <cstddef>
#include <cstdint>

#include "platform/pipe_server.h"
#include "platform/sync.h"
#include "plugin_link/crc_message.h"

namespace plugin_link {

// The largest encoded message written to the plug-in, in bytes.
constexpr size_t kMaxOutgoingMessageBytes = platform::kMaxPipeMessageBytes;

// Creates g_message_waiting_signal (initial count 0, maximum 99999) unless it
// exists already. True when it exists afterwards. The semaphore lives until
// the process ends. Call on the main thread before the pipe thread starts;
// later calls from any thread are harmless.
bool CreateMessageWaitingSignal();

// g_message_waiting_signal, or null when it has not been created. Any thread.
platform::Semaphore* MessageWaitingSignal();

// True when no message waits. Takes the queue's lock. Any thread (the pipe
// thread in the product).
bool QueuedMessagesEmpty();

// Takes the oldest queued message out of the queue and writes it to the
// output pipe (SendMessageToClientImp); a sender waiting for it learns
// whether it was written. False, writing nothing, when the queue is empty
// or closed. Pipe thread.
bool WriteNextQueuedMessage(platform::PipeServer* output_pipe);

// The link is closing ("shutdown" was received, or the plug-in has gone):
// no queued message is written from now on. Every sender waiting for its
// message (DeliverMessageToClient) learns at once that it was not written,
// and so does every later one; plain messages are still taken and never
// written. Call before the handler that ends the camera session runs, so
// that nothing it lets happen waits for the pipe thread. Pipe thread.
void CloseOutgoingQueue();

// For tests: takes the oldest queued message out of the queue unwritten
// and hands it to the caller, who destroys it; null when the queue is
// empty. A sender waiting for it learns that it was not written.
CRCMessage* TakeQueuedMessage();

// Destroys every queued message without writing it and opens a closed
// queue again. For tests that start over; the product never discards
// messages this way.
void DiscardQueuedMessages();

// Encodes `message` into memory and writes it to the output pipe as one
// message. Returns non-zero when the whole message was written, 0 otherwise:
//   - a null message type: nothing written, nothing printed;
//   - an encoding longer than kMaxOutgoingMessageBytes: logs
//     "Message (<type>) to server was too large at <n> bytes. Max size is
//     2097152 bytes." (platform::Log) and writes nothing;
//   - a failed or short write: logs "Writing to server failed. Wrote <w>
//     bytes out of <n>."
// Does not take ownership of `message`; never retries. Pipe thread.
uint32_t SendMessageToClientImp(CRCMessage* message, platform::PipeServer* output_pipe);

}  // namespace plugin_link

#endif  // TZ_PLUGIN_LINK_QUEUED_MESSAGES_H_
