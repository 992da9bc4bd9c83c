// The tether service: the ten commands with their exact answers, the camera
// callbacks' events, the status counter, capture numbers, message boxes and
// the shutter text. Outgoing messages are taken straight from the plug-in
// link's queue.
#define TZ_FAKE_ZELVAN_CAMERA_WITH_FIXTURE
#include "tether_service/zelvan_tether_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/zcs_sdk.h"
#include "camera/camera_callbacks.h"
#include "camera/tethering_session.h"
#include "lua_table/ag_lua_te.h"
#include "plugin_link/outgoing_queue.h"
#include "plugin_link/queued_messages.h"
#include "tests/fake_zelvan_camera.h"
#include "tether_service/message_sink.h"
#include "tether_service/zelvan_tether_service_testing.h"

using tether_service::TetherMessageSink;
using tether_service::SetTetherMessageSink;
using tether_service::ZelvanTetherService;
using tether_service::ZelvanTetherServiceResetStateForTesting;
using plugin_link::CRCMessage;
using plugin_link::SendMessageToClient;
using plugin_link::DeliverMessageToClient;
using plugin_link::TakeQueuedMessage;
using plugin_link::DiscardQueuedMessages;
using camera::CopyCallbacks;
using camera::ZcsOnChangedUsbDevicesConnect;
using camera::EZcsNotificationCode;
using camera::IsSessionConnected;
using camera::ZcsCameraStatus;

namespace {

using tz_test::CameraLayerTest;

// The tests that expect a message box compare its caption with this text exactly, so a change of
// even one character in the service has to be repeated here.
constexpr char kCaption[] = "Zelvan Tethered Capture Plug-in for Adobe(R) Photoshop(R) Lightroom";

// A table entry as "key:kind=value", in the table's order.
std::string Describe(const AgLuaTE& v) {
  switch (v.GetType()) {
    case kLuaNumber: {
      char b[64];
      // %g drops trailing zeros and keeps six significant digits: 5.6 stays "5.6" and 9000 stays
      // "9000", but a value from 1000000 up would come out in exponent form. Expected texts with
      // larger numbers have to allow for that.
      std::snprintf(b, sizeof(b), "n=%g", static_cast<double>(v));
      return b;
    }
    case kLuaString:
      return "s=\"" + static_cast<std::string>(v) + "\"";
    case kLuaTable: {
      std::string out = "{";
      static_cast<const AgLuaTETable&>(v).ForEachEntry([&](const AgLuaTE& k, const AgLuaTE& val) {
        // The opening brace alone makes the size 1, so the separator goes before each entry except
        // the first.
        if (out.size() > 1) out += ", ";
        // A string key is written bare, while another key goes through Describe and keeps its
        // kind. That is why the first element of a Lua array reads "n=1:" in the expected device
        // list.
        out += (k.GetType() == kLuaString ? static_cast<std::string>(k) : Describe(k)) + ":" + Describe(val);
      });
      return out + "}";
    }
    case kLuaNil:
      return "nil";
    default:
      return "data";
  }
}

// A queued message copied into plain text, so a test can still compare it after the original and
// its Lua values are gone.
struct Message {
  int32_t id;
  std::string type;
  std::string data;
};

// Takes messages until the queue gives null, so a second call returns only what was queued since
// the first. Several tests call it just to drop the answers of their preparation steps before the
// part they check.
std::vector<Message> Drain() {
  std::vector<Message> out;
  while (CRCMessage* m = TakeQueuedMessage()) {
    // A message taken from the queue belongs to the taker; the unique_ptr frees it at the end of
    // each round, after its text has been copied.
    std::unique_ptr<CRCMessage> owned(m);
    out.push_back({m->message_id, static_cast<std::string>(*m->message_type),
                   m->message_data ? Describe(*m->message_data) : "null"});
  }
  return out;
}

// The outgoing queue as the service's sink, where no pipe thread writes:
// whether a waiting sender's message reached the plug-in is the test's
// choice.
class QueueSink : public TetherMessageSink {
 public:
  void SendMessageToClient(int32_t message_id, const char* message_type, AgLuaTE* message_data) override {
    // The namespace must be spelled out. Inside this class the bare name finds the member function
    // first, and the call would go back into itself without end.
    plugin_link::SendMessageToClient(message_id, message_type, message_data);
  }
  // Queues the message in either case; plugin_got_it changes only the answer. A test that sets it
  // to false therefore still finds the completion in the queue, while the service is told that the
  // plug-in never received it.
  bool DeliverMessageToClient(int32_t message_id, const char* message_type, AgLuaTE* message_data) override {
    plugin_link::SendMessageToClient(message_id, message_type, message_data);
    return plugin_got_it;
  }
  // Atomic because the sink is also reached from the camera's watch thread in the tests that run a
  // whole capture, not just from the test's own thread.
  std::atomic<bool> plugin_got_it{true};
};

// Gives each test a service with fresh state, whose messages end in the queue that Drain reads.
// The callbacks are static and their state outlives a service object, so a new object alone would
// not be enough: SetUp also resets the state. The service is built last, when its sink is in place
// and the queue is empty, and its constructor registers the callbacks with the camera layer.
class TetherServiceTest : public CameraLayerTest {
 protected:
  void SetUp() override {
    CameraLayerTest::SetUp();
    ZelvanTetherServiceResetStateForTesting();
    SetTetherMessageSink(&sink_);
    DiscardQueuedMessages();
    service_ = std::make_unique<ZelvanTetherService>();
    request_ = std::make_unique<AgLuaTETable>();
    // A field no command asks for, so the tests also show that surplus request data does not
    // change an answer.
    request_->Set("unused", new AgLuaTEString("extra field"));
  }
  void TearDown() override {
    // The base class is torn down first, so that messages queued up to the end of that step are
    // discarded too and do not reach the next test.
    CameraLayerTest::TearDown();
    DiscardQueuedMessages();
  }

