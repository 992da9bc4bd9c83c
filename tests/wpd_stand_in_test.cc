// The portable-device stand-in DLL driven by the WPD client, as the helper
// drives it, against a small PTP camera on 127.0.0.1 run by the test: the
// device list and descriptions, transactions with their data intact for
// every size form and chunking, a data phase cut short, a data phase that
// claims nearly 4 GiB and ends, and failures chosen in the devices file
// reaching the caller unchanged.
//
// The DLL's classes are taken straight from its DllGetClassObject, so the
// test needs no registration in the Wine prefix.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <psapi.h>

#include "platform/byte_order.h"
#include "platform/env.h"
#include "platform/portable_device.h"
#include "camera/device_discovery.h"
#include "camera/zcs_sdk.h"
#include "tests/ptp_sends.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ptp_container.h"
#include "platform/windows/wpd_api.h"
#include "platform/windows/wpd_client.h"

namespace {

namespace wpd = platform::wpd;
namespace ptp = platform::ptp;

constexpr uint16_t kDataOperation = 0x1009;
constexpr uint16_t kPlainOperation = 0x9001;
// Answered with a data container claiming 0xFFFFFFF0 bytes, 64 of them
// sent, and the connection closed.
constexpr uint16_t kHugeClaimOperation = 0x9002;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  return v;
}

// A PTP camera on 127.0.0.1 speaking the device-bus protocol: the
// description, then one transaction after another. kDataOperation answers
// with `data`, kHugeClaimOperation with a length claim it never fulfils,
// everything else with OK and no data.
class TcpCamera {
 public:
  explicit TcpCamera(std::vector<uint8_t> data) : data_(std::move(data)) {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Accept(); });
  }
  ~TcpCamera() {
    ::closesocket(listener_);
    thread_.join();
    for (std::thread& t : connections_) t.join();
    ::WSACleanup();
  }
  int port() const { return port_; }
  int transactions() const { return transactions_; }

 private:
  void Accept() {
    for (;;) {
      SOCKET s = ::accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      connections_.emplace_back([this, s] { Serve(s); });
    }
  }

  static bool ReadExact(SOCKET s, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      int r = ::recv(s, reinterpret_cast<char*>(out + got), static_cast<int>(n - got), 0);
      if (r <= 0) return false;
      got += r;
    }
    return true;
  }
  static bool WriteAll(SOCKET s, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      int r = ::send(s, reinterpret_cast<const char*>(bytes.data() + sent), static_cast<int>(bytes.size() - sent), 0);
      if (r <= 0) return false;
      sent += r;
    }
    return true;
  }

  void Serve(SOCKET s) {
    const std::string description = "ZELVAN QS";
    std::vector<uint8_t> hello(4 + description.size());
    platform::PutLe32(hello.data(), static_cast<uint32_t>(description.size()));
    std::memcpy(hello.data() + 4, description.data(), description.size());
    if (!WriteAll(s, hello)) return (void)::closesocket(s);
    for (;;) {
      uint8_t head[ptp::kContainerHeaderSize];
      ptp::ContainerHeader h;
      if (!ReadExact(s, head, sizeof head) || !ptp::DecodeContainerHeader(head, sizeof head, &h)) break;
      std::vector<uint8_t> rest(h.length - ptp::kContainerHeaderSize);
      if (!rest.empty() && !ReadExact(s, rest.data(), rest.size())) break;
      ++transactions_;
      if (h.code == kHugeClaimOperation) {
        std::vector<uint8_t> container(ptp::kContainerHeaderSize + 64);
        ptp::ContainerHeader d;
        d.length = 0xFFFFFFF0u;
        d.type = ptp::kDataContainer;
        d.code = h.code;
        d.transaction_id = h.transaction_id;
        ptp::EncodeContainerHeader(d, container.data());
        WriteAll(s, container);
        break;
      }
      if (h.code == kDataOperation) {
        std::vector<uint8_t> container(ptp::kContainerHeaderSize + data_.size());
        ptp::ContainerHeader d;
        d.length = static_cast<uint32_t>(container.size());
        d.type = ptp::kDataContainer;
        d.code = h.code;
        d.transaction_id = h.transaction_id;
        ptp::EncodeContainerHeader(d, container.data());
        std::copy(data_.begin(), data_.end(), container.begin() + ptp::kContainerHeaderSize);
        if (!WriteAll(s, container)) break;
      }
      std::vector<uint8_t> response;
      ptp::EncodeParamsContainer(ptp::kResponseContainer, ptp::kResponseOk, h.transaction_id, nullptr, 0, &response);
      if (!WriteAll(s, response)) break;
    }
    ::closesocket(s);
  }

  const std::vector<uint8_t> data_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::atomic<int> transactions_{0};
};

