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
//
// What it does as WPD does: the MTP-extension commands (12 without data,
// 13 with data to read, 15 READ_DATA, 17 END_DATA_TRANSFER) with the
// operation code and the parameter collection, the transfer context
// string, the total data size, READ_DATA with the caller's buffer and
// count returning the next chunk, END_DATA_TRANSFER with the response code,
// and WPD_PROPERTY_COMMON_HRESULT in every result. Open opens a PTP session
// (CloseSession at Close); Cancel breaks the connection.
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

struct Config {
  struct Device {
    std::wstring id;
    std::string host;
    int port = 0;
  };
  std::vector<Device> devices;
  std::string size_form = "ui4";
  uint32_t max_chunk = UINT32_MAX;
  uint32_t cut_data = UINT32_MAX;
  std::map<std::string, HRESULT> fails;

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

Config ReadConfig() {
  Config config;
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
      config.devices.push_back({Widen(id), address.substr(0, colon), std::atoi(address.c_str() + colon + 1)});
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
    if (started_) ::WSACleanup();
    started_ = false;
  }

  bool open() const { return socket_ != INVALID_SOCKET; }

  struct Reply {
    uint16_t code = 0;
    std::vector<uint32_t> params;
    std::vector<uint8_t> data;
  };

  // One PTP transaction. Any failure breaks the connection for good.
  HRESULT Transact(uint16_t op, const std::vector<uint32_t>& params, Reply* reply) {
    if (!open()) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    std::vector<uint8_t> command;
    if (!ptp::EncodeParamsContainer(ptp::kCommandContainer, op, tid_, params.data(), params.size(), &command)) {
      return E_INVALIDARG;
    }
    const uint32_t tid = tid_++;
    HRESULT hr = WriteAll(command.data(), command.size());
    if (hr != S_OK) return Lose(hr);
    ptp::ContainerHeader header;
    hr = ReadHeader(&header);
    if (hr != S_OK) return Lose(hr);
    if (header.transaction_id != tid) return Lose(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    if (header.type == ptp::kDataContainer) {
      hr = ReadGrowing(header.length - ptp::kContainerHeaderSize, &reply->data);
      if (hr != S_OK) return Lose(hr);
      hr = ReadHeader(&header);
      if (hr != S_OK) return Lose(hr);
    }
    if (header.type != ptp::kResponseContainer || header.transaction_id != tid) {
      return Lose(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    }
    uint32_t payload = header.length - ptp::kContainerHeaderSize;
    if (payload > 4 * ptp::kMaxContainerParams || payload % 4 != 0) return Lose(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    uint8_t bytes[4 * ptp::kMaxContainerParams];
    if (payload > 0) {
      hr = ReadExact(bytes, payload);
      if (hr != S_OK) return Lose(hr);
    }
    for (uint32_t i = 0; i < payload / 4; ++i) reply->params.push_back(platform::GetLe32(bytes + 4 * i));
    reply->code = header.code;
    return S_OK;
  }

 private:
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

  HRESULT ReadExact(uint8_t* out, size_t n) {
    size_t got = 0;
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

HRESULT CopyText(const std::wstring& text, WCHAR* buffer, DWORD* cch) {
  if (cch == nullptr) return E_POINTER;
  DWORD need = static_cast<DWORD>(text.size() + 1);
  if (buffer == nullptr) {
    *cch = need;
    return S_OK;
  }
  if (*cch == 0) return E_INVALIDARG;
  DWORD n = std::min(*cch, need);
  std::memcpy(buffer, text.c_str(), (n - 1) * sizeof(WCHAR));
  buffer[n - 1] = 0;
  *cch = n;
  return S_OK;
}

class Manager : public Object<api::IPortableDeviceManager> {
 public:
  Manager() : Object(api::IID_IPortableDeviceManager), config_(ReadConfig()) {}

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
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceFriendlyName(LPCWSTR id, WCHAR* buffer, DWORD* cch) override {
    return GetDeviceDescription(id, buffer, cch);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceDescription(LPCWSTR id, WCHAR* buffer, DWORD* cch) override {
    if (id == nullptr) return E_POINTER;
    const Config::Device* device = config_.Find(id);
    if (device == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    Connection c;
    std::string text;
    HRESULT hr = c.Connect(*device, &text);
    if (hr != S_OK) return hr;
    return CopyText(Widen(text), buffer, cch);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceManufacturer(LPCWSTR id, WCHAR* buffer, DWORD* cch) override {
    return CopyText(L"ZELVAN", buffer, cch);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceProperty(LPCWSTR, LPCWSTR, BYTE*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPrivateDevices(LPWSTR*, DWORD* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }

 private:
  Config config_;
};

PROPERTYKEY Key(const wpd::PropertyKey& key) { return api::ToPropertyKey(key); }

class Device : public Object<api::IPortableDevice> {
 public:
  Device() : Object(api::IID_IPortableDevice) {}

  HRESULT STDMETHODCALLTYPE Open(LPCWSTR id, IPortableDeviceValues* client_information) override {
    if (id == nullptr || client_information == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    config_ = ReadConfig();
    if (HRESULT hr = config_.Fail("Open")) return hr;
    if (connection_.open()) return HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
    const Config::Device* device = config_.Find(id);
    if (device == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    std::string description;
    HRESULT hr = connection_.Connect(*device, &description);
    if (hr != S_OK) {
      connection_.Close();
      return hr;
    }
    Connection::Reply reply;
    hr = connection_.Transact(ptp::kOperationOpenSession, {1}, &reply);
    if (hr == S_OK && reply.code != ptp::kResponseOk) hr = E_FAIL;
    if (hr != S_OK) connection_.Close();
    return hr;
  }

  HRESULT STDMETHODCALLTYPE SendCommand(DWORD flags, IPortableDeviceValues* params,
                                        IPortableDeviceValues** results) override {
    if (params == nullptr || results == nullptr) return E_POINTER;
    GUID category;
    ULONG id = 0;
    HRESULT hr = params->GetGuidValue(Key(wpd::WPD_PROPERTY_COMMON_COMMAND_CATEGORY), &category);
    if (hr != S_OK) return hr;
    hr = params->GetUnsignedIntegerValue(Key(wpd::WPD_PROPERTY_COMMON_COMMAND_ID), &id);
    if (hr != S_OK) return hr;
    std::lock_guard<std::mutex> lock(mu_);
    if (HRESULT fail = config_.Fail("SendCommand#" + std::to_string(id))) return fail;
    IPortableDeviceValues* out = nullptr;
    hr = CreateValuesObject(nullptr, &out);
    if (hr != S_OK) return hr;
    HRESULT command_hr = IsEqualGUID(category, api::WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS)
                             ? Execute(id, params, out)
                             : HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    if (command_hr == S_OK) command_hr = config_.Fail("Result#" + std::to_string(id));
    if (command_hr != S_OK) out->Clear();  // a failed command reports only its result
    out->SetErrorValue(Key(wpd::WPD_PROPERTY_COMMON_HRESULT), command_hr);
    *results = out;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Content(api::IPortableDeviceContent**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Capabilities(api::IPortableDeviceCapabilities**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Cancel() override {
    connection_.Break();  // not under mu_: the call to cancel holds it
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (connection_.open()) {
      Connection::Reply reply;
      connection_.Transact(ptp::kOperationCloseSession, {}, &reply);
    }
    connection_.Close();
    transfer_ = Transfer();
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
    std::vector<uint8_t> data;
    size_t offset = 0;
    Connection::Reply reply;
  };

  HRESULT Execute(ULONG id, IPortableDeviceValues* in, IPortableDeviceValues* out) {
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
      Connection::Reply reply;
      hr = connection_.Transact(static_cast<uint16_t>(op), op_params, &reply);
      if (hr != S_OK) return hr;
      if (id == 12) return PutResponse(reply, out);
      transfer_.active = true;
      transfer_.context = L"stand-in-transfer-" + std::to_wstring(++serial_);
      // The size the camera announced, also when the data phase is then cut
      // short.
      const uint32_t size = static_cast<uint32_t>(reply.data.size());
      transfer_.data = std::move(reply.data);
      if (transfer_.data.size() > config_.cut_data) transfer_.data.resize(config_.cut_data);
      transfer_.reply = reply;
      hr = out->SetStringValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT), transfer_.context.c_str());
      if (hr != S_OK) return hr;
      const PROPERTYKEY total = Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE);
      if (config_.size_form == "ui8") return out->SetUnsignedLargeIntegerValue(total, size);
      if (config_.size_form == "unknown") return out->SetUnsignedIntegerValue(total, 0xFFFFFFFFu);
      if (config_.size_form == "missing") return S_OK;
      return out->SetUnsignedIntegerValue(total, size);
    }
    if (id == 15) {
      HRESULT hr = CheckContext(in);
      if (hr != S_OK) return hr;
      ULONG want = 0;
      hr = in->GetUnsignedIntegerValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ), &want);
      if (hr != S_OK) return hr;
      BYTE* buffer = nullptr;
      DWORD room = 0;
      hr = in->GetBufferValue(Key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA), &buffer, &room);
      ::CoTaskMemFree(buffer);
      if (hr != S_OK) return hr;
      if (room < want) return E_INVALIDARG;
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
      transfer_ = Transfer();
      return PutResponse(reply, out);
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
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
