// The simulated camera, driven over the raw device-bus protocol: a private
// runtime directory, a real socket, and a client that speaks the
// description + PTP container protocol the way the helper does.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <nlohmann/json.hpp>

#include "tools/camera_sim/device_bus_server.h"
#include "tools/camera_sim/picture_maker.h"
#include "tools/camera_sim/settings.h"
#include "tools/camera_sim/sim_camera.h"

namespace camera_sim {
namespace {

using nlohmann::json;

// Bounds one wait, not a whole test: Read applies it to each poll separately, so an answer that
// arrives in pieces may take longer in total.
constexpr int kDeadlineMs = 20000;

// Each byte goes through uint8_t because char may be signed, and a byte such as 0x90 would
// otherwise widen to a negative number and set the high bits. Bytes 0F 90 give 0x900F. There is no
// bounds check, so the caller must know that off + 1 lies inside the string.
uint16_t Le16(const std::string& b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) |
                               (static_cast<uint8_t>(b[off + 1]) << 8));
}
uint32_t Le32(const std::string& b, size_t off) {
  // The high half is widened to uint32_t before the shift. A uint16_t would be promoted to int,
  // and a value of 0x8000 or more shifted by 16 does not fit there.
  return static_cast<uint32_t>(Le16(b, off)) | (static_cast<uint32_t>(Le16(b, off + 2)) << 16);
}

// UTF-16 units from `off` up to the first zero unit, low bytes kept.
std::string Utf16At(const std::string& b, size_t off) {
  std::string out;
  // The test on i + 1 keeps both bytes of a unit inside the string: an odd last byte is ignored,
  // and an offset past the end gives an empty name.
  for (size_t i = off; i + 1 < b.size(); i += 2) {
    const uint16_t u = Le16(b, i);
    if (u == 0) break;
    out.push_back(static_cast<char>(u & 0xFF));
  }
  return out;
}

// A PTP string at `*off`: count byte, units; advances *off.
std::string PtpStringAt(const std::string& b, size_t* off) {
  // at() throws on an offset outside the dataset, whereas the units after the count byte are read
  // unchecked.
  const uint8_t n = static_cast<uint8_t>(b.at(*off));
  std::string out;
  // The count includes the closing zero unit, so n = 13 yields 12 characters and moves the offset
  // by 27, while n = 0 yields an empty string and moves it by 1. The sum i + 1 is computed as int,
  // so the loop also ends for n = 255.
  for (uint8_t i = 0; i + 1 < n; ++i) out.push_back(static_cast<char>(Le16(b, *off + 1 + 2 * i)));
  *off += 1 + 2 * n;
  return out;
}

// ok stays false when libjpeg rejects the data. rgb holds rows from top to bottom, three bytes per
// pixel with no padding between rows.
struct Decoded {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// pub has to stay the first member: libjpeg hands back a pointer to it, and OnError casts that
// pointer to the whole struct to reach jump.
struct JpegError {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default handler ends the process.
// Jumping back to the setjmp in DecodeJpeg turns a broken picture into an ordinary test failure.
void OnError(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

// Decodes a whole JPEG with libjpeg.
Decoded DecodeJpeg(const std::string& bytes) {
  Decoded d;
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  // setjmp returns 0 on the first pass and 1 when OnError jumps here. The jump skips the normal
  // clean-up at the end, so libjpeg's memory is released in this branch.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    d.ok = false;
    return d;
  }
  jpeg_create_decompress(&cinfo);
  // The source manager reads straight from this buffer without copying it, so bytes must stay
  // unchanged until decoding ends.
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  // Reading the header fills in a default output colour space, so the choice has to come after it
  // and before decompression starts. It also guarantees three components per pixel, which the size
  // of rgb relies on.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  d.width = static_cast<int>(cinfo.output_width);
  d.height = static_cast<int>(cinfo.output_height);
  d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
  // jpeg_read_scanlines advances output_scanline itself. The row pointer is worked out from that
  // counter on each pass, so there is no separate index to keep in step.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = d.rgb.data() + static_cast<size_t>(cinfo.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  d.ok = true;
  return d;
}

// The host's side of one device-bus connection.
class BusClient {
 public:
  // ok speaks about the framing and code about the camera's verdict: a refused operation has ok
  // true and an error code. If no answer arrived, code stays 0, so a comparison with kResponseOk
  // fails as well.
  struct Result {
    bool ok = false;  // a whole, well-formed answer arrived
    uint16_t code = 0;
    bool has_data = false;
    std::string data;
  };

  ~BusClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connect or ConnectTcp is to be called once per client, since each assigns fd_. A client counts
  // as connected only after the camera's description has been read too.
  bool Connect(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf limits the copy to the fixed sun_path field and terminates it, so the socket path
    // must be shorter than that field.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    return ReadDescription();
  }

  // The camera speaks first: a 32-bit little-endian length, then that many bytes of text without a
  // terminator. They must be consumed before the first command, or Transact would take them for a
  // container header.
  bool ReadDescription() {
    std::string len;
    if (!Read(4, &len)) return false;
    const uint32_t n = Le32(len, 0);
    // Without a limit, a garbled length would make Read allocate up to 4 GiB and wait for bytes
    // that do not come. A length of 0 is accepted and gives an empty description.
    if (n > 1024) return false;
    return Read(n, &description_);
  }

  // The same over TCP on 127.0.0.1.
  bool ConnectTcp(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Socket addresses use network byte order, the opposite of the little-endian fields in the
    // containers.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    return ReadDescription();
  }

  const std::string& description() const { return description_; }

