// Decodes one plug-in request (identifier, type, data) from the fuzzer's
// bytes, as the pipe thread does with a received message, and checks that
// whatever decodes encodes and decodes again to the same bytes.
//
// The input is copied into a heap block of exactly its size, so that a read
// past the end shows under the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lua_table/ag_lua_te.h"
#include "lua_table/message_codec.h"
#include "platform/pipe_server.h"

namespace {

// Whether a value holds a data or table key anywhere. Such keys are ordered
// by address, so re-encoding may order their entries differently.
bool HasIdentityKeys(const AgLuaTE* value) {
  if (value == nullptr || value->GetType() != kLuaTable) return false;
  bool found = false;
  static_cast<const AgLuaTETable*>(value)->ForEachEntry([&](const AgLuaTE& key, const AgLuaTE& entry) {
    if (found) return;
    if (key.GetType() == kLuaData || key.GetType() == kLuaTable || HasIdentityKeys(&entry)) found = true;
  });
  return found;
}

std::string Encode(const lua_table::DecodedMessage& m) {
  return lua_table::EncodeMessage(m.message_id, *m.message_type, m.message_data.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A request is at most one pipe message.
  if (size > platform::kMaxPipeMessageBytes) return 0;
  std::unique_ptr<char[]> bytes(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(bytes.get(), data, size);

  lua_table::DecodedMessage first;
  if (!lua_table::DecodeMessage(bytes.get(), size, &first)) return 0;
  if (!first.message_type || !first.message_data) std::abort();

  const std::string once = Encode(first);
  lua_table::DecodedMessage second;
  if (!lua_table::DecodeMessage(once.data(), once.size(), &second)) std::abort();
  if (second.message_id != first.message_id) std::abort();
  const std::string twice = Encode(second);

  if (HasIdentityKeys(first.message_type.get()) || HasIdentityKeys(first.message_data.get())) {
    if (twice.size() != once.size()) std::abort();
  } else if (twice != once) {
    std::abort();
  }
  // The copy must encode alike as well.
  std::unique_ptr<AgLuaTE> copy(first.message_data->copy());
  std::string copied = lua_table::EncodeMessage(first.message_id, *first.message_type, copy.get());
  if (copied.size() != once.size()) std::abort();
  return 0;
}
