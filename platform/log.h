// The diagnostic log: one line per event a user or a developer needs to
// tell why a camera did not connect or a picture did not arrive (a camera
// lost, a request dropped, a command that failed without an answer, a
// picture that failed or is being retried).
//
// Every line has the same form:
//
//   tz-log: 2026-12-14T01:02:03.456Z [watch] what happened: why
//
// the fixed prefix kLogPrefix, the UTC time to the millisecond, the thread
// (its name when the thread set one, otherwise "thread-N", numbered in the
// order threads first log), and the text. Control bytes in the text become
// "?" so that a line is always one line; a text longer than kMaxLogTextBytes
// is cut. The line goes to the Env's log sink (Env::WriteLogLine), never to
// the plug-in's pipes or to standard output.
//
// Every function here may be called from any thread.
#ifndef TZ_PLATFORM_LOG_H_
#define TZ_PLATFORM_LOG_H_

#include <cstdint>
#include <string>

namespace platform {

// The start of every log line.
constexpr char kLogPrefix[] = "tz-log:";
// The longest text a line carries (the prefix, time and thread excluded).
constexpr size_t kMaxLogTextBytes = 1024;

// Formats `format` as printf does and writes one line.
void Log(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Writes one line with `text` as it is.
void LogText(const std::string& text);

// Names the calling thread in its later lines ("pipe", "watch", ...). The
// name is cut at 31 bytes. Any thread, for itself.
void SetLogThreadName(const char* name);

// The line Log writes (without the line end), for a given time in
// milliseconds since 1970-01-01 UTC and thread label. Exposed for tests.
std::string FormatLogLine(int64_t unix_ms, const std::string& thread, const std::string& text);

// "0x" and eight upper-case hex digits: how lines show an HRESULT or a
// response code.
std::string HexCode(uint32_t code);

}  // namespace platform

#endif  // TZ_PLATFORM_LOG_H_