std::wstring WindowsPath(const std::string& unix_path) {
  std::wstring out = L"Z:";
  for (char c : unix_path) out.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return out;
}

// The Env of the camera layer: the WPD client over the stand-in's classes.
class StandInEnv : public platform::EnvWrapper {
 public:
  StandInEnv() : EnvWrapper(platform::Env::Default()) {
    module_ = ::LoadLibraryW(WindowsPath(TZ_WPD_STAND_IN_DLL).c_str());
    if (module_ != nullptr) {
      // Through void*: the exported entry point has the class-object
      // signature, which FARPROC does not spell.
      get_class_object_ =
          reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(::GetProcAddress(module_, "DllGetClassObject")));
    }
    options_.factory = [this](const CLSID& clsid, const IID& iid, void** object) -> HRESULT {
      if (get_class_object_ == nullptr) return REGDB_E_CLASSNOTREG;
      IClassFactory* factory = nullptr;
      HRESULT hr = get_class_object_(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
      if (hr != S_OK) return hr;
      hr = factory->CreateInstance(nullptr, iid, object);
      factory->Release();
      return hr;
    };
  }
  bool loaded() const { return get_class_object_ != nullptr; }

  wpd::HRESULT CreatePortableDeviceManager(std::unique_ptr<wpd::PortableDeviceManager>* r) override {
    return platform::NewWpdDeviceManager(options_, r);
  }
  wpd::HRESULT CreatePortableDevice(std::shared_ptr<wpd::PortableDevice>* r) override {
    return platform::NewWpdDevice(options_, r);
  }
  wpd::HRESULT CreatePortableDeviceValues(std::unique_ptr<wpd::PortableDeviceValues>* r) override {
    return platform::NewWpdValues(options_, r);
  }
  wpd::HRESULT CreatePortableDevicePropVariantCollection(
      std::shared_ptr<wpd::PortableDevicePropVariantCollection>* r) override {
    return platform::NewWpdPropVariantCollection(options_, r);
  }

 private:
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  HMODULE module_ = nullptr;
  GetClassObject get_class_object_ = nullptr;
  platform::WpdClientOptions options_;
};

std::vector<uint8_t> g_received;
int g_callbacks = 0;
void Capture(uint8_t* pData, uint32_t DataNBytes) {
  ++g_callbacks;
  g_received.assign(pData, pData + DataNBytes);
}

class StandInTest : public ::testing::Test {
 protected:
  StandInTest() : camera_(Pattern(300001)) {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    platform::Env::SetCurrent(&env_);
    wchar_t dir[MAX_PATH];
    ::GetTempPathW(MAX_PATH, dir);
    devices_file_ = std::wstring(dir) + L"tz_wpd_stand_in_test_" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
    ::SetEnvironmentVariableW(L"TZ_WPD_STAND_IN_DEVICES", devices_file_.c_str());
    g_received.clear();
    g_callbacks = 0;
  }
  ~StandInTest() override {
    device_.reset();
    ::DeleteFileW(devices_file_.c_str());
    platform::Env::SetCurrent(nullptr);
    ::CoUninitialize();
  }

