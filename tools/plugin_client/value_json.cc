/*
 * Converts trees of Lua-table values to JSON and back. ValueToJson and TableToJson call each other
 * to walk down a tree, and JsonToValue calls itself for the way back. Marker objects with a single
 * reserved key carry what plain JSON cannot: raw data, strings that are not UTF-8, and NaN or the
 * infinities. The two directions depend on each other, since the writer must not print an ordinary
 * table in a form that the reader takes for a marker.
 */
#include "tools/plugin_client/value_json.h"

#include <cmath>
#include <vector>

namespace plugin_client {

namespace {

constexpr const char* kDataHex = "data_hex";
constexpr const char* kStringHex = "string_hex";
constexpr const char* kNumber = "number";

// Has to know each marker that JsonToValue knows. A marker missing here would let a one-entry
// table with that key be printed as an object and read back as something else.
bool IsMarkerName(const std::string& s) { return s == kDataHex || s == kStringHex || s == kNumber; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// nlohmann's dump() throws by default on a string that is not valid UTF-8, so such bytes must be
// turned into hex before they enter the tree.
Json StringToJson(const std::string& s) {
  if (IsValidUtf8(s)) return Json(s);
  Json j = Json::object();
  j[kStringHex] = ToHex(s);
  return j;
}

// Works in two passes, first choosing the form and then building it. One unsuitable key decides
// for the whole table: key 1 holding "a" prints as [[1,"a"]]. An empty table passes the test and
// prints as {}.
Json TableToJson(const AgLuaTETable& table) {
  bool all_string_keys = true;
  table.ForEachEntry([&](const AgLuaTE& key, const AgLuaTE&) {
    if (key.GetType() != kLuaString || !IsValidUtf8(static_cast<std::string>(key))) {
      all_string_keys = false;
    }
  });
  // For example, key "number" holding 5 becomes [["number",5]], because {"number":5} would be
  // refused on reading. Larger tables need no such care: markers are only recognised in objects
  // with one key.
  if (all_string_keys && table.EntryCount() == 1) {
    // A single marker-named key would read back as the marker.
    table.ForEachEntry([&](const AgLuaTE& key, const AgLuaTE&) {
      if (IsMarkerName(static_cast<std::string>(key))) all_string_keys = false;
    });
  }
  if (all_string_keys) {
    Json j = Json::object();
    table.ForEachEntry([&](const AgLuaTE& key, const AgLuaTE& value) {
      j[static_cast<std::string>(key)] = ValueToJson(&value);
    });
    return j;
  }
  Json j = Json::array();
  table.ForEachEntry([&](const AgLuaTE& key, const AgLuaTE& value) {
    j.push_back(Json::array({ValueToJson(&key), ValueToJson(&value)}));
  });
  return j;
}

}  // namespace

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: a negative char shifted right would index before kDigits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The result is built in a local string, so *bytes is untouched on failure. Separators are skipped
// only in front of a pair: "0a:0b" is read as two bytes, while "0 a" fails. An empty string gives
// no bytes and succeeds.
bool FromHex(const std::string& hex, std::string* bytes) {
  std::string out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  while (i < hex.size()) {
    char c = hex[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':') {
      ++i;
      continue;
    }
    if (i + 1 >= hex.size()) return false;
    int hi = HexDigit(hex[i]);
    int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  *bytes = std::move(out);
  return true;
}

bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so all of
    // these fall through to the refusal, as does anything above F4.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Compares with what is left before the loop reads ahead, so a sequence cut off at the end of
    // the string is refused.
    if (n - i < static_cast<size_t>(len)) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0 and is overlong, ED A0 80
    // decodes to the surrogate D800, and F4 90 80 80 decodes to 110000, past the last code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

Json ValueToJson(const AgLuaTE* value) {
  if (value == nullptr) return Json(nullptr);
  switch (value->GetType()) {
    case kLuaNil:
      return Json(nullptr);
    case kLuaNumber: {
      double v = static_cast<double>(*value);
      if (std::isnan(v) || std::isinf(v)) {
        Json j = Json::object();
        j[kNumber] = std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
        return j;
      }
      // 3.0 prints as 3. The bound also keeps the cast to int64_t defined, and negative zero stays
      // a double so that its sign is not lost.
      if (v == std::trunc(v) && std::fabs(v) <= 9007199254740992.0 && !(v == 0 && std::signbit(v))) {
        return Json(static_cast<int64_t>(v));
      }
      return Json(v);
    }
    case kLuaString:
      return StringToJson(static_cast<std::string>(*value));
    case kLuaData: {
      const auto& d = static_cast<const AgLuaTEData&>(*value);
      Json j = Json::object();
      j[kDataHex] = ToHex(std::string(static_cast<const char*>(d.GetData()),
                                      d.GetData() == nullptr ? 0 : static_cast<size_t>(d.GetLength())));
      return j;
    }
    case kLuaTable:
      return TableToJson(static_cast<const AgLuaTETable&>(*value));
  }
  return Json(nullptr);
}

// Null means failure only; a JSON null gives an AgLuaTENil object. An error deep in a tree ends
// the whole conversion, and the partly built tables are freed by their unique_ptrs on the way out.
std::unique_ptr<AgLuaTE> JsonToValue(const Json& json, std::string* error) {
  switch (json.type()) {
    case Json::value_t::null:
      return std::make_unique<AgLuaTENil>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Numbers all become doubles, so an integer beyond 2^53 may be rounded: 9007199254740993
      // becomes 9007199254740992.
      return std::make_unique<AgLuaTENumber>(json.get<double>());
    case Json::value_t::string:
      return std::make_unique<AgLuaTEString>(json.get<std::string>());
    case Json::value_t::object: {
      if (json.size() == 1) {
        const std::string& name = json.begin().key();
        const Json& v = json.begin().value();
        if (name == kDataHex || name == kStringHex) {
          std::string bytes;
          if (!v.is_string() || !FromHex(v.get<std::string>(), &bytes)) {
            *error = std::string("\"") + name + "\" needs a string of hex digits";
            return nullptr;
          }
          if (name == kStringHex) return std::make_unique<AgLuaTEString>(bytes);
          // Checked before the cast below, which would otherwise change the length.
          if (bytes.size() > INT32_MAX) {
            *error = "data too long";
            return nullptr;
          }
          return std::unique_ptr<AgLuaTE>(AgLuaTEData::Create(bytes.data(), static_cast<int32_t>(bytes.size())));
        }
        if (name == kNumber) {
          std::string s = v.is_string() ? v.get<std::string>() : std::string();
          if (s == "nan") return std::make_unique<AgLuaTENumber>(std::nan(""));
          if (s == "inf") return std::make_unique<AgLuaTENumber>(HUGE_VAL);
          if (s == "-inf") return std::make_unique<AgLuaTENumber>(-HUGE_VAL);
          *error = "\"number\" needs \"nan\", \"inf\" or \"-inf\"";
          return nullptr;
        }
      }
      auto table = std::make_unique<AgLuaTETable>();
      for (auto it = json.begin(); it != json.end(); ++it) {
        std::unique_ptr<AgLuaTE> v = JsonToValue(it.value(), error);
        if (v == nullptr) return nullptr;
        table->Set(new AgLuaTEString(it.key()), v.release());
      }
      return table;
    }
    case Json::value_t::array: {
      auto table = std::make_unique<AgLuaTETable>();
      for (const Json& pair : json) {
        if (!pair.is_array() || pair.size() != 2) {
          *error = "a table as a list needs [key, value] pairs";
          return nullptr;
        }
        std::unique_ptr<AgLuaTE> k = JsonToValue(pair[0], error);
        if (k == nullptr) return nullptr;
        std::unique_ptr<AgLuaTE> v = JsonToValue(pair[1], error);
        if (v == nullptr) return nullptr;
        // Both halves are converted before either is released, so a value that fails still leaves
        // the key owned and freed.
        table->Set(k.release(), v.release());
      }
      return table;
    }
    default:
      *error = "true and false have no Lua-table value; use 1 and 0";
      return nullptr;
  }
}

Json MessageToJson(int32_t id, const AgLuaTE* type, const AgLuaTE* data) {
  Json j = Json::object();
  j["id"] = id;
  j["type"] = ValueToJson(type);
  j["data"] = ValueToJson(data);
  return j;
}

}  // namespace plugin_client
