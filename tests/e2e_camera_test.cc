// Whole-process tests of discovery and session start: the real helper and
// real camera stand-ins on the device bus of a private runtime directory.
// The device list, the USB-mode and firmware boxes (lines on the helper's
// standard error), and what "connectDevice" does to the camera, read from
// the stand-in's record of operations.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "camera/camera_operations.h"
#include "tests/e2e_camera_harness.h"

using camera::EZcsProductNameID;
using camera::ZelvanModelCode;
using camera::kZcsProductQ7;
using camera::kZcsProductQ7MarkIi;
using camera::kZcsProductQs;
using camera::kZcsProductRx70;

namespace {

using nlohmann::json;

class CameraTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.ok()); }
  void TearDown() override {
    if (HasFailure()) std::cerr << world_.Diagnostics() << std::endl;
  }

  static json DeviceList(const std::string& name) {
    return {{"devices", json::array({json::array({1, {{"device_id", name}, {"name", name}, {"serialNumber", 999}}})})}};
  }

  e2e::CameraWorld world_;
};

struct ModelCase {
  const char* model;
  const char* description;
  EZcsProductNameID product;
};

const ModelCase kModels[] = {
    {"rx70", "ZELVAN RX70", kZcsProductRx70},
    {"q7", "ZELVAN Q-7", kZcsProductQ7},
    {"qs", "ZELVAN QS", kZcsProductQs},
    {"q7m2", "ZELVAN Q-7 Mark II", kZcsProductQ7MarkIi},
};

TEST_F(CameraTest, ListDevicesAnswersWithEachModelsDescription) {
  for (const ModelCase& c : kModels) {
    SCOPED_TRACE(c.model);
    e2e::CameraWorld world;
    ASSERT_TRUE(world.ok());
    e2e::CameraOptions o;
    o.model = c.model;
    e2e::CameraProcess* cam = world.StartCamera(o);
    ASSERT_NE(cam, nullptr);
    ASSERT_TRUE(world.StartHelper());
    EXPECT_EQ(world.Request(1, "listDevices"), DeviceList(c.description));
    // The scan made it the current device.
    EXPECT_EQ(world.Request(2, "getDeviceInfo"), json({{"camera_name", c.description}}));
    world.Shutdown();
    if (HasFailure()) std::cerr << world.Diagnostics() << std::endl;
  }
}

TEST_F(CameraTest, MassStorageCameraRaisesTheUsbModeBoxAndGetsNoAnswer) {
  e2e::CameraOptions o;
  o.model = "rx70";
  o.mass_storage = true;
  ASSERT_NE(world_.StartCamera(o), nullptr);
  ASSERT_TRUE(world_.StartHelper());
  const std::string box = e2e::BoxLine(e2e::kUsbModeText);
  ASSERT_TRUE(world_.Send(1, "listDevices"));
  EXPECT_TRUE(world_.ExpectNoAnswerTo(1, 2));
  EXPECT_TRUE(world_.WaitForHelperLine(box));
  // Every device-list request shows the box again.
  ASSERT_TRUE(world_.Send(3, "listDevices"));
  EXPECT_TRUE(world_.ExpectNoAnswerTo(3, 4));
  EXPECT_TRUE(e2e::WaitUntil([&]() { return world_.CountInHelperLog(box) == 2; }))
      << world_.CountInHelperLog(box);
  EXPECT_EQ(world_.Request(5, "getDeviceInfo"), json({{"camera_name", ""}}));
  world_.Shutdown();
}

TEST_F(CameraTest, MassStorageBesidePtpCameraStillAnswers) {
  e2e::CameraOptions ms;
  ms.model = "q7";
  ms.mass_storage = true;
  ASSERT_NE(world_.StartCamera(ms), nullptr);
  e2e::CameraOptions ptp;
  ptp.model = "qs";
  ASSERT_NE(world_.StartCamera(ptp), nullptr);
  ASSERT_TRUE(world_.StartHelper());
  EXPECT_EQ(world_.Request(1, "listDevices"), DeviceList("ZELVAN QS"));
  EXPECT_TRUE(world_.WaitForHelperLine(e2e::BoxLine(e2e::kUsbModeText)));
  world_.Shutdown();
}

TEST_F(CameraTest, TwoCamerasGetNoAnswer) {
  e2e::CameraOptions a, b;
  a.model = "q7";
  b.model = "rx70";
  ASSERT_NE(world_.StartCamera(a), nullptr);
  ASSERT_NE(world_.StartCamera(b), nullptr);
  ASSERT_TRUE(world_.StartHelper());
  ASSERT_TRUE(world_.Send(1, "listDevices"));
  EXPECT_TRUE(world_.ExpectNoAnswerTo(1, 2));
  // No box: two cameras in PTP mode are simply not chosen between.
  EXPECT_EQ(world_.CountInHelperLog(e2e::kBoxCaption), 0);
  world_.Shutdown();
}

TEST_F(CameraTest, NoAnswerAfterTheOnlyCameraIsUnplugged) {
  e2e::CameraProcess* cam = world_.StartCamera();
  ASSERT_NE(cam, nullptr);
  ASSERT_TRUE(world_.StartHelper());
  EXPECT_EQ(world_.Request(1, "listDevices"), DeviceList("ZELVAN Q-7"));
  ASSERT_TRUE(cam->Unplug());
  ASSERT_TRUE(world_.Send(2, "listDevices"));
  EXPECT_TRUE(world_.ExpectNoAnswerTo(2, 3));
  // The name of the camera last found stays current.
  ASSERT_TRUE(cam->Replug());
  EXPECT_EQ(world_.Request(4, "listDevices"), DeviceList("ZELVAN Q-7"));
  world_.Shutdown();
}

