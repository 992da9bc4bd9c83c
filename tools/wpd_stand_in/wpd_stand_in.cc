// The portable-device stand-in: an in-process COM server (a DLL registered
// in a Wine prefix with regsvr32) for the four portable-device classes the
// helper creates: the device manager, the free-threaded device, the values
// object and the parameter collection. Each device it lists is one camera
// stand-in (tz_camera_sim) reached over TCP on 127.0.0.1, since Wine has no
// Unix-domain sockets; the connection speaks the device-bus protocol
// (docs/device-bus.md): the description, then PTP containers.
//
// Which cameras exist: the devices file, named by the environment variable
// TZ_WPD_STAND_IN_DEVICES (a Windows path), else wpd_stand_in_devices.txt
// beside the DLL. It is read afresh by every new manager (every scan) and
// every Open, so a test plugs a camera in or out by rewriting it. One
// setting or device per line; a line whose first word begins with '#' is
// a comment:
//   device <pnp-id> <host>:<port>    a camera stand-in
//   size-form ui4|ui8|unknown|missing  how the total data size is reported
//   max-chunk <bytes>                 most bytes one READ_DATA returns
//   cut-data <bytes>                  a data phase ends after this many bytes
//   fail <step> <hresult>             the step answers the HRESULT (hex or
//                                     decimal); steps: Manager, Device,
//                                     Open, SendCommand#<id>, Result#<id>
//                                     (the command's own HRESULT)
// Strict mode, as the real service and MTP class driver behave (the
// environment variable TZ_WPD_STAND_IN_STRICT=1 turns it on as well):
//   strict
//   description <text>                the texts stored for the device line
//   friendly-name <text>              above, as when the device was
//   manufacturer <text>               installed (empty when not given)
//   deny-write                        policy denies write access
//   busy first <n> wpd|camera [<op>]      the first n operations after Open
//   busy every <k> wpd|camera [<op>]      every k-th operation
//   busy from <k> <n> wpd|camera [<op>]   n operations from the k-th
// (with <op>, only operations of that code are counted)
// Busy is counted in operations (execute commands), never in time: "wpd"
// has SendCommand answer HRESULT_FROM_WIN32(ERROR_BUSY), "camera" answers
// the response Device Busy without reaching the camera.
//
// What it does as WPD does: the MTP-extension commands (12 without data,
// 13 with data to read, 15 READ_DATA, 17 END_DATA_TRANSFER) with the
// operation code and the parameter collection, the transfer context
// string, the total data size, READ_DATA with the caller's buffer and
// count returning the next chunk, END_DATA_TRANSFER with the response code,
// and WPD_PROPERTY_COMMON_HRESULT in every result. Open opens a PTP session
// (CloseSession at Close).
//
// Lenient mode (the default): the device list is read at every new
// manager, the description comes from the camera and a short buffer is cut,
// a command reads its whole data phase and response at once, a new command
// drops an open transfer, Cancel breaks the connection, a second Open
// answers ERROR_ALREADY_INITIALIZED.
//
// Strict mode, where the documentation is silent the harsher choice:
// - The device list is made once per process and renewed only by
//   RefreshDeviceList (of any manager).
// - Description, friendly name and manufacturer come from the devices file;
//   a buffer too small answers HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)
//   with the size needed, terminator included, in the count.
// - READ_DATA reads from the camera as it goes; READ_DATA past the end
//   answers 0 bytes; END_DATA_TRANSFER drains unread data, then reads the
//   response; a new operation while a transfer is open answers ERROR_BUSY.
// - A camera gone between a command and its response, or during a data
//   phase: that call's result (and every later READ_DATA or
//   END_DATA_TRANSFER of the transfer) is HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)
//   (0x8007001F, the code field reports give in END_DATA_TRANSFER); every
//   later command on the device answers E_WPD_DEVICE_NOT_OPEN (0x802A0002,
//   the code field reports give after an unplug).
// - A second Open answers E_WPD_DEVICE_ALREADY_OPENED; Open asking for
//   write access (the default) answers E_ACCESSDENIED under deny-write, and
//   a read-only client's commands answer E_ACCESSDENIED.
// - Cancel ends the pending call only (ERROR_OPERATION_ABORTED); a transfer
//   it interrupts is gone; the device stays usable (the next command first
//   reads what is left of the interrupted transaction). Close then drops
//   the link instead of waiting for that transaction (in both modes).
// - Open of a camera another client holds (its OpenSession answered Device
//   Busy) answers E_WPD_DEVICE_ALREADY_OPENED.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/ptp_container.h"
#include "platform/windows/wpd_api.h"
#include "platform/windows/wpd_profile.h"
#include "tools/wpd_stand_in/com_object.h"
#include "tools/wpd_stand_in/wpd_values_object.h"

namespace wpd_stand_in {
namespace {

namespace api = platform::wpd_api;
namespace ptp = platform::ptp;
namespace wpd = platform::wpd;

HMODULE g_module = nullptr;
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

// --- The devices file ---

// WPD's own codes (facility 42) and the MTP driver's answers.
constexpr HRESULT kAlreadyOpened = static_cast<HRESULT>(0x802A0001u);  // E_WPD_DEVICE_ALREADY_OPENED
constexpr HRESULT kDeviceNotOpen = static_cast<HRESULT>(0x802A0002u);  // E_WPD_DEVICE_NOT_OPEN
const HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_BUSY);
const HRESULT kGenFailure = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
const HRESULT kAborted = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);