  // Sends `n` status callbacks with `status`.
  void Status(int n, ZcsCameraStatus* status) {
    // Calls the callback directly on the test thread, without camera or timer. The service counts
    // these calls, so `n` decides where in its cycle of ten a test stands.
    for (int i = 0; i < n; ++i) ZelvanTetherService::WatchCameraStatusCallback(status);
  }

  QueueSink sink_;
  std::unique_ptr<ZelvanTetherService> service_;
  std::unique_ptr<AgLuaTETable> request_;
};

// Nothing is called here because SetUp has already built the service, and building it is what
// registers the callbacks.
TEST_F(TetherServiceTest, ConstructorRegistersSevenCallbacks) {
  EXPECT_NE(nullptr, CopyCallbacks().watch_camera_status_callback_func);
  EXPECT_NE(nullptr, CopyCallbacks().captured_image_callback_func);
  EXPECT_NE(nullptr, CopyCallbacks().created_image_data_callback_func);
  EXPECT_NE(nullptr, CopyCallbacks().saved_image_file_callback_func);
  EXPECT_NE(nullptr, CopyCallbacks().connected_camera_removed_callback_func);
  EXPECT_NE(nullptr, CopyCallbacks().request_start_connect_camera_callback_func);
  EXPECT_NE(nullptr, CopyCallbacks().notification_callback_func);
}

// Without a camera or a picture the three queries still answer, with zeros and empty texts, and
// each answer carries the id of its request. The shutter reads "0/0" because a zero denominator is
// written out as a fraction instead of being divided.
TEST_F(TetherServiceTest, AnswersBeforeAnything) {
  service_->GetDeviceInfo(7, request_.get());
  service_->GetCameraSettings(8, request_.get());
  service_->GetCaptureInfo(9, request_.get());
  auto m = Drain();
  ASSERT_EQ(3u, m.size());
  EXPECT_EQ(7, m[0].id);
  EXPECT_EQ("ok", m[0].type);
  EXPECT_EQ("{camera_name:s=\"\"}", m[0].data);
  EXPECT_EQ("{aperture:n=0, isoSpeed:n=0, shutter:s=\"0/0\", whiteBalance:s=\"\"}", m[1].data);
  EXPECT_EQ("{capture_id:n=0, size:n=0, szFileName:s=\"\"}", m[2].data);
}

// The camera is plugged in but ListDevices has not run, so ConnectDevice has no scan to start
// from. The other five commands send nothing in this state either, and one Drain at the end covers
// all six.
TEST_F(TetherServiceTest, CommandsWithoutAnswer) {
  AddCamera("cam", u"ZELVAN QS");
  service_->DisconnectDevice(1, request_.get());
  service_->DoCapture(2, request_.get());
  service_->DownloadThumbnail(3, request_.get());
  service_->StartDownload(4, request_.get());
  service_->shutdown(5, request_.get());
  service_->ConnectDevice(6, request_.get());  // no scan yet: cannot start
  EXPECT_TRUE(Drain().empty());
}

// Goes through none, one and two cameras: only the middle case is answered, the others leave the
// request without a message. The first call also shows that a null request is accepted.
TEST_F(TetherServiceTest, ListDevicesAnswersOnlyForExactlyOneCamera) {
  service_->ListDevices(1, nullptr);
  EXPECT_TRUE(Drain().empty());
  AddCamera("a", u"ZELVAN Q-7");
  service_->ListDevices(2, request_.get());
  auto m = Drain();
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(2, m[0].id);
  // The camera's description serves as both device_id and name, and the serial number is the fixed
  // 999 that the deviceAdded event carries as well.
  EXPECT_EQ("{devices:{n=1:{device_id:s=\"ZELVAN Q-7\", name:s=\"ZELVAN Q-7\", serialNumber:n=999}}}", m[0].data);
  AddCamera("b", u"ZELVAN RX70");
  service_->ListDevices(3, request_.get());
  EXPECT_TRUE(Drain().empty());
}

TEST_F(TetherServiceTest, ConnectAnswersWithTheNameAndFirmwareRefusalShowsABox) {
  auto model = AddCamera("cam", u"ZELVAN RX70");
  model->SetFirmwareVersion("1.20");
  // This scan is what ConnectDevice works from, and it serves both connection attempts below.
  service_->ListDevices(1, request_.get());
  Drain();
  service_->ConnectDevice(2, request_.get());
  EXPECT_TRUE(Drain().empty());
  auto boxes = env_.message_boxes();
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ(kCaption, boxes[0].caption);
  EXPECT_EQ("Current camera firmware version not supported. Please update to the latest version.", boxes[0].text);

  // 1.20 is refused and 1.21 accepted, which pins the lowest firmware for this model from both
  // sides. The second attempt also shows that a refusal does not block a later connection.
  model->SetFirmwareVersion("1.21");
  service_->ConnectDevice(3, request_.get());
  auto m = Drain();
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(3, m[0].id);
  EXPECT_EQ("{camera_name:s=\"ZELVAN RX70\"}", m[0].data);
  service_->DisconnectDevice(4, request_.get());
  // DisconnectDevice sends no answer, so the session itself is asked whether it has ended.
  EXPECT_FALSE(IsSessionConnected());
}

TEST_F(TetherServiceTest, MassStorageCameraShowsTheUsbBox) {
  AddCamera("msc", u"DSC_QS");
  service_->ListDevices(1, request_.get());
  // Scanned twice on purpose: the box appears on each scan and is not held back after the first,
  // hence two boxes.
  service_->ListDevices(2, request_.get());
  EXPECT_TRUE(Drain().empty());
  auto boxes = env_.message_boxes();
  ASSERT_EQ(2u, boxes.size());
  EXPECT_EQ(kCaption, boxes[1].caption);
  EXPECT_EQ("Please make sure that the Camera USB connection mode is set to PTP.", boxes[1].text);
}

// Codes without a text of their own, one above and one below the known range, must be ignored
// instead of opening an empty box.
TEST_F(TetherServiceTest, UnknownNotificationShowsNothing) {
  ZelvanTetherService::ZcsNotificationCallback(static_cast<EZcsNotificationCode>(2));
  ZelvanTetherService::ZcsNotificationCallback(static_cast<EZcsNotificationCode>(-1));
  EXPECT_TRUE(env_.message_boxes().empty());
}

TEST_F(TetherServiceTest, EveryTenthStatusCallbackSendsTheSettings) {
  ZcsCameraStatus s = {};
  s.iso_speed = 400;
  s.shutter_speed_numerator = 1;
  s.shutter_speed_denominator = 125;
  // The aperture arrives in tenths: 56 is reported as 5.6.
  s.aperture = 56;
  std::strcpy(s.white_balance, "Flasd");
  Status(4, &s);
  ZcsCameraStatus changed = s;
  changed.iso_speed = 12800;  // seen at the 5th call only: never reported
  Status(1, &changed);
  // 4 + 1 + 4 makes nine calls, still silent; the next one is the tenth and sends the event with
  // the status of that call alone.
  Status(4, &s);
  EXPECT_TRUE(Drain().empty());
  Status(1, &s);
  auto m = Drain();
  ASSERT_EQ(1u, m.size());
  // Id 0 marks an event that the service sends by itself; an answer repeats the id of its request.
  EXPECT_EQ(0, m[0].id);
  EXPECT_EQ("cameraSettingsChanged", m[0].type);
  EXPECT_EQ("{aperture:n=5.6, isoSpeed:n=400, shutter:s=\"1/125\", whiteBalance:s=\"Flasd\"}", m[0].data);

  // The snapshot answers getCameraSettings until the next tenth call.
  ZcsCameraStatus later = s;
  later.iso_speed = 100;
  // Nine calls of the new cycle with ISO 100 leave the stored settings at 400, and the tenth below
  // brings in the new value.
  Status(9, &later);
  service_->GetCameraSettings(5, request_.get());
  m = Drain();
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ("ok", m[0].type);
  EXPECT_EQ("{aperture:n=5.6, isoSpeed:n=400, shutter:s=\"1/125\", whiteBalance:s=\"Flasd\"}", m[0].data);
  Status(1, &later);
  m = Drain();
  ASSERT_EQ(1u, m.size());
  EXPECT_NE(std::string::npos, m[0].data.find("isoSpeed:n=100"));
}

TEST_F(TetherServiceTest, PictureEventsCarryCaptureNumbersAndPaths) {
  char path1[512] = "/tmp/x//ABC_0001.JPG";
  ZelvanTetherService::CreatedImageDataCallback(path1, false, 5000);
  ZelvanTetherService::SavedImageFileCallback(path1, false, 5100, false);
  // The camera layer rewrites its buffer for the next picture; the path of
  // the first stays what was announced.
  char path2[512] = "/tmp/x//ABC_0001.NEF";
  ZelvanTetherService::CreatedImageDataCallback(path2, true, 0);
  // Changes the buffer between the two callbacks. The completion must still name ABC_0001.NEF, so
  // the service has to copy the path when the picture is announced and may not use the pointer or
  // the text passed at saving.
  std::strcpy(path2, "/tmp/x//overwritten");
  ZelvanTetherService::SavedImageFileCallback(path2, true, 9000, false);
  auto m = Drain();
  ASSERT_EQ(4u, m.size());
  EXPECT_EQ("objectWasAdded", m[0].type);
  EXPECT_EQ(0, m[0].id);
  EXPECT_EQ("{capture_id:n=1, file_name:s=\"/tmp/x//ABC_0001.JPG\", file_size:n=5000, has_sidecar:n=0}", m[0].data);
  EXPECT_EQ("fileDownloadComplete", m[1].type);
  EXPECT_EQ("{capture_id:n=1, file_path:s=\"/tmp/x//ABC_0001.JPG\"}", m[1].data);
  // The second argument of the callback comes out as has_sidecar: true gives 1 here, false gave 0
  // for the first picture.
  EXPECT_EQ("{capture_id:n=2, file_name:s=\"/tmp/x//ABC_0001.NEF\", file_size:n=0, has_sidecar:n=1}", m[2].data);
  EXPECT_EQ("{capture_id:n=2, file_path:s=\"/tmp/x//ABC_0001.NEF\"}", m[3].data);

  service_->GetCaptureInfo(11, request_.get());
  m = Drain();
  ASSERT_EQ(1u, m.size());
  // The size given at saving replaces the announced one: 0 becomes 9000.
  EXPECT_EQ("{capture_id:n=2, size:n=9000, szFileName:s=\"/tmp/x//ABC_0001.NEF\"}", m[0].data);
}

// A picture may be taken off the camera only once the plug-in has its
// completion: the saved-file callback says so, and says no for a file error
// and for a completion that will never be written (with a log line).
TEST_F(TetherServiceTest, PictureIsLetOffTheCameraOnlyOnceThePluginHasItsCompletion) {
  char path[512] = "/tmp/x//TOLD.JPG";
  ZelvanTetherService::CreatedImageDataCallback(path, false, 10);
  EXPECT_TRUE(ZelvanTetherService::SavedImageFileCallback(path, false, 10, false));
  // The last argument reports a file error; the answer is no even though the sink would accept a
  // message.
  EXPECT_FALSE(ZelvanTetherService::SavedImageFileCallback(path, false, 10, true));
  sink_.plugin_got_it = false;
  EXPECT_FALSE(ZelvanTetherService::SavedImageFileCallback(path, false, 10, false));
  const auto& lines = env_.log_lines();
  // Counts over all three calls and expects a single line: the undelivered completion is logged
  // this way, the file error is not.
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
              return line.find("/tmp/x//TOLD.JPG was not announced complete") != std::string::npos;
            }));
}

