// Scripted plug-in sessions: a list of steps run against one connection,
// every message received printed as one JSON line.
//
// Steps (one per line in a script; '#' starts a comment):
//   send COMMAND [ID] [DATA_JSON]   request with the string type COMMAND;
//                                   ID defaults to the next number (from 1),
//                                   DATA_JSON (value_json.h) to nil
//   send-value ID TYPE_JSON [DATA_JSON]
//                                   request whose type is any value
//   raw-bytes HEX                   one framed message holding exactly HEX
//   raw-stream HEX                  bytes written as they are, no framing
//   junk N                          one framed message of N bytes 0xFF
//   wait-response ID [TIMEOUT_MS]   read until the message with that id
//   wait-event NAME [TIMEOUT_MS]    read until an event (id 0) named NAME
//   expect-silence MS               fail if any message arrives within MS
//   drain MS                        print whatever arrives within MS
//   sleep MS                        pause
//   close-input                     close the request connection
//   expect-exit STATUS [TIMEOUT_MS] read until the helper closes the link,
//                                   then require its exit status (only for
//                                   a helper this session started)
//
// Threads: one thread.
#ifndef TZ_TOOLS_PLUGIN_CLIENT_SESSION_H_
#define TZ_TOOLS_PLUGIN_CLIENT_SESSION_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "tools/plugin_client/child_process.h"
#include "tools/plugin_client/plugin_connection.h"

namespace plugin_client {

struct Step {
  std::string verb;
  std::string text;  // the whole step as written, for messages
  // Parsed arguments (which ones are set depends on the verb).
  std::string name;        // COMMAND / NAME
  int64_t number = 0;      // ID / N / MS / STATUS
  bool has_number = false;
  int64_t timeout_ms = -1; // explicit time-out, -1: the session default
  std::string json1;       // DATA_JSON, or TYPE_JSON for send-value
  std::string json2;       // DATA_JSON for send-value
  std::string bytes;       // raw-bytes / raw-stream, decoded
};

// Parses one step. Returns false and sets *error on a syntax error. Blank
// lines and comments give a step with an empty verb.
bool ParseStep(const std::string& line, Step* step, std::string* error);

// Parses a script, one step per line. Steps with an empty verb are left
// out. On error names the line.
bool ParseScript(std::istream& in, std::vector<Step>* steps, std::string* error);

class SessionRunner {
 public:
  // `helper` may be null (attached to a helper this process did not start).
  // Messages go to `out` as JSON lines, notes and failures to `err`.
  SessionRunner(PluginConnection* connection, ChildProcess* helper, std::ostream& out,
                std::ostream& err, int default_timeout_ms, bool echo);

  // Runs the steps in order; stops at the first that fails. True when all
  // succeeded.
  bool Run(const std::vector<Step>& steps);

  // Whether the link has been seen closed by the helper.
  bool link_closed() const { return link_closed_; }

 private:
  bool RunStep(const Step& step);
  // Receives one message, printing it. Returns the status; *message is set
  // for kMessage.
  ReceiveStatus ReceiveAndPrint(int timeout_ms, Message* message, std::string* error);
  // Reads until `match` accepts a message or the time-out passes.
  template <typename Match>
  bool WaitFor(const Step& step, int timeout_ms, Match match);
  int TimeoutFor(const Step& step) const;

  PluginConnection* const connection_;
  ChildProcess* const helper_;
  std::ostream& out_;
  std::ostream& err_;
  const int default_timeout_ms_;
  const bool echo_;
  int32_t next_id_ = 1;
  bool link_closed_ = false;
};

}  // namespace plugin_client

#endif  // TZ_TOOLS_PLUGIN_CLIENT_SESSION_H_
