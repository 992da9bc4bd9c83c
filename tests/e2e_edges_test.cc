// Whole-process tests of the edges of a tethering session: the device bus
// directory taken away and brought back, how often a scan connects to a
// camera. The real helper, camera stand-ins on the device bus, the
// plug-in's link.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e_camera_harness.h"

namespace {

using nlohmann::json;

class EdgesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.ok()); }
  void TearDown() override {
    if (HasFailure()) std::cerr << world_.Diagnostics() << std::endl;
    if (world_.link() != nullptr && !HasFailure()) world_.Shutdown();
  }

  e2e::CameraWorld world_;
  int32_t next_id_ = 1;
};

// The bus directory removed, or renamed away and replaced by a new one,
// while the helper runs: the helper watches the new directory and
// announces the camera that comes back in it, and a session then works.
TEST_F(EdgesTest, CameraIsAnnouncedAgainAfterTheBusDirectoryIsRecreated) {
  for (const char* how : {"remove", "replace"}) {
    SCOPED_TRACE(how);
    e2e::CameraWorld world;
    ASSERT_TRUE(world.ok());
    ASSERT_TRUE(world.StartHelper());
    e2e::CameraProcess* cam = world.StartCamera();
    ASSERT_NE(cam, nullptr);
    const json announced = {{"device_id", "ZELVAN Q-7"}, {"name", "ZELVAN Q-7"}, {"serialNumber", 999}};
    EXPECT_EQ(world.WaitEvent("deviceAdded"), announced);
    // Twice: a watcher that survives once must survive again.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      json reply = cam->Control({{"cmd", "recreate_bus"}, {"how", how}, {"gap_ms", 300}});
      ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
      EXPECT_EQ(world.WaitEvent("deviceAdded"), announced);
    }
    EXPECT_EQ(world.Request(next_id_++, "connectDevice"), json({{"camera_name", "ZELVAN Q-7"}}));
    ASSERT_TRUE(world.Send(next_id_++, "doCapture"));
    EXPECT_FALSE(world.WaitEvent("fileDownloadComplete").is_null());
    if (HasFailure()) std::cerr << world.Diagnostics() << std::endl;
    world.Shutdown();
  }
}

// A scan connects to each camera once: it reads the description and
// disconnects without a command.
TEST_F(EdgesTest, EachScanConnectsOnceToEachCamera) {
  ASSERT_TRUE(world_.StartHelper());
  e2e::CameraProcess* cam = world_.StartCamera();
  ASSERT_NE(cam, nullptr);
  ASSERT_FALSE(world_.WaitEvent("deviceAdded").is_null());
  // The scan of the camera's arrival.
  ASSERT_TRUE(e2e::WaitUntil([&] { return cam->State().value("description_only_connections", 0) >= 1; }));
  constexpr int kScans = 5;
  for (int i = 0; i < kScans; ++i) {
    EXPECT_EQ(world_.Request(next_id_++, "listDevices")["devices"][0][1]["name"], "ZELVAN Q-7");
  }
  // Each scan that answered a listDevices made exactly one connection (the
  // camera counts it when the helper has closed it).
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return cam->State().value("description_only_connections", 0) >= 1 + kScans; }));
  json state = cam->State();
  EXPECT_EQ(state.value("description_only_connections", 0), 1 + kScans) << state.dump();
  EXPECT_EQ(state.value("connections_closed", 0), 1 + kScans) << state.dump();
}

}  // namespace
