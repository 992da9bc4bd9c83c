// The plug-in's side of the socket pipes, written from the framing rules
// alone (every message a 4-byte little-endian length and then the bytes) so
// that tests of the helper's side do not check our framing against itself.
// Each function is used by one test thread at a time.
#ifndef TZ_TESTS_PLUGIN_SIDE_SOCKET_H_
#define TZ_TESTS_PLUGIN_SIDE_SOCKET_H_

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/linux/unique_fd.h"

namespace plugin_side {

// How long a read waits for the helper before it counts as failed.
constexpr int kWaitMs = 20000;

// `payload` with its length in front.
inline std::string Frame(const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return f + payload;
}

// Connects to the socket at `path`; an invalid fd when that fails.
inline platform::UniqueFd ConnectTo(const std::string& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return platform::UniqueFd();
  return fd;
}

// Sends every byte; false when the peer has gone.
inline bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `n` bytes into `out`, each wait up to kWaitMs. False on end
// of file, an error or a wait that runs out.
inline bool ReadExact(int fd, size_t n, std::string* out) {
  out->clear();
  while (out->size() < n) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return false;
    char buf[65536];
    const size_t want = std::min(sizeof buf, n - out->size());
    ssize_t got = ::recv(fd, buf, want, 0);
    if (got <= 0) return false;
    out->append(buf, static_cast<size_t>(got));
  }
  return true;
}

// Reads one framed message into `payload`.
inline bool ReceiveFrame(int fd, std::string* payload) {
  std::string h;
  if (!ReadExact(fd, 4, &h)) return false;
  const uint32_t n = static_cast<uint8_t>(h[0]) | static_cast<uint8_t>(h[1]) << 8 |
                     static_cast<uint8_t>(h[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(h[3])) << 24;
  return ReadExact(fd, n, payload);
}

// True once `fd` reports end of file (or a reset) within kWaitMs.
inline bool SeesEndOfFile(int fd) {
  char c;
  pollfd p = {fd, POLLIN, 0};
  if (::poll(&p, 1, kWaitMs) != 1) return false;
  return ::recv(fd, &c, 1, 0) <= 0;
}

}  // namespace plugin_side

#endif  // TZ_TESTS_PLUGIN_SIDE_SOCKET_H_
