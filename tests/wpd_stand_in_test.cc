// The portable-device stand-in DLL driven by the WPD client, as the helper
// drives it, against a small PTP camera on 127.0.0.1 run by the test: the
// device list and descriptions, transactions with their data intact for
// every size form and chunking, a data phase cut short, a data phase that
// claims nearly 4 GiB and ends, and failures chosen in the devices file
// reaching the caller unchanged. Then the strict mode, driven through the
// raw COM interfaces as WPD's own classes would be: the device list kept
// until refreshed, the stored texts, busy answers on a schedule counted in
// operations, transfer state kept as a driver keeps it, a camera that
// vanishes, Open's refusals and Cancel.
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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ptp_container.h"
#include "platform/windows/wpd_api.h"
#include "platform/windows/wpd_client.h"

using camera::CopyCurrentDeviceId;
using camera::GetClientInformation;
using camera::GetZelvanTetheringDeviceList;
using camera::ZcsCopyCurrentDeviceName;

namespace {

namespace wpd = platform::wpd;
namespace ptp = platform::ptp;

constexpr uint16_t kDataOperation = 0x1009;
constexpr uint16_t kPlainOperation = 0x9001;
// Answered with a data container claiming 0xFFFFFFF0 bytes, 64 of them
// sent, and the connection closed.
constexpr uint16_t kHugeClaimOperation = 0x9002;
// The camera closes the connection without answering.
constexpr uint16_t kVanishOperation = 0x9003;
// The camera answers only when the test releases it.
constexpr uint16_t kHoldOperation = 0x9005;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  return v;
}

