// The device bus end to end: a fake camera on a real socket in the bus
// directory sends the fuzzer's bytes, and the helper's side opens the device
// and runs one PTP transaction through the MTP transport. The bytes are
// judged by the bus's reader, which device_bus_reader_fuzz.cc fuzzes in
// memory some two hundred times faster; this target covers what lies around
// it and acts on what the camera claims: the device's transfer layer (the
// data phase handed out in task-allocator blocks that grow as bytes arrive,
// a transfer ended before its data was read, a device lost mid-transfer),
// the MTP transport's reading of a dataset of the claimed size, and the
// status decoder behind it, with the connection ending anywhere.
//
// First input byte: bit 0 set sends a valid description and OpenSession
// response before the rest (so the fuzzer reaches the transaction itself);
// bit 1 picks a transaction with a data phase (the status decoder then reads
// the block) or without one. The rest is the camera's byte stream, after
// which the camera closes its side: every read ends at once, no wait.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_status.h"
#include "platform/linux/device_bus.h"
#include "platform/ptp_container.h"
#include "ptp/mtp_transport.h"

using camera::TakeCameraStatusBlock;

namespace {

constexpr size_t kMaxInput = 64 * 1024;
int g_listen_fd = -1;

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// The OpenSession answer for transaction 0.
std::string OpenSessionOk() {
  std::string s = Le32(12);
  s += std::string("\x03\x00\x01\x20", 4);  // response, code 0x2001
  s += Le32(0);
  return s;
}

// Accepts the helper's connection, sends `stream`, closes the sending side
// and reads whatever the helper writes until it closes.
void ServeOne(const std::string& stream) {
  pollfd p = {g_listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return;  // the helper never connected
  int fd = ::accept4(g_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  size_t sent = 0;
  while (sent < stream.size()) {
    ssize_t n = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof(buf), 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/tz_device_bus_fuzz_XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  setenv("XDG_RUNTIME_DIR", dir, 1);
  std::string bus;
  if (!platform::DeviceBusDirectory(&bus)) abort();
  std::string path = bus + "/fuzzcam";
  g_listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (g_listen_fd < 0 || ::bind(g_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(g_listen_fd, 4) != 0) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const uint8_t mode = data[0];
  std::string stream;
  if (mode & 1) {
    const std::string text = "ZELVAN Q7 fuzz";
    stream = Le32(static_cast<uint32_t>(text.size())) + text + OpenSessionOk();
  }
  stream.append(reinterpret_cast<const char*>(data + 1), size - 1);

  std::thread camera(ServeOne, stream);
  platform::DeviceBusTimeouts timeouts;
  timeouts.description_ms = 2000;
  timeouts.silence_ms = 2000;
  std::shared_ptr<platform::wpd::PortableDevice> device = platform::NewDeviceBusDevice(timeouts);
  if (device->Open(u"fuzzcam", nullptr) == 0) {
    uint32_t params[5] = {0, 0, 0, 0, 0};
    if (mode & 2) {
      std::vector<uint8_t> block;
      if (ptp::MtcSendCommandWithReceiveDataBlock(device.get(), platform::ptp::kOperationGetAllCondition, params, 5,
                                                  &block).hr == 0) {
        TakeCameraStatusBlock(block.data(), static_cast<uint32_t>(block.size()));
      }
    } else {
      ptp::MtcSendCommandWithoutDataBlock(device.get(), platform::ptp::kOperationSetZelvanVendorMode, params, 5);
    }
    // A device that failed once stays failed: a second transaction must
    // fail at once or succeed, never hang or crash.
    ptp::MtcSendCommandWithoutDataBlock(device.get(), platform::ptp::kOperationDeleteTransferCandidate, params, 0);
  }
  device->Close();
  device.reset();
  camera.join();
  return 0;
}