struct Config {
  struct Device {
    std::wstring id;
    std::string host;
    int port = 0;
    std::wstring description;
    std::wstring friendly_name;
    std::wstring manufacturer;
  };
  // Operations answered busy: the n-th operation after Open (counted from 1,
  // among those of code `op` when op is not 0) is busy when it lies in
  // [from, from + count), or, for `every`, when it is a multiple of every.
  struct Busy {
    uint32_t from = 0;
    uint32_t count = 0;
    uint32_t every = 0;
    uint32_t op = 0;
    bool camera = false;  // the camera answers Device Busy; else SendCommand answers ERROR_BUSY

    bool Hits(uint32_t n) const { return every > 0 ? n % every == 0 : n >= from && n - from < count; }
  };
  std::vector<Device> devices;
  std::string size_form = "ui4";
  uint32_t max_chunk = UINT32_MAX;
  uint32_t cut_data = UINT32_MAX;
  std::map<std::string, HRESULT> fails;
  bool strict = false;
  bool deny_write = false;
  std::vector<Busy> busy;

  HRESULT Fail(const std::string& step) const {
    auto it = fails.find(step);
    return it == fails.end() ? S_OK : it->second;
  }
  const Device* Find(const wchar_t* id) const {
    for (const Device& d : devices) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }
};

std::wstring Widen(const std::string& text) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::wstring ConfigPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableW(L"TZ_WPD_STAND_IN_DEVICES", buf, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return buf;
  n = ::GetModuleFileNameW(g_module, buf, MAX_PATH);
  std::wstring path(buf, n);
  size_t slash = path.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + L"wpd_stand_in_devices.txt";
}

// The rest of a line after its first word, leading blanks dropped.
std::wstring RestOfLine(std::istringstream& words) {
  std::string rest;
  std::getline(words >> std::ws, rest);
  if (!rest.empty() && rest.back() == '\r') rest.pop_back();
  return Widen(rest);
}

bool StrictFromEnvironment() {
  wchar_t value[8];
  DWORD n = ::GetEnvironmentVariableW(L"TZ_WPD_STAND_IN_STRICT", value, 8);
  return n == 1 && value[0] == L'1';
}

Config ReadConfig() {
  Config config;
  config.strict = StrictFromEnvironment();
  std::wstring wpath = ConfigPath();
  FILE* f = _wfopen(wpath.c_str(), L"rb");
  if (f == nullptr) return config;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  std::fclose(f);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string what;
    if (!(words >> what) || what[0] == '#') continue;
    if (what == "device") {
      std::string id, address;
      words >> id >> address;
      size_t colon = address.rfind(':');
      if (id.empty() || colon == std::string::npos) continue;
      Config::Device device;
      device.id = Widen(id);
      device.host = address.substr(0, colon);
      device.port = std::atoi(address.c_str() + colon + 1);
      config.devices.push_back(device);
    } else if (what == "size-form") {
      words >> config.size_form;
    } else if (what == "max-chunk") {
      words >> config.max_chunk;
    } else if (what == "cut-data") {
      words >> config.cut_data;
    } else if (what == "fail") {
      std::string step, value;
      words >> step >> value;
      config.fails[step] = static_cast<HRESULT>(std::strtoul(value.c_str(), nullptr, 0));
    } else if (what == "strict") {
      config.strict = true;
    } else if (what == "deny-write") {
      config.deny_write = true;
    } else if (what == "description" || what == "friendly-name" || what == "manufacturer") {
      if (config.devices.empty()) continue;
      Config::Device& device = config.devices.back();
      (what == "description" ? device.description
                             : what == "friendly-name" ? device.friendly_name : device.manufacturer) = RestOfLine(words);
    } else if (what == "busy") {
      std::string form, how, op;
      Config::Busy busy;
      words >> form;
      if (form == "first") {
        busy.from = 1;
        words >> busy.count >> how >> op;
      } else if (form == "every") {
        words >> busy.every >> how >> op;
      } else if (form == "from") {
        words >> busy.from >> busy.count >> how >> op;
      } else {
        continue;
      }
      if (how != "wpd" && how != "camera") continue;
      busy.camera = how == "camera";
      busy.op = static_cast<uint32_t>(std::strtoul(op.c_str(), nullptr, 0));
      config.busy.push_back(busy);
    }
  }
  return config;
}

// --- A connection to one camera stand-in ---

class Connection {
 public:
  ~Connection() { Close(); }

