#include "plugin_link/outgoing_queue.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <new>
#include <queue>
#include <string>

#include "lua_table/message_codec.h"
#include "platform/mutex.h"
#include "plugin_link/queued_messages.h"

namespace {

// Messages waiting for the pipe thread, oldest first. The queue owns each
// entry until the pipe thread takes it out. It is never destroyed: the pipe
// thread ends the process with exit() while camera threads may still queue
// events, so the queue must outlive the exit handlers. (The lock's
// destructor does nothing.)
platform::Mutex _queuedMessagesLock;
std::queue<CRCMessage*, std::deque<CRCMessage*>>* const _queuedMessages
    PT_GUARDED_BY(_queuedMessagesLock) = new std::queue<CRCMessage*, std::deque<CRCMessage*>>();

// Released once per queued message; waited on by the pipe thread. Created
// once, never destroyed; atomic because producers on other threads may read
// it while the main thread creates it.
std::atomic<platform::Semaphore*> m_messageWaitingSignal{nullptr};
platform::Mutex m_messageWaitingSignalCreateLock;

constexpr uint32_t kMessageWaitingSignalMax = 99999;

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
  CRCMessage* message = new CRCMessage(messageId, &type, messageData);
  {
    platform::MutexLock lock(&_queuedMessagesLock);
    _queuedMessages->push(message);
  }
  // A release beyond the maximum fails; the message is written all the same
  // when the pipe thread next drains the queue.
  if (platform::Semaphore* signal = m_messageWaitingSignal.load()) signal->Release();
}

TetherMessageSink* OutgoingQueueSink() {
  class QueueSink : public TetherMessageSink {
   public:
    void SendMessageToClient(int32_t messageId, const char* messageType, AgLuaTE* messageData) override {
      ::SendMessageToClient(messageId, messageType, messageData);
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
  platform::MutexLock lock(&_queuedMessagesLock);
  if (_queuedMessages->empty()) return nullptr;
  CRCMessage* message = _queuedMessages->front();
  _queuedMessages->pop();
  return message;
}

void DiscardQueuedMessages() {
  while (CRCMessage* message = TakeQueuedMessage()) delete message;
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
    std::printf("Message (%s) to server was too large at %ld bytes. Max size is %ld bytes.\n",
                type.c_str(), static_cast<long>(length), static_cast<long>(kMaxOutgoingMessageBytes));
    std::fflush(stdout);
    return 0;
  }

  const size_t written = outputPipe != nullptr ? outputPipe->WriteMessage(bytes.data(), length) : 0;
  if (written != length) {
    std::printf("Writing to server failed. Wrote %d bytes out of %d.\n", static_cast<int>(written),
                static_cast<int>(length));
    std::fflush(stdout);
    return 0;
  }
  return 1;
}
