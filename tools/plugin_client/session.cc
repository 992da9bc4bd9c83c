/*
 * Turns script lines into steps and runs them in order against one connection. ParseScript gives
 * each line to ParseStep, which checks the arguments, JSON included, before anything is sent. Run
 * then hands the steps to RunStep and stops at the first failure. Received messages pass through
 * ReceiveAndPrint, which prints them and sets link_closed_ when the helper has closed the link;
 * expect-exit relies on that flag.
 */
#include "tools/plugin_client/session.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <sstream>
#include <thread>

#include "tools/plugin_client/value_json.h"

namespace plugin_client {

namespace {

using Clock = std::chrono::steady_clock;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Splits off the first blank-separated word of *rest.
std::string NextWord(std::string* rest) {
  std::string r = Trim(*rest);
  size_t end = r.find_first_of(" \t");
  std::string word = r.substr(0, end);
  *rest = end == std::string::npos ? std::string() : Trim(r.substr(end));
  return word;
}

// Takes decimal numbers only, and the whole word must be used up: "12ms" stops at the m and is
// refused. errno is cleared first because strtoll sets it on overflow but does not reset it. *out
// changes only on success.
bool ParseInt(const std::string& s, int64_t min, int64_t max, int64_t* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Reads one JSON value from the front of *rest and leaves the remainder.
bool TakeJson(std::string* rest, std::string* json_text, std::string* error) {
  std::istringstream in(*rest);
  Json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    *error = std::string("bad JSON: ") + e.what();
    return false;
  }
  // A bare number at the end makes the parser run into the end of the text, and tellg then gives
  // -1: nothing remains.
  std::streampos pos = in.tellg();
  std::string remainder = pos < 0 ? std::string() : rest->substr(static_cast<size_t>(pos));
  *json_text = j.dump();
  *rest = Trim(remainder);
  return true;
}

// The built value is thrown away; only a null result matters, as it means the JSON cannot be
// turned into a value. The text must already be valid JSON, as the dump from TakeJson is, because
// Json::parse throws on bad input.
bool CheckValueJson(const std::string& text, std::string* error) {
  std::string err;
  if (JsonToValue(Json::parse(text), &err) == nullptr) {
    *error = err;
    return false;
  }
  return true;
}

// Meant for text that CheckValueJson has accepted: the error text is dropped, and send-value
// dereferences the result.
std::unique_ptr<AgLuaTE> ValueFromJsonText(const std::string& text) {
  std::string ignored;
  return JsonToValue(Json::parse(text), &ignored);
}

// One day, 86,400,000 ms. It fits an int, so the runner's casts of parsed times to int lose
// nothing.
constexpr int64_t kMaxMs = 24LL * 3600 * 1000;

}  // namespace

// Works from left to right on rest, with NextWord and TakeJson each taking one argument off the
// front. The step is reset first, so nothing of an earlier parse remains; after a failure it may
// be half filled.
bool ParseStep(const std::string& raw_line, Step* step, std::string* error) {
  *step = Step();
  std::string line = Trim(raw_line);
  step->text = line;
  if (line.empty() || line[0] == '#') return true;
  std::string rest = line;
  step->verb = NextWord(&rest);
  const std::string& v = step->verb;

  auto want_int = [&](const char* what, int64_t min, int64_t max, int64_t* out) {
    std::string w = NextWord(&rest);
    if (!ParseInt(w, min, max, out)) {
      *error = std::string("\"") + line + "\": " + what + " expected, got \"" + w + "\"";
      return false;
    }
    return true;
  };
  auto optional_timeout = [&]() {
    // Leaves timeout_ms at -1, for which TimeoutFor uses the session default.
    if (rest.empty()) return true;
    return want_int("time-out in ms", 0, kMaxMs, &step->timeout_ms);
  };
  auto no_more = [&]() {
    if (!rest.empty()) {
      *error = "\"" + line + "\": unexpected \"" + rest + "\"";
      return false;
    }
    return true;
  };

  if (v == "send") {
    // A leading quote marks a command written as a JSON string, so that it can hold blanks: send
    // "two words" 7.
    if (!rest.empty() && rest[0] == '"') {
      std::string json_text;
      if (!TakeJson(&rest, &json_text, error)) return false;
      Json j = Json::parse(json_text);
      if (!j.is_string()) {
        *error = "\"" + line + "\": quoted command expected";
        return false;
      }
      step->name = j.get<std::string>();
    } else {
      step->name = NextWord(&rest);
    }
    // An empty command is refused unless it was written as a quoted empty string.
    if (step->name.empty() && rest.empty() && line.find('"') == std::string::npos) {
      *error = "\"" + line + "\": send needs a command";
      return false;
    }
    // The ID is optional, so the word is only tried as one. In send x [1, 2] the word is "[1,", no
    // integer, so rest is put back and [1, 2] becomes the data. A lone integer is the ID; to send
    // 6 as data, put an ID first: send x 5 6.
    std::string save = rest;
    std::string w = NextWord(&rest);
    int64_t id;
    if (ParseInt(w, INT32_MIN, INT32_MAX, &id)) {
      step->number = id;
      step->has_number = true;
    } else {
      rest = save;
    }
    if (!rest.empty()) {
      if (!TakeJson(&rest, &step->json1, error)) return false;
      if (!CheckValueJson(step->json1, error)) return false;
    }
    return no_more();
  }
  if (v == "send-value") {
    if (!want_int("message id", INT32_MIN, INT32_MAX, &step->number)) return false;
    step->has_number = true;
    if (!TakeJson(&rest, &step->json1, error)) return false;
    if (!CheckValueJson(step->json1, error)) return false;
    if (!rest.empty()) {
      if (!TakeJson(&rest, &step->json2, error)) return false;
      if (!CheckValueJson(step->json2, error)) return false;
    }
    return no_more();
  }
  if (v == "raw-bytes" || v == "raw-stream") {
    // The whole remainder goes to FromHex, so no_more has nothing to check.
    if (!FromHex(rest, &step->bytes)) {
      *error = "\"" + line + "\": hex bytes expected";
      return false;
    }
    return true;
  }
  if (v == "junk") {
    if (!want_int("byte count", 0, 64 * 1024 * 1024, &step->number)) return false;
    return no_more();
  }
  if (v == "wait-response") {
    if (!want_int("message id", INT32_MIN, INT32_MAX, &step->number)) return false;
    return optional_timeout() && no_more();
  }
  if (v == "wait-event") {
    step->name = NextWord(&rest);
    if (step->name.empty()) {
      *error = "\"" + line + "\": event name expected";
      return false;
    }
    return optional_timeout() && no_more();
  }
  if (v == "expect-silence" || v == "drain" || v == "sleep") {
    if (!want_int("milliseconds", 0, kMaxMs, &step->number)) return false;
    return no_more();
  }
  if (v == "close-input") return no_more();
  if (v == "expect-exit") {
    if (!want_int("exit status", 0, 255, &step->number)) return false;
    return optional_timeout() && no_more();
  }
  *error = "\"" + line + "\": unknown step \"" + v + "\"";
  return false;
}

bool ParseScript(std::istream& in, std::vector<Step>* steps, std::string* error) {
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so the number matches the script file.
    ++number;
    Step step;
    std::string err;
    if (!ParseStep(line, &step, &err)) {
      *error = "line " + std::to_string(number) + ": " + err;
      return false;
    }
    if (!step.verb.empty()) steps->push_back(std::move(step));
  }
  return true;
}