// A PTP camera on 127.0.0.1 speaking the device-bus protocol: the
// description, then one transaction after another. kDataOperation answers
// with `data`, kHugeClaimOperation with a length claim it never fulfils,
// everything else with OK and no data. It keeps one session, as a camera
// does: OpenSession on another connection is answered Device Busy while
// the holder's connection lasts.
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
    Release();
    ::closesocket(listener_);
    thread_.join();
    for (std::thread& t : connections_) t.join();
    ::WSACleanup();
  }
  int port() const { return port_; }
  int transactions() const { return transactions_; }

  // Waits (with a generous deadline) until a kHoldOperation is held.
  bool WaitHolding() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return holding_; });
  }
  // Waits (with a generous deadline) until no connection holds the session.
  bool WaitSessionFree() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return session_ == INVALID_SOCKET; });
  }
  // Lets a held kHoldOperation (and every later one) be answered.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void Accept() {
    for (;;) {
      SOCKET s = ::accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      connections_.emplace_back([this, s] { Serve(s); });
    }
  }

  // True when the peer of `s` has closed it (its end of stream is waiting).
  static bool PeerGone(SOCKET s) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval now = {0, 0};
    char c;
    return ::select(0, &readable, nullptr, nullptr, &now) == 1 && ::recv(s, &c, 1, MSG_PEEK) == 0;
  }

  // The answer to a session operation on connection `s`.
  uint16_t Session(SOCKET s, uint16_t op) {
    std::lock_guard<std::mutex> lock(mu_);
    if (op == ptp::kOperationCloseSession) {
      if (session_ == s) session_ = INVALID_SOCKET;
      cv_.notify_all();
      return ptp::kResponseOk;
    }
    // A holder whose peer has gone has not read its end yet: a camera on a
    // cable sees it at once.
    if (session_ != INVALID_SOCKET && session_ != s && !PeerGone(session_)) return ptp::kResponseDeviceBusy;
    session_ = s;
    return ptp::kResponseOk;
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
      if (h.code == kVanishOperation) break;
      if (h.code == kHoldOperation) {
        std::unique_lock<std::mutex> lock(mu_);
        holding_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      }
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
      uint16_t code = ptp::kResponseOk;
      if (h.code == ptp::kOperationOpenSession || h.code == ptp::kOperationCloseSession) code = Session(s, h.code);
      std::vector<uint8_t> response;
      ptp::EncodeParamsContainer(ptp::kResponseContainer, code, h.transaction_id, nullptr, 0, &response);
      if (!WriteAll(s, response)) break;
    }
    {
      // The session ends with its connection, before the peer sees the end.
      std::lock_guard<std::mutex> lock(mu_);
      if (session_ == s) session_ = INVALID_SOCKET;
      cv_.notify_all();
    }
    ::closesocket(s);
  }

  const std::vector<uint8_t> data_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::atomic<int> transactions_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
  SOCKET session_ = INVALID_SOCKET;  // the connection holding the session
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
  // A new object of one of the DLL's classes.
  HRESULT Make(const CLSID& clsid, const IID& iid, void** object) { return options_.factory(clsid, iid, object); }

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
void Capture(uint8_t* data, uint32_t data_n_bytes) {
  ++g_callbacks;
  g_received.assign(data, data + data_n_bytes);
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

// --- Strict mode ---

namespace api = platform::wpd_api;

constexpr HRESULT kBusy = static_cast<HRESULT>(0x800700AAu);           // HRESULT_FROM_WIN32(ERROR_BUSY)
constexpr HRESULT kGenFailure = static_cast<HRESULT>(0x8007001Fu);     // HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)
constexpr HRESULT kAborted = static_cast<HRESULT>(0x800703E3u);        // HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED)
constexpr HRESULT kInsufficient = static_cast<HRESULT>(0x8007007Au);   // HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)
constexpr HRESULT kAlreadyOpened = static_cast<HRESULT>(0x802A0001u);  // E_WPD_DEVICE_ALREADY_OPENED
constexpr HRESULT kDeviceNotOpen = static_cast<HRESULT>(0x802A0002u);  // E_WPD_DEVICE_NOT_OPEN
constexpr uint32_t kDeviceBusy = 0x2019;
constexpr uint32_t kOk = 0x2001;
constexpr size_t kDataSize = 300001;

template <typename T>
struct Releaser {
  void operator()(T* p) const {
    if (p != nullptr) p->Release();
  }
};
template <typename T>
using Com = std::unique_ptr<T, Releaser<T>>;

PROPERTYKEY Key(const wpd::PropertyKey& key) { return api::ToPropertyKey(key); }

// What one SendCommand answered.
struct Answer {
  HRESULT hr = E_FAIL;          // SendCommand's own result
  HRESULT command_hr = E_FAIL;  // WPD_PROPERTY_COMMON_HRESULT
  ULONG response = 0;
  std::wstring context;
  std::vector<uint8_t> data;
};

class StrictTest : public StandInTest {
 protected:
  ~StrictTest() override { device_raw_.reset(); }

  template <typename T>
  Com<T> Make(const CLSID& clsid, const IID& iid) {
    void* object = nullptr;
    EXPECT_EQ(S_OK, env_.Make(clsid, iid, &object));
    return Com<T>(static_cast<T*>(object));
  }

  // Client information as the helper gives it, with a desired access when
  // `access` is not 0.
  Com<IPortableDeviceValues> ClientInformation(ULONG access) {
    auto info = Make<IPortableDeviceValues>(api::CLSID_PortableDeviceValues, api::IID_IPortableDeviceValues);
    info->SetStringValue(Key(wpd::WPD_CLIENT_NAME), L"test");
    if (access != 0) {
      PROPERTYKEY desired = Key(wpd::WPD_CLIENT_NAME);
      desired.pid = 9;  // WPD_CLIENT_DESIRED_ACCESS
      info->SetUnsignedIntegerValue(desired, access);
    }
    return info;
  }

  HRESULT OpenRaw(ULONG access = 0) {
    if (!device_raw_) device_raw_ = Make<api::IPortableDevice>(api::CLSID_PortableDeviceFTM, api::IID_IPortableDevice);
    return device_raw_->Open(L"usb-test-1", ClientInformation(access).get());
  }

  Com<IPortableDeviceValues> Command(ULONG id) {
    auto params = Make<IPortableDeviceValues>(api::CLSID_PortableDeviceValues, api::IID_IPortableDeviceValues);
    params->SetGuidValue(Key(wpd::WPD_PROPERTY_COMMON_COMMAND_CATEGORY), api::WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS);
    params->SetUnsignedIntegerValue(Key(wpd::WPD_PROPERTY_COMMON_COMMAND_ID), id);
    return params;
  }

  Answer Send(IPortableDeviceValues* params) {
    Answer answer;
    IPortableDeviceValues* raw = nullptr;
    answer.hr = device_raw_->SendCommand(0, params, &raw);
    Com<IPortableDeviceValues> out(raw);
    if (answer.hr != S_OK) return answer;
    out->GetErrorValue(Key(wpd::WPD_PROPERTY_COMMON_HRESULT), &answer.command_hr);
    out->GetUnsignedIntegerValue(Key(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE), &answer.response);
    LPWSTR context = nullptr;
    if (out->GetStringValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT), &context) == S_OK) {
      answer.context = context;
      ::CoTaskMemFree(context);
    }
    BYTE* bytes = nullptr;
    DWORD n = 0;
    if (out->GetBufferValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA), &bytes, &n) == S_OK) {
      answer.data.assign(bytes, bytes + n);
    }
    ::CoTaskMemFree(bytes);
    return answer;
  }

  // An execute command (12 without data, 13 with data to read).
  Answer Execute(ULONG id, uint16_t op) {
    auto params = Command(id);
    params->SetUnsignedIntegerValue(Key(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_CODE), op);
    auto list = Make<IPortableDevicePropVariantCollection>(api::CLSID_PortableDevicePropVariantCollection,
                                                           api::IID_IPortableDevicePropVariantCollection);
    params->SetIPortableDevicePropVariantCollectionValue(Key(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS), list.get());
    return Send(params.get());
  }

  Answer Read(const std::wstring& context, ULONG n) {
    auto params = Command(15);
    params->SetStringValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT), context.c_str());
    params->SetUnsignedIntegerValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ), n);
    std::vector<BYTE> buffer(n);
    params->SetBufferValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA), buffer.data(), n);
    return Send(params.get());
  }

  Answer End(const std::wstring& context) {
    auto params = Command(17);
    params->SetStringValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT), context.c_str());
    return Send(params.get());
  }

  Com<api::IPortableDevice> device_raw_;
};