  // Writes the devices file: the test's camera plus `settings` lines.
  void Configure(const std::string& settings) {
    std::string text = "# written by the test\ndevice usb-test-1 127.0.0.1:" + std::to_string(camera_.port()) + "\n" +
                       settings;
    FILE* f = _wfopen(devices_file_.c_str(), L"wb");
    ASSERT_NE(nullptr, f);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  void OpenCamera() {
    ASSERT_TRUE(env_.loaded()) << "wpd_stand_in.dll not loaded";
    ASSERT_EQ(1u, GetZelvanTetheringDeviceList());
    std::u16string id;
    ASSERT_TRUE(CopyCurrentDeviceId(&id));
    ASSERT_EQ(wpd::kSOk, env_.CreatePortableDevice(&device_));
    std::unique_ptr<wpd::PortableDeviceValues> info;
    ASSERT_EQ(wpd::kSOk, GetClientInformation(&info));
    ASSERT_EQ(wpd::kSOk, device_->Open(id.c_str(), info.get()));
  }

  TcpCamera camera_;
  StandInEnv env_;
  std::wstring devices_file_;
  std::shared_ptr<wpd::PortableDevice> device_;
};

TEST_F(StandInTest, ListsTheCameraWithItsDescription) {
  Configure("");
  ASSERT_TRUE(env_.loaded());
  EXPECT_EQ(1u, GetZelvanTetheringDeviceList());
  EXPECT_EQ("ZELVAN QS", ZcsCopyCurrentDeviceName());
  // A camera taken out of the file is gone at the next scan.
  FILE* f = _wfopen(devices_file_.c_str(), L"wb");
  std::fclose(f);
  EXPECT_EQ(0u, GetZelvanTetheringDeviceList());
}

struct FormCase {
  const char* name;
  const char* settings;
};

class StandInFormTest : public StandInTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(StandInFormTest, TransactionsKeepTheDataIntact) {
  Configure(GetParam().settings);
  OpenCamera();
  EXPECT_EQ(0, tz_test::SendWithout(device_.get(), kPlainOperation, nullptr, 0));
  EXPECT_EQ(0x2001u, tz_test::LastResponse());
  uint32_t params[2] = {1, 2};
  ASSERT_EQ(0, tz_test::SendWithData(device_.get(), kDataOperation, params, 2, Capture));
  EXPECT_EQ(0x2001u, tz_test::LastResponse());
  EXPECT_EQ(1, g_callbacks);
  EXPECT_TRUE(g_received == Pattern(300001)) << g_received.size();
}

INSTANTIATE_TEST_SUITE_P(Forms, StandInFormTest,
                         ::testing::Values(FormCase{"ui4", "size-form ui4\n"}, FormCase{"ui8", "size-form ui8\n"},
                                           FormCase{"unknown", "size-form unknown\n"},
                                           FormCase{"missing", "size-form missing\n"},
                                           FormCase{"chunks", "max-chunk 65536\n"},
                                           FormCase{"unknown_in_chunks", "size-form unknown\nmax-chunk 4096\n"}),
                         [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// The stand-in's cut data phase reaches the transport as one that ended
// before its announced size: a failed transaction, no data handed on.
TEST_F(StandInTest, ADataPhaseCutShortFailsTheTransaction) {
  Configure("cut-data 1000\n");
  OpenCamera();
  EXPECT_EQ(platform::wpd::kEInvalidData,
            tz_test::SendWithData(device_.get(), kDataOperation, nullptr, 0, Capture));
  EXPECT_TRUE(g_received.empty());
}

// A data phase that claims nearly 4 GiB and ends after 64 bytes: a failed
// transaction, and the stand-in never held more than arrived (the
// process's peak working set stays far below the claim).
TEST_F(StandInTest, AHugeLengthClaimFailsWithoutHoldingIt) {
  Configure("");
  OpenCamera();
  EXPECT_NE(0, tz_test::SendWithData(device_.get(), kHugeClaimOperation, nullptr, 0, Capture));
  EXPECT_EQ(0, g_callbacks);
  PROCESS_MEMORY_COUNTERS counters{};
  ASSERT_TRUE(::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters));
  EXPECT_LT(counters.PeakWorkingSetSize, size_t{1} << 30);
}

TEST_F(StandInTest, ChosenFailuresReachTheCallerUnchanged) {
  struct Case {
    const char* step;
    uint32_t hr;
  };
  const Case cases[] = {
      {"SendCommand#13", 0x8007001Fu}, {"Result#13", 0x80004005u}, {"SendCommand#15", 1u},
      {"Result#15", 0x8007000Eu},      {"Result#17", 0x80070015u}, {"SendCommand#12", 0x80042004u},
  };
  Configure("");
  OpenCamera();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    char line[96];
    std::snprintf(line, sizeof line, "fail %s 0x%08X\n", c.step, c.hr);
    // The device reads the file when it is opened: open a new one.
    device_.reset();
    Configure(line);
    OpenCamera();
    g_callbacks = 0;
    platform::wpd::HRESULT hr = std::string(c.step) == "SendCommand#12"
                               ? tz_test::SendWithout(device_.get(), kPlainOperation, nullptr, 0)
                               : tz_test::SendWithData(device_.get(), kDataOperation, nullptr, 0, Capture);
    EXPECT_EQ(static_cast<platform::wpd::HRESULT>(c.hr), hr);
    EXPECT_EQ(0, g_callbacks);
  }
}

TEST_F(StandInTest, OpenAndManagerFailuresAreSeenAsNoCamera) {
  Configure("fail Manager 0x80040154\n");
  ASSERT_TRUE(env_.loaded());
  EXPECT_EQ(0u, GetZelvanTetheringDeviceList());
  Configure("fail Open 0x800700AA\n");
  ASSERT_EQ(1u, GetZelvanTetheringDeviceList());
  std::u16string id;
  ASSERT_TRUE(CopyCurrentDeviceId(&id));
  ASSERT_EQ(wpd::kSOk, env_.CreatePortableDevice(&device_));
  std::unique_ptr<wpd::PortableDeviceValues> info;
  ASSERT_EQ(wpd::kSOk, GetClientInformation(&info));
  EXPECT_EQ(static_cast<wpd::HRESULT>(0x800700AAu), device_->Open(id.c_str(), info.get()));
}

}  // namespace
