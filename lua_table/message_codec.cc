#include "lua_table/message_codec.h"

#include <cstdio>
#include <sstream>

#include "lua_table/bytestreambuf.h"

#include "platform/byte_order.h"
namespace lua_table {

void WriteMessage(std::ostream& stream, int32_t messageId, const AgLuaTE* messageType,
                  const AgLuaTE* messageData) {
  if (messageType == nullptr) return;
  uint32_t id = static_cast<uint32_t>(messageId);
  uint8_t b[4];
  platform::PutLe32(b, id);
  stream.write(reinterpret_cast<const char*>(b), 4);
  messageType->writeToStream(stream);
  if (messageData != nullptr) {
    messageData->writeToStream(stream);
  } else {
    AgLuaTENil().writeToStream(stream);
  }
}

namespace {

// An output stream buffer that appends to a string: one pass, no final copy.
class StringAppendBuf : public std::streambuf {
 public:
  explicit StringAppendBuf(std::string* out) : out_(out) {}

 protected:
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

std::string EncodeMessage(int32_t messageId, const AgLuaTE& messageType, const AgLuaTE* messageData) {
  std::string bytes;
  StringAppendBuf buffer(&bytes);
  std::ostream stream(&buffer);
  WriteMessage(stream, messageId, &messageType, messageData);
  return bytes;
}

std::string EncodeMessage(int32_t messageId, const char* messageType, const AgLuaTE* messageData) {
  AgLuaTEString type(messageType);
  return EncodeMessage(messageId, type, messageData);
}

bool ReadMessage(std::istream& stream, DecodedMessage* message) {
  message->messageId = 0;
  message->messageType.reset();
  message->messageData.reset();
  unsigned char b[4];
  if (!stream.read(reinterpret_cast<char*>(b), 4)) return false;
  int32_t id = static_cast<int32_t>(platform::GetLe32(b));
  std::unique_ptr<AgLuaTE> type(AgLuaTE::createFromStream(stream));
  if (!type) return false;
  std::unique_ptr<AgLuaTE> data(AgLuaTE::createFromStream(stream));
  if (!data) return false;
  message->messageId = id;
  message->messageType = std::move(type);
  message->messageData = std::move(data);
  return true;
}

bool DecodeMessage(const char* bytes, size_t size, DecodedMessage* message) {
  // The stream buffer only reads; the cast does not let anything write.
  bytestreambuf buffer(const_cast<char*>(bytes), static_cast<int64_t>(size));
  std::istream stream(&buffer);
  return ReadMessage(stream, message);
}

namespace {

void AppendDebug(const AgLuaTE* value, std::string* out) {
  if (value == nullptr) {
    out->append("(null)");
    return;
  }
  switch (value->getType()) {
    case eLuaNil:
      out->append("nil");
      break;
    case eLuaNumber: {
      char text[40];
      std::snprintf(text, sizeof(text), "%.17g", static_cast<double>(*value));
      out->append(text);
      break;
    }
    case eLuaString: {
      out->push_back('"');
      for (unsigned char c : static_cast<const AgLuaTEString*>(value)->getString()) {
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
    case eLuaData:
      out->append("<data ");
      out->append(std::to_string(static_cast<const AgLuaTEData*>(value)->getLength()));
      out->append(" bytes>");
      break;
    case eLuaTable: {
      out->push_back('{');
      bool first = true;
      static_cast<const AgLuaTETable*>(value)->forEachEntry(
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