// One step of a strict case and what it must answer. kPlain and kData name
// an operation (0: the camera's plain or data operation); kRead asks for
// `arg` bytes of the last transfer and must get `bytes` of them (the
// camera's data where it is the data operation's); kEnd ends the last
// transfer; kOpenAgain opens the open device once more.
enum class Step { kPlain, kData, kRead, kEnd, kOpenAgain };
struct Expect {
  Step step;
  uint32_t arg;
  HRESULT hr;
  HRESULT command_hr;
  uint32_t response;  // checked when the command succeeded and it is not 0
  uint32_t bytes;     // kRead
};

struct StrictCase {
  const char* name;
  const char* settings;
  std::vector<Expect> steps;
};

class StrictCaseTest : public StrictTest, public ::testing::WithParamInterface<StrictCase> {};

TEST_P(StrictCaseTest, AnswersAsTheDriverDoes) {
  Configure(std::string("strict\n") + GetParam().settings);
  ASSERT_TRUE(env_.loaded());
  ASSERT_EQ(S_OK, OpenRaw());
  std::wstring context;
  uint16_t data_op = 0;
  size_t offset = 0;
  const std::vector<uint8_t> pattern = Pattern(kDataSize);
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Expect& e = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    Answer a;
    switch (e.step) {
      case Step::kPlain:
        a = Execute(12, e.arg != 0 ? static_cast<uint16_t>(e.arg) : kPlainOperation);
        break;
      case Step::kData:
        data_op = e.arg != 0 ? static_cast<uint16_t>(e.arg) : kDataOperation;
        a = Execute(13, data_op);
        if (a.hr == S_OK && a.command_hr == S_OK) {
          context = a.context;
          offset = 0;
        }
        break;
      case Step::kRead:
        a = Read(context, e.arg);
        break;
      case Step::kEnd:
        a = End(context);
        break;
      case Step::kOpenAgain:
        EXPECT_EQ(e.hr, device_raw_->Open(L"usb-test-1", ClientInformation(0).get()));
        continue;
    }
    EXPECT_EQ(e.hr, a.hr);
    if (a.hr != S_OK) continue;
    EXPECT_EQ(e.command_hr, a.command_hr);
    if (a.command_hr != S_OK) continue;
    if (e.response != 0) {
      EXPECT_EQ(e.response, a.response);
    }
    if (e.step == Step::kRead) {
      ASSERT_EQ(e.bytes, a.data.size());
      if (data_op == kDataOperation) {
        EXPECT_TRUE(std::equal(a.data.begin(), a.data.end(), pattern.begin() + offset)) << "at " << offset;
      }
      offset += a.data.size();
    }
  }
}

