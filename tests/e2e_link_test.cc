// Whole-process tests of the plug-in link: the real helper binary, started
// in a private world with no camera attached, driven over its real sockets
// (Linux) or named pipes (Windows). Responses are checked byte for byte
// against encodings built here independently of the helper's own encoder.
// The same scenarios run in both builds; what only one system has (socket
// files, the named mutex, pipe security) is in e2e_link_names_test.cc under
// tests/linux/ and tests/windows/.
//
// "No response" is checked without waiting for silence: the helper answers
// requests one at a time, in order, so when a marker request sent after a
// request is the first one answered, the earlier request got no answer.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_harness.h"

namespace {

using e2e::DataBytes;
using e2e::DeviceInfoResponse;
using e2e::Hex;
using e2e::Le32;
using e2e::MessageBytes;
using e2e::NilBytes;
using e2e::NumberBytes;
using e2e::RequestBytes;
using e2e::ShutdownReply;
using e2e::StringBytes;
using e2e::TableHead;
using plugin_client::ChildProcess;
using plugin_client::ExitStatus;
using plugin_client::PluginConnection;
using plugin_client::ReceiveStatus;

std::string OkResponse(int32_t id, const std::string& table_bytes) {
  return MessageBytes(id, StringBytes("ok"), table_bytes);
}

class LinkTest : public e2e::HarnessTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness_.ok());
    helper_ = harness_.StartHelper();
    ASSERT_NE(helper_, nullptr);
    link_ = harness_.Connect(helper_.get());
    ASSERT_NE(link_, nullptr);
  }

  void Send(const std::string& payload) {
    std::string error;
    ASSERT_TRUE(link_->SendFrame(payload, &error)) << error;
  }

  // Sends getDeviceInfo with `marker_id` and requires its answer to be the
  // next message the helper writes.
  void ExpectNextAnswerIsMarker(int32_t marker_id) {
    Send(RequestBytes(marker_id, "getDeviceInfo"));
    std::string got = e2e::ReceiveBytes(link_.get());
    EXPECT_EQ(Hex(got), Hex(DeviceInfoResponse(marker_id)))
        << "an earlier request was answered, or the marker's answer is wrong";
  }

  std::unique_ptr<ChildProcess> helper_;
  std::unique_ptr<PluginConnection> link_;
};

TEST_F(LinkTest, ResponsesWithoutCameraAreByteExact) {
  Send(RequestBytes(7, "getDeviceInfo"));
  EXPECT_EQ(Hex(e2e::ReceiveBytes(link_.get())), Hex(DeviceInfoResponse(7)));

  // Keys in byte order; numbers as binary64; the shutter of 0/0 as text.
  Send(RequestBytes(8, "getCameraSettings"));
  EXPECT_EQ(Hex(e2e::ReceiveBytes(link_.get())),
            Hex(OkResponse(8, TableHead(4) + StringBytes("aperture") + NumberBytes(0) +
                                  StringBytes("isoSpeed") + NumberBytes(0) + StringBytes("shutter") +
                                  StringBytes("0/0") + StringBytes("whiteBalance") + StringBytes(""))));

  Send(RequestBytes(9, "getCaptureInfo"));
  EXPECT_EQ(Hex(e2e::ReceiveBytes(link_.get())),
            Hex(OkResponse(9, TableHead(3) + StringBytes("capture_id") + NumberBytes(0) +
                                  StringBytes("size") + NumberBytes(0) + StringBytes("szFileName") +
                                  StringBytes(""))));
}

TEST_F(LinkTest, IdentifiersAreEchoedUnchanged) {
  for (int32_t id : {-5, 0, 1, INT32_MIN, INT32_MAX}) {
    Send(RequestBytes(id, "getDeviceInfo"));
    std::string got = e2e::ReceiveBytes(link_.get());
    EXPECT_EQ(Hex(got), Hex(DeviceInfoResponse(id))) << id;
  }
  // The same command twice with different identifiers: two answers.
  Send(RequestBytes(100, "getCaptureInfo"));
  Send(RequestBytes(101, "getCaptureInfo"));
  EXPECT_EQ(e2e::ReceiveBytes(link_.get()).substr(0, 4), Le32(100));
  EXPECT_EQ(e2e::ReceiveBytes(link_.get()).substr(0, 4), Le32(101));
}

