// The plug-in's end of the link to the helper, and messages decoded into
// Lua-table values. On Linux: the runtime directory and the two Unix-domain
// sockets that stand in for the named pipes, with the message framing (a
// 4-byte little-endian length and that many bytes); on Windows: the two
// named message pipes, one pipe message per message. One implementation per
// system (plugin_connection_linux.cc, plugin_connection_windows.cc) chosen
// by CMake; the decoding is shared (plugin_connection.cc).
//
// Threads: one thread at a time per connection.
#ifndef TZ_TOOLS_PLUGIN_CLIENT_PLUGIN_CONNECTION_H_
#define TZ_TOOLS_PLUGIN_CLIENT_PLUGIN_CONNECTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lua_table/ag_lua_te.h"
#include "platform/pipe_server.h"

namespace plugin_client {

// The socket names inside the runtime directory.
constexpr const char* kInputSocketName = "tether_zelvan-plugin-input";
constexpr const char* kOutputSocketName = "tether_zelvan-plugin-output";
// The largest message either side sends.
constexpr uint32_t kMaxMessageBytes = platform::kMaxPipeMessageBytes;

// Linux: the runtime directory as the helper resolves it: $XDG_RUNTIME_DIR
// when it is an absolute path of an existing directory, otherwise
// /tmp/tether_zelvan-<uid>. The fallback is not created here (the helper
// creates it); when it exists it must be a directory of this user, not a
// symbolic link, closed to group and others. Windows: the pipe namespace
// "\\.\pipe". On success stores the path (no trailing separator) and
// returns true; otherwise sets *error.
bool ResolveRuntimeDirectory(std::string* dir, std::string* error);

// One message received from the helper.
struct Message {
  int32_t id = 0;
  std::unique_ptr<AgLuaTE> type;  // never null
  std::unique_ptr<AgLuaTE> data;  // never null (a nil when absent)
  std::string bytes;              // the message as received, without framing

  // The type's text when it is a string, otherwise empty.
  std::string TypeName() const;
};

enum class ReceiveStatus {
  kMessage,    // a message arrived
  kTimeout,    // nothing complete within the time-out
  kClosed,     // the helper closed the output connection
  kError,      // a read failed, a frame was too long, or a message could not be decoded
};

class PluginConnection {
 public:
  // Connects to both sockets (pipes) in `runtime_dir`, retrying while they are
  // missing or refuse (a helper still starting, or files left by a dead
  // one) until `timeout_ms` has passed. `keep_trying`, when given, is asked
  // between tries; returning false gives up early (the helper has died).
  // Returns null and sets *error on failure.
  static std::unique_ptr<PluginConnection> Connect(const std::string& runtime_dir, int timeout_ms,
                                                   const std::function<bool()>& keep_trying,
                                                   std::string* error);
  // Takes over two connected stream ends that carry the link's framing (a
  // 4-byte little-endian length and that many bytes) on Linux, or two pipe
  // handles opened for overlapped I/O (the output one in message reading
  // mode) on Windows: `input` for requests, `output` for responses and
  // events, for example TCP connections to a relay of the named pipes. Both
  // are closed by this object. Never fails.
  static std::unique_ptr<PluginConnection> Adopt(intptr_t input, intptr_t output) {
    return std::unique_ptr<PluginConnection>(new PluginConnection(input, output));
  }
  ~PluginConnection();
  PluginConnection(const PluginConnection&) = delete;
  PluginConnection& operator=(const PluginConnection&) = delete;

  // Sends a request with a string type and `data` (null: nil). False and
  // *error when the write fails.
  bool Send(int32_t id, const std::string& type, const AgLuaTE* data, std::string* error);
  // Sends a request whose type is any value.
  bool SendValue(int32_t id, const AgLuaTE& type, const AgLuaTE* data, std::string* error);
  // Sends `payload` as one framed message (one pipe message), whatever it
  // holds (also longer than the helper accepts).
  bool SendFrame(const std::string& payload, std::string* error);
  // Writes `bytes` as they are, no framing (for hostile framing). On
  // Windows, where the pipe frames messages itself, the bytes are cut at
  // their length prefixes and each frame is written as one message, back to
  // back; bytes that do not make a whole frame go as one last message.
  bool SendRawBytes(const std::string& bytes, std::string* error);

  // Waits up to `timeout_ms` for the next whole message and decodes it.
  // Partial input is kept for the next call, so a time-out loses nothing.
  ReceiveStatus Receive(int timeout_ms, Message* message, std::string* error);
  // The same, without decoding: the payload of the next frame.
  ReceiveStatus ReceiveFrame(int timeout_ms, std::string* payload, std::string* error);

  // Closes the input connection (the plug-in going away); the output
  // connection stays readable.
  void CloseInput();
  // Closes the output connection.
  void CloseOutput();

 private:
  // A closed connection holds kClosed (-1: no descriptor, and
  // INVALID_HANDLE_VALUE).
  static constexpr intptr_t kClosed = -1;
  PluginConnection(intptr_t input, intptr_t output) : input_fd_(input), output_fd_(output) {}

  intptr_t input_fd_;   // we write requests here (descriptor or handle)
  intptr_t output_fd_;  // we read responses and events here
  std::string pending_;  // received bytes not yet returned
};

}  // namespace plugin_client

#endif  // TZ_TOOLS_PLUGIN_CLIENT_PLUGIN_CONNECTION_H_
