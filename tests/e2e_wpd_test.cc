// Whole-process scenarios of what only Windows Portable Devices does, run
// against tether_zelvan.exe under Wine through the strict portable-device
// stand-in (tests/e2e_wine.cmake; the Linux build compiles them only as
// the Wine driver e2e_wpd_test_wine): a camera plugged in while WPD's
// device list is kept, a camera another program holds open, a policy that
// denies write access, and busy answers in bursts. Every picture is
// compared byte for byte with the copy the camera kept of what it sent.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/byte_order.h"
#include "platform/ptp_codes.h"
#include "platform/ptp_container.h"
#include "tests/e2e_camera_harness.h"

namespace {

using nlohmann::json;
namespace ptp = platform::ptp;

// Another program with the camera open: a client of the camera's device
// bus entry that holds its one PTP session (as Explorer or a photo
// importer holding the device would) until it lets go.
class OtherProgram {
 public:
  ~OtherProgram() { LetGo(); }

  // Opens a session on the camera at `device_path`; false with a test
  // failure when the camera does not grant it.
  bool Hold(const std::string& device_path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || device_path.size() >= sizeof addr.sun_path) return Fail("no socket for " + device_path);
    std::memcpy(addr.sun_path, device_path.c_str(), device_path.size() + 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail("cannot connect");
    uint8_t length[4];
    if (!ReadExact(length, 4)) return Fail("no description");
    std::vector<uint8_t> description(platform::GetLe32(length));
    if (description.size() > 1024 || !ReadExact(description.data(), description.size())) {
      return Fail("no description");
    }
    const uint32_t session = 1;
    std::vector<uint8_t> command;
    if (!ptp::EncodeParamsContainer(ptp::kCommandContainer, ptp::kOperationOpenSession, 0, &session, 1, &command) ||
        write(fd_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
      return Fail("cannot send OpenSession");
    }
    uint8_t head[ptp::kContainerHeaderSize];
    ptp::ContainerHeader h;
    if (!ReadExact(head, sizeof head) || !ptp::DecodeContainerHeader(head, sizeof head, &h) ||
        h.type != ptp::kResponseContainer || h.length < ptp::kContainerHeaderSize) {
      return Fail("no answer to OpenSession");
    }
    std::vector<uint8_t> params(h.length - ptp::kContainerHeaderSize);
    if (params.size() > 4 * ptp::kMaxContainerParams || !ReadExact(params.data(), params.size())) {
      return Fail("a broken answer to OpenSession");
    }
    if (h.code != ptp::kResponseOk) return Fail("OpenSession answered " + std::to_string(h.code));
    return true;
  }

  // Closes the connection: the camera ends the session.
  void LetGo() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool ReadExact(uint8_t* out, size_t n) {
    for (size_t got = 0; got < n;) {
      ssize_t r = read(fd_, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  bool Fail(const std::string& why) {
    ADD_FAILURE() << "the other program cannot hold the camera: " << why;
    LetGo();
    return false;
  }

  int fd_ = -1;
};

class WpdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.ok()); }
  void TearDown() override {
    if (HasFailure()) std::cerr << world_.Diagnostics() << std::endl;
    if (!HasFailure()) world_.Shutdown();
  }

  // The camera of every case: a Q-7 whose pictures take a few data blocks.
  e2e::CameraProcess* StartCamera() {
    e2e::CameraOptions o;
    o.size = "300K";
    o.block_size = "64K";
    return world_.StartCamera(o);
  }
  // Starts the helper with the camera attached; it lists the camera.
  void StartHelperThatListsTheCamera() {
    ASSERT_TRUE(world_.StartHelper());
    EXPECT_EQ(world_.Request(next_id_++, "listDevices")["devices"][0][1]["name"], "ZELVAN Q-7");
  }

  // Asks for a session that cannot start: no answer (the marker request
  // after it is answered first), the helper's log says `why`, and the
  // helper serves on (the camera is still listed).
  void ExpectSessionRefused(const std::string& why) {
    const int32_t connect_id = next_id_++;
    ASSERT_TRUE(world_.Send(connect_id, "connectDevice"));
    ASSERT_TRUE(world_.WaitForHelperLine("connectDevice (request " + std::to_string(connect_id) +
                                         "): the session did not start"));
    EXPECT_NE(world_.harness().ProcessLog().find(why), std::string::npos) << "the log does not say: " << why;
    EXPECT_TRUE(world_.ExpectNoAnswerTo(connect_id, next_id_++));
    EXPECT_EQ(world_.Request(next_id_++, "listDevices")["devices"][0][1]["name"], "ZELVAN Q-7");
  }

  // Starts the session, takes a picture and compares it with the camera's
  // copy.
  void ExpectSessionDeliversAPicture(e2e::CameraProcess* cam) {
    ASSERT_EQ(world_.Request(next_id_++, "connectDevice"), json({{"camera_name", "ZELVAN Q-7"}}));
    ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
    json added = world_.WaitEvent("objectWasAdded");
    ASSERT_FALSE(added.is_null());
    json done = world_.WaitEvent("fileDownloadComplete");
    ASSERT_EQ(done["file_path"], added["file_name"]);
    const std::string path = added["file_name"];
    const std::string name = path.substr(path.find_last_of(e2e::Harness::kPathSeparators) + 1);
    json made;
    for (const json& f : cam->Files()) {
      if (f["name"] == name) made = f;
    }
    ASSERT_FALSE(made.is_null()) << "the camera made no file " << name;
    const std::string got = e2e::ReadFile(world_.harness().HostPath(path));
    const std::string sent = e2e::ReadFile(made["saved_copy"].get<std::string>());
    EXPECT_EQ(got.size(), made["size"].get<uint64_t>()) << path;
    EXPECT_TRUE(got == sent) << path << " differs from what the camera sent";
  }

  e2e::CameraWorld world_;
  int32_t next_id_ = 1;
};

// The helper runs before the camera comes, so WPD's device list (kept until
// RefreshDeviceList) was made without it: the camera is announced after the
// device-change broadcast all the same. Another program then holds it open:
// the helper's Open is refused with E_WPD_DEVICE_ALREADY_OPENED, the log
// says so, nothing hangs, and once the other program lets go the next
// connect gets the camera.
TEST_F(WpdTest, ACameraHeldByAnotherProgramIsTakenOnceLetGo) {
  ASSERT_TRUE(world_.StartHelper());
  e2e::CameraProcess* cam = StartCamera();
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(world_.WaitEvent("deviceAdded")["name"], "ZELVAN Q-7");

  OtherProgram other;
  ASSERT_TRUE(other.Hold(cam->device_path()));
  ASSERT_NO_FATAL_FAILURE(ExpectSessionRefused("another program holds the camera open"));
  other.LetGo();
  ASSERT_NO_FATAL_FAILURE(ExpectSessionDeliversAPicture(cam));
}

// Policy denies write access, which WPD opens with by default: the session
// start fails cleanly and the log says access was denied; once the policy
// allows it, a session delivers pictures.
TEST_F(WpdTest, AccessDeniedFailsTheSessionStartCleanly) {
  world_.harness().SetStandInSettings("deny-write\n");
  e2e::CameraProcess* cam = StartCamera();
  ASSERT_NE(cam, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartHelperThatListsTheCamera());
  ASSERT_NO_FATAL_FAILURE(ExpectSessionRefused("access denied"));
  world_.harness().SetStandInSettings("");
  ASSERT_NO_FATAL_FAILURE(ExpectSessionDeliversAPicture(cam));
}

// Busy answers in bursts counted in operations, from the driver
// (SendCommand answers ERROR_BUSY) or from the camera (Device Busy): at
// session start, in the status polls and in the middle of a download. The
// helper rides each out: the session starts, the camera is not reported
// removed, and the picture arrives whole.
TEST_F(WpdTest, BusyBurstsAreRiddenOut) {
  struct Case {
    const char* where;
    const char* settings;
  };
  const Case cases[] = {
      {"session start, driver", "busy first 3 wpd\n"},
      {"session start, camera", "busy first 3 camera\n"},
      {"status polls", "busy every 3 wpd 0x900F\n"},
      // A burst from the second data block on; the picture's transfer is
      // tried again from its start, so a burst, not every other block.
      {"mid-transfer", "busy from 2 3 wpd 0x900D\n"},
  };
  e2e::CameraProcess* cam = StartCamera();
  ASSERT_NE(cam, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartHelperThatListsTheCamera());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // Read by the session's Open: a connect while a session runs replaces it.
    world_.harness().SetStandInSettings(c.settings);
    ASSERT_NO_FATAL_FAILURE(ExpectSessionDeliversAPicture(cam));
    EXPECT_TRUE(world_.ExpectNoAnswerTo(0, next_id_++));
    EXPECT_TRUE(world_.EventsNamed("deviceRemoved").empty()) << "the camera was reported removed";
  }
}

}  // namespace