SessionRunner::SessionRunner(PluginConnection* connection, ChildProcess* helper, std::ostream& out,
                             std::ostream& err, int default_timeout_ms, bool echo)
    : connection_(connection),
      helper_(helper),
      out_(out),
      err_(err),
      default_timeout_ms_(default_timeout_ms),
      echo_(echo) {}

bool SessionRunner::Run(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (echo_) out_ << "> " << step.text << std::endl;
    if (!RunStep(step)) {
      err_ << "tz_plugin: step failed: " << step.text << std::endl;
      return false;
    }
  }
  return true;
}

int SessionRunner::TimeoutFor(const Step& step) const {
  return step.timeout_ms >= 0 ? static_cast<int>(step.timeout_ms) : default_timeout_ms_;
}

ReceiveStatus SessionRunner::ReceiveAndPrint(int timeout_ms, Message* message, std::string* error) {
  ReceiveStatus s = connection_->Receive(timeout_ms, message, error);
  if (s == ReceiveStatus::kMessage) {
    // Text that is not valid UTF-8 gets replacement characters, as dump would otherwise throw on
    // it.
    out_ << MessageToJson(message->id, message->type.get(), message->data.get())
                .dump(-1, ' ', false, Json::error_handler_t::replace)
         << std::endl;
  } else if (s == ReceiveStatus::kClosed) {
    link_closed_ = true;
  } else if (s == ReceiveStatus::kError && !message->bytes.empty()) {
    // Shows what arrived although it could not be decoded; the caller still gets kError and prints
    // the reason.
    out_ << Json{{"undecodable_hex", ToHex(message->bytes)}}.dump() << std::endl;
  }
  return s;
}

// One deadline covers all the messages together. Those that match refuses are printed and gone, so
// a response that arrives during wait-event cannot be waited for afterwards.
template <typename Match>
bool SessionRunner::WaitFor(const Step& step, int timeout_ms, Match match) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A wait of 0 still picks up a message that has already arrived; kTimeout ends the loop when
    // there is none.
    if (left < 0) left = 0;
    Message m;
    std::string error;
    ReceiveStatus s = ReceiveAndPrint(static_cast<int>(left), &m, &error);
    switch (s) {
      case ReceiveStatus::kMessage:
        if (match(m)) return true;
        break;
      case ReceiveStatus::kTimeout:
        err_ << "tz_plugin: nothing matching within " << timeout_ms << " ms" << std::endl;
        return false;
      case ReceiveStatus::kClosed:
        err_ << "tz_plugin: the helper closed the link" << std::endl;
        return false;
      case ReceiveStatus::kError:
        err_ << "tz_plugin: " << error << std::endl;
        return false;
    }
  }
}

