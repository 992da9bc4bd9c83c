/*
 * Turns a message into one dated, thread-labelled line and hands it to the current Env. Log
 * expands its format and passes the text to LogText, which adds the system clock's time and the
 * calling thread's label and has FormatLogLine build the line. Labels are kept per thread, and the
 * counter that numbers unnamed threads is atomic, so no lock is taken here.
 */
#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/env.h"

namespace platform {
namespace {

std::atomic<unsigned> g_next_thread_number{1};
thread_local std::string g_thread_name;

const std::string& ThreadLabel() {
  if (g_thread_name.empty()) {
    g_thread_name = "thread-" + std::to_string(g_next_thread_number.fetch_add(1));
  }
  return g_thread_name;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  // Counts from 0000-03-01 instead, so that years run from March to February and a leap day comes
  // last in its year.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months since March: day 0 gives doy 306 and mp 10, which is January and so belongs to the next
  // calendar year, 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

// Rounds down, not toward zero, so times before 1970 work: -1 ms is day -1 with 86399999 ms
// elapsed, 1969-12-31T23:59:59.999Z.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string FormatLogLine(int64_t unix_ms, const std::string& thread, const std::string& text) {
  const int64_t days = FloorDiv(unix_ms, 86400000);
  const int64_t ms_of_day = unix_ms - days * 86400000;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  char stamp[64];
  std::snprintf(stamp, sizeof(stamp), "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<long long>(year), month,
                day, static_cast<unsigned>(ms_of_day / 3600000), static_cast<unsigned>(ms_of_day / 60000 % 60),
                static_cast<unsigned>(ms_of_day / 1000 % 60), static_cast<unsigned>(ms_of_day % 1000));
  std::string line;
  line.reserve(sizeof(kLogPrefix) + 32 + thread.size() + std::min(text.size(), kMaxLogTextBytes));
  line += kLogPrefix;
  line += ' ';
  line += stamp;
  line += " [";
  line += thread;
  line += "] ";
  const size_t n = std::min(text.size(), kMaxLogTextBytes);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    line += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  return line;
}

void LogText(const std::string& text) {
  Env::Current()->WriteLogLine(FormatLogLine(NowUnixMs(), ThreadLabel(), text));
}

void Log(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass over a long text needs its own copy.
  va_copy(again, args);
  const int needed = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  std::string text;
  if (needed < 0) {
    text = format;  // a format the C library refuses: keep what was meant
  } else if (static_cast<size_t>(needed) < sizeof(small)) {
    text.assign(small, static_cast<size_t>(needed));
  } else {
    // The returned length leaves out the terminating NUL, hence the extra byte; for the same
    // reason a text of exactly 256 bytes already comes here.
    std::vector<char> big(static_cast<size_t>(needed) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    text.assign(big.data(), static_cast<size_t>(needed));
  }
  va_end(again);
  LogText(text);
}

void SetLogThreadName(const char* name) {
  std::string label = name != nullptr ? name : "";
  if (label.size() > 31) label.resize(31);
  g_thread_name = label;  // empty: numbered again on the next line
}

std::string HexCode(uint32_t code) {
  // "0x", eight digits and the NUL take 11 bytes, so every 32-bit code fits.
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", code);
  return text;
}

}  // namespace platform