  HRESULT Connect(const Config::Device& device, std::string* description) {
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return E_FAIL;
    started_ = true;
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(device.port));
    if (::inet_pton(AF_INET, device.host.c_str(), &addr.sin_addr) != 1) return E_INVALIDARG;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return HRESULT_FROM_WIN32(::WSAGetLastError());
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      HRESULT hr = HRESULT_FROM_WIN32(::WSAGetLastError());
      ::closesocket(s);
      return hr;
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    socket_ = s;
    uint8_t len[4];
    HRESULT hr = ReadExact(len, 4);
    if (hr != S_OK) return hr;
    uint32_t n = platform::GetLe32(len);
    if (n > 1024) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    description->assign(n, '\0');
    return n == 0 ? S_OK : ReadExact(reinterpret_cast<uint8_t*>(&(*description)[0]), n);
  }

  // Breaks the connection; a blocked read returns. Any thread.
  void Break() {
    SOCKET s = socket_;
    if (s != INVALID_SOCKET) ::shutdown(s, SD_BOTH);
  }

  void Close() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
    in_flight_ = false;
    data_left_ = 0;
    last_sent_ = 0;
    last_answered_ = 0;
    if (started_) ::WSACleanup();
    started_ = false;
  }

  bool open() const { return socket_ != INVALID_SOCKET; }
  // A transaction whose response has not been read (a Cancel interrupted it).
  bool in_flight() const { return in_flight_; }

  struct Reply {
    uint16_t code = 0;
    std::vector<uint32_t> params;
    std::vector<uint8_t> data;
  };

  // One PTP transaction, its data phase read whole. Any failure breaks the
  // connection for good.
  HRESULT Transact(uint16_t op, const std::vector<uint32_t>& params, Reply* reply) {
    bool has_data = false;
    uint32_t size = 0;
    HRESULT hr = Start(op, params, &has_data, &size, reply);
    if (hr != S_OK || !has_data) return hr;
    hr = ReadGrowing(size, &reply->data);
    if (hr != S_OK) return Lose(hr);
    data_left_ = 0;
    return Finish(reply);
  }

  // The first half of a transaction: sends the command and reads the next
  // container's header. With a data phase, *has_data is set and *size holds
  // its length, read then with ReadData and ended with Finish; without one
  // the response is read into *reply. What is left of a transaction a
  // Cancel interrupted is read first. Fails with ERROR_OPERATION_ABORTED,
  // the connection kept, when Cancel comes before the camera answers.
  HRESULT Start(uint16_t op, const std::vector<uint32_t>& params, bool* has_data, uint32_t* size, Reply* reply) {
    if (!open()) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    *has_data = false;
    if (in_flight_) {
      Reply stale;
      HRESULT hr = Finish(&stale);
      if (hr != S_OK) return hr;
    }
    std::vector<uint8_t> command;
    if (!ptp::EncodeParamsContainer(ptp::kCommandContainer, op, tid_, params.data(), params.size(), &command)) {
      return E_INVALIDARG;
    }
    tid_in_flight_ = tid_++;
    if (platform::WpdProfileOn()) {
      const int64_t now = platform::WpdProfileTicks();
      if (last_sent_ != 0) platform::WpdProfileAdd(platform::WpdStep::kStandInPeriod, now - last_sent_);
      if (last_answered_ != 0) platform::WpdProfileAdd(platform::WpdStep::kStandInGap, now - last_answered_);
      last_sent_ = now;
      last_answered_ = 0;
    }
    HRESULT hr = WriteAll(command.data(), command.size());
    if (hr != S_OK) return Lose(hr);
    in_flight_ = true;
    ptp::ContainerHeader header;
    hr = ReadHeader(&header);
    if (hr != S_OK) return hr == kAborted ? hr : Lose(hr);
    if (header.transaction_id != tid_in_flight_) return Lose(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    if (header.type == ptp::kDataContainer) {
      *has_data = true;
      *size = header.length - ptp::kContainerHeaderSize;
      data_left_ = *size;
      return S_OK;
    }
    return ReadResponse(header, reply);
  }

  // Up to `n` bytes of the data phase (fewer at its end) into `out`.
  HRESULT ReadData(uint8_t* out, uint32_t n, uint32_t* got) {
    *got = 0;
    if (!open()) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    n = std::min(n, data_left_);
    HRESULT hr = n == 0 ? S_OK : ReadExact(out, n);
    if (hr != S_OK) return hr == kAborted ? hr : Lose(hr);
    data_left_ -= n;
    *got = n;
    return S_OK;
  }

  // Ends the transaction: reads what is left of the data phase (dropped)
  // and the response.
  HRESULT Finish(Reply* reply) {
    if (!open()) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    uint8_t sink[4096];
    while (data_left_ > 0) {
      uint32_t got = 0;
      HRESULT hr = ReadData(sink, sizeof sink, &got);
      if (hr != S_OK) return hr;
    }
    ptp::ContainerHeader header;
    HRESULT hr = ReadHeader(&header);
    if (hr != S_OK) return hr == kAborted ? hr : Lose(hr);
    return ReadResponse(header, reply);
  }

  // Makes reads wait interruptibly: Cancel then ends the read in progress,
  // if nothing of what it waits for has arrived yet.
  void set_cancellable(bool cancellable) { cancellable_ = cancellable; }
  // Starts a call: a Cancel made before it does not touch it.
  void Arm() { seen_cancels_ = cancels_.load(); }
  // Ends the pending read of the armed call. Any thread.
  void Cancel() { ++cancels_; }

 private:
  HRESULT ReadResponse(const ptp::ContainerHeader& header, Reply* reply) {
    if (header.type != ptp::kResponseContainer || header.transaction_id != tid_in_flight_) {
      return Lose(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    }
    uint32_t payload = header.length - ptp::kContainerHeaderSize;
    if (payload > 4 * ptp::kMaxContainerParams || payload % 4 != 0) return Lose(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    uint8_t bytes[4 * ptp::kMaxContainerParams];
    if (payload > 0) {
      HRESULT hr = ReadExact(bytes, payload);
      if (hr != S_OK) return hr == kAborted ? hr : Lose(hr);
    }
    for (uint32_t i = 0; i < payload / 4; ++i) reply->params.push_back(platform::GetLe32(bytes + 4 * i));
    reply->code = header.code;
    in_flight_ = false;
    if (platform::WpdProfileOn()) last_answered_ = platform::WpdProfileTicks();
    return S_OK;
  }

  HRESULT Lose(HRESULT hr) {
    Close();
    return hr;
  }

  HRESULT ReadHeader(ptp::ContainerHeader* header) {
    uint8_t bytes[ptp::kContainerHeaderSize];
    HRESULT hr = ReadExact(bytes, sizeof bytes);
    if (hr != S_OK) return hr;
    return ptp::DecodeContainerHeader(bytes, sizeof bytes, header) ? S_OK : HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }

  // Waits for the socket to have bytes; ERROR_OPERATION_ABORTED when a
  // Cancel came first.
  HRESULT WaitReadable() {
    for (;;) {
      if (cancels_.load() != seen_cancels_) return kAborted;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(socket_, &readable);
      timeval tick = {0, 20000};  // how often a Cancel is looked for
      int r = ::select(0, &readable, nullptr, nullptr, &tick);
      if (r < 0) return HRESULT_FROM_WIN32(::WSAGetLastError());
      if (r > 0) return S_OK;
    }
  }

  // A read that has begun to arrive is never cut: the stream stays in step.
  HRESULT ReadExact(uint8_t* out, size_t n) {
    platform::WpdStepTimer timer(platform::WpdStep::kStandInSocket);
    size_t got = 0;
    if (cancellable_ && n > 0) {
      HRESULT hr = WaitReadable();
      if (hr != S_OK) return hr;
    }
    while (got < n) {
      int chunk = static_cast<int>(std::min<size_t>(n - got, 1 << 20));
      int r = ::recv(socket_, reinterpret_cast<char*>(out + got), chunk, 0);
      if (r == 0) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
      if (r < 0) return HRESULT_FROM_WIN32(::WSAGetLastError());
      got += static_cast<size_t>(r);
    }
    return S_OK;
  }

  // Reads `n` bytes into *out, which grows only by what arrives: a length
  // claim alone (up to 4 GiB) allocates nothing.
  HRESULT ReadGrowing(size_t n, std::vector<uint8_t>* out) {
    out->clear();
    while (out->size() < n) {
      const size_t have = out->size();
      out->resize(have + std::min<size_t>(n - have, 1 << 20));
      HRESULT hr = ReadExact(out->data() + have, out->size() - have);
      if (hr != S_OK) return hr;
    }
    return S_OK;
  }

  HRESULT WriteAll(const uint8_t* in, size_t n) {
    platform::WpdStepTimer timer(platform::WpdStep::kStandInSocket);
    size_t sent = 0;
    while (sent < n) {
      int r = ::send(socket_, reinterpret_cast<const char*>(in + sent), static_cast<int>(n - sent), 0);
      if (r <= 0) return HRESULT_FROM_WIN32(::WSAGetLastError());
      sent += static_cast<size_t>(r);
    }
    return S_OK;
  }

  SOCKET socket_ = INVALID_SOCKET;
  bool started_ = false;
  uint32_t tid_ = 0;
  uint32_t tid_in_flight_ = 0;
  bool in_flight_ = false;  // a response is still to be read
  int64_t last_sent_ = 0;   // when the last command went out (profile ticks)
  int64_t last_answered_ = 0;  // when its response was read (profile ticks)
  uint32_t data_left_ = 0;  // bytes of the data phase not read yet
  bool cancellable_ = false;
  std::atomic<unsigned> cancels_{0};
  unsigned seen_cancels_ = 0;
};

// --- COM plumbing ---

// A COM object of this server: counted while it lives, so that the DLL is
// not unloaded under it.
template <typename Interface>
class Object : public ComObject<Interface> {
 protected:
  explicit Object(const IID& iid) : ComObject<Interface>(iid) { ++g_objects; }
  ~Object() override { --g_objects; }
};

// Copies `text` into the caller's buffer of *cch characters. A null buffer
// asks for the size (terminator included). A buffer too small is cut in
// lenient mode; strict mode answers ERROR_INSUFFICIENT_BUFFER with the size
// needed in *cch, as WPD does.
HRESULT CopyText(const std::wstring& text, WCHAR* buffer, DWORD* cch, bool strict) {
  if (cch == nullptr) return E_POINTER;
  DWORD need = static_cast<DWORD>(text.size() + 1);
  if (buffer == nullptr) {
    *cch = need;
    return S_OK;
  }
  if (strict && *cch < need) {
    *cch = need;
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  if (*cch == 0) return E_INVALIDARG;
  DWORD n = std::min(*cch, need);
  std::memcpy(buffer, text.c_str(), (n - 1) * sizeof(WCHAR));
  buffer[n - 1] = 0;
  *cch = n;
  return S_OK;
}

// The device list strict mode keeps for the whole process, made by the
// first manager and renewed only by RefreshDeviceList.
std::mutex g_list_mu;
std::vector<Config::Device>* g_list = nullptr;  // never freed: lives as long as the process

std::vector<Config::Device> CachedDeviceList(const Config& config, bool refresh) {
  std::lock_guard<std::mutex> lock(g_list_mu);
  if (g_list == nullptr) {
    g_list = new std::vector<Config::Device>(config.devices);
  } else if (refresh) {
    *g_list = config.devices;
  }
  return *g_list;
}

class Manager : public Object<api::IPortableDeviceManager> {
 public:
  Manager() : Object(api::IID_IPortableDeviceManager), config_(ReadConfig()) {
    if (config_.strict) config_.devices = CachedDeviceList(config_, false);
  }

  HRESULT STDMETHODCALLTYPE GetDevices(LPWSTR* ids, DWORD* count) override {
    if (count == nullptr) return E_POINTER;
    if (ids == nullptr) {
      *count = static_cast<DWORD>(config_.devices.size());
      return S_OK;
    }
    DWORD n = std::min<DWORD>(*count, static_cast<DWORD>(config_.devices.size()));
    for (DWORD i = 0; i < n; ++i) {
      const std::wstring& id = config_.devices[i].id;
      ids[i] = static_cast<LPWSTR>(::CoTaskMemAlloc((id.size() + 1) * sizeof(WCHAR)));
      if (ids[i] == nullptr) return E_OUTOFMEMORY;
      std::memcpy(ids[i], id.c_str(), (id.size() + 1) * sizeof(WCHAR));
    }
    *count = n;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RefreshDeviceList() override {
    config_ = ReadConfig();
    if (config_.strict) config_.devices = CachedDeviceList(config_, true);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceFriendlyName(LPCWSTR id, WCHAR* buffer, DWORD* cch) override {
    if (!config_.strict) return GetDeviceDescription(id, buffer, cch);
    return Stored(id, &Config::Device::friendly_name, buffer, cch);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceDescription(LPCWSTR id, WCHAR* buffer, DWORD* cch) override {
    if (config_.strict) return Stored(id, &Config::Device::description, buffer, cch);
    if (id == nullptr) return E_POINTER;
    const Config::Device* device = config_.Find(id);
    if (device == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    Connection c;
    std::string text;
    HRESULT hr = c.Connect(*device, &text);
    if (hr != S_OK) return hr;
    return CopyText(Widen(text), buffer, cch, false);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceManufacturer(LPCWSTR id, WCHAR* buffer, DWORD* cch) override {
    if (config_.strict) return Stored(id, &Config::Device::manufacturer, buffer, cch);
    return CopyText(L"ZELVAN", buffer, cch, false);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceProperty(LPCWSTR, LPCWSTR, BYTE*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPrivateDevices(LPWSTR*, DWORD* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }

 private:
  // A text stored for a listed device (strict mode): the camera is not asked.
  HRESULT Stored(LPCWSTR id, std::wstring Config::Device::*text, WCHAR* buffer, DWORD* cch) {
    if (id == nullptr) return E_POINTER;
    const Config::Device* device = config_.Find(id);
    if (device == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return CopyText(device->*text, buffer, cch, true);
  }

  Config config_;
};

PROPERTYKEY Key(const wpd::PropertyKey& key) { return api::ToPropertyKey(key); }

// The key of the client's desired access (WPD_CLIENT_DESIRED_ACCESS), a
// client-information key beside the name.
PROPERTYKEY DesiredAccessKey() {
  PROPERTYKEY key = Key(wpd::WPD_CLIENT_NAME);
  key.pid = 9;
  return key;
}

class Device : public Object<api::IPortableDevice> {
 public:
  Device() : Object(api::IID_IPortableDevice) {}

  HRESULT STDMETHODCALLTYPE Open(LPCWSTR id, IPortableDeviceValues* client_information) override {
    if (id == nullptr || client_information == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    config_ = ReadConfig();
    if (HRESULT hr = config_.Fail("Open")) return hr;
    if (connection_.open() || gone_) return config_.strict ? kAlreadyOpened : HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
    if (config_.strict) {
      // WPD's default access is read and write.
      ULONG access = GENERIC_READ | GENERIC_WRITE;
      client_information->GetUnsignedIntegerValue(DesiredAccessKey(), &access);
      read_only_ = (access & GENERIC_WRITE) == 0;
      if (config_.deny_write && !read_only_) return E_ACCESSDENIED;
    }
    const Config::Device* device = config_.Find(id);
    if (device == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    strict_cancel_ = config_.strict;
    connection_.set_cancellable(config_.strict);
    connection_.Arm();
    std::string description;
    HRESULT hr = connection_.Connect(*device, &description);
    if (hr != S_OK) {
      connection_.Close();
      return hr;
    }
    Connection::Reply reply;
    hr = connection_.Transact(ptp::kOperationOpenSession, {1}, &reply);
    if (hr == S_OK && reply.code != ptp::kResponseOk) {
      // The camera keeps one session: Device Busy means another client
      // holds it (what WPD answers for a device another client holds is
      // undocumented; strict mode answers as for a device already open).
      hr = config_.strict && reply.code == ptp::kResponseDeviceBusy ? kAlreadyOpened : E_FAIL;
    }
    if (hr != S_OK) connection_.Close();
    busy_counts_.assign(config_.busy.size(), 0);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE SendCommand(DWORD flags, IPortableDeviceValues* params,
                                        IPortableDeviceValues** results) override {
    platform::WpdStepTimer timer(platform::WpdStep::kStandInCommand);
    if (params == nullptr || results == nullptr) return E_POINTER;
    GUID category;
    ULONG id = 0;
    HRESULT hr = params->GetGuidValue(Key(wpd::WPD_PROPERTY_COMMON_COMMAND_CATEGORY), &category);
    if (hr != S_OK) return hr;
    hr = params->GetUnsignedIntegerValue(Key(wpd::WPD_PROPERTY_COMMON_COMMAND_ID), &id);
    if (hr != S_OK) return hr;
    std::lock_guard<std::mutex> lock(mu_);
    if (HRESULT fail = config_.Fail("SendCommand#" + std::to_string(id))) return fail;
    const bool operation = id == 12 || id == 13;
    bool camera_busy = false;
    if (config_.strict) {
      // A transfer the camera left in still answers its own READ_DATA and
      // END_DATA_TRANSFER (with the failure); everything else finds no device.
      if (gone_ && (operation || !transfer_.active)) return kDeviceNotOpen;
      if (read_only_) return E_ACCESSDENIED;
      if (operation && transfer_.active) return kBusy;
      if (operation) {
        ULONG op = 0;
        params->GetUnsignedIntegerValue(Key(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_CODE), &op);
        switch (Busy(op)) {
          case BusyAnswer::kNone:
            break;
          case BusyAnswer::kWpd:
            return kBusy;
          case BusyAnswer::kCamera:
            camera_busy = true;
            break;
        }
      }
    }
    connection_.Arm();
    IPortableDeviceValues* out = nullptr;
    hr = CreateValuesObject(nullptr, &out);
    if (hr != S_OK) return hr;
    HRESULT command_hr = IsEqualGUID(category, api::WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS)
                             ? Execute(id, camera_busy, params, out)
                             : HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    if (command_hr == S_OK) command_hr = config_.Fail("Result#" + std::to_string(id));
    if (command_hr != S_OK) out->Clear();  // a failed command reports only its result
    if (config_.strict && command_hr == kAborted) {
      // Cancel ended this call; the transfer it belonged to is gone.
      transfer_ = Transfer();
      out->Release();
      return kAborted;
    }
    out->SetErrorValue(Key(wpd::WPD_PROPERTY_COMMON_HRESULT), command_hr);
    *results = out;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Content(api::IPortableDeviceContent**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Capabilities(api::IPortableDeviceCapabilities**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Cancel() override {
    // Not under mu_: the call to cancel holds it.
    if (strict_cancel_) {
      connection_.Cancel();
    } else {
      connection_.Break();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    // A transaction a Cancel interrupted is not waited for (the camera may
    // never answer it): the link is dropped without CloseSession, and the
    // camera ends the session as for a pulled cable.
    if (connection_.open() && !connection_.in_flight()) {
      connection_.Arm();
      Connection::Reply reply;
      connection_.Transact(ptp::kOperationCloseSession, {}, &reply);
    }
    connection_.Close();
    transfer_ = Transfer();
    gone_ = false;
    read_only_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Advise(DWORD, api::IPortableDeviceEventCallback*, IPortableDeviceValues*,
                                   LPWSTR*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPnPDeviceID(LPWSTR*) override { return E_NOTIMPL; }

 private:
  struct Transfer {
    bool active = false;
    std::wstring context;
    // Lenient mode: the whole data phase, read at the command.
    std::vector<uint8_t> data;
    size_t offset = 0;
    Connection::Reply reply;
    // Strict mode: the data phase is read from the camera as it goes.
    bool streaming = false;
    uint32_t readable = 0;    // bytes READ_DATA may still hand out
    bool reply_ready = false;  // the response is known (a synthesized busy answer)
    bool failed = false;       // the camera went away during the transfer
  };

  enum class BusyAnswer { kNone, kWpd, kCamera };

  // Counts the operation against the busy schedule of the devices file.
  BusyAnswer Busy(ULONG op) {
    BusyAnswer answer = BusyAnswer::kNone;
    for (size_t i = 0; i < config_.busy.size(); ++i) {
      const Config::Busy& busy = config_.busy[i];
      if (busy.op != 0 && busy.op != op) continue;
      if (!busy.Hits(++busy_counts_[i]) || answer != BusyAnswer::kNone) continue;
      answer = busy.camera ? BusyAnswer::kCamera : BusyAnswer::kWpd;
    }
    return answer;
  }

  // A failure of the connection in strict mode: the camera is gone, and the
  // call answers as the MTP driver does for I/O that failed on the device.
  HRESULT Vanished(HRESULT hr) {
    if (hr == kAborted) return hr;
    if (!connection_.open()) {
      gone_ = true;
      transfer_.failed = true;
    }
    return kGenFailure;
  }

  HRESULT Execute(ULONG id, bool camera_busy, IPortableDeviceValues* in, IPortableDeviceValues* out) {
    if (id == 12 || id == 13) {
      ULONG op = 0;
      HRESULT hr = in->GetUnsignedIntegerValue(Key(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_CODE), &op);
      if (hr != S_OK) return hr;
      IPortableDevicePropVariantCollection* list = nullptr;
      hr = in->GetIPortableDevicePropVariantCollectionValue(Key(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS), &list);
      if (hr != S_OK) return hr;
      std::vector<uint32_t> op_params;
      DWORD n = 0;
      hr = list->GetCount(&n);
      for (DWORD i = 0; hr == S_OK && i < n; ++i) {
        PROPVARIANT pv;
        PropVariantInit(&pv);
        hr = list->GetAt(i, &pv);
        if (hr == S_OK && pv.vt != VT_UI4) hr = E_INVALIDARG;
        if (hr == S_OK) op_params.push_back(pv.ulVal);
      }
      list->Release();
      if (hr != S_OK) return hr;
      if (op > 0xFFFF || op_params.size() > ptp::kMaxContainerParams) return E_INVALIDARG;
      transfer_ = Transfer();
      if (config_.strict) return Begin(id, static_cast<uint16_t>(op), op_params, camera_busy, out);
      Connection::Reply reply;
      hr = connection_.Transact(static_cast<uint16_t>(op), op_params, &reply);
      if (hr != S_OK) return hr;
      if (id == 12) return PutResponse(reply, out);
      // The size the camera announced, also when the data phase is then cut
      // short.
      const uint32_t size = static_cast<uint32_t>(reply.data.size());
      transfer_.data = std::move(reply.data);
      if (transfer_.data.size() > config_.cut_data) transfer_.data.resize(config_.cut_data);
      transfer_.reply = reply;
      return OpenTransfer(size, out);
    }
    if (id == 15) {
      HRESULT hr = CheckContext(in);
      if (hr != S_OK) return hr;
      ULONG want = 0;
      hr = in->GetUnsignedIntegerValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ), &want);
      if (hr != S_OK) return hr;
      // Only the room the caller gives counts: its bytes are not copied.
      DWORD room = 0;
      hr = GetBufferSize(in, Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA), &room);
      if (hr != S_OK) return hr;
      if (room < want) return E_INVALIDARG;
      if (transfer_.streaming) return ReadFromCamera(std::min<uint32_t>(want, config_.max_chunk), out);
      size_t n = std::min<size_t>({want, config_.max_chunk, transfer_.data.size() - transfer_.offset});
      hr = out->SetBufferValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA),
                               n > 0 ? transfer_.data.data() + transfer_.offset : nullptr, static_cast<DWORD>(n));
      if (hr != S_OK) return hr;
      transfer_.offset += n;
      return out->SetUnsignedIntegerValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ),
                                          static_cast<ULONG>(n));
    }
    if (id == 17) {
      HRESULT hr = CheckContext(in);
      if (hr != S_OK) return hr;
      Connection::Reply reply = transfer_.reply;
      const bool streaming = transfer_.streaming && !transfer_.reply_ready;
      const bool failed = transfer_.failed;
      transfer_ = Transfer();
      if (failed) return kGenFailure;
      if (streaming) {
        // Data left unread is read from the camera and dropped.
        hr = connection_.Finish(&reply);
        if (hr != S_OK) return Vanished(hr);
      }
      return PutResponse(reply, out);
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }

  // Strict mode's execute commands: the command goes to the camera and only
  // the first container of its answer is read; a data phase is left for
  // READ_DATA.
  HRESULT Begin(ULONG id, uint16_t op, const std::vector<uint32_t>& op_params, bool camera_busy,
                IPortableDeviceValues* out) {
    Connection::Reply reply;
    bool has_data = false;
    uint32_t size = 0;
    if (camera_busy) {
      reply.code = platform::ptp::kResponseDeviceBusy;
    } else {
      HRESULT hr = connection_.Start(op, op_params, &has_data, &size, &reply);
      if (hr != S_OK) return Vanished(hr);
    }
    if (id == 12) {
      // A data phase nobody asked for is read and dropped.
      if (has_data) {
        HRESULT hr = connection_.Finish(&reply);
        if (hr != S_OK) return Vanished(hr);
      }
      return PutResponse(reply, out);
    }
    transfer_.streaming = true;
    transfer_.readable = std::min(size, config_.cut_data);
    transfer_.reply_ready = !has_data;
    transfer_.reply = reply;
    return OpenTransfer(size, out);
  }

  // Names the transfer in the results and reports its size in the form the
  // devices file asks for.
  HRESULT OpenTransfer(uint32_t size, IPortableDeviceValues* out) {
    transfer_.active = true;
    transfer_.context = L"stand-in-transfer-" + std::to_wstring(++serial_);
    HRESULT hr = out->SetStringValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT), transfer_.context.c_str());
    if (hr != S_OK) return hr;
    const PROPERTYKEY total = Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE);
    if (config_.size_form == "ui8") return out->SetUnsignedLargeIntegerValue(total, size);
    if (config_.size_form == "unknown") return out->SetUnsignedIntegerValue(total, 0xFFFFFFFFu);
    if (config_.size_form == "missing") return S_OK;
    return out->SetUnsignedIntegerValue(total, size);
  }

  // Strict READ_DATA: up to `want` bytes read from the camera now; none
  // past the end of the data phase. The socket reads into the block the
  // results then hold, with no copy between.
  HRESULT ReadFromCamera(uint32_t want, IPortableDeviceValues* out) {
    if (transfer_.failed) return kGenFailure;
    BYTE* block = nullptr;
    uint32_t room = 0;
    uint32_t got = 0;
    const uint32_t n = std::min(want, transfer_.readable);
    while (got < n) {
      // Grows with what arrives, never by the count asked for alone.
      if (room == got) {
        const uint32_t grown_room = room == 0 ? std::min<uint32_t>(n, 1u << 20) : std::min<uint64_t>(n, 2ull * room);
        auto* grown = static_cast<BYTE*>(::CoTaskMemRealloc(block, grown_room));
        if (grown == nullptr) {
          ::CoTaskMemFree(block);
          return E_OUTOFMEMORY;
        }
        block = grown;
        room = grown_room;
      }
      uint32_t piece = 0;
      HRESULT hr = connection_.ReadData(block + got, room - got, &piece);
      if (hr != S_OK) {
        ::CoTaskMemFree(block);
        return Vanished(hr);
      }
      if (piece == 0) break;
      got += piece;
    }
    transfer_.readable -= got;
    HRESULT hr = SetBufferBlock(out, Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA), block, got);
    if (hr != S_OK) return hr;
    return out->SetUnsignedIntegerValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ), got);
  }

  HRESULT CheckContext(IPortableDeviceValues* in) {
    if (!transfer_.active) return E_INVALIDARG;
    LPWSTR context = nullptr;
    HRESULT hr = in->GetStringValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT), &context);
    if (hr != S_OK) return hr;
    bool same = transfer_.context == context;
    ::CoTaskMemFree(context);
    return same ? S_OK : E_INVALIDARG;
  }

  static HRESULT PutResponse(const Connection::Reply& reply, IPortableDeviceValues* out) {
    HRESULT hr = out->SetUnsignedIntegerValue(Key(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE), reply.code);
    if (hr != S_OK) return hr;
    IPortableDevicePropVariantCollection* list = nullptr;
    hr = CreateCollectionObject(nullptr, &list);
    if (hr != S_OK) return hr;
    for (uint32_t p : reply.params) {
      PROPVARIANT pv;
      PropVariantInit(&pv);
      pv.vt = VT_UI4;
      pv.ulVal = p;
      list->Add(&pv);
    }
    hr = out->SetIPortableDevicePropVariantCollectionValue(Key(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS), list);
    list->Release();
    return hr;
  }

  std::mutex mu_;
  Config config_;
  Connection connection_;
  Transfer transfer_;
  uint64_t serial_ = 0;
  // Strict mode:
  std::atomic<bool> strict_cancel_{false};  // read by Cancel, outside mu_
  bool gone_ = false;        // the camera went away while open
  bool read_only_ = false;   // opened without write access
  std::vector<uint32_t> busy_counts_;  // per busy rule, the operations it counted
};

// --- Class factories ---

enum class Kind { kManager, kDevice, kValues, kCollection };

class Factory : public Object<IClassFactory> {
 public:
  explicit Factory(Kind kind) : Object(IID_IClassFactory), kind_(kind) {}

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    IUnknown* object = nullptr;
    switch (kind_) {
      case Kind::kManager: {
        HRESULT fail = ReadConfig().Fail("Manager");
        if (fail != S_OK) return fail;
        object = new (std::nothrow) Manager();
        break;
      }
      case Kind::kDevice: {
        HRESULT fail = ReadConfig().Fail("Device");
        if (fail != S_OK) return fail;
        object = new (std::nothrow) Device();
        break;
      }
      case Kind::kValues: {
        IPortableDeviceValues* v = nullptr;
        if (CreateValuesObject(nullptr, &v) == S_OK) object = v;
        break;
      }
      case Kind::kCollection: {
        IPortableDevicePropVariantCollection* c = nullptr;
        if (CreateCollectionObject(nullptr, &c) == S_OK) object = c;
        break;
      }
    }
    if (object == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      ++g_locks;
    } else {
      --g_locks;
    }
    return S_OK;
  }

 private:
  const Kind kind_;
};

struct ClassEntry {
  const CLSID* clsid;
  Kind kind;
  const wchar_t* name;
};

const ClassEntry kClasses[] = {
    {&api::CLSID_PortableDeviceManager, Kind::kManager, L"Portable device manager (stand-in)"},
    {&api::CLSID_PortableDeviceFTM, Kind::kDevice, L"Portable device, free-threaded (stand-in)"},
    {&api::CLSID_PortableDevice, Kind::kDevice, L"Portable device (stand-in)"},
    {&api::CLSID_PortableDeviceValues, Kind::kValues, L"Portable device values (stand-in)"},
    {&api::CLSID_PortableDevicePropVariantCollection, Kind::kCollection,
     L"Portable device parameter collection (stand-in)"},
};

std::wstring ClsidKey(const CLSID& clsid) {
  wchar_t text[64];
  ::StringFromGUID2(clsid, text, 64);
  return std::wstring(L"CLSID\\") + text;
}

}  // namespace
}  // namespace wpd_stand_in

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wpd_stand_in::g_module = instance;
    ::DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  using namespace wpd_stand_in;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  for (const ClassEntry& entry : kClasses) {
    if (!IsEqualCLSID(clsid, *entry.clsid)) continue;
    auto* factory = new (std::nothrow) Factory(entry.kind);
    if (factory == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(iid, out);
    factory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return wpd_stand_in::g_objects == 0 && wpd_stand_in::g_locks == 0 ? S_OK : S_FALSE;
}

// Registers every class as an in-process server of this DLL, free to be
// used from any apartment (ThreadingModel Both).
HRESULT STDAPICALLTYPE DllRegisterServer() {
  using namespace wpd_stand_in;
  wchar_t path[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(g_module, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return E_FAIL;
  for (const ClassEntry& entry : kClasses) {
    std::wstring key = ClsidKey(*entry.clsid);
    std::wstring server = key + L"\\InprocServer32";
    auto set = [](const std::wstring& k, const wchar_t* name, const wchar_t* value) {
      return ::RegSetKeyValueW(HKEY_CLASSES_ROOT, k.c_str(), name, REG_SZ, value,
                               static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t)));
    };
    if (set(key, nullptr, entry.name) != ERROR_SUCCESS || set(server, nullptr, path) != ERROR_SUCCESS ||
        set(server, L"ThreadingModel", L"Both") != ERROR_SUCCESS) {
      return E_ACCESSDENIED;
    }
  }
  return S_OK;
}

HRESULT STDAPICALLTYPE DllUnregisterServer() {
  using namespace wpd_stand_in;
  for (const ClassEntry& entry : kClasses) ::RegDeleteTreeW(HKEY_CLASSES_ROOT, ClsidKey(*entry.clsid).c_str());
  return S_OK;
}

}  // extern "C"
