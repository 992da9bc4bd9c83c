/*
 * Turns messages into bytes and back, and prints values as text. Both EncodeMessage forms end in
 * WriteMessage, whose output a string-appending stream buffer collects. DecodeMessage goes the
 * other way, wrapping the caller's bytes in a Bytestreambuf for ReadMessage. The values encode and
 * decode themselves; this code adds the identifier and fixes the order. DebugString is separate
 * and walks a value recursively.
 */
#include "lua_table/message_codec.h"

#include <cstdio>
#include <sstream>

#include "lua_table/bytestreambuf.h"

#include "platform/byte_order.h"
namespace lua_table {

void WriteMessage(std::ostream& stream, int32_t message_id, const AgLuaTE* message_type,
                  const AgLuaTE* message_data) {
  if (message_type == nullptr) return;
  uint32_t id = static_cast<uint32_t>(message_id);
  uint8_t b[4];
  // The cast to unsigned keeps the two's complement bits: -2 goes out as FE FF FF FF, and the cast
  // back in ReadMessage restores -2.
  platform::PutLe32(b, id);
  stream.write(reinterpret_cast<const char*>(b), 4);
  message_type->WriteToStream(stream);
  if (message_data != nullptr) {
    message_data->WriteToStream(stream);
  } else {
    AgLuaTENil().WriteToStream(stream);
  }
}

namespace {

// An output stream buffer that appends to a string: one pass, no final copy.
class StringAppendBuf : public std::streambuf {
 public:
  explicit StringAppendBuf(std::string* out) : out_(out) {}

 protected:
  // No put area is ever set, so each single-character put lands here. An eof argument carries no
  // character; not_eof reports success without appending anything.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    out_->push_back(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_->append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::string* out_;
};

}  // namespace

std::string EncodeMessage(int32_t message_id, const AgLuaTE& message_type, const AgLuaTE* message_data) {
  std::string bytes;
  // The buffer keeps a pointer to `bytes`, so the string is declared first and outlives it.
  // Appends take effect at once, and no flush is needed before returning.
  StringAppendBuf buffer(&bytes);
  std::ostream stream(&buffer);
  WriteMessage(stream, message_id, &message_type, message_data);
  return bytes;
}

std::string EncodeMessage(int32_t message_id, const char* message_type, const AgLuaTE* message_data) {
  AgLuaTEString type(message_type);
  return EncodeMessage(message_id, type, message_data);
}

bool ReadMessage(std::istream& stream, DecodedMessage* message) {
  // Cleared before anything is read, so every early return leaves the message empty even if the
  // caller reuses the object.
  message->message_id = 0;
  message->message_type.reset();
  message->message_data.reset();
  unsigned char b[4];
  if (!stream.read(reinterpret_cast<char*>(b), 4)) return false;
  int32_t id = static_cast<int32_t>(platform::GetLe32(b));
  std::unique_ptr<AgLuaTE> type(AgLuaTE::CreateFromStream(stream));
  if (!type) return false;
  std::unique_ptr<AgLuaTE> data(AgLuaTE::CreateFromStream(stream));
  if (!data) return false;
  // Assigned only after both values have decoded; until then the locals own them and free them on
  // failure.
  message->message_id = id;
  message->message_type = std::move(type);
  message->message_data = std::move(data);
  return true;
}

bool DecodeMessage(const char* bytes, size_t size, DecodedMessage* message) {
  // The stream buffer only reads; the cast does not let anything write.
  Bytestreambuf buffer(const_cast<char*>(bytes), static_cast<int64_t>(size));
  std::istream stream(&buffer);
  return ReadMessage(stream, message);
}

namespace {

void AppendDebug(const AgLuaTE* value, std::string* out) {
  if (value == nullptr) {
    out->append("(null)");
    return;
  }
  switch (value->GetType()) {
    case kLuaNil:
      out->append("nil");
      break;
    case kLuaNumber: {
      char text[40];
      // 17 significant digits are enough to recover any double exactly, at the price of output
      // such as 0.10000000000000001 for 0.1.
      std::snprintf(text, sizeof(text), "%.17g", static_cast<double>(*value));
      out->append(text);
      break;
    }
    case kLuaString: {
      out->push_back('"');
      // The unsigned type matters: a byte such as 0xE9 must reach %02X as E9, not as a
      // sign-extended negative int. A newline comes out as \x0A.
      for (unsigned char c : static_cast<const AgLuaTEString*>(value)->GetString()) {
        if (c == '"' || c == '\\') {
          out->push_back('\\');
          out->push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof(esc), "\\x%02X", c);
          out->append(esc);
        } else {
          out->push_back(static_cast<char>(c));
        }
      }
      out->push_back('"');
      break;
    }
    case kLuaData:
      out->append("<data ");
      out->append(std::to_string(static_cast<const AgLuaTEData*>(value)->GetLength()));
      out->append(" bytes>");
      break;
    case kLuaTable: {
      out->push_back('{');
      bool first = true;
      // Keys and entries both recurse, so nested tables print inside their parent's braces. The
      // separator goes before each entry but the first, giving {1 = "a", 2 = "b"}, and {} for an
      // empty table.
      static_cast<const AgLuaTETable*>(value)->ForEachEntry(
          [&](const AgLuaTE& key, const AgLuaTE& entry) {
            if (!first) out->append(", ");
            first = false;
            AppendDebug(&key, out);
            out->append(" = ");
            AppendDebug(&entry, out);
          });
      out->push_back('}');
      break;
    }
  }
}

}  // namespace

std::string DebugString(const AgLuaTE* value) {
  std::string out;
  AppendDebug(value, &out);
  return out;
}

}  // namespace lua_table
