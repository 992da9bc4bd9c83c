// Whole plug-in messages: a 32-bit little-endian signed identifier, the
// type value and the data value, laid out one after the other in the value
// encoding of ag_lua_te.h. There is no length field; the pipe's message
// boundary delimits a message, and bytes after the data value are ignored.
//
// Used by the plug-in link and by the plug-in stand-in tool. Every function
// here is pure: any thread.
#ifndef TZ_LUA_TABLE_MESSAGE_CODEC_H_
#define TZ_LUA_TABLE_MESSAGE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "lua_table/ag_lua_te.h"

namespace lua_table {

// Appends the message to `stream`: the identifier, the type's encoding, then
// the data's encoding, or a nil's when `message_data` is null. A null
// `message_type` writes nothing.
void WriteMessage(std::ostream& stream, int32_t message_id, const AgLuaTE* message_type,
                  const AgLuaTE* message_data);

// The bytes of a message (see WriteMessage). The second form wraps
// `message_type` in a string value.
std::string EncodeMessage(int32_t message_id, const AgLuaTE& message_type, const AgLuaTE* message_data);
std::string EncodeMessage(int32_t message_id, const char* message_type, const AgLuaTE* message_data);

// One decoded message. Both values are non-null after a successful decode.
struct DecodedMessage {
  int32_t message_id = 0;
  std::unique_ptr<AgLuaTE> message_type;
  std::unique_ptr<AgLuaTE> message_data;
};

// Reads one message from `stream`. On success fills *message and returns
// true. Returns false, leaving *message empty, when the identifier, the type
// or the data is cut short or cannot be decoded (see
// AgLuaTE::CreateFromStream); whatever was decoded is destroyed.
bool ReadMessage(std::istream& stream, DecodedMessage* message);

// ReadMessage over `size` bytes at `bytes`, read in place (no copy) through
// a bytestreambuf. Never reads outside the `size` bytes.
bool DecodeMessage(const char* bytes, size_t size, DecodedMessage* message);

// A one-line text form of a value for people to read: nil, numbers with
// full precision, strings quoted with C escapes, data as <data N bytes>,
// tables as {key = value, ...} in key order. Null prints as (null).
std::string DebugString(const AgLuaTE* value);

}  // namespace lua_table

#endif  // TZ_LUA_TABLE_MESSAGE_CODEC_H_
