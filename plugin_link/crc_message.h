// One outgoing message to the plug-in: an identifier, a type and a data
// value. A response carries its request's identifier and the type "ok"; an
// event carries the identifier 0 and the event's name; the reply to
// "shutdown" carries the request's identifier and "shutdownComplete".
#ifndef TZ_PLUGIN_LINK_CRC_MESSAGE_H_
#define TZ_PLUGIN_LINK_CRC_MESSAGE_H_

#include <cstdint>

#include "lua_table/ag_lua_te.h"

namespace plugin_link {

// The name holds no checksum: it is a plain message (identifier, type,
// data). Owns its two values. Built on any thread, then used by one thread at a
// time (the queue hands it to the pipe thread).
struct CRCMessage {
  // Stores `message_id` and a deep copy of each value (null stays null; a
  // null type makes a message that is never written). The caller keeps the
  // values it passed. Copying a data value may throw the integer -1.
  CRCMessage(int32_t message_id, const AgLuaTE* message_type, const AgLuaTE* message_data);
  // Destroys both values that are not null and clears the fields.
  ~CRCMessage();

  CRCMessage(const CRCMessage&) = delete;
  CRCMessage& operator=(const CRCMessage&) = delete;

  int32_t message_id;
  AgLuaTE* message_type;  // a string value in every message the helper makes
  AgLuaTE* message_data;  // null: no data, written as a nil
};

}  // namespace plugin_link

#endif  // TZ_PLUGIN_LINK_CRC_MESSAGE_H_
