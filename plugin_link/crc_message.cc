/*
 * Deep-copies both values on construction and deletes the copies on destruction, so the sender's
 * values may go first.
 */
#include "plugin_link/crc_message.h"

#include <memory>

namespace plugin_link {

CRCMessage::CRCMessage(int32_t message_id, const AgLuaTE* message_type, const AgLuaTE* message_data)
    : message_id(message_id), message_type(nullptr), message_data(nullptr) {
  // If copying the data throws, the destructor never runs; this local owner then frees the type
  // copy.
  std::unique_ptr<AgLuaTE> type(message_type != nullptr ? message_type->copy() : nullptr);
  this->message_data = message_data != nullptr ? message_data->copy() : nullptr;
  this->message_type = type.release();
}

CRCMessage::~CRCMessage() {
  delete message_type;
  delete message_data;
  message_type = nullptr;
  message_data = nullptr;
}

}  // namespace plugin_link