  // Reads exactly n bytes within the deadline.
  bool Read(size_t n, std::string* out, int timeout_ms = kDeadlineMs) {
    // On failure the string still has n bytes, with zeros after whatever was received, so callers
    // must look at the return value before using it. A request for 0 bytes succeeds at once
    // without polling.
    out->clear();
    out->resize(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout starts afresh for each piece, so it limits silence on the line rather than the
      // whole read. Timeout and poll error are both reported as false.
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      // A stream socket may deliver less than asked for, so the next read continues behind the
      // bytes already received.
      const ssize_t r = ::read(fd_, &(*out)[got], n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  // True when the camera closes the connection (end of stream) in time.
  bool SeesEndOfStream() {
    // poll also reports a closed connection as readable, and a read of 0 bytes is what tells it
    // from data. The whole previous answer must have been read first: a leftover byte would be
    // consumed here and give false.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kDeadlineMs) <= 0) return false;
    char c;
    return ::read(fd_, &c, 1) == 0;
  }

  // Sends a command container without waiting for the answer, for tests that look at raw or broken
  // replies. The layout is length at 0, type at 4, code at 6, transaction at 8 and parameters from
  // 12, so one parameter makes 16 bytes. It leaves next_tid_ alone, so a caller that mixes it with
  // Transact must choose tid to fit.
  bool SendCommand(uint16_t code, const std::vector<uint32_t>& params, uint32_t tid) {
    std::string c(12 + 4 * params.size(), '\0');
    auto put32 = [&c](size_t off, uint32_t v) {
      for (int i = 0; i < 4; ++i) c[off + i] = static_cast<char>(v >> (8 * i));
    };
    put32(0, static_cast<uint32_t>(c.size()));
    // Type 1 marks a command. The high byte of the 16-bit type at offset 5 is already zero from
    // the fill.
    c[4] = 1;
    c[6] = static_cast<char>(code);
    c[7] = static_cast<char>(code >> 8);
    put32(8, tid);
    for (size_t i = 0; i < params.size(); ++i) put32(12 + 4 * i, params[i]);
    // MSG_NOSIGNAL turns a connection closed by the camera into a false result. Otherwise SIGPIPE
    // would end the whole test program.
    return ::send(fd_, c.data(), c.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(c.size());
  }

  // One whole transaction with the next transaction identifier.
  Result Transact(uint16_t code, const std::vector<uint32_t>& params = {}) {
    // ok is false from the start, so each early return below reports a failed exchange.
    Result r;
    const uint32_t tid = next_tid_++;
    if (!SendCommand(code, params, tid)) return r;
    for (;;) {
      std::string h;
      if (!Read(12, &h)) return r;
      const uint32_t len = Le32(h, 0);
      const uint16_t type = Le16(h, 4);
      // The answer must carry this command's transaction number and be data (2) or a response (3).
      // The check for at least 12 bytes also keeps len - 12 from wrapping round to almost 4 GiB in
      // the Read below.
      if (len < 12 || Le32(h, 8) != tid || (type != 2 && type != 3)) return r;
      std::string body;
      if (!Read(len - 12, &body)) return r;
      if (type == 2) {
        // At most one data container is accepted, and it must repeat the operation code. The code
        // of a response container is the result instead, which is why it is not compared.
        if (r.has_data || Le16(h, 6) != code) return r;
        r.has_data = true;
        r.data = std::move(body);
        continue;
      }
      // The response's parameters were read into body and are dropped. Reading them was still
      // necessary, so that the next transaction starts at a header.
      r.code = Le16(h, 6);
      r.ok = true;
      return r;
    }
  }

  // OpenSession with transaction 0, then vendor mode on.
  void OpenTethering() {
    // Needs a fresh client, because the first Transact then uses transaction 0. The two calls use
    // up 0 and 1, so tests that go on with SendCommand start at 2. A failed ASSERT leaves this
    // function but not the test that called it.
    ASSERT_EQ(Transact(0x1002, {1}).code, ptp::kResponseOk);
    ASSERT_EQ(Transact(0x9001, {13, 0x51, 1, 1, 0}).code, ptp::kResponseOk);
  }

  std::string Status() {
    Result r = Transact(ptp::kOperationGetAllCondition, {0, 0, 0, 0, 0});
    // EXPECT rather than ASSERT, because ASSERT can be used only in functions returning void.
    // After a refused or broken exchange the caller receives whatever data arrived, normally an
    // empty string.
    EXPECT_EQ(r.code, ptp::kResponseOk);
    return r.data;
  }

  // Polls the status block until a new object is reported; returns its handle.
  uint32_t WaitForObject() {
    // 20000 / 5 gives 4000 polls with 5 ms of sleep after each, so the sleeps alone add up to the
    // deadline.
    for (int i = 0; i < kDeadlineMs / 5; ++i) {
      const std::string s = Status();
      // Offset 32 holds 1 while an object is waiting and offset 36 holds its handle. The size
      // check comes first because Le32 does not check bounds. Polling does not consume the object:
      // it stays reported until it is acknowledged or deleted.
      if (s.size() >= 508 && Le32(s, 32) == 1) return Le32(s, 36);
      ::usleep(5000);
    }
    ADD_FAILURE() << "no object reported";
    return 0;
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint32_t next_tid_ = 0;
  std::string description_;
};

// A private runtime directory and one simulated camera on its bus.
class CameraSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed, because mkdtemp replaces the X characters in place with the name
    // it created.
    char tmpl[] = "/tmp/camsimXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    runtime_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    std::string error;
    // bus_ is filled here and handed to the servers the tests build, so SetUp must have run before
    // a camera can be attached.
    ASSERT_TRUE(DeviceBusDirectory(&bus_, &error)) << error;
  }

  void TearDown() override {
    // The server holds a raw pointer to the camera and must go first. The camera goes next, while
    // the event list that its callback writes to still exists, and the directory with the sockets
    // goes last.
    server_.reset();
    camera_.reset();
    std::string cmd = "rm -rf '" + runtime_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Brings up the camera in the order its parts depend on each other: settings, camera, server,
  // bus entry, control socket. A failed ASSERT ends only Start, so the failure is recorded but the
  // calling test runs on.
  void Start(const json& settings_json, const std::string& id = "cam") {
    Settings s;
    std::string error;
    ASSERT_TRUE(ApplySettingsJson(settings_json, &s, &error)) << error;
    // The callback captures the fixture and takes the lock, so events can be added from another
    // thread while the test reads the list.
    camera_ = std::make_unique<SimCamera>(s, [this](const json& e) {
      std::lock_guard<std::mutex> l(events_mu_);
      events_.push_back(e);
    });
    server_ = std::make_unique<DeviceBusServer>(camera_.get(), bus_, id, nullptr);
    // Attach puts the device socket on the bus, which Connect needs. StartControl then opens the
    // socket that Ctl talks to.
    ASSERT_TRUE(server_->Attach(&error)) << error;
    ASSERT_TRUE(server_->StartControl(&error)) << error;
  }

  std::unique_ptr<BusClient> Connect() {
    // The client is returned even when connecting failed, so the pointer is not null. The failed
    // EXPECT marks the test.
    auto c = std::make_unique<BusClient>();
    EXPECT_TRUE(c->Connect(server_->device_path()));
    return c;
  }

  // Returns copies in the order of arrival, so callers can index them, for example [1] for the
  // second shot, without holding the lock.
  std::vector<json> Events(const std::string& name) {
    std::lock_guard<std::mutex> l(events_mu_);
    std::vector<json> out;
    for (const auto& e : events_) {
      if (e.value("event", "") == name) out.push_back(e);
    }
    return out;
  }

  // A refused request still counts as delivered: the refusal is in the reply's "ok" field, which
  // the tests check. Parsing with exceptions off turns a reply that is not JSON into a discarded
  // value instead of a throw.
  json Ctl(const json& request) {
    std::string reply, error;
    EXPECT_TRUE(ControlRequest(server_->control_path(), request.dump(), &reply, &error)) << error;
    return json::parse(reply, nullptr, false);
  }

  std::string runtime_, bus_;
  std::unique_ptr<SimCamera> camera_;
  std::unique_ptr<DeviceBusServer> server_;
  // Guards events_, which is written by the camera's callback and read by Events.
  std::mutex events_mu_;
  std::vector<json> events_;
};

// Runs an extended transfer the way the helper does, applying the camera's
// file operations to an in-memory file. Returns the file and its name.
struct ExtendedResult {
  std::string name;
  std::string bytes;
  // Each operation type seen at least once, including waiting (1) and closing (2), so a test can
  // tell which seeks the camera used.
  std::set<uint8_t> command_types;
  // Sum of the block sizes the camera asked for. If it equals the file size and the bytes match,
  // no part was fetched twice.
  uint64_t requested = 0;
  // Set only when the camera gave the close command. It stays false when the transfer was given
  // up.
  bool closed = false;
};

// The camera leads here: the host keeps asking for the next file operation and carries it out.
// Type 1 means ask again, 2 close, 3 write the next param bytes at the current position, 4 seek
// from the start, 5 seek from the current position and 6 seek from the end.
ExtendedResult ExtendedTransfer(BusClient* c) {
  ExtendedResult out;
  BusClient::Result info = c->Transact(ptp::kOperationGetTransferCandidateFileInfo, {0});
  EXPECT_EQ(info.code, ptp::kResponseOk);
  if (info.code != ptp::kResponseOk) return out;
  out.name = Utf16At(info.data, 4);
  uint64_t pos = 0;
  // The limit ends the test if the camera keeps answering "wait" (type 1) and never closes the
  // file.
  for (int steps = 0; steps < 1000000; ++steps) {
    BusClient::Result cmd = c->Transact(ptp::kOperationGetCamFileOperationCommand);
    EXPECT_EQ(cmd.code, ptp::kResponseOk);
    EXPECT_EQ(cmd.data.size(), 5u);
    // EXPECT does not stop the function, so this return is what keeps the reads of the type byte
    // and the 32-bit parameter below within the five bytes.
    if (cmd.code != ptp::kResponseOk || cmd.data.size() != 5) return out;
    const uint8_t type = static_cast<uint8_t>(cmd.data[0]);
    const uint32_t param = Le32(cmd.data, 1);
    out.command_types.insert(type);
    if (type == 1) continue;
    if (type == 2) {
      out.closed = true;
      // The host confirms the closed file, which takes it off the camera's queue. The next call of
      // ExtendedTransfer then gets the following file.
      EXPECT_EQ(c->Transact(ptp::kOperationDeleteTransferCandidate).code, ptp::kResponseOk);
      return out;
    }
    if (type == 3) {
      out.requested += param;
      BusClient::Result block = c->Transact(ptp::kOperationGetTransferFileDataBlock, {param});
      EXPECT_EQ(block.code, ptp::kResponseOk);
      EXPECT_EQ(block.data.size(), param);
      // The file only grows. With an empty file and pos at 8192, a block of 4096 bytes extends it
      // to 12288, and the first 8192 bytes are zeros until a later block fills them. A block
      // written inside the file leaves the length as it is.
      if (out.bytes.size() < pos + block.data.size()) out.bytes.resize(pos + block.data.size());
      out.bytes.replace(pos, block.data.size(), block.data);
      pos += block.data.size();
    } else if (type == 4) {
      pos = param;
    } else if (type == 5) {
      // param is unsigned, so this seek goes forward. Going back takes type 4.
      pos += param;
    } else if (type == 6) {
      // The end is that of the bytes received so far, not of the finished file. A param above 0
      // therefore leaves a gap that a later block has to fill.
      pos = out.bytes.size() + param;
    } else {
      ADD_FAILURE() << "unknown file operation " << int(type);
      return out;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

TEST_F(CameraSimTest, AttachesWholeUnderItsIdentifierAndDetachesCleanly) {
  Start({{"model", "qs"}}, "usb-qs-1");
  struct stat st;
  // lstat does not follow links, so a symbolic link to a socket would not pass as the device
  // entry.
  ASSERT_EQ(::lstat((bus_ + "/usb-qs-1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // No temporary dot-name is left behind, only the control socket.
  DIR* dir = ::opendir(bus_.c_str());
  ASSERT_NE(dir, nullptr);
  std::set<std::string> names;
  while (dirent* e = ::readdir(dir)) names.insert(e->d_name);
  ::closedir(dir);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", ".control-usb-qs-1", "usb-qs-1"}));
  auto c = Connect();
  EXPECT_EQ(c->description(), "ZELVAN QS");

  // A second camera with the same identifier is refused while the first lives.
  SimCamera other(Settings(), nullptr);
  DeviceBusServer twin(&other, bus_, "usb-qs-1", nullptr);
  std::string error;
  // The twin has a camera of its own and shares just the bus directory and the identifier, so the
  // refusal comes from the entry that is already there.
  EXPECT_FALSE(twin.Attach(&error));
  EXPECT_NE(error.find("live device"), std::string::npos);

  // Unplug removes the entry and drops the open connection; replug restores.
  EXPECT_TRUE(Ctl({{"cmd", "unplug"}})["ok"].get<bool>());
  EXPECT_NE(::lstat((bus_ + "/usb-qs-1").c_str(), &st), 0);
  // The reply to "unplug" concerns the bus entry, while this checks that a client connected
  // earlier is cut off as well.
  EXPECT_TRUE(c->SeesEndOfStream());
  EXPECT_TRUE(Ctl({{"cmd", "replug"}})["ok"].get<bool>());
  auto again = Connect();
  EXPECT_EQ(again->description(), "ZELVAN QS");
  server_->Detach();
  EXPECT_NE(::lstat((bus_ + "/usb-qs-1").c_str(), &st), 0);
}

TEST_F(CameraSimTest, TcpListenerServesTheSameDeviceWhileAttached) {
  Settings s;
  std::string error;
  ASSERT_TRUE(ApplySettingsJson({{"model", "q7"}}, &s, &error)) << error;
  camera_ = std::make_unique<SimCamera>(s, [this](const json& e) {
    std::lock_guard<std::mutex> l(events_mu_);
    events_.push_back(e);
  });
  server_ = std::make_unique<DeviceBusServer>(camera_.get(), bus_, "cam", nullptr);
  // Start is not used here because the port has to be set before Attach opens the listener. Port 0
  // lets the system pick a free one, so parallel runs do not collide, and tcp_port() tells which
  // it was.
  server_->SetTcpPort(0);
  ASSERT_TRUE(server_->Attach(&error)) << error;
  ASSERT_TRUE(server_->StartControl(&error)) << error;
  const int port = server_->tcp_port();
  ASSERT_GT(port, 0);
  ASSERT_EQ(1u, Events("attached").size());
  EXPECT_EQ(port, Events("attached")[0].value("tcp_port", -1));

  BusClient tcp;
  ASSERT_TRUE(tcp.ConnectTcp(port));
  EXPECT_EQ(tcp.description(), "ZELVAN Q-7");
  BusClient::Result r = tcp.Transact(0x1002, {1});  // OpenSession
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.code, 0x2001);
  r = tcp.Transact(0x1001);  // GetDeviceInfo: a data phase over TCP
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.has_data);
  // The Unix socket is served as before.
  auto unix_client = Connect();
  EXPECT_EQ(unix_client->description(), "ZELVAN Q-7");

  // Unplugged, the TCP side goes too.
  EXPECT_TRUE(Ctl({{"cmd", "unplug"}})["ok"].get<bool>());
  EXPECT_TRUE(tcp.SeesEndOfStream());
  // -1 stands for no listener, which is why the port number was kept in a variable. Connecting to
  // it again shows that the listener itself is closed and not just the earlier connection.
  EXPECT_EQ(-1, server_->tcp_port());
  BusClient refused;
  EXPECT_FALSE(refused.ConnectTcp(port));
}

TEST_F(CameraSimTest, SessionRulesAndResponseCodes) {
  Start({{"model", "q7"}});
  // A scan: read the description and go.
  { auto scan = Connect(); EXPECT_EQ(scan->description(), "ZELVAN Q-7"); }
  auto c = Connect();
  EXPECT_EQ(c->Transact(ptp::kOperationGetAllCondition, {0, 0, 0, 0, 0}).code, ptp::kResponseSessionNotOpen);
  EXPECT_EQ(c->Transact(ptp::kOperationGetDeviceInfo).code, ptp::kResponseOk);  // allowed outside a session
  // No session is open yet, so this also fixes the order of the checks: an unknown operation is
  // reported as such before the missing session is.
  EXPECT_EQ(c->Transact(0x9999).code, ptp::kResponseOperationNotSupported);
  EXPECT_EQ(c->Transact(ptp::kOperationOpenSession, {1}).code, ptp::kResponseOk);
  EXPECT_EQ(c->Transact(ptp::kOperationOpenSession, {1}).code, ptp::kResponseSessionAlreadyOpen);
  auto other = Connect();
  // The session belongs to one connection at a time. This client stays connected without one and
  // gets it at the end, after the first has closed its own.
  EXPECT_EQ(other->Transact(ptp::kOperationOpenSession, {1}).code, ptp::kResponseDeviceBusy);
  // Vendor operations need the vendor mode; the retrieval protocol of the
  // other product family is not offered.
  EXPECT_EQ(c->Transact(ptp::kOperationGetAllCondition, {0, 0, 0, 0, 0}).code, ptp::kResponseAccessDenied);
  EXPECT_EQ(c->Transact(ptp::kOperationSetZelvanVendorMode, {12, 1, 1, 1, 0}).code, ptp::kResponseInvalidParameter);
  // The first parameter must be 13, as the refused 12 shows. The second is stored as the model
  // code without being compared with the simulated model.
  EXPECT_EQ(c->Transact(ptp::kOperationSetZelvanVendorMode, {13, 0xABCD, 1, 1, 0}).code, ptp::kResponseOk);
  EXPECT_EQ(camera_->StateJson()["vendor_model_code"], 0xABCD);
  EXPECT_EQ(c->Transact(ptp::kOperationSetCardWritingMode, {3, 0}).code, ptp::kResponseOk);
  EXPECT_EQ(c->Transact(ptp::kOperationSetCardWritingMode, {4, 0}).code, ptp::kResponseInvalidParameter);
  // This model hands over files by the extended transfer. The same operation is served by the rx70
  // in the byte-exact test.
  EXPECT_EQ(c->Transact(ptp::kOperationGetObject, {1}).code, ptp::kResponseOperationNotSupported);
  EXPECT_NE(c->Transact(ptp::kOperationGetTransferCandidateFileInfo, {0}).code, ptp::kResponseOk);  // nothing yet
  EXPECT_EQ(c->Transact(ptp::kOperationTerminateZelvanCapture, {1}).code, ptp::kResponseOk);  // nothing held: OK
  EXPECT_EQ(c->Transact(ptp::kOperationCloseSession).code, ptp::kResponseOk);
  EXPECT_EQ(c->Transact(ptp::kOperationGetAllCondition, {0, 0, 0, 0, 0}).code, ptp::kResponseSessionNotOpen);
  // The session is free again for another connection.
  EXPECT_EQ(other->Transact(ptp::kOperationOpenSession, {1}).code, ptp::kResponseOk);
}

// The host dropped the connection that holds the session, and that
// connection's reader has not seen the end yet: another connection asking
// for a session gets it (a camera on a cable sees the drop at once); while
// the holder is alive it stays busy.
TEST_F(CameraSimTest, SessionOfAConnectionAlreadyClosedDoesNotKeepTheNextOut) {
  Start({{"model", "q7"}});
  bool holder_gone = false;
  ConnectionState holder;
  holder.id = camera_->NewConnectionId();
  // The flag stands in for a dropped socket. Calling Handle directly, without the server, lets the
  // test stop exactly between the drop and the moment the reader notices it, which real sockets
  // would leave to chance.
  holder.peer_gone = [&holder_gone] { return holder_gone; };
  ConnectionState next;
  next.id = camera_->NewConnectionId();
  Command open;
  open.code = ptp::kOperationOpenSession;
  open.params = {1};
  ASSERT_EQ(camera_->Handle(&holder, open).code, ptp::kResponseOk);
  EXPECT_EQ(camera_->Handle(&next, open).code, ptp::kResponseDeviceBusy);
  holder_gone = true;
  EXPECT_EQ(camera_->Handle(&next, open).code, ptp::kResponseOk);
  // The holder's reader sees the end later: the session is the new one's.
  camera_->ConnectionClosed(&holder);
  // The late close of the old holder must not end the session that now belongs to the other
  // connection. Closing it successfully below confirms the ownership.
  EXPECT_TRUE(camera_->StateJson()["session_open"].get<bool>());
  Command close;
  close.code = ptp::kOperationCloseSession;
  EXPECT_EQ(camera_->Handle(&next, close).code, ptp::kResponseOk);
  // The connection states are locals of this test, so the camera is told that the connection is
  // over before they go out of scope.
  camera_->ConnectionClosed(&next);
}

struct ModelCase {
  const char* model;
  const char* firmware;  // empty: default
  const char* description;
  const char* version;
};

class DeviceInfoTest : public CameraSimTest,
                       public ::testing::WithParamInterface<ModelCase> {};

TEST_P(DeviceInfoTest, DatasetWalksToFirmwareAndSerial) {
  const ModelCase& m = GetParam();
  json s = {{"model", m.model}, {"serial", "SN-42"}};
  // Left out when empty, so that the case checks the model's default version instead of an
  // explicit one.
  if (m.firmware[0]) s["firmware"] = m.firmware;
  Start(s);
  auto c = Connect();
  EXPECT_EQ(c->description(), m.description);
  BusClient::Result r = c->Transact(ptp::kOperationGetDeviceInfo);
  ASSERT_EQ(r.code, ptp::kResponseOk);
  const std::string& d = r.data;
  // Skips the fixed fields at the start of the dataset: 2 bytes of version, 4 of extension
  // identifier and 2 of extension version.
  size_t off = 8;
  PtpStringAt(d, &off);  // VendorExtensionDesc
  off += 2;              // FunctionalMode
  std::set<uint16_t> ops;
  // Five arrays follow, each a 32-bit count and then 16-bit codes; three codes take 4 + 6 = 10
  // bytes. Only the first, the supported operations, is kept, but the others must be walked to
  // find the strings behind them.
  for (int a = 0; a < 5; ++a) {
    const uint32_t n = Le32(d, off);
    for (uint32_t i = 0; i < n && a == 0; ++i) ops.insert(Le16(d, off + 4 + 2 * i));
    off += 4 + 2 * n;
  }
  EXPECT_TRUE(ops.count(ptp::kOperationGetAllCondition));
  EXPECT_EQ(PtpStringAt(d, &off), "Zelvan");
  EXPECT_EQ(PtpStringAt(d, &off), m.description);
  EXPECT_EQ(PtpStringAt(d, &off), m.version);
  EXPECT_EQ(PtpStringAt(d, &off), "SN-42");
  // Landing exactly on the end shows that every count on the way was right and that nothing
  // follows the serial number.
  EXPECT_EQ(off, d.size());
}

// The second case overrides the rx70's default version. The last one selects the model by its full
// description instead of the short key.
INSTANTIATE_TEST_SUITE_P(
    Models, DeviceInfoTest,
    ::testing::Values(ModelCase{"rx70", "", "ZELVAN RX70", "1.30"},
                      ModelCase{"rx70", "1.20", "ZELVAN RX70", "1.20"},
                      ModelCase{"q7", "", "ZELVAN Q-7", "1.10"},
                      ModelCase{"qs", "", "ZELVAN QS", "1.00"},
                      ModelCase{"q7m2", "2.05", "ZELVAN Q-7 Mark II", "2.05"},
                      ModelCase{"ZELVAN Q-7 Mark II", "", "ZELVAN Q-7 Mark II", "1.00"}));

TEST_F(CameraSimTest, StatusBlockCarriesSettingsAtTheirOffsets) {
  Start({{"model", "q7"}, {"white_balance", 8}, {"exposure_mode", 12}, {"mirror_up_mode", 1},
         {"shutter", "1/250"}, {"aperture", 80}, {"iso", 1600}, {"format_a", 0},
         {"format_b", 2}, {"sd1", 1}, {"sd2", 1}, {"spare1", 7}, {"spare2", 9},
         {"drive_mode", 5}, {"bulb_timer", 3}, {"status_flags", 0x5}});
  auto c = Connect();
  c->OpenTethering();
  const std::string s = c->Status();
  ASSERT_EQ(s.size(), 512u);
  // Most entries are settings copied as they are. The shutter "1/250" is split into 1 at 272 and
  // 250 at 276, and 504 shows 0x40 rather than the 3 given for bulb_timer, because it is a flag
  // and not the seconds. Offsets 32 and 36 are 0 as no object is waiting.
  const std::map<size_t, uint32_t> want = {
      {32, 0}, {36, 0}, {104, 0x5}, {120, 8}, {184, 12}, {196, 1}, {272, 1}, {276, 250},
      {280, 80}, {312, 1600}, {464, 0}, {468, 2}, {476, 1}, {480, 1}, {484, 7}, {488, 9},
      {492, 5}, {504, 0x40}};
  for (const auto& [off, v] : want) EXPECT_EQ(Le32(s, off), v) << "offset " << off;

  // Mirror lock-up: release option 3 raises the mirror (bit 11) without a
  // picture; option 2 then takes it and the mirror comes down.
  EXPECT_EQ(c->Transact(ptp::kOperationInitiateZelvanCapture, {0, 3, 0, 0}).code, ptp::kResponseOk);
  // Bit 11 is 0x800, so the block shows 0x805: the mirror bit is added to the configured flags and
  // does not replace them.
  EXPECT_EQ(Le32(c->Status(), 104), 0x5u | (1u << 11));
  EXPECT_EQ(camera_->Files().size(), 0u);
  EXPECT_EQ(c->Transact(ptp::kOperationInitiateZelvanCapture, {0, 2, 0, 0}).code, ptp::kResponseOk);
  // One release gives two files here because format_a 0 and format_b 2 together ask for both
  // kinds.
  ASSERT_TRUE(camera_->WaitForFiles(2, 0, std::chrono::milliseconds(kDeadlineMs)));  // RAW+JPEG
  EXPECT_EQ(Le32(c->Status(), 104), 0x5u);

  // Live changes reach the next block.
  EXPECT_TRUE(Ctl({{"cmd", "set"}, {"iso", 3200}, {"white_balance", 17}})["ok"].get<bool>());
  const std::string s2 = c->Status();
  EXPECT_EQ(Le32(s2, 312), 3200u);
  EXPECT_EQ(Le32(s2, 120), 17u);
}

TEST_F(CameraSimTest, SingleShotStandardRetrievalIsByteExact) {
  // 3145735 bytes, an uneven size that the picture must be padded to exactly.
  const uint64_t size = 3 * 1024 * 1024 + 7;
  Start({{"model", "rx70"}, {"size", size}, {"width", 320}, {"height", 240}});
  auto c = Connect();
  c->OpenTethering();
  ASSERT_EQ(c->Transact(ptp::kOperationInitiateZelvanCapture, {0, 2, 0, 0}).code, ptp::kResponseOk);
  const uint32_t handle = c->WaitForObject();
  ASSERT_NE(handle, 0u);

  BusClient::Result info = c->Transact(ptp::kOperationGetObjectInfo, {handle});
  ASSERT_EQ(info.code, ptp::kResponseOk);
  EXPECT_EQ(Le16(info.data, 4), ptp::kFormatExifJpeg);
  // In this dataset the format is at offset 4, the size at 8 and the name at 52. The name starts
  // with its count byte, so its first unit is at 53.
  EXPECT_EQ(Le32(info.data, 8), size);
  EXPECT_EQ(static_cast<uint8_t>(info.data[52]), 13);  // 12 characters and the null unit
  EXPECT_EQ(Utf16At(info.data, 53), "ZLV_0001.JPG");

  BusClient::Result preview = c->Transact(ptp::kOperationGetZelvanMainImage, {handle});
  ASSERT_EQ(preview.code, ptp::kResponseOk);
  const Decoded p = DecodeJpeg(preview.data);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.width, 160);

  BusClient::Result object = c->Transact(ptp::kOperationGetObject, {handle});
  ASSERT_EQ(object.code, ptp::kResponseOk);
  ASSERT_EQ(object.data.size(), size);
  auto kept = camera_->FileBytes(handle);
  ASSERT_TRUE(kept);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB each.
  EXPECT_TRUE(object.data == *kept);
  const auto files = camera_->Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sha256, Sha256Hex(object.data));
  const Decoded d = DecodeJpeg(object.data);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 240);
  // The shot's text is drawn: some pixels are (near) white.
  size_t white = 0;
  for (size_t i = 0; i + 2 < d.rgb.size(); i += 3) {
    // Adds 1 for each pixel whose three channels all exceed 230. The threshold is below 255
    // because lossy compression shifts the white a little. More than 500 of the 76800 pixels must
    // pass.
    white += d.rgb[i] > 230 && d.rgb[i + 1] > 230 && d.rgb[i + 2] > 230;
  }
  EXPECT_GT(white, 500u);

  // Acknowledged: no longer reported, no longer served.
  EXPECT_EQ(c->Transact(ptp::kOperationReceivedZelvanCreatedObject, {handle}).code, ptp::kResponseOk);
  EXPECT_EQ(Le32(c->Status(), 32), 0u);
  EXPECT_EQ(c->Transact(ptp::kOperationGetObject, {handle}).code, ptp::kResponseInvalidObjectHandle);
  // Acknowledging twice is an error and not a repeat that succeeds, since the handle lost its
  // meaning with the first.
  EXPECT_EQ(c->Transact(ptp::kOperationReceivedZelvanCreatedObject, {handle}).code,
            ptp::kResponseInvalidObjectHandle);
  EXPECT_EQ(camera_->Files()[0].state, "acknowledged");
}

struct TransferCase {
  bool scramble;
  uint32_t block_size;
  uint64_t file_size;
};

class ExtendedTransferTest : public CameraSimTest,
                             public ::testing::WithParamInterface<TransferCase> {};

TEST_P(ExtendedTransferTest, ReconstructsTheExactBytes) {
  const TransferCase& t = GetParam();
  // The fixed seed makes the scrambled order the same on every run, so a failure can be repeated.
  Start({{"model", "q7m2"}, {"size", t.file_size}, {"block_size", t.block_size},
         {"scramble", t.scramble}, {"scramble_seed", 7}});
  auto c = Connect();
  c->OpenTethering();
  EXPECT_TRUE(Ctl({{"cmd", "shutter"}})["ok"].get<bool>());
  // Only the waiting matters here. The handle is dropped because the extended transfer takes the
  // current candidate and is not given one.
  c->WaitForObject();
  const ExtendedResult r = ExtendedTransfer(c.get());
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.name, "ZLV_0001.JPG");
  EXPECT_EQ(r.requested, t.file_size);
  ASSERT_EQ(r.bytes.size(), t.file_size);
  const auto files = camera_->Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Sha256Hex(r.bytes), files[0].sha256);
  EXPECT_EQ(files[0].state, "deleted");
  EXPECT_TRUE(files[0].fully_served);
  EXPECT_TRUE(DecodeJpeg(r.bytes).ok);
  if (t.scramble) {
    // All three seek kinds are used on a file of many blocks.
    EXPECT_TRUE(r.command_types.count(4));
    EXPECT_TRUE(r.command_types.count(5));
    EXPECT_TRUE(r.command_types.count(6));
  } else {
    // In order, the file needs no seek: the set holds just waiting, closing and data. Waiting must
    // have occurred at least once.
    EXPECT_EQ(r.command_types, (std::set<uint8_t>{1, 2, 3}));
  }
  EXPECT_EQ(Le32(c->Status(), 32), 0u);
  EXPECT_NE(c->Transact(ptp::kOperationGetTransferCandidateFileInfo, {0}).code, ptp::kResponseOk);
}

// At these block sizes 2500000 bytes take two full blocks and one of 402848, and 1 MiB takes
// exactly 16 with no short one at the end. Scrambled, 1500001 bytes take 23 blocks and 300000 take
// 74, enough for all three seeks to appear.
INSTANTIATE_TEST_SUITE_P(Orders, ExtendedTransferTest,
                         ::testing::Values(TransferCase{false, 1u << 20, 2500000},
                                           TransferCase{false, 65536, 1u << 20},
                                           TransferCase{true, 65536, 1500001},
                                           TransferCase{true, 4096, 300000}));

TEST_F(CameraSimTest, RawPlusJpegGivesTwoFilesRawFirst) {
  Start({{"model", "q7"}, {"raw_jpeg", true}, {"raw_size", 200000}, {"block_size", 65536}});
  auto c = Connect();
  c->OpenTethering();
  const std::string s = c->Status();
  // The raw_jpeg setting shows up as code 3 in format_a, the field at offset 464.
  EXPECT_EQ(Le32(s, 464), 3u);
  ASSERT_EQ(c->Transact(ptp::kOperationInitiateZelvanCapture, {0, 2, 0, 0}).code, ptp::kResponseOk);
  // Both files must exist before the list is copied, because files[0] and files[1] are used
  // further down.
  ASSERT_TRUE(camera_->WaitForFiles(2, 0, std::chrono::milliseconds(kDeadlineMs)));
  const auto files = camera_->Files();
  const ExtendedResult raw = ExtendedTransfer(c.get());
  EXPECT_EQ(raw.name, "ZLV_0001.ZRW");
  EXPECT_EQ(raw.bytes.size(), 200000u);
  EXPECT_EQ(Sha256Hex(raw.bytes), files[0].sha256);
  EXPECT_EQ(Le32(c->Status(), 32), 1u);  // the JPEG still waits
  const ExtendedResult jpeg = ExtendedTransfer(c.get());
  EXPECT_EQ(jpeg.name, "ZLV_0001.JPG");
  EXPECT_EQ(Sha256Hex(jpeg.bytes), files[1].sha256);
  EXPECT_TRUE(DecodeJpeg(jpeg.bytes).ok);
  EXPECT_EQ(Le32(c->Status(), 32), 0u);
}

TEST_F(CameraSimTest, ContinuousHeldReleaseShootsUntilTerminated) {
  Start({{"model", "q7"}, {"drive_mode", 5}, {"burst_interval_ms", 20}});
  auto c = Connect();
  c->OpenTethering();
  // The 1 in the first parameter asks for a held release: the camera keeps shooting until the
  // terminate call that names the same 1.
  ASSERT_EQ(c->Transact(ptp::kOperationInitiateZelvanCapture, {1, 2, 0, 0}).code, ptp::kResponseOk);
  EXPECT_EQ(Le32(c->Status(), 500), 2u);  // held: continuous
  EXPECT_EQ(c->Transact(ptp::kOperationInitiateZelvanCapture, {1, 2, 0, 0}).code, ptp::kResponseDeviceBusy);
  ASSERT_TRUE(camera_->WaitForFiles(4, 0, std::chrono::milliseconds(kDeadlineMs)));
  ASSERT_EQ(c->Transact(ptp::kOperationTerminateZelvanCapture, {1}).code, ptp::kResponseOk);
  EXPECT_EQ(Le32(c->Status(), 500), 0u);
  EXPECT_EQ(camera_->StateJson()["held"], "none");
  for (const auto& e : Events("shot")) {
    EXPECT_EQ(e["source"], "continuous");
  }
  // Every file of the burst is served in order of shooting.
  const size_t made = camera_->Files().size();
  ASSERT_TRUE(camera_->WaitForFiles(made, 0, std::chrono::milliseconds(kDeadlineMs)));
  std::string last;
  for (int i = 0; i < 4; ++i) {
    const ExtendedResult r = ExtendedTransfer(c.get());
    // Comparing text follows the shooting order because the number is padded with zeros:
    // ZLV_0001.JPG sorts before ZLV_0002.JPG. The first round compares with an empty string, so a
    // transfer that failed to get a name is caught too.
    EXPECT_GT(r.name, last);
    last = r.name;
  }
}

TEST_F(CameraSimTest, ButtonShotsCanBeSpacedOrAllAtOnce) {
  Start({{"model", "q7"}, {"width", 64}, {"height", 48}});
  // All at once: every shot is made without waiting for anything.
  ASSERT_TRUE(Ctl({{"cmd", "shutter"}, {"count", 5}})["ok"].get<bool>());
  ASSERT_TRUE(camera_->WaitForFiles(5, 0, std::chrono::milliseconds(kDeadlineMs)));
  // Spaced a minute apart: the first shot comes at once, the second not
  // before its time.
  ASSERT_TRUE(Ctl({{"cmd", "shutter"}, {"count", 2}, {"interval_ms", 60000}})["ok"].get<bool>());
  // WaitForFiles counts all files since the start, so the sixth is the first shot of the second
  // request.
  ASSERT_TRUE(camera_->WaitForFiles(6, 0, std::chrono::milliseconds(kDeadlineMs)));
  // 300 ms is far below the 60 s gap, so a seventh file could appear here only if the interval
  // were ignored.
  EXPECT_FALSE(camera_->WaitForFiles(7, 0, std::chrono::milliseconds(300)));
  EXPECT_EQ(camera_->Files().size(), 6u);
  for (const auto& e : Events("shot")) EXPECT_EQ(e["source"], "button");
  // Out of range requests change nothing.
  EXPECT_FALSE(Ctl({{"cmd", "shutter"}, {"count", 10001}})["ok"].get<bool>());
  // 60000 was accepted above, so this is the first value beyond the limit.
  EXPECT_FALSE(Ctl({{"cmd", "shutter"}, {"interval_ms", 60001}})["ok"].get<bool>());
  EXPECT_FALSE(Ctl({{"cmd", "shutter"}, {"interval_ms", -1}})["ok"].get<bool>());
}

TEST_F(CameraSimTest, BulbTakesOnePictureAtTerminateAndTimedBulbByItself) {
  Start({{"model", "qs"}, {"exposure_mode", 9}});
  auto c = Connect();
  c->OpenTethering();
  // With 2 as the first parameter the shutter is held open: the state reads "bulb" and no file
  // exists until the terminate call.
  ASSERT_EQ(c->Transact(ptp::kOperationInitiateZelvanCapture, {2, 2, 0, 0}).code, ptp::kResponseOk);
  EXPECT_EQ(camera_->StateJson()["held"], "bulb");
  EXPECT_EQ(camera_->Files().size(), 0u);
  ASSERT_EQ(c->Transact(ptp::kOperationTerminateZelvanCapture, {2}).code, ptp::kResponseOk);
  ASSERT_TRUE(camera_->WaitForFiles(1, 0, std::chrono::milliseconds(kDeadlineMs)));
  ASSERT_EQ(Events("shot").size(), 1u);
  EXPECT_EQ(Events("shot")[0]["source"], "bulb");

  EXPECT_TRUE(Ctl({{"cmd", "set"}, {"bulb_timer", 1}})["ok"].get<bool>());
  EXPECT_EQ(Le32(c->Status(), 504), 0x40u);
  ASSERT_EQ(c->Transact(ptp::kOperationInitiateZelvanCapture, {2, 2, 0, 0}).code, ptp::kResponseOk);
  EXPECT_EQ(camera_->StateJson()["held"], "none");  // the camera ends it itself
  ASSERT_TRUE(camera_->WaitForFiles(2, 0, std::chrono::milliseconds(kDeadlineMs)));
  EXPECT_EQ(Events("shot")[1]["source"], "bulb_timer");
  // The timer of 1 set above becomes an exposure of one second, with no terminate call from the
  // host.
  EXPECT_DOUBLE_EQ(Events("shot")[1]["exposure_s"].get<double>(), 1.0);
}

TEST_F(CameraSimTest, MassStorageModeShowsItsDescriptionAndRefusesSessions) {
  Start({{"model", "q7m2"}, {"usb_mode", "mass-storage"}});
  auto c = Connect();
  EXPECT_EQ(c->description(), "DSC_Q7_Mark_II");
  // Sent without Transact, since no response is expected: the camera closes the connection instead
  // of answering.
  ASSERT_TRUE(c->SendCommand(ptp::kOperationOpenSession, {1}, 0));
  EXPECT_TRUE(c->SeesEndOfStream());
  // Switching to PTP re-enumerates the camera with its PTP description.
  EXPECT_TRUE(Ctl({{"cmd", "set"}, {"usb_mode", "ptp"}})["ok"].get<bool>());
  // The earlier client is already at the end of its stream, so the new description can be seen
  // only on a new connection.
  auto again = Connect();
  EXPECT_EQ(again->description(), "ZELVAN Q-7 Mark II");
  EXPECT_EQ(again->Transact(ptp::kOperationOpenSession, {1}).code, ptp::kResponseOk);
}

TEST_F(CameraSimTest, ErrorAndShortStatusFaults) {
  Start({{"model", "q7"}});
  auto c = Connect();
  c->OpenTethering();
  // Codes may be given as text because JSON has no hexadecimal numbers; a plain number works too,
  // as the later fault shows. The code given here is the one the host sees as device busy.
  ASSERT_TRUE(Ctl({{"cmd", "fault"}, {"kind", "error"}, {"op", "0x900F"}, {"code", "0x2019"},
                   {"count", 2}})["ok"].get<bool>());
  for (int i = 0; i < 2; ++i) {
    BusClient::Result r = c->Transact(ptp::kOperationGetAllCondition, {0, 0, 0, 0, 0});
    EXPECT_EQ(r.code, ptp::kResponseDeviceBusy);
    EXPECT_FALSE(r.has_data);
  }
  EXPECT_EQ(c->Transact(ptp::kOperationGetAllCondition, {0, 0, 0, 0, 0}).code, ptp::kResponseOk);
  ASSERT_TRUE(Ctl({{"cmd", "fault"}, {"kind", "short_status"}, {"size", 100}})["ok"].get<bool>());
  // Without a "count" the fault strikes once, so the second poll is whole again.
  EXPECT_EQ(c->Status().size(), 100u);
  EXPECT_EQ(c->Status().size(), 512u);
  // An error fault replaces the operation: no picture is taken.
  ASSERT_TRUE(Ctl({{"cmd", "fault"}, {"kind", "error"}, {"op", 0x9011}})["ok"].get<bool>());
  // No "code" was given in this fault, and the camera answers with a general error.
  EXPECT_EQ(c->Transact(ptp::kOperationInitiateZelvanCapture, {0, 2, 0, 0}).code, ptp::kResponseGeneralError);
  EXPECT_EQ(camera_->StateJson()["shots_queued"], 0);
  EXPECT_EQ(camera_->StateJson()["shots_taken"], 0);
  // Bad fault requests are refused.
  EXPECT_FALSE(Ctl({{"cmd", "fault"}, {"kind", "nonsense"}})["ok"].get<bool>());
  EXPECT_FALSE(Ctl({{"cmd", "set"}, {"no_such_setting", 1}})["ok"].get<bool>());
}

// A fault's schedule in matching operations: "from" the k-th on, "every"
// k-th from there, each strike counted toward "count"; operations of
// another code neither match nor count.
TEST_F(CameraSimTest, FaultSchedulesCountMatchingOperations) {
  Start({{"model", "q7"}});
  auto c = Connect();
  c->OpenTethering();
  struct Case {
    json schedule;
    std::string busy;  // per status poll, in order: 'B' busy, '.' answered
  } cases[] = {
      {{{"count", 3}}, "BBB..."},
      {{{"from", 3}, {"count", 2}}, "..BB.."},
      {{{"every", 2}, {"count", 3}}, ".B.B.B.."},
      {{{"from", 2}, {"every", 3}, {"count", -1}}, "...B..B..B"},
  };
  // Strikes fall on matching operation from - 1 + every * n. With from 2 and every 3 that is 4, 7
  // and 10, as in the last pattern; with every 2 alone it is 2, 4 and 6. A count of -1 sets no
  // limit within the ten polls.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.schedule.dump());
    json request = k.schedule;
    request.update({{"cmd", "fault"}, {"kind", "error"}, {"op", "0x900F"}, {"code", "0x2019"}});
    ASSERT_TRUE(Ctl(request)["ok"].get<bool>());
    std::string seen;
    for (size_t i = 0; i < k.busy.size(); ++i) {
      // Another operation between the polls: not matched, not counted.
      EXPECT_EQ(c->Transact(ptp::kOperationGetDeviceInfo, {}).code, ptp::kResponseOk);
      const uint16_t code = c->Transact(ptp::kOperationGetAllCondition, {0, 0, 0, 0, 0}).code;
      seen += code == ptp::kResponseDeviceBusy ? 'B' : '.';
    }
    EXPECT_EQ(k.busy, seen);
    // The last schedule has no limit and would go on striking, and each case has to start its
    // count from the beginning.
    ASSERT_TRUE(Ctl({{"cmd", "clear_faults"}})["ok"].get<bool>());
  }
  EXPECT_FALSE(Ctl({{"cmd", "fault"}, {"kind", "error"}, {"from", 0}})["ok"].get<bool>());
  EXPECT_FALSE(Ctl({{"cmd", "fault"}, {"kind", "error"}, {"every", -2}})["ok"].get<bool>());
}

TEST_F(CameraSimTest, TransportFaultsBreakTheConnectionAsAsked) {
  Start({{"model", "q7"}});
  {
    auto c = Connect();
    c->OpenTethering();
    ASSERT_TRUE(Ctl({{"cmd", "fault"}, {"kind", "drop"}, {"op", "0x900F"}})["ok"].get<bool>());
    // Transaction 2 follows the 0 and 1 used by OpenTethering.
    ASSERT_TRUE(c->SendCommand(ptp::kOperationGetAllCondition, {0, 0, 0, 0, 0}, 2));
    std::string h, part;
    ASSERT_TRUE(c->Read(12, &h));
    EXPECT_EQ(Le32(h, 0), 12u + 512u);
    EXPECT_EQ(Le16(h, 4), 2);
    // The header promised 512 bytes of data but only half of them are sent before the connection
    // ends, so a host must not trust the length alone.
    ASSERT_TRUE(c->Read(256, &part));
    EXPECT_TRUE(c->SeesEndOfStream());
  }
  {
    auto c = Connect();  // the dropped connection released the session
    c->OpenTethering();
    ASSERT_TRUE(Ctl({{"cmd", "fault"}, {"kind", "malformed"}, {"variant", "short_length"}})["ok"]
                    .get<bool>());
    ASSERT_TRUE(c->SendCommand(ptp::kOperationSetCardWritingMode, {1, 0}, 2));
    std::string h;
    ASSERT_TRUE(c->Read(12, &h));
    // 8 is less than the header's own 12 bytes. All 12 are sent nevertheless, so the stream stays
    // in step and the connection can be used for the next fault.
    EXPECT_EQ(Le32(h, 0), 8u);
    ASSERT_TRUE(Ctl({{"cmd", "fault"}, {"kind", "malformed"}, {"variant", "wrong_tid"}})["ok"]
                    .get<bool>());
    ASSERT_TRUE(c->SendCommand(ptp::kOperationSetCardWritingMode, {1, 0}, 3));
    ASSERT_TRUE(c->Read(12, &h));
    // The command carried 3, and the answer is one ahead.
    EXPECT_EQ(Le32(h, 8), 4u);
    // Silence: the command is read but never answered.
    ASSERT_TRUE(Ctl({{"cmd", "fault"}, {"kind", "silence"}})["ok"].get<bool>());
    ASSERT_TRUE(c->SendCommand(ptp::kOperationSetCardWritingMode, {1, 0}, 4));
    EXPECT_FALSE(c->Read(1, &h, 300));
    ASSERT_TRUE(c->SendCommand(ptp::kOperationSetCardWritingMode, {1, 0}, 5));
    ASSERT_TRUE(c->Read(12, &h));  // the fault was used up: answered again
    // Seeing 5 and not 4 shows that the silenced command was dropped for good and not just
    // answered late.
    EXPECT_EQ(Le32(h, 8), 5u);
    EXPECT_EQ(Le16(h, 6), ptp::kResponseOk);
  }
  {
    // A malformed command container closes the connection.
    auto c = Connect();
    // A header complete in its 12 bytes, with type 1, code 0x1001 and transaction 0, but whose
    // length field says 4.
    const char junk[12] = {4, 0, 0, 0, 1, 0, 1, 0x10, 0, 0, 0, 0};
    ASSERT_EQ(::send(c->fd(), junk, sizeof junk, MSG_NOSIGNAL), 12);
    EXPECT_TRUE(c->SeesEndOfStream());
  }
}

TEST_F(CameraSimTest, HostileFileNamesAreSentAsGiven) {
  Start({{"model", "q7"}});
  // Longer than a counted PTP string can be, as its count is a single byte. The extended transfer
  // sends the name ended by a zero unit instead, so all 300 characters come through.
  const std::string long_name(300, 'L');
  ASSERT_TRUE(Ctl({{"cmd", "fault"},
                   {"kind", "name"},
                   {"names", {"../../evil.JPG", "a\\b/c\x01.JPG", "", long_name}}})["ok"]
                  .get<bool>());
  auto c = Connect();
  c->OpenTethering();
  ASSERT_TRUE(Ctl({{"cmd", "shutter"}, {"count", 4}})["ok"].get<bool>());
  ASSERT_TRUE(camera_->WaitForFiles(4, 0, std::chrono::milliseconds(kDeadlineMs)));
  // Each shot took the next name from the list, and the files are served in shooting order, so the
  // names come back in the order given.
  EXPECT_EQ(ExtendedTransfer(c.get()).name, "../../evil.JPG");
  EXPECT_EQ(ExtendedTransfer(c.get()).name, "a\\b/c\x01.JPG");
  EXPECT_EQ(ExtendedTransfer(c.get()).name, "");
  EXPECT_EQ(ExtendedTransfer(c.get()).name, long_name);
  // Each slash becomes an underscore while the dots stay, so the result is one path component. A
  // bare ".." would still name the parent directory and is replaced entirely.
  EXPECT_EQ(SafeLocalName("../../evil.JPG"), ".._.._evil.JPG");
  EXPECT_EQ(SafeLocalName(".."), "_");
}

TEST_F(CameraSimTest, LongNamesAreCutInObjectInfo) {
  Start({{"model", "rx70"}});
  ASSERT_TRUE(Ctl({{"cmd", "fault"}, {"kind", "name"}, {"name", std::string(300, 'N')}})["ok"]
                  .get<bool>());
  auto c = Connect();
  c->OpenTethering();
  ASSERT_TRUE(Ctl({{"cmd", "shutter"}})["ok"].get<bool>());
  const uint32_t handle = c->WaitForObject();
  BusClient::Result info = c->Transact(ptp::kOperationGetObjectInfo, {handle});
  ASSERT_EQ(info.code, ptp::kResponseOk);
  // The count byte is at its maximum of 255: 254 characters and the zero unit, so 46 of the 300
  // characters are cut.
  EXPECT_EQ(static_cast<uint8_t>(info.data[52]), 255);
  EXPECT_EQ(Utf16At(info.data, 53), std::string(254, 'N'));
}

TEST_F(CameraSimTest, ControlChannelReportsFilesAndRejectsBadRequests) {
  Start({{"model", "rx70"}});
  const json status = Ctl({{"cmd", "status"}});
  EXPECT_TRUE(status["ok"].get<bool>());
  EXPECT_EQ(status["settings"]["effective_description"], "ZELVAN RX70");
  EXPECT_EQ(status["settings"]["transfer"], "standard");
  EXPECT_TRUE(status["attached"].get<bool>());
  EXPECT_TRUE(Ctl({{"cmd", "shutter"}, {"count", 2}})["ok"].get<bool>());
  EXPECT_TRUE(Ctl({{"cmd", "wait"}, {"files", 2}})["ok"].get<bool>());
  const json files = Ctl({{"cmd", "files"}});
  ASSERT_EQ(files["files"].size(), 2u);
  EXPECT_EQ(files["files"][1]["name"], "ZLV_0002.JPG");
  EXPECT_EQ(files["files"][1]["state"], "pending");
  EXPECT_EQ(files["files"][1]["sha256"].get<std::string>().size(), 64u);
  // Two files exist and no shot is pending, so the wait must run out and report failure after 10
  // ms.
  EXPECT_FALSE(Ctl({{"cmd", "wait"}, {"files", 3}, {"timeout_ms", 10}})["ok"].get<bool>());
  EXPECT_FALSE(Ctl({{"cmd", "bogus"}})["ok"].get<bool>());
  std::string reply, error;
  // ControlRequest succeeds because a reply came back; the refusal is inside the reply. Ctl cannot
  // be used here, as it would send valid JSON.
  ASSERT_TRUE(ControlRequest(server_->control_path(), "not json", &reply, &error)) << error;
  EXPECT_FALSE(json::parse(reply)["ok"].get<bool>());
}

TEST(PictureMakerTest, JpegReachesTheExactSizeAndDecodes) {
  std::string natural, error;
  // A target of 0 asks for the picture without padding, which gives the base size for the targets
  // below.
  ASSERT_TRUE(MakeJpeg(64, 48, {"SHOT 0001"}, 1, 0, &natural, &error)) << error;
  const uint64_t n = natural.size();
  // A JPEG marker segment takes from 4 to 65537 bytes. Additions of 1 to 3 bytes are too small for
  // one, and 65538 is one byte more than the largest, so these targets sit where simple padding
  // would miss the exact size.
  for (uint64_t target : {n, n + 1, n + 2, n + 3, n + 4, n + 5, n + 65537, n + 65538,
                          n + 65540, n + 2 * 65537 + 1, uint64_t{5u << 20}}) {
    std::string out;
    ASSERT_TRUE(MakeJpeg(64, 48, {"SHOT 0001"}, 1, target, &out, &error)) << error;
    EXPECT_EQ(out.size(), target);
    const Decoded d = DecodeJpeg(out);
    EXPECT_TRUE(d.ok) << "target " << target;
    EXPECT_EQ(d.width, 64);
  }
  std::string small;
  ASSERT_TRUE(MakeJpeg(64, 48, {"X"}, 1, 10, &small, &error));
  EXPECT_GT(small.size(), 10u);  // smaller than possible: natural size
  EXPECT_FALSE(MakeJpeg(4, 4, {"X"}, 1, 0, &small, &error));
}

TEST(SettingsTest, ValidatesAndKeepsOldValuesOnError) {
  Settings s;
  std::string error;
  EXPECT_TRUE(ApplySettingsJson({{"size", "200M"}, {"block_size", "64K"}}, &s, &error)) << error;
  // The suffixes are powers of two: "200M" is 209715200 bytes and "64K" is 65536.
  EXPECT_EQ(s.jpeg_size, 200u << 20);
  EXPECT_EQ(s.block_size, 65536u);
  EXPECT_FALSE(ApplySettingsJson({{"iso", 100}, {"usb_mode", "floppy"}}, &s, &error));
  // The request held a valid iso next to a bad usb_mode. That iso still has its default of 200
  // shows that a request is applied as a whole or not at all.
  EXPECT_EQ(s.iso, 200u);  // nothing applied
  EXPECT_FALSE(ApplySettingsJson({{"iso", -1}}, &s, &error));
  EXPECT_FALSE(ApplySettingsJson({{"shutter", "1/0"}}, &s, &error));
  EXPECT_FALSE(ApplySettingsJson({{"size", "5T"}}, &s, &error));
  // The format codes decide the files exactly as the raw-plus-JPEG rule does.
  struct Case { uint32_t a, b; bool raw, jpeg; };
  // In each pair at least one of raw and jpeg is true, so a shot does not end without a file; two
  // codes of 9 still give a JPEG. The pairs 0,2 and 2,0 give the same result, so the order of the
  // codes does not matter there.
  for (const Case& c : {Case{0, 0, true, false}, Case{1, 1, false, true}, Case{1, 2, false, true},
                        Case{0, 2, true, true}, Case{2, 0, true, true}, Case{3, 9, true, true},
                        Case{9, 4, true, true}, Case{9, 9, false, true}}) {
    s.format_a = c.a;
    s.format_b = c.b;
    EXPECT_EQ(WantsRaw(s), c.raw) << c.a << "," << c.b;
    EXPECT_EQ(WantsJpeg(s), c.jpeg) << c.a << "," << c.b;
  }
}

}  // namespace
}  // namespace camera_sim