struct FirmwareCase {
  const char* model;
  const char* description;
  const char* firmware;
  bool accepted;
};

const FirmwareCase kFirmware[] = {
    {"rx70", "ZELVAN RX70", "1.20", false},
    {"rx70", "ZELVAN RX70", "1.21", true},
    {"q7", "ZELVAN Q-7", "1.09", false},
    {"q7", "ZELVAN Q-7", "1.10", true},
    {"qs", "ZELVAN QS", "0.01", true},
    {"q7m2", "ZELVAN Q-7 Mark II", "0.50", true},
};

TEST_F(CameraTest, FirmwareIsCheckedPerModelAtConnect) {
  for (const FirmwareCase& c : kFirmware) {
    SCOPED_TRACE(std::string(c.model) + " " + c.firmware);
    e2e::CameraWorld world;
    ASSERT_TRUE(world.ok());
    e2e::CameraOptions o;
    o.model = c.model;
    o.firmware = c.firmware;
    e2e::CameraProcess* cam = world.StartCamera(o);
    ASSERT_NE(cam, nullptr);
    ASSERT_TRUE(world.StartHelper());
    EXPECT_EQ(world.Request(1, "listDevices"), DeviceList(c.description));
    const std::string box = e2e::BoxLine(e2e::kFirmwareText);
    if (c.accepted) {
      EXPECT_EQ(world.Request(2, "connectDevice"), json({{"camera_name", c.description}}));
      EXPECT_TRUE(cam->State().value("vendor_mode", false));
      EXPECT_EQ(world.CountInHelperLog(box), 0);
    } else {
      ASSERT_TRUE(world.Send(2, "connectDevice"));
      EXPECT_TRUE(world.ExpectNoAnswerTo(2, 3));
      EXPECT_TRUE(world.WaitForHelperLine(box));
      EXPECT_TRUE(cam->EventsNamed("vendor_mode").empty());
      EXPECT_FALSE(cam->State().value("vendor_mode", true));
    }
    world.Shutdown();
    if (HasFailure()) std::cerr << world.Diagnostics() << std::endl;
  }
}

TEST_F(CameraTest, ConnectSwitchesTheCameraIntoTethering) {
  for (const ModelCase& c : kModels) {
    SCOPED_TRACE(c.model);
    e2e::CameraWorld world;
    ASSERT_TRUE(world.ok());
    e2e::CameraOptions o;
    o.model = c.model;
    // Only the second card writes: the auto mask read from the status
    // differs from the first mask (both cards).
    o.extra_args = {"--sd1", "0", "--sd2", "1"};
    e2e::CameraProcess* cam = world.StartCamera(o);
    ASSERT_NE(cam, nullptr);
    ASSERT_TRUE(world.StartHelper());
    EXPECT_EQ(world.Request(1, "listDevices"), DeviceList(c.description));
    EXPECT_EQ(world.Request(2, "connectDevice"), json({{"camera_name", c.description}}));

    // The camera refuses the vendor mode unless its first parameter is 13
    // and the others 1 and 0, so its record proves those.
    std::vector<json> modes = cam->EventsNamed("vendor_mode");
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0]["start"], true);
    EXPECT_EQ(modes[0]["model_code"], ZelvanModelCode(c.product));
    std::vector<json> masks = cam->EventsNamed("card_writing_mode");
    ASSERT_EQ(masks.size(), 2u);
    EXPECT_EQ(masks[0]["mask"], 3);
    EXPECT_EQ(masks[1]["mask"], 2);
    // Order: session, vendor mode, card mode (both), card mode (auto).
    std::vector<std::string> order;
    for (const json& e : cam->Events()) {
      std::string n = e.value("event", "");
      if (n == "session_open" || n == "vendor_mode" || n == "card_writing_mode") order.push_back(n);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"session_open", "vendor_mode", "card_writing_mode",
                                               "card_writing_mode"}));
    // The session polls: the first settings event carries the camera's values.
    EXPECT_EQ(world.WaitEvent("cameraSettingsChanged"),
              json({{"aperture", 5.6}, {"isoSpeed", 200}, {"shutter", "1/125"}, {"whiteBalance", "AWB"}}));

    // Disconnecting switches the vendor mode off and closes the session.
    ASSERT_TRUE(world.Send(3, "disconnectDevice"));
    EXPECT_TRUE(world.ExpectNoAnswerTo(3, 4));
    EXPECT_TRUE(cam->WaitForCameraEvent(
        [](const json& e) { return e.value("event", "") == "vendor_mode" && e.value("start", true) == false; }));
    EXPECT_FALSE(cam->State().value("vendor_mode", true));
    world.Shutdown();
    if (HasFailure()) std::cerr << world.Diagnostics() << std::endl;
  }
}

TEST_F(CameraTest, ConnectWithoutACameraGetsNoAnswer) {
  ASSERT_TRUE(world_.StartHelper());
  ASSERT_TRUE(world_.Send(1, "connectDevice"));
  EXPECT_TRUE(world_.ExpectNoAnswerTo(1, 2));
  world_.Shutdown();
}

}  // namespace