TEST_F(TetherServiceTest, FileErrorSendsNoCompletionAndKeepsTheSize) {
  char path[512] = "/tmp/x//BAD.JPG";
  ZelvanTetherService::CreatedImageDataCallback(path, false, 70);
  ZelvanTetherService::SavedImageFileCallback(path, false, 80, true);
  char next[512] = "/tmp/x//NEXT.JPG";
  ZelvanTetherService::CreatedImageDataCallback(next, false, 90);
  auto m = Drain();
  // Two announcements and nothing between them. The failed picture keeps number 1, so the next one
  // gets 2 and no number is used twice.
  ASSERT_EQ(2u, m.size());
  EXPECT_EQ("objectWasAdded", m[1].type);
  EXPECT_NE(std::string::npos, m[1].data.find("capture_id:n=2"));
  service_->GetCaptureInfo(1, request_.get());
  EXPECT_EQ("{capture_id:n=2, size:n=90, szFileName:s=\"/tmp/x//NEXT.JPG\"}", Drain()[0].data);
}

TEST_F(TetherServiceTest, DeviceEventsNameTheCurrentCamera) {
  AddCamera("cam", u"ZELVAN Q-7 Mark II");
  ZcsOnChangedUsbDevicesConnect();
  // Called directly while the model is still plugged in. The event carries just the device_id,
  // unlike deviceAdded, which describes the whole device.
  ZelvanTetherService::ConnectedCameraRemovedCallback();
  auto m = Drain();
  ASSERT_EQ(2u, m.size());
  EXPECT_EQ("deviceAdded", m[0].type);
  EXPECT_EQ(0, m[0].id);
  EXPECT_EQ(
      "{device_id:s=\"ZELVAN Q-7 Mark II\", name:s=\"ZELVAN Q-7 Mark II\", serialNumber:n=999}", m[0].data);
  EXPECT_EQ("deviceRemoved", m[1].type);
  EXPECT_EQ("{device_id:s=\"ZELVAN Q-7 Mark II\"}", m[1].data);
}

