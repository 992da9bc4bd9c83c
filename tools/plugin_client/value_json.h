// Lua-table values as JSON, for printing messages one per line and for
// writing request data on a command line.
//
//   nil                  null
//   number               a JSON number (integral values within 2^53 print
//                        without a fraction); NaN and the infinities as
//                        {"number": "nan" | "inf" | "-inf"}
//   string               a JSON string when the bytes are valid UTF-8,
//                        otherwise {"string_hex": "<hex>"}
//   data                 {"data_hex": "<lower-case hex>"}
//   table                an object when every key is a string that prints as
//                        a JSON string, in the table's key order; otherwise
//                        (and for a one-entry table whose key is one of the
//                        three marker names above) a list of [key, value]
//                        pairs in key order
//
// The reading direction accepts exactly these forms: an object with the
// single key "data_hex", "string_hex" or "number" is that marker; any other
// object is a table with string keys; an array is a list of [key, value]
// pairs. JSON true/false have no counterpart and are refused.
//
// Pure functions: any thread.
#ifndef TZ_TOOLS_PLUGIN_CLIENT_VALUE_JSON_H_
#define TZ_TOOLS_PLUGIN_CLIENT_VALUE_JSON_H_

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lua_table/ag_lua_te.h"

namespace plugin_client {

using Json = nlohmann::ordered_json;

// The JSON form of `value` (null prints as JSON null).
Json ValueToJson(const AgLuaTE* value);

// A new value from its JSON form; null with *error when `json` has a form
// that maps to no value.
std::unique_ptr<AgLuaTE> JsonToValue(const Json& json, std::string* error);

// One message as a JSON object {"id": N, "type": ..., "data": ...}.
Json MessageToJson(int32_t id, const AgLuaTE* type, const AgLuaTE* data);

// Lower-case hex of `bytes`, and back. FromHex ignores blanks between byte
// pairs and fails on anything else that is not a hex digit or on an odd
// count of digits.
std::string ToHex(const std::string& bytes);
bool FromHex(const std::string& hex, std::string* bytes);

// Whether `s` is valid UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(const std::string& s);

}  // namespace plugin_client

#endif  // TZ_TOOLS_PLUGIN_CLIENT_VALUE_JSON_H_
