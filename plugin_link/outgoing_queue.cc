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
platform::Mutex _queuedMessagesLock;
std::deque<QueuedMessage>* const _queuedMessages PT_GUARDED_BY(_queuedMessagesLock) =
    new std::deque<QueuedMessage>();
// Set when the link closes: nothing queued is written from then on.
bool _queueClosed GUARDED_BY(_queuedMessagesLock) = false;

// Released once per queued message; waited on by the pipe thread. Created
// once, never destroyed; atomic because producers on other threads may read
// it while the main thread creates it.
std::atomic<platform::Semaphore*> m_messageWaitingSignal{nullptr};
platform::Mutex m_messageWaitingSignalCreateLock;

constexpr uint32_t kMessageWaitingSignalMax = 99999;

// Puts a message at the back of the queue and tells the pipe thread. A
// message whose sender waits is refused (false, and destroyed) once the
// queue is closed, so that no wait outlives the closing.
bool Enqueue(QueuedMessage entry) {
  {
    platform::MutexLock lock(&_queuedMessagesLock);
    if (entry.delivery && _queueClosed) {
      delete entry.message;
      return false;
    }
    _queuedMessages->push_back(std::move(entry));
  }
  // A release beyond the maximum fails; the message is written all the same
  // when the pipe thread next drains the queue.
  if (platform::Semaphore* signal = m_messageWaitingSignal.load()) signal->Release();
  return true;
}

// The oldest queued entry, taken out; its message null when the queue is
// empty.
QueuedMessage TakeQueuedEntry() {
  platform::MutexLock lock(&_queuedMessagesLock);
  if (_queuedMessages->empty()) return QueuedMessage{nullptr, nullptr};
  QueuedMessage entry = std::move(_queuedMessages->front());
  _queuedMessages->pop_front();
  return entry;
}

}  // namespace

bool CreateMessageWaitingSignal() {
  platform::MutexLock lock(&m_messageWaitingSignalCreateLock);
  if (m_messageWaitingSignal.load() != nullptr) return true;
  std::unique_ptr<platform::Semaphore> semaphore =
      platform::Semaphore::Create(0, kMessageWaitingSignalMax);
  if (!semaphore) return false;
  m_messageWaitingSignal.store(semaphore.release());
  return true;
}

platform::Semaphore* MessageWaitingSignal() { return m_messageWaitingSignal.load(); }

void SendMessageToClient(int32_t messageId, const char* messageType, AgLuaTE* messageData) {
  // Copy outside the lock: the lock covers the push only.
  AgLuaTEString type(messageType);
  Enqueue(QueuedMessage{new CRCMessage(messageId, &type, messageData), nullptr});
}

bool DeliverMessageToClient(int32_t messageId, const char* messageType, AgLuaTE* messageData) {
  auto delivery = std::make_shared<Delivery>();
  delivery->done = platform::Event::Create();
  if (!delivery->done) {
    // Without an event there is nothing to wait on: the message still goes
    // out, but the sender cannot know that the plug-in has it.
    platform::Log("pipe: a %s message is sent without waiting for it: no event for the wait", messageType);
    SendMessageToClient(messageId, messageType, messageData);
    return false;
  }
  AgLuaTEString type(messageType);
  if (!Enqueue(QueuedMessage{new CRCMessage(messageId, &type, messageData), delivery})) return false;
  // No time-out: the pipe thread writes the message or, when the link
  // closes, ends the delivery as not written.
  platform::WaitForAny({delivery->done.get()}, -1);
  return delivery->written.load();
}

TetherMessageSink* OutgoingQueueSink() {
  class QueueSink : public TetherMessageSink {
   public:
    void SendMessageToClient(int32_t messageId, const char* messageType, AgLuaTE* messageData) override {
      ::SendMessageToClient(messageId, messageType, messageData);
    }
    bool DeliverMessageToClient(int32_t messageId, const char* messageType, AgLuaTE* messageData) override {
      return ::DeliverMessageToClient(messageId, messageType, messageData);
    }
  };
  // Never destroyed, like the queue: camera threads may send while exit()
  // runs the static destructors.
  static QueueSink* const sink = new QueueSink();
  return sink;
}

bool QueuedMessagesEmpty() {
  platform::MutexLock lock(&_queuedMessagesLock);
  return _queuedMessages->empty();
}

CRCMessage* TakeQueuedMessage() {
  QueuedMessage entry = TakeQueuedEntry();
  // Taken out, not written: a sender waiting for it learns so.
  if (entry.delivery) entry.delivery->Finish(false);
  return entry.message;
}

bool WriteNextQueuedMessage(platform::PipeServer* outputPipe) {
  {
    platform::MutexLock lock(&_queuedMessagesLock);
    if (_queueClosed) return false;
  }
  QueuedMessage entry = TakeQueuedEntry();
  if (entry.message == nullptr) return false;
  const bool written = SendMessageToClientImp(entry.message, outputPipe) != 0;
  delete entry.message;
  if (entry.delivery) entry.delivery->Finish(written);
  return true;
}

void CloseOutgoingQueue() {
  std::vector<std::shared_ptr<Delivery>> waiting;
  {
    platform::MutexLock lock(&_queuedMessagesLock);
    _queueClosed = true;
    for (const QueuedMessage& entry : *_queuedMessages) {
      if (entry.delivery) waiting.push_back(entry.delivery);
    }
  }
  for (const std::shared_ptr<Delivery>& delivery : waiting) delivery->Finish(false);
}

void DiscardQueuedMessages() {
  while (CRCMessage* message = TakeQueuedMessage()) delete message;
  platform::MutexLock lock(&_queuedMessagesLock);
  _queueClosed = false;
}

uint32_t SendMessageToClientImp(CRCMessage* message, platform::PipeServer* outputPipe) {
  if (message == nullptr || message->messageType == nullptr) return 0;

  // Encoded into memory in one pass, then written with one call. No memory
  // for the encoding: the message is dropped without a word.
  std::string bytes;
  try {
    bytes = lua_table::EncodeMessage(message->messageId, *message->messageType, message->messageData);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const size_t length = bytes.size();

  if (length > kMaxOutgoingMessageBytes) {
    const std::string type = static_cast<std::string>(*message->messageType);
    platform::Log("Message (%s) to server was too large at %ld bytes. Max size is %ld bytes.", type.c_str(),
                  static_cast<long>(length), static_cast<long>(kMaxOutgoingMessageBytes));
    return 0;
  }

  const size_t written = outputPipe != nullptr ? outputPipe->WriteMessage(bytes.data(), length) : 0;
  if (written != length) {
    platform::Log("Writing to server failed. Wrote %d bytes out of %d.", static_cast<int>(written),
                  static_cast<int>(length));
    return 0;
  }
  return 1;
}