constexpr HRESULT kOkHr = S_OK;
const Expect kPlainOk{Step::kPlain, 0, kOkHr, kOkHr, kOk, 0};
const Expect kPlainBusyWpd{Step::kPlain, 0, kBusy, kOkHr, 0, 0};
const Expect kPlainBusyCamera{Step::kPlain, 0, kOkHr, kOkHr, kDeviceBusy, 0};
const Expect kDataOk{Step::kData, 0, kOkHr, kOkHr, 0, 0};
const Expect kReadAll{Step::kRead, kDataSize, kOkHr, kOkHr, 0, kDataSize};
const Expect kEndOk{Step::kEnd, 0, kOkHr, kOkHr, kOk, 0};
const Expect kGone{Step::kPlain, 0, kDeviceNotOpen, kOkHr, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Strict, StrictCaseTest,
    ::testing::Values(
        // Busy on a schedule of operations: SendCommand answers ERROR_BUSY,
        // or the camera answers Device Busy (also to a data operation, whose
        // transfer then holds nothing), and the camera is untouched by it.
        StrictCase{"busy_first_wpd", "busy first 2 wpd\n", {kPlainBusyWpd, kPlainBusyWpd, kPlainOk, kDataOk, kReadAll, kEndOk}},
        StrictCase{"busy_first_camera",
                   "busy first 2 camera\n",
                   {kPlainBusyCamera,
                    kDataOk,
                    {Step::kRead, 100, kOkHr, kOkHr, 0, 0},
                    {Step::kEnd, 0, kOkHr, kOkHr, kDeviceBusy, 0},
                    kPlainOk}},
        StrictCase{"busy_every_third_poll",
                   "busy every 3 wpd 0x9001\n",
                   {kPlainOk, kPlainOk, kPlainBusyWpd, kDataOk, kReadAll, kEndOk, kPlainOk, kPlainOk, kPlainBusyWpd}},
        StrictCase{"busy_from_second_for_two",
                   "busy from 2 2 camera\n",
                   {kPlainOk, kPlainBusyCamera, kPlainBusyCamera, kPlainOk}},
        // A burst counted among one operation code only: the data
        // operation between does not move it.
        StrictCase{"busy_from_counts_its_operation_only",
                   "busy from 2 2 wpd 0x9001\n",
                   {kPlainOk, kDataOk, kReadAll, kEndOk, kPlainBusyWpd, kDataOk, kReadAll, kEndOk, kPlainBusyWpd, kPlainOk}},
        // READ_DATA reads as it goes, and nothing past the end.
        StrictCase{"reads_in_parts_then_nothing",
                   "",
                   {kDataOk,
                    {Step::kRead, 100000, kOkHr, kOkHr, 0, 100000},
                    {Step::kRead, 300000, kOkHr, kOkHr, 0, kDataSize - 100000},
                    {Step::kRead, 10, kOkHr, kOkHr, 0, 0},
                    kEndOk,
                    kPlainOk}},
        StrictCase{"max_chunk", "max-chunk 4096\n", {kDataOk, {Step::kRead, 10000, kOkHr, kOkHr, 0, 4096}, kEndOk, kPlainOk}},
        StrictCase{"cut_data",
                   "cut-data 1000\n",
                   {kDataOk, {Step::kRead, kDataSize, kOkHr, kOkHr, 0, 1000}, {Step::kRead, 10, kOkHr, kOkHr, 0, 0}, kEndOk, kPlainOk}},
        // A transfer left open makes a new operation busy; ending it with
        // data unread drains it, and the camera stays in step.
        StrictCase{"open_transfer_makes_commands_busy",
                   "",
                   {kDataOk, {Step::kPlain, 0, kBusy, kOkHr, 0, 0}, {Step::kData, 0, kBusy, kOkHr, 0, 0}, kReadAll, kEndOk, kPlainOk}},
        StrictCase{"end_drains_unread_data", "", {kDataOk, {Step::kRead, 10, kOkHr, kOkHr, 0, 10}, kEndOk, kPlainOk, kDataOk, kReadAll, kEndOk}},
        StrictCase{"end_without_reading", "", {kDataOk, kEndOk, kPlainOk}},
        // The camera vanishes between two READ_DATA, or between a command
        // and its response.
        StrictCase{"vanish_between_reads",
                   "",
                   {{Step::kData, kHugeClaimOperation, kOkHr, kOkHr, 0, 0},
                    {Step::kRead, 32, kOkHr, kOkHr, 0, 32},
                    {Step::kRead, 64, kOkHr, kGenFailure, 0, 0},
                    {Step::kRead, 64, kOkHr, kGenFailure, 0, 0},
                    {Step::kEnd, 0, kOkHr, kGenFailure, 0, 0},
                    kGone}},
        StrictCase{"vanish_before_response", "", {{Step::kPlain, kVanishOperation, kOkHr, kGenFailure, 0, 0}, kGone, kGone}},
        StrictCase{"second_open", "", {{Step::kOpenAgain, 0, kAlreadyOpened, kOkHr, 0, 0}, kPlainOk}}),
    [](const ::testing::TestParamInfo<StrictCase>& info) { return std::string(info.param.name); });

