// The parts of the plug-in's connection that every system shares: message
// encoding and decoding.
#include "tools/plugin_client/plugin_connection.h"

#include "lua_table/message_codec.h"

namespace plugin_client {

// An empty result can mean a missing type, a type that is not a string, or an empty string.
std::string Message::TypeName() const {
  if (type != nullptr && type->GetType() == kLuaString) return static_cast<std::string>(*type);
  return std::string();
}

bool PluginConnection::Send(int32_t id, const std::string& type, const AgLuaTE* data,
                            std::string* error) {
  AgLuaTEString type_value(type);
  return SendValue(id, type_value, data, error);
}

// Send wraps its string and comes through here, so both kinds of request are encoded alike and
// leave through SendFrame.
bool PluginConnection::SendValue(int32_t id, const AgLuaTE& type, const AgLuaTE* data,
                                 std::string* error) {
  return SendFrame(lua_table::EncodeMessage(id, type, data), error);
}

ReceiveStatus PluginConnection::Receive(int timeout_ms, Message* message, std::string* error) {
  std::string payload;
  ReceiveStatus s = ReceiveFrame(timeout_ms, &payload, error);
  // On a time-out, closure or failure *message is left untouched, and any error text is what
  // ReceiveFrame set.
  if (s != ReceiveStatus::kMessage) return s;
  lua_table::DecodedMessage decoded;
  if (!lua_table::DecodeMessage(payload.data(), payload.size(), &decoded)) {
    *error = "the helper sent a message that cannot be decoded (" + std::to_string(payload.size()) +
             " bytes)";
    // Moved only after the error text has used its size. The raw bytes stay available to the
    // caller, while id, type and data keep their former values.
    message->bytes = std::move(payload);
    return ReceiveStatus::kError;
  }
  message->id = decoded.message_id;
  message->type = std::move(decoded.message_type);
  message->data = std::move(decoded.message_data);
  message->bytes = std::move(payload);
  return ReceiveStatus::kMessage;
}

}  // namespace plugin_client
