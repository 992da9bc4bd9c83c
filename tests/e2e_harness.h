// Whole-process test harness: runs the real tether_zelvan binary (and any
// stand-in process, such as a camera) in a private temporary directory (and
// on Linux a private runtime directory), and talks to it over the real
// sockets or named pipes through the plug-in stand-in's client library.
//
// Also: builders of the exact bytes of encoded values and messages, written
// independently of the lua_table library so that tests check the wire
// format itself, and the helper's answers that do not depend on a camera.
// The Harness class is in e2e_harness_os.h, one per system under
// tests/linux/, tests/windows/ and tests/wine/, chosen by CMake: each
// derives from HarnessBase (e2e_harness_base.h: the world's directories,
// its process log, starting processes, connecting) and adds the system's
// own part (temporary directories, the link's names; on Linux a directory
// watch with inotify to wait for files to appear, change or close without
// fixed sleeps).
//
// Every wait has a generous deadline (kWaitMs); no test sleeps to
// synchronise. Threads: the test's thread.
#ifndef TZ_TESTS_E2E_HARNESS_H_
#define TZ_TESTS_E2E_HARNESS_H_

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/plugin_client/child_process.h"
#include "tools/plugin_client/plugin_connection.h"
#include "tests/test_files.h"

namespace e2e {

// Deadline for every wait on the helper: long enough for a loaded machine
// running sanitizers, short enough that a hang fails the test.
constexpr int kWaitMs = 30000;

#ifdef TZ_HELPER_BINARY
inline const char* HelperBinary() { return TZ_HELPER_BINARY; }
#endif

// --- Exact bytes of the wire format --------------------------------------

inline std::string Le32(int32_t v) {
  std::string s(4, '\0');
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return s;
}
inline std::string NilBytes() { return Le32(1); }
inline std::string NumberBytes(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  std::string s = Le32(2);
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return s;
}
// A string as the helper writes it: n = length + 1, the text, one zero.
inline std::string StringBytes(const std::string& text) {
  return Le32(3) + Le32(static_cast<int32_t>(text.size() + 1)) + text + std::string(1, '\0');
}
inline std::string DataBytes(const std::string& bytes) {
  return Le32(4) + Le32(static_cast<int32_t>(bytes.size())) + bytes;
}
// The head of a table of `count` entries; the entries follow.
inline std::string TableHead(int32_t count) { return Le32(5) + Le32(count); }
// A whole message: identifier, type, data.
inline std::string MessageBytes(int32_t id, const std::string& type_bytes, const std::string& data_bytes) {
  return Le32(id) + type_bytes + data_bytes;
}
// A request with a string type.
inline std::string RequestBytes(int32_t id, const std::string& type, const std::string& data_bytes = NilBytes()) {
  return MessageBytes(id, StringBytes(type), data_bytes);
}

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
    out.push_back(' ');
  }
  return out;
}

// --- Files ---------------------------------------------------------------

using tz_test::ReadFile;

// Polls `condition` until it holds or `timeout_ms` passes; for conditions
// that no event announces (a file appearing on a path).
template <typename Condition>
bool WaitUntil(Condition condition, int timeout_ms = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace e2e

// The system's part: Harness, TempDir and friends.
#include "e2e_harness_os.h"

namespace e2e {

// Receives the next message within kWaitMs and returns its bytes; a test
// failure (and empty bytes) when none arrives.
inline std::string ReceiveBytes(plugin_client::PluginConnection* c) {
  std::string payload, error;
  plugin_client::ReceiveStatus s = c->ReceiveFrame(kWaitMs, &payload, &error);
  EXPECT_EQ(s, plugin_client::ReceiveStatus::kMessage) << error;
  return s == plugin_client::ReceiveStatus::kMessage ? payload : std::string();
}

// Sends a request with the string type `type` and data `data_bytes`.
inline void SendRequest(plugin_client::PluginConnection* c, int32_t id, const std::string& type,
                        const std::string& data_bytes = NilBytes()) {
  std::string error;
  ASSERT_TRUE(c->SendFrame(RequestBytes(id, type, data_bytes), &error)) << error;
}

// Receives messages until one satisfies `match` (within kWaitMs in all).
// Every message received on the way, the matching one last, is appended to
// *seen when given. Returns whether a match arrived; a test failure when
// not.
template <typename Match>
bool ReceiveUntil(plugin_client::PluginConnection* c, Match match,
                  std::vector<plugin_client::Message>* seen = nullptr, int timeout_ms = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    plugin_client::Message m;
    std::string error;
    plugin_client::ReceiveStatus s = c->Receive(static_cast<int>(left < 0 ? 0 : left), &m, &error);
    if (s != plugin_client::ReceiveStatus::kMessage) {
      ADD_FAILURE() << "no matching message: " << (s == plugin_client::ReceiveStatus::kTimeout ? "time-out" : error);
      return false;
    }
    bool hit = match(m);
    if (seen != nullptr) seen->push_back(std::move(m));
    if (hit) return true;
  }
}

// Receives until the event `name` (identifier 0) arrives.
inline bool WaitForEvent(plugin_client::PluginConnection* c, const std::string& name,
                         std::vector<plugin_client::Message>* seen = nullptr, int timeout_ms = kWaitMs) {
  return ReceiveUntil(
      c, [&name](const plugin_client::Message& m) { return m.id == 0 && m.TypeName() == name; }, seen,
      timeout_ms);
}

// Receives until the message with identifier `id` arrives.
inline bool WaitForResponse(plugin_client::PluginConnection* c, int32_t id,
                            std::vector<plugin_client::Message>* seen = nullptr, int timeout_ms = kWaitMs) {
  return ReceiveUntil(c, [id](const plugin_client::Message& m) { return m.id == id; }, seen, timeout_ms);
}

// --- The helper's answers without a camera -------------------------------

// The answer to getDeviceInfo while no camera is connected.
inline std::string DeviceInfoResponse(int32_t id) {
  return MessageBytes(id, StringBytes("ok"), TableHead(1) + StringBytes("camera_name") + StringBytes(""));
}

// The answer to shutdown.
inline std::string ShutdownReply(int32_t id) { return MessageBytes(id, StringBytes("shutdownComplete"), NilBytes()); }

// Has the helper on `link` serve getDeviceInfo (identifier `id`) and then
// shut down (identifier `id + 1`), both answers checked byte for byte.
inline void ExpectServesThenShutsDown(plugin_client::PluginConnection* link, int32_t id) {
  ASSERT_NO_FATAL_FAILURE(SendRequest(link, id, "getDeviceInfo"));
  EXPECT_EQ(Hex(ReceiveBytes(link)), Hex(DeviceInfoResponse(id)));
  ASSERT_NO_FATAL_FAILURE(SendRequest(link, id + 1, "shutdown"));
  EXPECT_EQ(Hex(ReceiveBytes(link)), Hex(ShutdownReply(id + 1)));
}

// A test with a private world of its own, whose process log is printed
// when the test fails.
class HarnessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "helper output:\n" << harness_.ProcessLog() << std::endl;
  }

  Harness harness_;
};

// Waits for the helper to end and returns its status; a test failure when
// it does not end in time.
inline plugin_client::ExitStatus WaitForExit(plugin_client::ChildProcess* child) {
  plugin_client::ExitStatus status;
  EXPECT_TRUE(child->WaitForExit(kWaitMs, &status)) << "the process did not end";
  return status;
}

}  // namespace e2e

#endif  // TZ_TESTS_E2E_HARNESS_H_