// The device list is made once per process and renewed only by
// RefreshDeviceList: a camera plugged in or pulled out is seen after it,
// by the manager that refreshed and by every later one.
TEST_F(StrictTest, TheDeviceListIsKeptUntilRefreshed) {
  Configure("strict\n");
  ASSERT_TRUE(env_.loaded());
  auto count = [](api::IPortableDeviceManager* m) {
    DWORD n = 99;
    EXPECT_EQ(S_OK, m->GetDevices(nullptr, &n));
    return n;
  };
  auto first = Make<api::IPortableDeviceManager>(api::CLSID_PortableDeviceManager, api::IID_IPortableDeviceManager);
  ASSERT_EQ(S_OK, first->RefreshDeviceList());  // an earlier case of this process may have made the list
  EXPECT_EQ(1u, count(first.get()));
  FILE* f = _wfopen(devices_file_.c_str(), L"wb");
  std::fputs("strict\n", f);
  std::fclose(f);
  auto second = Make<api::IPortableDeviceManager>(api::CLSID_PortableDeviceManager, api::IID_IPortableDeviceManager);
  EXPECT_EQ(1u, count(first.get()));
  EXPECT_EQ(1u, count(second.get())) << "a new manager made a new list";
  ASSERT_EQ(S_OK, second->RefreshDeviceList());
  EXPECT_EQ(0u, count(second.get()));
  auto third = Make<api::IPortableDeviceManager>(api::CLSID_PortableDeviceManager, api::IID_IPortableDeviceManager);
  EXPECT_EQ(0u, count(third.get()));
  Configure("strict\n");
  EXPECT_EQ(0u, count(third.get()));
  ASSERT_EQ(S_OK, third->RefreshDeviceList());
  EXPECT_EQ(1u, count(third.get()));
}