// One camera status and the shutter text it must give; `exposure` goes into exposure_mode and
// `bulb_timer` into is_bulb_timer.
struct ShutterCase {
  uint32_t num, den, exposure;
  bool bulb_timer;
  const char* text;
};

TEST_F(TetherServiceTest, ShutterText) {
  // 1/4 (0.25) stays a fraction while 1/3 and 3/10 become "0.3", so the change to decimals lies
  // between them. A zero denominator is never divided. Exposure modes 9, 12 and 20 read "Bulb"
  // whatever the speed, 11 does not, and with the bulb timer on mode 12 shows its speed again. The
  // last case fixes that the numbers are printed as signed: 0xFFFFFFFF gives -1.
  const ShutterCase cases[] = {
      {1, 250, 0, false, "1/250"}, {1, 4, 0, false, "1/4"},     {1, 3, 0, false, "0.3"},
      {3, 10, 0, false, "0.3"},    {2, 1, 0, false, "2.0"},     {30, 1, 0, false, "30.0"},
      {5, 0, 0, false, "5/0"},     {0, 0, 0, false, "0/0"},     {1, 250, 12, false, "Bulb"},
      {30, 1, 9, false, "Bulb"},   {1, 250, 20, false, "Bulb"}, {1, 250, 12, true, "1/250"},
      {2, 1, 12, true, "2.0"},     {1, 250, 11, false, "1/250"},
      {0xFFFFFFFF, 0, 0, false, "-1/0"},
  };
  for (const ShutterCase& c : cases) {
    ZcsCameraStatus s = {};
    s.shutter_speed_numerator = c.num;
    s.shutter_speed_denominator = c.den;
    s.exposure_mode = c.exposure;
    s.is_bulb_timer = c.bulb_timer;
    DiscardQueuedMessages();
    // Starts the count of status calls afresh, so the ten calls below give exactly one event for
    // each case.
    ZelvanTetherServiceResetStateForTesting();
    Status(10, &s);
    auto m = Drain();
    ASSERT_EQ(1u, m.size());
    EXPECT_NE(std::string::npos, m[0].data.find(std::string("shutter:s=\"") + c.text + "\"")) << m[0].data;
  }
}