bool SessionRunner::RunStep(const Step& step) {
  const std::string& v = step.verb;
  std::string error;
  if (v == "send") {
    // The steps send a, send b 10 and send c use the ids 1, 10 and 11. send-value does not move
    // next_id_.
    int32_t id = step.has_number ? static_cast<int32_t>(step.number) : next_id_;
    next_id_ = id + 1;
    std::unique_ptr<AgLuaTE> data = step.json1.empty() ? nullptr : ValueFromJsonText(step.json1);
    if (!connection_->Send(id, step.name, data.get(), &error)) {
      err_ << "tz_plugin: " << error << std::endl;
      return false;
    }
    return true;
  }
  if (v == "send-value") {
    std::unique_ptr<AgLuaTE> type = ValueFromJsonText(step.json1);
    std::unique_ptr<AgLuaTE> data = step.json2.empty() ? nullptr : ValueFromJsonText(step.json2);
    if (!connection_->SendValue(static_cast<int32_t>(step.number), *type, data.get(), &error)) {
      err_ << "tz_plugin: " << error << std::endl;
      return false;
    }
    return true;
  }
  if (v == "raw-bytes" || v == "raw-stream" || v == "junk") {
    bool ok;
    if (v == "raw-bytes") {
      ok = connection_->SendFrame(step.bytes, &error);
    } else if (v == "raw-stream") {
      ok = connection_->SendRawBytes(step.bytes, &error);
    } else {
      // Goes through SendFrame, so the framing is intact and only the payload is junk.
      ok = connection_->SendFrame(std::string(static_cast<size_t>(step.number), '\xFF'), &error);
    }
    if (!ok) err_ << "tz_plugin: " << error << std::endl;
    return ok;
  }
  if (v == "wait-response") {
    const int32_t id = static_cast<int32_t>(step.number);
    return WaitFor(step, TimeoutFor(step), [id](const Message& m) { return m.id == id; });
  }
  if (v == "wait-event") {
    const std::string name = step.name;
    return WaitFor(step, TimeoutFor(step),
                   [&name](const Message& m) { return m.id == 0 && m.TypeName() == name; });
  }
  if (v == "expect-silence" || v == "drain") {
    const bool silence = v == "expect-silence";
    const auto deadline = Clock::now() + std::chrono::milliseconds(step.number);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Ends before reading once the time is up, so drain 0 reads nothing.
      if (left <= 0) return true;
      Message m;
      ReceiveStatus s = ReceiveAndPrint(static_cast<int>(left), &m, &error);
      if (s == ReceiveStatus::kTimeout) return true;
      if (s == ReceiveStatus::kMessage) {
        if (silence) {
          err_ << "tz_plugin: a message arrived where none was expected" << std::endl;
          return false;
        }
        continue;
      }
      // A closed link ends drain with success, but expect-silence fails on it.
      if (s == ReceiveStatus::kClosed) return !silence;
      err_ << "tz_plugin: " << error << std::endl;
      return false;
    }
  }
  if (v == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(step.number));
    return true;
  }
  if (v == "close-input") {
    // Only the sending side closes; later steps can still read what the helper has to say.
    connection_->CloseInput();
    return true;
  }
  if (v == "expect-exit") {
    const int timeout = TimeoutFor(step);
    // One deadline serves both the link and the process: with 5000 ms and a link closed after
    // 2000, about 3000 remain for WaitForExit. If an earlier step already saw the link close, the
    // reading is skipped.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    // Everything the helper still says comes first; then the link closes.
    while (!link_closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      Message m;
      ReceiveStatus s = ReceiveAndPrint(static_cast<int>(left < 0 ? 0 : left), &m, &error);
      if (s == ReceiveStatus::kTimeout) {
        err_ << "tz_plugin: the helper did not close the link within " << timeout << " ms" << std::endl;
        return false;
      }
      if (s == ReceiveStatus::kError) {
        err_ << "tz_plugin: " << error << std::endl;
        return false;
      }
    }
    // Without a ChildProcess there is no status to compare, so the step succeeds once the link is
    // closed, whatever STATUS says.
    if (helper_ == nullptr) {
      err_ << "tz_plugin: the link closed; the exit status of an attached helper is not known"
           << std::endl;
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    ExitStatus status;
    if (!helper_->WaitForExit(static_cast<int>(left < 0 ? 0 : left), &status)) {
      err_ << "tz_plugin: the helper did not end within " << timeout << " ms" << std::endl;
      return false;
    }
    (echo_ ? out_ : err_) << (echo_ ? "# " : "tz_plugin: ") << "helper ended: " << status.ToString()
                          << std::endl;
    // A helper that ended in some other way than by exiting fails here, whatever its code.
    if (!status.exited || status.code != step.number) {
      err_ << "tz_plugin: expected exit " << step.number << std::endl;
      return false;
    }
    return true;
  }
  // ParseStep refuses unknown verbs, but a step with an empty verb, which ParseScript leaves out,
  // would end here.
  err_ << "tz_plugin: unknown step " << v << std::endl;
  return false;
}

}  // namespace plugin_client
