#include "plugin_link/crc_message.h"

#include <memory>

CRCMessage::CRCMessage(int32_t messageId, const AgLuaTE* messageType, const AgLuaTE* messageData)
    : messageId(messageId), messageType(nullptr), messageData(nullptr) {
  std::unique_ptr<AgLuaTE> type(messageType != nullptr ? messageType->copy() : nullptr);
  this->messageData = messageData != nullptr ? messageData->copy() : nullptr;
  this->messageType = type.release();
}

CRCMessage::~CRCMessage() {
  delete messageType;
  delete messageData;
  messageType = nullptr;
  messageData = nullptr;
}