// The whole road of one picture through the watch thread: poll, fetch,
// events, acknowledgement.
TEST_F(TetherServiceTest, CaptureRoadEndToEnd) {
  auto model = AddCamera("cam", u"ZELVAN RX70");
  model->SetFirmwareVersion("1.30");
  service_->ListDevices(1, request_.get());
  service_->ConnectDevice(2, request_.get());
  // Both the scan and the connection must have answered; without a session the rest of the test
  // would only wait in vain.
  ASSERT_EQ(2u, Drain().size());
  std::vector<uint8_t> bytes(300, 0x5A);
  model->AddObject(0x1234, "ROAD.JPG", bytes);
  // The service asks for the acknowledgement from the saved-file callback;
  // the watch thread sends it on its next wake, without another tick.
  service_->DoCapture(3, request_.get());
  env_.FireTimers();
  // The acknowledgement follows from the saved-file callback, which queues the completion first.
  // Once it is seen, both picture events are in the queue and Drain cannot come too early.
  ASSERT_TRUE(model->WaitAcknowledged(1));
  service_->DisconnectDevice(4, request_.get());
  std::vector<Message> m;
  // Status polls can add settings events, which have no part in this test, so they are left out
  // before counting.
  for (const Message& x : Drain()) {
    if (x.type != "cameraSettingsChanged") m.push_back(x);
  }
  ASSERT_EQ(2u, m.size());
  std::string path = env_.TempDirectory() + "/ROAD.JPG";
  EXPECT_EQ("{capture_id:n=1, file_name:s=\"" + path + "\", file_size:n=300, has_sidecar:n=0}", m[0].data);
  EXPECT_EQ("{capture_id:n=1, file_path:s=\"" + path + "\"}", m[1].data);
  EXPECT_EQ(std::vector<uint32_t>{0x1234}, model->acknowledged());
  EXPECT_EQ(1, CountOp("cam", tz_test::kOpInitiateCapture));
}