TEST_F(LinkTest, ReceivedMessagesDecodeIntoValues) {
  Send(RequestBytes(3, "getCameraSettings"));
  plugin_client::Message m;
  std::string error;
  ASSERT_EQ(link_->Receive(e2e::kWaitMs, &m, &error), ReceiveStatus::kMessage) << error;
  EXPECT_EQ(m.id, 3);
  EXPECT_EQ(m.TypeName(), "ok");
  ASSERT_EQ(m.data->GetType(), kLuaTable);
  const auto& table = static_cast<const AgLuaTETable&>(*m.data);
  ASSERT_NE(table.ElementForKey("shutter"), nullptr);
  EXPECT_EQ(static_cast<std::string>(*table.ElementForKey("shutter")), "0/0");
}

TEST_F(LinkTest, ListDevicesWithoutCameraIsNotAnswered) {
  Send(RequestBytes(1, "listDevices"));
  ExpectNextAnswerIsMarker(2);
}

TEST_F(LinkTest, CommandsWithoutResponseSendNothing) {
  const std::string datas[] = {
      NilBytes(),
      TableHead(1) + StringBytes("extra") + NumberBytes(1),
      StringBytes("anything"),
  };
  int32_t id = 10;
  for (const char* command : {"disconnectDevice", "doCapture", "downloadThumbnail", "startDownload",
                              "connectDevice"}) {
    for (const std::string& data : datas) Send(RequestBytes(id++, command, data));
  }
  ExpectNextAnswerIsMarker(99);
}

TEST_F(LinkTest, UnknownAndMiscasedCommandsAreIgnored) {
  const char* names[] = {"ListDevices", "listDevices ", " listDevices", "GETDEVICEINFO", "bogus",
                         "",            "shutdown ",    "Shutdown",     "ok",           "deviceAdded"};
  int32_t id = 20;
  for (const char* name : names) Send(RequestBytes(id++, name));
  // A string whose length is 0 decodes as the empty text: no command.
  Send(Le32(id++) + Le32(3) + Le32(0) + NilBytes());
  ExpectNextAnswerIsMarker(98);
  EXPECT_TRUE(helper_->Running());
}

TEST_F(LinkTest, StringTypesAreReadUpToTheirZeroByteOrTheirLength) {
  // No zero byte among the n bytes: the text is all n bytes.
  Send(Le32(41) + Le32(3) + Le32(13) + std::string("getDeviceInfo") + NilBytes());
  EXPECT_EQ(Hex(e2e::ReceiveBytes(link_.get())), Hex(DeviceInfoResponse(41)));
  // A zero byte inside: the text ends there.
  Send(Le32(42) + Le32(3) + Le32(18) + std::string("getDeviceInfo\0tail", 18) + NilBytes());
  EXPECT_EQ(Hex(e2e::ReceiveBytes(link_.get())), Hex(DeviceInfoResponse(42)));
}

TEST_F(LinkTest, NonStringTypesAreIgnored) {
  Send(MessageBytes(30, NumberBytes(1), NilBytes()));
  Send(MessageBytes(31, NilBytes(), NilBytes()));
  Send(MessageBytes(32, TableHead(1) + NumberBytes(1) + StringBytes("getDeviceInfo"), NilBytes()));
  Send(MessageBytes(33, DataBytes("getDeviceInfo"), NilBytes()));
  ExpectNextAnswerIsMarker(97);
}

TEST_F(LinkTest, UndecodableRequestsAreDropped) {
  const std::string type = StringBytes("getDeviceInfo");
  const std::string requests[] = {
      MessageBytes(50, Le32(9), NilBytes()),                         // unknown kind tag as type
      std::string("\x01\x02", 2),                                    // identifier cut short
      Le32(51),                                                      // no type
      Le32(52) + Le32(3) + Le32(100) + "getDeviceInfo",              // type text cut short
      Le32(53) + type,                                               // no data
      Le32(54) + type + Le32(4) + Le32(50) + "xyz",                  // data cut short
      Le32(55) + type + Le32(4) + Le32(-1),                          // negative data length
      Le32(56) + type + TableHead(0x7fffffff),                       // entries that are not there
      Le32(57) + type + TableHead(1) + Le32(9) + NilBytes(),         // unknown tag as a key
      Le32(58) + type + TableHead(1) + NilBytes() + Le32(0),         // unknown tag as a value
      Le32(59) + type + Le32(2) + "\x00\x00\x00",                    // number cut short
  };
  for (const std::string& r : requests) Send(r);
  ExpectNextAnswerIsMarker(96);
}

TEST_F(LinkTest, DeeplyNestedDataIsDropped) {
  std::string data;
  const int kDepth = 100000;
  data.reserve(kDepth * 12 + 8);
  for (int i = 0; i < kDepth; ++i) data += TableHead(1) + NilBytes();
  data += TableHead(0);
  Send(RequestBytes(60, "getDeviceInfo", data));
  ExpectNextAnswerIsMarker(61);
}