// The texts stored for the device, never the camera's; a size query, an
// exact buffer, and a short buffer answered ERROR_INSUFFICIENT_BUFFER with
// the size needed.
TEST_F(StrictTest, TextsComeFromTheStoredDevice) {
  Configure("strict\ndescription ZELVAN QS-1\nfriendly-name Studio camera\nmanufacturer Zelvan Ltd\n"
            "device usb-test-2 127.0.0.1:1\n");
  ASSERT_TRUE(env_.loaded());
  auto m = Make<api::IPortableDeviceManager>(api::CLSID_PortableDeviceManager, api::IID_IPortableDeviceManager);
  ASSERT_EQ(S_OK, m->RefreshDeviceList());
  using Getter = HRESULT (STDMETHODCALLTYPE api::IPortableDeviceManager::*)(LPCWSTR, WCHAR*, DWORD*);
  struct Case {
    const char* name;
    Getter getter;
    const wchar_t* id;
    std::wstring text;
  };
  const Case cases[] = {
      {"description", &api::IPortableDeviceManager::GetDeviceDescription, L"usb-test-1", L"ZELVAN QS-1"},
      {"friendly name", &api::IPortableDeviceManager::GetDeviceFriendlyName, L"usb-test-1", L"Studio camera"},
      {"manufacturer", &api::IPortableDeviceManager::GetDeviceManufacturer, L"usb-test-1", L"Zelvan Ltd"},
      // Nothing stored: empty, although the device's camera is not there.
      {"description, none stored", &api::IPortableDeviceManager::GetDeviceDescription, L"usb-test-2", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DWORD need = static_cast<DWORD>(c.text.size() + 1);
    DWORD cch = 0;
    ASSERT_EQ(S_OK, (m.get()->*c.getter)(c.id, nullptr, &cch));
    EXPECT_EQ(need, cch);
    std::vector<WCHAR> buffer(need + 4, L'#');
    cch = need;
    ASSERT_EQ(S_OK, (m.get()->*c.getter)(c.id, buffer.data(), &cch));
    EXPECT_EQ(c.text, std::wstring(buffer.data()));
    if (need > 1) {
      std::fill(buffer.begin(), buffer.end(), L'#');
      cch = need - 1;
      EXPECT_EQ(kInsufficient, (m.get()->*c.getter)(c.id, buffer.data(), &cch));
      EXPECT_EQ(need, cch);
      EXPECT_EQ(L'#', buffer[need - 2]) << "a refused buffer was written";
    }
  }
}

// Open refuses write access where policy denies it; a read-only client is
// let in, and its commands are refused.
TEST_F(StrictTest, OpenAnswersAccessDeniedWherePolicyDeniesWrite) {
  struct Case {
    const char* settings;
    ULONG access;  // 0: none given (WPD's default, read and write)
    HRESULT open;
    HRESULT command;
  };
  const Case cases[] = {
      {"", 0, S_OK, S_OK},
      {"deny-write\n", 0, E_ACCESSDENIED, S_OK},
      {"deny-write\n", GENERIC_READ | GENERIC_WRITE, E_ACCESSDENIED, S_OK},
      {"deny-write\n", GENERIC_READ, S_OK, E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " access " + std::to_string(c.access));
    device_raw_.reset();
    Configure(std::string("strict\n") + c.settings);
    ASSERT_TRUE(env_.loaded());
    ASSERT_EQ(c.open, OpenRaw(c.access));
    if (c.open != S_OK) continue;
    Answer a = Execute(12, kPlainOperation);
    EXPECT_EQ(c.command, a.hr);
    if (c.command == S_OK) {
      EXPECT_EQ(kOk, a.response);
    }
  }
}

// In lenient mode a camera that vanished mid-transaction fails that
// command; the same device object opened again starts afresh with the
// camera (nothing of the lost transaction is waited for).
TEST_F(StrictTest, LenientDeviceOpenedAgainAfterItsCameraVanished) {
  Configure("");
  ASSERT_TRUE(env_.loaded());
  ASSERT_EQ(S_OK, OpenRaw());
  Answer lost = Execute(12, kVanishOperation);
  EXPECT_EQ(S_OK, lost.hr);
  EXPECT_NE(S_OK, lost.command_hr);
  ASSERT_EQ(S_OK, OpenRaw());
  EXPECT_EQ(kOk, Execute(12, kPlainOperation).response);
}

// Cancel ends the pending call only: the device stays open and usable, and
// a Cancel with nothing pending touches nothing.
TEST_F(StrictTest, CancelEndsThePendingCallOnly) {
  Configure("strict\n");
  ASSERT_TRUE(env_.loaded());
  ASSERT_EQ(S_OK, OpenRaw());
  EXPECT_EQ(S_OK, device_raw_->Cancel());
  EXPECT_EQ(kOk, Execute(12, kPlainOperation).response);
  Answer held;
  std::thread call([&] { held = Execute(12, kHoldOperation); });
  ASSERT_TRUE(camera_.WaitHolding());
  EXPECT_EQ(S_OK, device_raw_->Cancel());
  call.join();
  EXPECT_EQ(kAborted, held.hr);
  camera_.Release();
  Answer after = Execute(12, kPlainOperation);
  EXPECT_EQ(S_OK, after.hr);
  EXPECT_EQ(S_OK, after.command_hr);
  EXPECT_EQ(kOk, after.response);
  Answer data = Execute(13, kDataOperation);
  ASSERT_EQ(S_OK, data.command_hr);
  EXPECT_TRUE(Read(data.context, kDataSize).data == Pattern(kDataSize));
  EXPECT_EQ(kOk, End(data.context).response);
}

// The camera keeps one session: while one device object holds it, another
// client's Open answers E_WPD_DEVICE_ALREADY_OPENED. Closing the holder
// after a call that Cancel ended does not wait for the camera's answer to
// it (the camera may never give one), and lets the camera go.
TEST_F(StrictTest, ACameraHeldOpenElsewhereIsRefusedUntilLetGo) {
  Configure("strict\n");
  ASSERT_TRUE(env_.loaded());
  ASSERT_EQ(S_OK, OpenRaw());
  auto other = Make<api::IPortableDevice>(api::CLSID_PortableDeviceFTM, api::IID_IPortableDevice);
  EXPECT_EQ(kAlreadyOpened, other->Open(L"usb-test-1", ClientInformation(0).get()));
  Answer held;
  std::thread call([&] { held = Execute(12, kHoldOperation); });
  ASSERT_TRUE(camera_.WaitHolding());
  EXPECT_EQ(S_OK, device_raw_->Cancel());
  call.join();
  EXPECT_EQ(kAborted, held.hr);
  auto closing = std::async(std::launch::async, [this] { return device_raw_->Close(); });
  EXPECT_EQ(std::future_status::ready, closing.wait_for(std::chrono::seconds(30)))
      << "Close waited for the answer to the cancelled call";
  camera_.Release();
  EXPECT_EQ(S_OK, closing.get());
  ASSERT_TRUE(camera_.WaitSessionFree());
  ASSERT_EQ(S_OK, other->Open(L"usb-test-1", ClientInformation(0).get()));
  device_raw_ = std::move(other);
  EXPECT_EQ(kOk, Execute(12, kPlainOperation).response);
}

}  // namespace
