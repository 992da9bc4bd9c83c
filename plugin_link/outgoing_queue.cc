#include "plugin_link/outgoing_queue.h"

#include <atomic>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lua_table/message_codec.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/sync.h"
#include "plugin_link/queued_messages.h"

namespace plugin_link {

using tether_service::TetherMessageSink;

namespace {

// The outcome of a message whose sender waits until the plug-in has it:
// `done` is set once, after `written` holds the outcome.
struct Delivery {
  std::unique_ptr<platform::Event> done;
  std::atomic<bool> written{false};

  void Finish(bool was_written) {
    written.store(was_written);
    done->Set();
  }
};

// A queued message, and its delivery when its sender waits for it.
struct QueuedMessage {
  CRCMessage* message;
  std::shared_ptr<Delivery> delivery;
};

// Messages waiting for the pipe thread, oldest first. The queue owns each
// entry until the pipe thread takes it out. It is never destroyed: the pipe
// thread ends the process with exit() while camera threads may still queue
// events, so the queue must outlive the exit handlers. (The lock's
// destructor does nothing.)
platform::Mutex g_queued_messages_lock;
std::deque<QueuedMessage>* const g_queued_messages PT_GUARDED_BY(g_queued_messages_lock) =
    new std::deque<QueuedMessage>();
// Set when the link closes: nothing queued is written from then on.
bool g_queue_closed GUARDED_BY(g_queued_messages_lock) = false;

// Released once per queued message; waited on by the pipe thread. Created
// once, never destroyed; atomic because producers on other threads may read
// it while the main thread creates it.
std::atomic<platform::Semaphore*> g_message_waiting_signal{nullptr};
platform::Mutex g_message_waiting_signal_create_lock;

constexpr uint32_t kMessageWaitingSignalMax = 99999;

// Puts a message at the back of the queue and tells the pipe thread. A
// message whose sender waits is refused (false, and destroyed) once the
// queue is closed, so that no wait outlives the closing.
bool Enqueue(QueuedMessage entry) {
  {
    platform::MutexLock lock(&g_queued_messages_lock);
    if (entry.delivery && g_queue_closed) {
      delete entry.message;
      return false;
    }
    g_queued_messages->push_back(std::move(entry));
  }
  // A release beyond the maximum fails; the message is written all the same
  // when the pipe thread next drains the queue.
  if (platform::Semaphore* signal = g_message_waiting_signal.load()) signal->Release();
  return true;
}

// The oldest queued entry, taken out; its message null when the queue is
// empty.
QueuedMessage TakeQueuedEntry() {
  platform::MutexLock lock(&g_queued_messages_lock);
  if (g_queued_messages->empty()) return QueuedMessage{nullptr, nullptr};
  QueuedMessage entry = std::move(g_queued_messages->front());
  g_queued_messages->pop_front();
  return entry;
}

}  // namespace

bool CreateMessageWaitingSignal() {
  platform::MutexLock lock(&g_message_waiting_signal_create_lock);
  if (g_message_waiting_signal.load() != nullptr) return true;
  std::unique_ptr<platform::Semaphore> semaphore =
      platform::Semaphore::Create(0, kMessageWaitingSignalMax);
  if (!semaphore) return false;
  g_message_waiting_signal.store(semaphore.release());
  return true;
}

platform::Semaphore* MessageWaitingSignal() { return g_message_waiting_signal.load(); }

void SendMessageToClient(int32_t message_id, const char* message_type, AgLuaTE* message_data) {
  // Copy outside the lock: the lock covers the push only.
  AgLuaTEString type(message_type);
  Enqueue(QueuedMessage{new CRCMessage(message_id, &type, message_data), nullptr});
}

bool DeliverMessageToClient(int32_t message_id, const char* message_type, AgLuaTE* message_data) {
  auto delivery = std::make_shared<Delivery>();
  delivery->done = platform::Event::Create();
  if (!delivery->done) {
    // Without an event there is nothing to wait on: the message still goes
    // out, but the sender cannot know that the plug-in has it.
    platform::Log("pipe: a %s message is sent without waiting for it: no event for the wait", message_type);
    SendMessageToClient(message_id, message_type, message_data);
    return false;
  }
  AgLuaTEString type(message_type);
  if (!Enqueue(QueuedMessage{new CRCMessage(message_id, &type, message_data), delivery})) return false;
  // No time-out: the pipe thread writes the message or, when the link
  // closes, ends the delivery as not written.
  platform::WaitForAny({delivery->done.get()}, -1);
  return delivery->written.load();
}

TetherMessageSink* OutgoingQueueSink() {
  class QueueSink : public TetherMessageSink {
   public:
    void SendMessageToClient(int32_t message_id, const char* message_type, AgLuaTE* message_data) override {
      plugin_link::SendMessageToClient(message_id, message_type, message_data);
    }
    bool DeliverMessageToClient(int32_t message_id, const char* message_type, AgLuaTE* message_data) override {
      return plugin_link::DeliverMessageToClient(message_id, message_type, message_data);
    }
  };
  // Never destroyed, like the queue: camera threads may send while exit()
  // runs the static destructors.
  static QueueSink* const kSink = new QueueSink();
  return kSink;
}

bool QueuedMessagesEmpty() {
  platform::MutexLock lock(&g_queued_messages_lock);
  return g_queued_messages->empty();
}

CRCMessage* TakeQueuedMessage() {
  QueuedMessage entry = TakeQueuedEntry();
  // Taken out, not written: a sender waiting for it learns so.
  if (entry.delivery) entry.delivery->Finish(false);
  return entry.message;
}

bool WriteNextQueuedMessage(platform::PipeServer* output_pipe) {
  {
    platform::MutexLock lock(&g_queued_messages_lock);
    if (g_queue_closed) return false;
  }
  QueuedMessage entry = TakeQueuedEntry();
  if (entry.message == nullptr) return false;
  const bool written = SendMessageToClientImp(entry.message, output_pipe) != 0;
  delete entry.message;
  if (entry.delivery) entry.delivery->Finish(written);
  return true;
}

void CloseOutgoingQueue() {
  std::vector<std::shared_ptr<Delivery>> waiting;
  {
    platform::MutexLock lock(&g_queued_messages_lock);
    g_queue_closed = true;
    for (const QueuedMessage& entry : *g_queued_messages) {
      if (entry.delivery) waiting.push_back(entry.delivery);
    }
  }
  for (const std::shared_ptr<Delivery>& delivery : waiting) delivery->Finish(false);
}

void DiscardQueuedMessages() {
  while (CRCMessage* message = TakeQueuedMessage()) delete message;
  platform::MutexLock lock(&g_queued_messages_lock);
  g_queue_closed = false;
}

uint32_t SendMessageToClientImp(CRCMessage* message, platform::PipeServer* output_pipe) {
  if (message == nullptr || message->message_type == nullptr) return 0;

  // Encoded into memory in one pass, then written with one call. No memory
  // for the encoding: the message is dropped without a word.
  std::string bytes;
  try {
    bytes = lua_table::EncodeMessage(message->message_id, *message->message_type, message->message_data);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const size_t length = bytes.size();

  if (length > kMaxOutgoingMessageBytes) {
    const std::string type = static_cast<std::string>(*message->message_type);
    platform::Log("Message (%s) to server was too large at %ld bytes. Max size is %ld bytes.", type.c_str(),
                  static_cast<long>(length), static_cast<long>(kMaxOutgoingMessageBytes));
    return 0;
  }

  const size_t written = output_pipe != nullptr ? output_pipe->WriteMessage(bytes.data(), length) : 0;
  if (written != length) {
    platform::Log("Writing to server failed. Wrote %d bytes out of %d.", static_cast<int>(written),
                  static_cast<int>(length));
    return 0;
  }
  return 1;
}

}  // namespace plugin_link