// Pictures drained between ticks do not hasten the settings event: it still
// comes at every tenth tick, and every picture keeps its event order.
TEST_F(TetherServiceTest, SettingsKeepTheirPaceWhilePicturesDrain) {
  auto model = AddCamera("cam", u"ZELVAN RX70");
  model->SetFirmwareVersion("1.30");
  service_->ListDevices(1, request_.get());
  service_->ConnectDevice(2, request_.get());
  ASSERT_EQ(2u, Drain().size());
  // Three pictures wait; each acknowledgement shows the next.
  tz_test::ZelvanCameraModel* camera = model.get();
  // Runs when the camera receives an acknowledgement: the one for picture 1 adds picture 2, that
  // for 2 adds 3, and that for 3 adds none. The single tick that finds the first picture thus
  // leads to all three.
  model->SetHook(tz_test::kOpReceivedCreatedObject, [camera](const platform::fake::RecordedCommand& c) {
    const uint32_t handle = c.params.empty() ? 0 : c.params[0];
    if (handle < 3) camera->AddObject(handle + 1, "D" + std::to_string(handle + 1) + ".JPG", {1, 2, 3});
  });
  model->AddObject(1, "D1.JPG", {1, 2, 3});
  // Waits up to 30 seconds until the camera has received `n` status polls in total. The count is
  // read once more at the end, so polls that arrive right at the deadline still count.
  auto wait_polls = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (CountOp("cam", tz_test::kOpGetAllCondition) < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return CountOp("cam", tz_test::kOpGetAllCondition) >= n;
  };
  std::vector<Message> all;
  // Polls made before the first tick are taken as the starting point, so the loop needs to know
  // only how many each tick adds.
  int polls = CountOp("cam", tz_test::kOpGetAllCondition);
  for (int tick = 1; tick <= 10; ++tick) {
    env_.FireTimers();
    // Tick 1 gives 1 + 3 = 4 polls and the nine others one each, 13 in all, although only ten
    // ticks have passed. Waiting for them before the next FireTimers keeps two ticks from running
    // into one.
    polls += tick == 1 ? 4 : 1;  // the first tick's poll, then one after each acknowledgement
    ASSERT_TRUE(wait_polls(polls)) << "tick " << tick;
    for (Message& m : Drain()) all.push_back(m);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto settings = [&] {
    int n = 0;
    for (const Message& m : all) n += m.type == "cameraSettingsChanged";
    return n;
  };
  // The poll is counted when the camera receives the command, which is before the service has
  // handled the reply. The tenth tick's event may therefore still be on its way when the loop
  // above ends.
  while (settings() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (Message& m : Drain()) all.push_back(m);
  }
  EXPECT_EQ(1, settings());
  EXPECT_EQ("cameraSettingsChanged", all.back().type);  // at the tenth tick, after the pictures
  std::vector<std::string> order;
  for (const Message& m : all) {
    // Fifteen characters reach just past the number, as in "{capture_id:n=1"; path and size are
    // cut off because only the order matters here.
    if (m.type != "cameraSettingsChanged") order.push_back(m.type + " " + m.data.substr(0, 15));
  }
  const std::vector<std::string> expected = {
      "objectWasAdded {capture_id:n=1", "fileDownloadComplete {capture_id:n=1",
      "objectWasAdded {capture_id:n=2", "fileDownloadComplete {capture_id:n=2",
      "objectWasAdded {capture_id:n=3", "fileDownloadComplete {capture_id:n=3"};
  EXPECT_EQ(expected, order);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), model->acknowledged());
  // The hook holds a raw pointer to the model, so it is removed while the model is still alive.
  model->SetHook(tz_test::kOpReceivedCreatedObject, nullptr);
}

}  // namespace