TEST_F(LinkTest, ExtraBytesAfterTheDataAreIgnored) {
  Send(RequestBytes(62, "getDeviceInfo") + std::string(10, '\x05'));
  EXPECT_EQ(Hex(e2e::ReceiveBytes(link_.get())), Hex(DeviceInfoResponse(62)));
}

TEST_F(LinkTest, RequestOfTheLargestSizeIsReadWhole) {
  std::string request = RequestBytes(63, "getDeviceInfo");
  request.resize(plugin_client::kMaxMessageBytes, '\0');
  Send(request);
  EXPECT_EQ(Hex(e2e::ReceiveBytes(link_.get())), Hex(DeviceInfoResponse(63)));
}

TEST_F(LinkTest, OversizeRequestIsSkippedAndServingGoesOn) {
  // A valid request padded one byte past the limit: skipped whole, so its
  // identifier is never answered and the next request is read normally.
  std::string request = RequestBytes(64, "getDeviceInfo");
  request.resize(plugin_client::kMaxMessageBytes + 1, '\0');
  Send(request);
  ExpectNextAnswerIsMarker(65);
  // And once more, to show the framing stayed in step.
  Send(std::string(plugin_client::kMaxMessageBytes + 1000, '\xFF'));
  ExpectNextAnswerIsMarker(66);
}

TEST_F(LinkTest, ZeroLengthMessageIsSkipped) {
  Send(std::string());
  ExpectNextAnswerIsMarker(67);
}

TEST_F(LinkTest, RequestsWrittenBackToBackAreAnsweredInOrder) {
  std::string frames;
  for (int32_t id : {71, 72, 73}) {
    std::string r = RequestBytes(id, "getDeviceInfo");
    frames += Le32(static_cast<int32_t>(r.size())) + r;
  }
  std::string error;
  ASSERT_TRUE(link_->SendRawBytes(frames, &error)) << error;
  for (int32_t id : {71, 72, 73}) EXPECT_EQ(Hex(e2e::ReceiveBytes(link_.get())), Hex(DeviceInfoResponse(id)));
}

TEST_F(LinkTest, NoEventArrivesWithoutACamera) {
  // Whatever the helper might announce on its own would come before this.
  ExpectNextAnswerIsMarker(80);
}

TEST_F(LinkTest, ShutdownRepliesThenEndsTheProcessWithStatus1) {
  Send(RequestBytes(3, "shutdown"));
  std::string reply = e2e::ReceiveBytes(link_.get());
  EXPECT_EQ(reply.size(), 33u);
  EXPECT_EQ(Hex(reply), Hex(ShutdownReply(3)));
  // Nothing after the reply: the link closes.
  std::string payload, error;
  EXPECT_EQ(link_->ReceiveFrame(e2e::kWaitMs, &payload, &error), ReceiveStatus::kClosed) << error;
  ExitStatus status = e2e::WaitForExit(helper_.get());
  EXPECT_TRUE(status.exited) << status.ToString();
  EXPECT_EQ(status.code, 1);
  EXPECT_TRUE(harness_.LinkNamesReleased());
}

TEST_F(LinkTest, ShutdownWithNegativeIdentifierAndDataIsStillAnswered) {
  Send(RequestBytes(-2, "shutdown", TableHead(1) + StringBytes("x") + NumberBytes(1)));
  EXPECT_EQ(Hex(e2e::ReceiveBytes(link_.get())), Hex(ShutdownReply(-2)));
  ExitStatus status = e2e::WaitForExit(helper_.get());
  EXPECT_EQ(status.ToString(), "exit 1");
}

TEST_F(LinkTest, PluginClosingItsInputEndsTheProcessWithStatus1) {
  ExpectNextAnswerIsMarker(82);
  link_->CloseInput();
  ExitStatus status = e2e::WaitForExit(helper_.get());
  EXPECT_EQ(status.ToString(), "exit 1");
  std::string payload, error;
  EXPECT_EQ(link_->ReceiveFrame(e2e::kWaitMs, &payload, &error), ReceiveStatus::kClosed) << error;
}

TEST_F(LinkTest, ClosedOutputFailsWritesButServingGoesOn) {
  link_->CloseOutput();
  // The answer cannot be written; the helper reports it and keeps serving
  // until the input breaks.
  Send(RequestBytes(83, "getDeviceInfo"));
  Send(RequestBytes(84, "getDeviceInfo"));
  link_->CloseInput();
  ExitStatus status = e2e::WaitForExit(helper_.get());
  EXPECT_EQ(status.ToString(), "exit 1");
  EXPECT_NE(harness_.ProcessLog().find("Writing to server failed."), std::string::npos)
      << harness_.ProcessLog();
}

}  // namespace
