// The Windows Portable Devices client against in-process COM doubles of the
// device manager, the device, the values object and the parameter
// collection: enumeration, the transaction of the transport run through
// the client, the total size in both widths and unknown, chunked reads,
// every step failing with a table of HRESULTs, a call that hangs, and a
// system without WPD.
#include "platform/env.h"
#include "platform/portable_device.h"
#include "camera/device_discovery.h"
#include "camera/zcs_sdk.h"
#include "tests/ptp_sends.h"

#include "platform/windows/wpd_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/windows/wpd_api.h"
#include "platform/windows/wpd_com_values.h"
#include "tools/wpd_stand_in/com_object.h"
#include "tools/wpd_stand_in/wpd_values_object.h"

using camera::CopyCurrentDeviceId;
using camera::GetClientInformation;
using camera::GetZelvanTetheringDeviceList;
using camera::IsDeviceAttached;
using camera::ZcsCopyCurrentDeviceName;

namespace {

namespace wpd = platform::wpd;
namespace api = platform::wpd_api;
using platform::ComPtr;

// COM's "class not registered" result. The factory below gives it for every class when no_wpd is
// set, and otherwise for a class it has no double for.
constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154u);

// --- A record of every step the doubles see, to fail any one of them ---

// Steps are numbered in the order reached. A test runs once to learn the
// steps, then fails step N with a chosen HRESULT.
class StepLog {
 public:
  // The step is recorded before it is compared, so a failing step still takes its number. The
  // failure strikes once: after FailAt(2, hr) the first two steps since Reset pass, the third
  // returns hr and the later ones pass again, which lets clean-up steps succeed after the injected
  // error. The lock is there because the client may call the doubles from a worker thread while
  // the test reads the log.
  HRESULT Check(const std::string& step) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t index = steps_.size();
    steps_.push_back(step);
    return index == fail_index_ ? fail_hr_ : S_OK;
  }
  // The index counts from the last Reset. Call Reset first and FailAt second, since Reset also
  // disarms the failure.
  void FailAt(size_t index, HRESULT hr) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_index_ = index;
    fail_hr_ = hr;
  }
  std::vector<std::string> steps() {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }
  // No step reaches index SIZE_MAX, so that value means that nothing fails.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    steps_.clear();
    fail_index_ = SIZE_MAX;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
  size_t fail_index_ = SIZE_MAX;
  HRESULT fail_hr_ = S_OK;
};

// Only the pid goes into the name, so a key with pid 1002 becomes "#1002" and keys of different
// categories with the same pid look alike in the log. A step without a key keeps its bare name.
std::string KeyName(const PROPERTYKEY* key) {
  if (key == nullptr) return "";
  return "#" + std::to_string(key->pid);
}

// --- COM doubles ---

using wpd_stand_in::ComObject;

struct DeviceEntry {
  std::wstring id;
  std::wstring description;
};

// Lists, as WPD does, the devices as they were at the last
// RefreshDeviceList (of any manager: the harsher reading): a device plugged
// in or pulled out since is not seen.
class FakeManager : public ComObject<api::IPortableDeviceManager> {
 public:
  // The listed devices are held by reference to a vector owned by the env, so they outlive this
  // manager. A new manager therefore starts with the list as an earlier one left it and must
  // refresh to see a change.
  FakeManager(const std::vector<DeviceEntry>* attached, std::vector<DeviceEntry>* listed, StepLog* log)
      : ComObject(api::IID_IPortableDeviceManager), attached_(attached), devices_(*listed), log_(log) {}

  // Follows the two-call pattern: null ids asks for the number of devices; otherwise count gives
  // the room in ids on entry and the number filled on return. The two uses have separate step
  // names so that each can be failed alone.
  HRESULT STDMETHODCALLTYPE GetDevices(LPWSTR* ids, DWORD* count) override {
    // The test is for any nonzero value, so an injected S_FALSE also stops the method here, just
    // as an error does. The other doubles use the same form.
    if (HRESULT hr = log_->Check(ids == nullptr ? "GetDevices(count)" : "GetDevices(ids)")) return hr;
    if (count == nullptr) return E_POINTER;
    if (ids == nullptr) {
      *count = static_cast<DWORD>(devices_.size());
      return S_OK;
    }
    // The smaller of the room and the list wins: room for 3 with two devices attached fills 2 and
    // leaves the third entry untouched.
    DWORD n = std::min<DWORD>(*count, static_cast<DWORD>(devices_.size()));
    for (DWORD i = 0; i < n; ++i) {
      // Each id is its own task-memory block with room for the terminator, and the caller frees
      // it.
      size_t bytes = (devices_[i].id.size() + 1) * sizeof(WCHAR);
      ids[i] = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
      std::memcpy(ids[i], devices_[i].id.c_str(), bytes);
    }
    *count = n;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RefreshDeviceList() override {
    if (HRESULT hr = log_->Check("RefreshDeviceList")) return hr;
    // This copy is the one place where a change in the attached devices reaches the list that the
    // other methods read.
    devices_ = *attached_;
    return S_OK;
  }
  // The unsupported methods refuse without logging a step, so they cannot shift the step numbers.
  HRESULT STDMETHODCALLTYPE GetDeviceFriendlyName(LPCWSTR, WCHAR*, DWORD*) override { return E_NOTIMPL; }
  // Called once with a null buffer for the length and once for the text. It searches the refreshed
  // list, so a device attached since the last refresh is reported as not found.
  HRESULT STDMETHODCALLTYPE GetDeviceDescription(LPCWSTR id, WCHAR* buffer, DWORD* cch) override {
    if (HRESULT hr = log_->Check(buffer == nullptr ? "GetDeviceDescription(length)" : "GetDeviceDescription(text)")) {
      return hr;
    }
    for (const DeviceEntry& d : devices_) {
      if (d.id != id) continue;
      // The length includes the terminator: "ZELVAN Q-7" has 10 characters and needs 11.
      DWORD need = static_cast<DWORD>(d.description.size() + 1);
      if (buffer == nullptr) {
        *cch = need;
        return S_OK;
      }
      DWORD n = std::min(*cch, need);
      std::memcpy(buffer, d.description.c_str(), n * sizeof(WCHAR));
      // Overwrites the last copied unit so that a short buffer still holds a terminated string.
      // With room for 4, "ZELV" is copied and becomes "ZEL". When the whole text fits, this
      // rewrites the terminator already there.
      buffer[n - 1] = 0;
      *cch = n;
      return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceManufacturer(LPCWSTR, WCHAR*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeviceProperty(LPCWSTR, LPCWSTR, BYTE*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPrivateDevices(LPWSTR*, DWORD*) override { return E_NOTIMPL; }

 private:
  const std::vector<DeviceEntry>* const attached_;
  std::vector<DeviceEntry>& devices_;
  StepLog* const log_;
};

// How the device double reports the total size of a data phase.
enum class SizeForm { kUi4, kUi8, kUnknownUi4, kUnknownUi8, kMissing };

// A call that blocks until Cancel (or the end of the test) lets it go.
class Gate {
 public:
  // Blocks; returns true when released by Cancel.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    // Open releases the call in every case, Cancel only while the gate obeys it. Both flags stay
    // set, so a Cancel or Open that comes before the wait is not lost.
    cv_.wait(lock, [&] { return open_ || (cancelled_ && obey_cancel_); });
    return cancelled_;
  }
  void Cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  // Can be called more than once: a test may open the gate itself and the fixture's destructor
  // then opens it again.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Takes no lock, so it has to be called before another thread can be waiting on the gate.
  void set_obey_cancel(bool obey) { obey_cancel_ = obey; }
  bool cancelled() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
  bool cancelled_ = false;
  bool obey_cancel_ = true;
};

// The device double reads the script through a pointer at each command, so a test can change it
// between transactions on an open device. The gate is the exception: the device copies it when
// constructed, so it has to be set before the device is created.
struct DeviceScript {
  std::vector<uint8_t> data;                 // the data phase of every data operation
  SizeForm size_form = SizeForm::kUi4;
  uint32_t max_chunk = UINT32_MAX;           // most bytes one READ_DATA returns
  // Cutting does not change the announced size, which stays that of the full data.
  uint32_t cut_at = UINT32_MAX;              // the data phase ends after this many bytes
  uint32_t response_code = 0x2001;
  // Zero matches none of the commands the client sends here, so nothing hangs. A match without a
  // gate does not hang either.
  uint32_t hang_on_command = 0;              // command id whose call blocks on `gate`
  std::shared_ptr<Gate> gate;
};

// Which fields are filled depends on the command: 12 and 13 set the operation code and parameters,
// 15 sets the two byte counts. The others stay zero or empty.
struct SeenCommand {
  uint32_t command_id = 0;
  uint32_t op_code = 0;
  std::vector<uint32_t> params;
  uint32_t bytes_to_read = 0;
  uint32_t buffer_bytes = 0;
};

class FakeDevice : public ComObject<api::IPortableDevice> {
 public:
  // Taking a copy of the gate lets Cancel reach it without going through the script, which belongs
  // to the test and may be gone by then.
  FakeDevice(DeviceScript* script, StepLog* log)
      : ComObject(api::IID_IPortableDevice), script_(script), log_(log), gate_(script->gate) {}

  // Keeps what the client passed so that a test can compare it. An injected failure returns before
  // anything is stored. Missing client information does not fail the open; it shows up as an empty
  // name or a zero quality of service.
  HRESULT STDMETHODCALLTYPE Open(LPCWSTR id, IPortableDeviceValues* info) override {
    if (HRESULT hr = log_->Check("Open")) return hr;
    std::lock_guard<std::mutex> lock(mu_);
    opened_id_ = id;
    LPWSTR name = nullptr;
    // The string arrives as task memory owned by this method, so it is copied and then freed.
    if (info != nullptr && info->GetStringValue(api::ToPropertyKey(wpd::WPD_CLIENT_NAME), &name) == S_OK) {
      client_name_ = name;
      ::CoTaskMemFree(name);
    }
    ULONG qos = 0;
    if (info != nullptr &&
        info->GetUnsignedIntegerValue(api::ToPropertyKey(wpd::WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE), &qos) == S_OK) {
      client_qos_ = qos;
    }
    return S_OK;
  }

  // A command can fail in two places, as the client must check both: the return value says whether
  // the command was carried out, and WPD_PROPERTY_COMMON_HRESULT inside the results says how it
  // ended. The steps "SendCommand#n" and "Result#n" inject a failure into one or the other.
  HRESULT STDMETHODCALLTYPE SendCommand(DWORD flags, IPortableDeviceValues* params,
                                        IPortableDeviceValues** results) override {
    if (params == nullptr || results == nullptr) return E_POINTER;
    GUID category;
    ULONG id = 0;
    HRESULT hr = params->GetGuidValue(api::ToPropertyKey(wpd::WPD_PROPERTY_COMMON_COMMAND_CATEGORY), &category);
    if (hr != S_OK) return hr;
    hr = params->GetUnsignedIntegerValue(api::ToPropertyKey(wpd::WPD_PROPERTY_COMMON_COMMAND_ID), &id);
    if (hr != S_OK) return hr;
    if (!IsEqualGUID(category, api::WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS)) return E_INVALIDARG;
    // Checked once the command id is known, so the step can be named after it, as in
    // "SendCommand#15". A failure here comes before Execute, so the command has no effect and is
    // not added to commands_.
    if (HRESULT step = log_->Check("SendCommand#" + std::to_string(id))) return step;
    if (script_->hang_on_command == id && script_->gate) {
      // Nothing of the test is touched once the gate lets go: the test may
      // have ended by then.
      std::shared_ptr<Gate> gate = script_->gate;
      // The local shared pointer keeps the gate alive while this thread is blocked. A hung command
      // is neither executed nor recorded, whichever way it is let go.
      gate->Wait();
      return HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
    }
    ComPtr<IPortableDeviceValues> out;
    // The hook captures the log pointer by value and not the device, so the results object does
    // not depend on the device staying alive.
    hr = wpd_stand_in::CreateValuesObject(
        [log = log_](const char* step, const PROPERTYKEY* key) { return log->Check(std::string(step) + KeyName(key)); },
        out.put());
    if (hr != S_OK) return hr;
    SeenCommand seen;
    seen.command_id = id;
    // The command is recorded even when Execute fails, with whatever had been read from its
    // parameters by then.
    hr = Execute(id, params, out.get(), &seen);
    {
      std::lock_guard<std::mutex> lock(mu_);
      commands_.push_back(seen);
    }
    if (hr != S_OK) return hr;
    // By now the command has taken effect and been recorded. A failure injected here models a
    // device that did the work but reported an error, so a failed read has still moved offset_ on.
    HRESULT result = log_->Check("Result#" + std::to_string(id));
    hr = out->SetErrorValue(api::ToPropertyKey(wpd::WPD_PROPERTY_COMMON_HRESULT), result);
    if (hr != S_OK) return hr;
    *results = out.get();
    // The local pointer drops its reference on return, so the caller needs one of its own.
    out.get()->AddRef();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Content(api::IPortableDeviceContent**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Capabilities(api::IPortableDeviceCapabilities**) override { return E_NOTIMPL; }
  // Must not wait for another call to finish, as its purpose is to interrupt one, so it takes no
  // device lock and counts in an atomic. The count is raised before the gate lets go, so a test
  // that sees the gate cancelled also sees the count.
  HRESULT STDMETHODCALLTYPE Cancel() override {
    cancels_++;
    if (gate_) gate_->Cancel();
    return S_OK;
  }
  // The count is atomic for readers without the lock, yet it is raised under mu_ so that
  // WaitClosed cannot miss the notification between testing the count and going to sleep.
  HRESULT STDMETHODCALLTYPE Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closes_++;
    closed_.notify_all();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Advise(DWORD, api::IPortableDeviceEventCallback*, IPortableDeviceValues*,
                                   LPWSTR*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPnPDeviceID(LPWSTR*) override { return E_NOTIMPL; }

  std::vector<SeenCommand> commands() {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
  }
  std::wstring opened_id() {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_id_;
  }
  std::wstring client_name() {
    std::lock_guard<std::mutex> lock(mu_);
    return client_name_;
  }
  ULONG client_qos() {
    std::lock_guard<std::mutex> lock(mu_);
    return client_qos_;
  }
  int cancels() const { return cancels_; }
  int closes() const { return closes_; }
  // Waits (with a generous deadline) until the device has been closed `n`
  // times; true when it has.
  bool WaitClosed(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // A close that came before the wait counts too. The deadline only bounds a failing run.
    return closed_.wait_for(lock, std::chrono::seconds(60), [&] { return closes_ >= n; });
  }

 private:
  // Plays the device's side of a transaction. Command 12 is complete in itself. Command 13 opens a
  // transfer and announces its size, 15 hands out the next bytes and 17 closes with the response
  // code; 15 and 17 must name the transfer that 13 opened. Any other command is not implemented.
  HRESULT Execute(ULONG id, IPortableDeviceValues* in, IPortableDeviceValues* out, SeenCommand* seen) {
    auto key = [](const wpd::PropertyKey& k) { return api::ToPropertyKey(k); };
    if (id == 12 || id == 13) {
      ULONG op = 0;
      HRESULT hr = in->GetUnsignedIntegerValue(key(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_CODE), &op);
      if (hr != S_OK) return hr;
      seen->op_code = op;
      ComPtr<IPortableDevicePropVariantCollection> list;
      hr = in->GetIPortableDevicePropVariantCollectionValue(key(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS),
                                                            list.put());
      if (hr != S_OK) return hr;
      DWORD n = 0;
      hr = list->GetCount(&n);
      if (hr != S_OK) return hr;
      // The parameters must be 32-bit unsigned values. One of another type fails the command
      // instead of being converted.
      for (DWORD i = 0; i < n; ++i) {
        PROPVARIANT pv;
        PropVariantInit(&pv);
        hr = list->GetAt(i, &pv);
        if (hr != S_OK) return hr;
        if (pv.vt != VT_UI4) return E_INVALIDARG;
        seen->params.push_back(pv.ulVal);
      }
      // Without a data phase the response comes back at once. Command 13 goes on to open a
      // transfer, and its response has to wait for command 17.
      if (id == 12) return out->SetUnsignedIntegerValue(key(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE), script_->response_code);
      std::lock_guard<std::mutex> lock(mu_);
      ++transfer_serial_;
      // Every transfer gets a new name, "transfer-1", then "transfer-2", so a context kept from an
      // earlier transfer is refused by CheckContext.
      context_ = L"transfer-" + std::to_wstring(transfer_serial_);
      offset_ = 0;
      hr = out->SetStringValue(key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT), context_.c_str());
      if (hr != S_OK) return hr;
      const PROPERTYKEY total = key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE);
      // The full size is announced even when cut_at will end the data sooner, which is how a test
      // obtains a data phase that falls short.
      uint32_t size = static_cast<uint32_t>(script_->data.size());
      switch (script_->size_form) {
        case SizeForm::kUi4: return out->SetUnsignedIntegerValue(total, size);
        case SizeForm::kUi8: return out->SetUnsignedLargeIntegerValue(total, size);
        case SizeForm::kUnknownUi4: return out->SetUnsignedIntegerValue(total, 0xFFFFFFFFu);
        case SizeForm::kUnknownUi8: return out->SetUnsignedLargeIntegerValue(total, ~0ull);
        case SizeForm::kMissing: return S_OK;
      }
      return S_OK;
    }
    if (id == 15) {
      // CheckContext takes mu_ itself, and the mutex is not recursive, so the lock for the
      // transfer state is taken only further down.
      HRESULT hr = CheckContext(in);
      if (hr != S_OK) return hr;
      ULONG want = 0;
      hr = in->GetUnsignedIntegerValue(key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ), &want);
      if (hr != S_OK) return hr;
      // The client passes a buffer in, but only its size matters here. The bytes travel back in
      // the results, so this copy is freed straight away.
      BYTE* buffer = nullptr;
      DWORD buffer_bytes = 0;
      hr = in->GetBufferValue(key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA), &buffer, &buffer_bytes);
      ::CoTaskMemFree(buffer);
      if (hr != S_OK) return hr;
      if (buffer_bytes < want) return E_INVALIDARG;  // WPD wants room for what is asked
      seen->bytes_to_read = want;
      seen->buffer_bytes = buffer_bytes;
      std::lock_guard<std::mutex> lock(mu_);
      uint32_t end = std::min<uint32_t>(static_cast<uint32_t>(script_->data.size()), script_->cut_at);
      // Hands out the least of what was asked, the chunk limit and what is left. With 20000 bytes
      // and a limit of 8000, requests at least that large get 8000, 8000, 4000 and then 0. The
      // inner min keeps the unsigned subtraction from wrapping if the offset lies past the end.
      uint32_t n = std::min<uint32_t>({want, script_->max_chunk, end - std::min(end, offset_)});
      std::vector<BYTE> chunk(script_->data.begin() + offset_, script_->data.begin() + offset_ + n);
      offset_ += n;
      // At the end of the data this is an empty buffer with a count of 0, returned as a success
      // and not as an error.
      hr = out->SetBufferValue(key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA), chunk.empty() ? nullptr : chunk.data(), n);
      if (hr != S_OK) return hr;
      return out->SetUnsignedIntegerValue(key(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ), n);
    }
    // Accepted however much has been read, so the client can end a transfer early after a failed
    // read.
    if (id == 17) {
      HRESULT hr = CheckContext(in);
      if (hr != S_OK) return hr;
      return out->SetUnsignedIntegerValue(key(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE), script_->response_code);
    }
    return E_NOTIMPL;
  }

  // Call without holding mu_. Refuses a command whose context differs from that of the latest
  // transfer.
  HRESULT CheckContext(IPortableDeviceValues* in) {
    LPWSTR context = nullptr;
    HRESULT hr = in->GetStringValue(api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT), &context);
    if (hr != S_OK) return hr;
    std::lock_guard<std::mutex> lock(mu_);
    bool same = context_ == context;
    ::CoTaskMemFree(context);
    return same ? S_OK : E_INVALIDARG;
  }

  // The script and the log belong to the test's env. A call still blocked when the test ends must
  // not use them after it wakes.
  DeviceScript* const script_;
  StepLog* const log_;
  const std::shared_ptr<Gate> gate_;  // outlives the test if a call is left behind
  std::mutex mu_;
  std::vector<SeenCommand> commands_;
  std::wstring opened_id_;
  std::wstring client_name_;
  ULONG client_qos_ = 0;
  std::wstring context_;
  // Bytes of the current transfer already handed out, guarded by mu_ and set back to 0 by command
  // 13.
  uint32_t offset_ = 0;
  uint32_t transfer_serial_ = 0;
  std::atomic<int> cancels_{0};
  std::atomic<int> closes_{0};
  std::condition_variable closed_;  // with mu_: a Close came
};

// --- The Env the camera layer runs on: the client over the doubles ---

class WpdTestEnv : public platform::EnvWrapper {
 public:
  // The limits are generous enough for a slow machine; the tests with a hanging call lower them.
  // The factory sends every COM creation to Create, so the real client code runs and only the COM
  // objects beneath it are doubles.
  WpdTestEnv() : EnvWrapper(platform::Env::Default()) {
    options_.limits.call_ms = 10000;
    options_.limits.cancel_grace_ms = 1000;
    options_.factory = [this](const CLSID& clsid, const IID& iid, void** object) { return Create(clsid, iid, object); };
  }

  // This and the three overrides below build the real client objects with the test's options. A
  // test that changes options_ does so before it creates the objects concerned.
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

  void WriteLogLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(lines_mu_);
    lines_ += line + "\n";
  }
  // The diagnostic log's lines so far, and none after.
  std::string TakeLogLines() {
    std::lock_guard<std::mutex> lock(lines_mu_);
    std::string lines;
    // Swapping under the lock takes the lines and empties the store in one step, so a line written
    // meanwhile is kept for the next call.
    lines.swap(lines_);
    return lines;
  }

  platform::WpdClientOptions options_;
  StepLog log;
  DeviceScript script;
  std::vector<DeviceEntry> devices;
  bool no_wpd = false;
  // Points to the newest device only. A test that opens a second one and still needs the first
  // must hold a reference of its own.
  FakeDevice* last_device = nullptr;  // kept alive by last_device_ref_

 private:
  HRESULT Create(const CLSID& clsid, const IID& iid, void** object) {
    *object = nullptr;
    // Returns before any step is logged, with the output pointer already null.
    if (no_wpd) return kClassNotRegistered;
    // The same hook serves the values and the collection, so what they report lands in the same
    // numbered sequence as the steps of the manager and the device.
    wpd_stand_in::StepHook hook = [this](const char* step, const PROPERTYKEY* key) {
      return log.Check(std::string(step) + KeyName(key));
    };
    if (IsEqualCLSID(clsid, api::CLSID_PortableDeviceValues)) {
      // Each creation is a step too, checked before anything is allocated, so a failure injected
      // here leaves no object behind.
      if (HRESULT hr = log.Check("CreateValues")) return hr;
      return wpd_stand_in::CreateValuesObject(hook, reinterpret_cast<IPortableDeviceValues**>(object));
    }
    if (IsEqualCLSID(clsid, api::CLSID_PortableDevicePropVariantCollection)) {
      if (HRESULT hr = log.Check("CreateCollection")) return hr;
      return wpd_stand_in::CreateCollectionObject(hook, reinterpret_cast<IPortableDevicePropVariantCollection**>(object));
    }
    if (IsEqualCLSID(clsid, api::CLSID_PortableDeviceManager)) {
      if (HRESULT hr = log.Check("CreateManager")) return hr;
      *object = static_cast<api::IPortableDeviceManager*>(new FakeManager(&devices, &listed_, &log));
      return S_OK;
    }
    if (IsEqualCLSID(clsid, api::CLSID_PortableDeviceFTM)) {
      if (HRESULT hr = log.Check("CreateDevice")) return hr;
      auto* device = new FakeDevice(&script, &log);
      last_device = device;
      // The env's own reference lets a test inspect the device after the client has let go of it,
      // for example to count its closes.
      last_device_ref_ = ComPtr<api::IPortableDevice>::Share(device);
      *object = static_cast<api::IPortableDevice*>(device);
      return S_OK;
    }
    return kClassNotRegistered;
  }

  ComPtr<api::IPortableDevice> last_device_ref_;
  std::vector<DeviceEntry> listed_;  // the device list as of the last RefreshDeviceList
  std::mutex lines_mu_;
  std::string lines_;  // GUARDED_BY(lines_mu_)
};

std::vector<uint8_t> g_received;
int g_callbacks = 0;
// A plain function with no context argument, so it has to leave its results in globals, which the
// fixture clears before each test. The bytes are copied because the tests compare them after the
// send has returned.
void Capture(uint8_t* data, uint32_t data_n_bytes) {
  ++g_callbacks;
  g_received.assign(data, data + data_n_bytes);
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The first term repeats every 256 bytes; the shifted index changes it from block to block. Byte
  // 0 is 7 and byte 256 is 6, so a chunk that is lost, repeated or out of place by a block shows
  // up in the comparison.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + 7) ^ (i >> 8));
  return v;
}

class WpdClientTest : public ::testing::Test {
 protected:
  WpdClientTest() {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The camera layer's free functions are not passed an env, so the test env has to be installed
    // as the current one before they are called.
    platform::Env::SetCurrent(&env_);
    g_received.clear();
    g_callbacks = 0;
  }
  ~WpdClientTest() override {
    // Runs first so that a call still blocked on a gate is let go. Being in the destructor, it
    // also runs when an ASSERT has ended the test early.
    if (gate_opener_) gate_opener_();
    platform::Env::SetCurrent(nullptr);
    ::CoUninitialize();
  }

  // Uses EXPECT because ASSERT is allowed only in functions returning void. Opening the device
  // logs steps as well, so a test that numbers the steps of a transaction resets the log
  // afterwards.
  std::shared_ptr<wpd::PortableDevice> OpenDevice() {
    std::shared_ptr<wpd::PortableDevice> device;
    EXPECT_EQ(wpd::kSOk, env_.CreatePortableDevice(&device));
    std::unique_ptr<wpd::PortableDeviceValues> info;
    EXPECT_EQ(wpd::kSOk, GetClientInformation(&info));
    EXPECT_EQ(wpd::kSOk, device->Open(u"\\\\?\\usb#vid_1234&pid_0001#1", info.get()));
    return device;
  }

  WpdTestEnv env_;
  std::function<void()> gate_opener_;
};

TEST_F(WpdClientTest, ListsDevicesAndReadsDescriptions) {
  env_.devices = {{L"dev-a", L"Printer"}, {L"dev-b", L"ZELVAN Q-7"}};
  std::unique_ptr<wpd::PortableDeviceManager> manager;
  ASSERT_EQ(wpd::kSOk, env_.CreatePortableDeviceManager(&manager));
  uint32_t count = 0;
  ASSERT_EQ(wpd::kSOk, manager->GetDevices(nullptr, &count));
  ASSERT_EQ(2u, count);
  // One entry more than there are devices, to show that the client reports the number filled and
  // leaves the rest alone.
  std::vector<char16_t*> ids(3, nullptr);
  uint32_t filled = 3;
  ASSERT_EQ(wpd::kSOk, manager->GetDevices(ids.data(), &filled));
  ASSERT_EQ(2u, filled);
  EXPECT_EQ(std::u16string(u"dev-b"), ids[1]);
  EXPECT_EQ(nullptr, ids[2]);
  uint32_t units = 0;
  ASSERT_EQ(wpd::kSOk, manager->GetDeviceDescription(ids[1], nullptr, &units));
  EXPECT_EQ(11u, units);
  std::vector<char16_t> text(units);
  ASSERT_EQ(wpd::kSOk, manager->GetDeviceDescription(ids[1], text.data(), &units));
  EXPECT_EQ(std::u16string(u"ZELVAN Q-7"), text.data());
  // A buffer shorter than the text still ends in a terminator.
  uint32_t short_units = 4;
  ASSERT_EQ(wpd::kSOk, manager->GetDeviceDescription(ids[1], text.data(), &short_units));
  EXPECT_EQ(std::u16string(u"ZEL"), text.data());
  // The ids are task memory owned by the caller. The third one is still null, and freeing null
  // does nothing.
  for (char16_t* id : ids) wpd::TaskMemFree(id);
}

TEST_F(WpdClientTest, DiscoveryFindsTheCameraThroughTheClient) {
  env_.devices = {{L"dev-a", L"Printer"}, {L"dev-b", L"ZELVAN QS"}, {L"dev-c", L"DSC_RX70"}};
  // One of three: neither the printer nor the DSC_RX70 counts as a match.
  EXPECT_EQ(1u, GetZelvanTetheringDeviceList());
  std::u16string id;
  ASSERT_TRUE(CopyCurrentDeviceId(&id));
  EXPECT_EQ(u"dev-b", id);
}

// Descriptions become the Japanese code page's text, as under the C
// runtime's "jpn" locale.
TEST(WpdDescriptionTest, JapaneseCodePageWithWholeCharactersOnly) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  const std::u16string kana15(15, u'\u30ab');  // KATAKANA KA: 0x83 0x4A
  std::string kana15_bytes;
  for (int i = 0; i < 15; ++i) kana15_bytes += "\x83\x4a";
  // The output holds 32 bytes, that is 31 of text and the terminator. A two-byte character that
  // would need the 32nd is dropped whole: 15 kana take 30 bytes and a 16th does not fit, while a
  // leading "A" brings them to exactly 31. A character the code page lacks ends the text there;
  // nothing is put in its place.
  const Case cases[] = {
      {u"ZELVAN Q-7", "ZELVAN Q-7"},
      {std::u16string(40, u'A'), std::string(31, 'A')},
      {kana15, kana15_bytes},
      {kana15 + u"\u30ab", kana15_bytes},                    // the 16th needs bytes 31 and 32
      {u"A" + kana15 + u"\u30ab", "A" + kana15_bytes},        // 31 bytes exactly
      {std::u16string(30, u'B') + u"\u30ab", std::string(30, 'B')},
      {u"ZELVAN QS \uff76", "ZELVAN QS \xb6"},               // half-width KA: one byte
      {u"AB\u00e9CD", "AB"},                                  // no e-acute in the code page
      {u"X\xd83d\xde00Y", "X"},                              // nor this pair
  };
  for (const Case& c : cases) {
    char out[32];
    // The filler makes a missing terminator visible, as the result would run on into Z characters.
    std::memset(out, 'Z', sizeof(out));
    wpd::DescriptionTo8Bit(c.in.c_str(), out);
    EXPECT_EQ(c.out, std::string(out)) << c.out;
    EXPECT_EQ('\0', out[std::strlen(out)]);
  }
  char out[32];
  wpd::DescriptionTo8Bit(nullptr, out);
  EXPECT_STREQ("", out);
}

TEST_F(WpdClientTest, DiscoveryKeepsAJapaneseDescriptionInTheCodePage) {
  env_.devices = {{L"dev-j", L"ZELVAN Q-7 \u30ab\u30e1\u30e9"}};
  EXPECT_EQ(1u, GetZelvanTetheringDeviceList());
  // Three kana become six bytes after the 11 ASCII ones, 17 in all, so nothing is cut. The name is
  // compared as bytes in the code page and not as UTF-8.
  EXPECT_EQ("ZELVAN Q-7 \x83\x4a\x83\x81\x83\x89", ZcsCopyCurrentDeviceName());
}

TEST_F(WpdClientTest, NoWpdMeansNoCameraAndNothingOpened) {
  env_.no_wpd = true;
  // A camera is attached, so the empty scan below can only come from the missing classes.
  env_.devices = {{L"dev-b", L"ZELVAN QS"}};
  std::unique_ptr<wpd::PortableDeviceManager> manager;
  EXPECT_EQ(kClassNotRegistered, env_.CreatePortableDeviceManager(&manager));
  EXPECT_EQ(nullptr, manager);
  std::shared_ptr<wpd::PortableDevice> device;
  EXPECT_EQ(kClassNotRegistered, env_.CreatePortableDevice(&device));
  std::unique_ptr<wpd::PortableDeviceValues> values;
  EXPECT_EQ(kClassNotRegistered, env_.CreatePortableDeviceValues(&values));
  EXPECT_EQ(0u, GetZelvanTetheringDeviceList());
  std::u16string id;
  EXPECT_FALSE(CopyCurrentDeviceId(&id));
}

TEST_F(WpdClientTest, OpenHandsTheClientInformationToWpd) {
  auto device = OpenDevice();
  // The values are read back from the double, which covers their whole way from the camera layer
  // through the client's values object to the COM call.
  EXPECT_EQ(L"\\\\?\\usb#vid_1234&pid_0001#1", env_.last_device->opened_id());
  EXPECT_EQ(L"Zelvan Camera SDK", env_.last_device->client_name());
  EXPECT_EQ(0x20000u, env_.last_device->client_qos());
}

TEST_F(WpdClientTest, CommandWithoutDataPhaseCarriesCodeAndParameters) {
  auto device = OpenDevice();
  // Set after the open, which works because the double reads the script at each command.
  env_.script.response_code = 0x2019;
  uint32_t params[3] = {7, 0xFFFFFFFFu, 0};
  // The result is 0 although the device answers 0x2019: it says that the transaction was carried
  // out, and the device's own answer is read separately through LastResponse.
  EXPECT_EQ(0, tz_test::SendWithout(device.get(), 0x9001, params, 3));
  EXPECT_EQ(0x2019u, tz_test::LastResponse());
  auto seen = env_.last_device->commands();
  // One command in all, so no transfer was opened or ended.
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(12u, seen[0].command_id);
  EXPECT_EQ(0x9001u, seen[0].op_code);
  EXPECT_EQ((std::vector<uint32_t>{7, 0xFFFFFFFFu, 0}), seen[0].params);
}

// The data phase reaches the callback byte for byte whatever the width of
// the total size, whether it is known, and however the device cuts it.
struct DataCase {
  // Becomes the suffix of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  size_t bytes;
  SizeForm size_form;
  uint32_t max_chunk;
};

class WpdDataPhaseTest : public WpdClientTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(WpdDataPhaseTest, DataHandedOverIntact) {
  const DataCase& c = GetParam();
  auto device = OpenDevice();
  env_.script.data = Pattern(c.bytes);
  env_.script.size_form = c.size_form;
  env_.script.max_chunk = c.max_chunk;
  uint32_t params[1] = {0x42};
  ASSERT_EQ(0, tz_test::SendWithData(device.get(), 0x1009, params, 1, Capture));
  EXPECT_EQ(0x2001u, tz_test::LastResponse());
  // One call with the whole data however many chunks it took, and also one call when the data
  // phase is empty.
  EXPECT_EQ(1, g_callbacks);
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the contents of
  // both vectors.
  EXPECT_TRUE(g_received == env_.script.data) << "got " << g_received.size() << " of " << c.bytes;
  auto seen = env_.last_device->commands();
  // The opening command, at least one read and the closing command. This holds for an empty data
  // phase too.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(13u, seen.front().command_id);
  EXPECT_EQ(17u, seen.back().command_id);
  // Everything between the first and the last command must be a read, none asking for more than
  // the chunk limit or for more than its buffer can hold.
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(15u, seen[i].command_id);
    EXPECT_LE(seen[i].bytes_to_read, platform::kWpdMaxChunkBytes);
    EXPECT_GE(seen[i].buffer_bytes, seen[i].bytes_to_read);
  }
}

// The sizes sit at the edges of the chunk logic. With an unknown size, a read that fills a whole
// chunk does not show whether more follows, hence the cases of exactly one chunk and of five bytes
// more. Chunks of 999 divide 100001 bytes into 100 full ones and a last one of 101.
INSTANTIATE_TEST_SUITE_P(
    Sizes, WpdDataPhaseTest,
    ::testing::Values(DataCase{"ui4", 100000, SizeForm::kUi4, UINT32_MAX},
                      DataCase{"ui8", 100000, SizeForm::kUi8, UINT32_MAX},
                      DataCase{"unknown_ui4", 100000, SizeForm::kUnknownUi4, UINT32_MAX},
                      DataCase{"unknown_ui8", 100000, SizeForm::kUnknownUi8, UINT32_MAX},
                      DataCase{"missing", 100000, SizeForm::kMissing, UINT32_MAX},
                      DataCase{"ui4_in_small_chunks", 100000, SizeForm::kUi4, 4096},
                      DataCase{"ui8_in_odd_chunks", 100001, SizeForm::kUi8, 999},
                      DataCase{"unknown_in_small_chunks", 100001, SizeForm::kUnknownUi4, 4096},
                      DataCase{"unknown_over_one_chunk", platform::kWpdMaxChunkBytes + 5, SizeForm::kUnknownUi4,
                               UINT32_MAX},
                      DataCase{"unknown_exactly_one_chunk", platform::kWpdMaxChunkBytes, SizeForm::kUnknownUi8,
                               UINT32_MAX},
                      DataCase{"large_known", 3 * platform::kWpdMaxChunkBytes + 17, SizeForm::kUi4, UINT32_MAX},
                      DataCase{"empty_ui4", 0, SizeForm::kUi4, UINT32_MAX},
                      DataCase{"empty_unknown", 0, SizeForm::kUnknownUi4, UINT32_MAX}),
    [](const ::testing::TestParamInfo<DataCase>& info) { return std::string(info.param.name); });

// A data phase that ends before its announced size is a failed transaction:
// nothing of it reaches the caller as if it were whole.
TEST_F(WpdClientTest, ADataPhaseCutShortFailsTheTransaction) {
  auto device = OpenDevice();
  env_.script.data = Pattern(50000);
  // In chunks of at most 8192 the device can give 8192 three times and then 5424. That makes 30000
  // of the 50000 announced, and further reads return nothing.
  env_.script.cut_at = 30000;
  env_.script.max_chunk = 8192;
  EXPECT_EQ(wpd::kEInvalidData, tz_test::SendWithData(device.get(), 0x1009, nullptr, 0, Capture));
  EXPECT_EQ(0, g_callbacks);
}

// Every step of a data-phase transaction, failed in turn with each HRESULT
// of the table, ends the transaction with exactly that HRESULT, no data
// reaches the callback, and the next transaction works again.
TEST_F(WpdClientTest, EveryStepFailingEndsTheTransactionWithItsResult) {
  auto device = OpenDevice();
  env_.script.data = Pattern(20000);
  env_.script.max_chunk = 8000;  // three chunks: the chunk steps are in the table too
  // Drops the steps of opening the device, so the numbers start with the transaction. The run that
  // follows succeeds and serves to learn the steps.
  env_.log.Reset();
  ASSERT_EQ(0, tz_test::SendWithData(device.get(), 0x1009, nullptr, 0, Capture));
  const std::vector<std::string> steps = env_.log.steps();
  // Guards against a loop over an empty or very short list, which would pass without testing
  // anything.
  ASSERT_GT(steps.size(), 20u);

  // S_FALSE is in the table because SUCCEEDED accepts it. The client has to compare with S_OK, or
  // it would carry on after a step that did not do its work.
  const HRESULT kTable[] = {
      S_FALSE, E_FAIL, E_OUTOFMEMORY, E_ACCESSDENIED, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE),
      static_cast<HRESULT>(0x80042004u),  // an error code of no particular meaning
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    for (HRESULT hr : kTable) {
      SCOPED_TRACE("step " + std::to_string(i) + " " + steps[i] + " hr " + std::to_string(hr));
      g_callbacks = 0;
      env_.log.Reset();
      env_.log.FailAt(i, hr);
      // The very value injected must come back, not a general failure, whichever step it struck.
      EXPECT_EQ(hr, tz_test::SendWithData(device.get(), 0x1009, nullptr, 0, Capture));
      EXPECT_EQ(0, g_callbacks);
    }
  }
  // A final run with nothing failing shows that the same device object still works after all the
  // failures before it.
  env_.log.Reset();
  ASSERT_EQ(0, tz_test::SendWithData(device.get(), 0x1009, nullptr, 0, Capture));
  EXPECT_TRUE(g_received == env_.script.data);
}

// A data phase of unknown size is read ahead when the command is sent. A
// read that fails there fails the command, so the caller never learns of
// the transfer: the client ends it at the device itself, with the read's
// failure still the one reported.
TEST_F(WpdClientTest, AFailedReadAheadEndsTheTransferAtTheDevice) {
  auto device = OpenDevice();
  env_.script.data = Pattern(20000);
  env_.script.size_form = SizeForm::kUnknownUi4;
  env_.log.Reset();
  ASSERT_EQ(0, tz_test::SendWithData(device.get(), 0x1009, nullptr, 0, Capture));
  const std::vector<std::string> steps = env_.log.steps();
  // The first fails the read before the device carries it out, the second after the bytes have
  // been handed over. The transfer is open in both cases.
  const std::string kFirstRead[] = {"SendCommand#15", "Result#15"};
  for (const std::string& step : kFirstRead) {
    // Finds the first read in the recorded run. If the step is absent the index equals the size,
    // which the next line catches.
    const size_t index = std::find(steps.begin(), steps.end(), step) - steps.begin();
    ASSERT_LT(index, steps.size()) << step;
    for (HRESULT hr : {E_FAIL, HRESULT_FROM_WIN32(ERROR_BUSY), HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)}) {
      SCOPED_TRACE(step + " hr " + std::to_string(hr));
      const size_t before = env_.last_device->commands().size();
      env_.log.Reset();
      // Only this one step fails, so the command that ends the transfer can itself succeed
      // afterwards.
      env_.log.FailAt(index, hr);
      g_callbacks = 0;
      EXPECT_EQ(hr, tz_test::SendWithData(device.get(), 0x1009, nullptr, 0, Capture));
      EXPECT_EQ(0, g_callbacks);
      const std::vector<SeenCommand> seen = env_.last_device->commands();
      ASSERT_GT(seen.size(), before);
      EXPECT_EQ(17u, seen.back().command_id) << "the transfer was left open";
      // Exactly one, counted from this round's first command: the transfer must not be ended a
      // second time by the transport above the client.
      EXPECT_EQ(1, std::count_if(seen.begin() + before, seen.end(),
                                 [](const SeenCommand& c) { return c.command_id == 17; }));
    }
  }
}

// Every scan renews WPD's device list before reading it: a camera plugged
// in or pulled out between two scans is seen at the second.
TEST_F(WpdClientTest, EachScanSeesTheDevicesAttachedNow) {
  // The sequence covers a camera appearing, giving way to another device, returning beside it, and
  // everything being unplugged.
  const std::vector<std::vector<DeviceEntry>> attached = {
      {}, {{L"dev-b", L"ZELVAN QS"}}, {{L"dev-a", L"Printer"}}, {{L"dev-a", L"Printer"}, {L"dev-b", L"ZELVAN QS"}}, {}};
  for (size_t i = 0; i < attached.size(); ++i) {
    SCOPED_TRACE("scan " + std::to_string(i));
    env_.devices = attached[i];
    // The expected result is worked out from the same data, so a row can be added without a second
    // table.
    const bool camera = std::any_of(attached[i].begin(), attached[i].end(),
                                    [](const DeviceEntry& d) { return d.id == L"dev-b"; });
    EXPECT_EQ(camera ? 1u : 0u, GetZelvanTetheringDeviceList());
    EXPECT_EQ(camera, IsDeviceAttached(u"dev-b"));
  }
}

TEST_F(WpdClientTest, EveryStepOfDiscoveryFailingFindsNoCameraOrSkipsTheDevice) {
  env_.devices = {{L"dev-b", L"ZELVAN QS"}};
  env_.log.Reset();
  // The successful scan that records the steps. It also proves that the camera is found when
  // nothing fails, without which the zeros below would mean nothing.
  ASSERT_EQ(1u, GetZelvanTetheringDeviceList());
  const std::vector<std::string> steps = env_.log.steps();
  ASSERT_FALSE(steps.empty());
  for (size_t i = 0; i < steps.size(); ++i) {
    // With a single device attached, giving up the whole scan and skipping the one device both
    // count 0, so one expectation serves every step.
    for (HRESULT hr : {S_FALSE, E_FAIL, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)}) {
      SCOPED_TRACE("step " + std::to_string(i) + " " + steps[i]);
      env_.log.Reset();
      env_.log.FailAt(i, hr);
      uint32_t found = GetZelvanTetheringDeviceList();
      // Only the fetch of the text itself is not checked by the scan: the
      // zeroed buffer then matches nothing.
      EXPECT_EQ(0u, found);
    }
  }
}

TEST_F(WpdClientTest, OpenFailingPassesItsResultUp) {
  std::shared_ptr<wpd::PortableDevice> device;
  ASSERT_EQ(wpd::kSOk, env_.CreatePortableDevice(&device));
  std::unique_ptr<wpd::PortableDeviceValues> info;
  ASSERT_EQ(wpd::kSOk, GetClientInformation(&info));
  // Each result goes up unchanged; the refusals the photographer can act
  // on are also said in the log.
  struct Case {
    HRESULT hr;
    const char* logged;  // null: nothing
  };
  // The first and last rows show that results outside the two explained refusals are passed on
  // without a log line.
  const Case cases[] = {
      {S_FALSE, nullptr},
      {E_ACCESSDENIED, "portable device not opened, access denied"},
      {static_cast<HRESULT>(0x802A0001u), "portable device not opened, another program holds the camera open"},
      {HRESULT_FROM_WIN32(ERROR_BUSY), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hr);
    env_.log.Reset();
    // Discards the lines of earlier rounds so that the check below sees this attempt alone.
    env_.TakeLogLines();
    env_.log.FailAt(0, c.hr);  // the device's Open is the first step reached
    // The same device object is used for every row, so a refused open must leave it able to try
    // again.
    EXPECT_EQ(c.hr, device->Open(u"dev", info.get()));
    const std::string lines = env_.TakeLogLines();
    if (c.logged == nullptr) {
      EXPECT_EQ("", lines);
    } else {
      EXPECT_NE(std::string::npos, lines.find(c.logged)) << lines;
    }
  }
}

TEST_F(WpdClientTest, ACallThatHangsLosesTheDeviceAndIsCancelled) {
  env_.options_.limits.call_ms = 2000;
  env_.options_.limits.cancel_grace_ms = 2000;
  auto gate = std::make_shared<Gate>();
  // Set before OpenDevice because the device copies the gate when it is constructed. The command
  // to hang on is read at each call and can follow later.
  env_.script.gate = gate;
  auto device = OpenDevice();
  env_.script.hang_on_command = 12;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wpd::kETimeout, tz_test::SendWithout(device.get(), 0x9002, nullptr, 0));
  auto took = std::chrono::steady_clock::now() - start;
  // The call limit and the grace add up to 4 seconds. The wide margin allows for a slow machine
  // and still catches a call that never returns.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(gate->cancelled());
  EXPECT_GE(env_.last_device->cancels(), 1);
  // Lost for good: the next call fails at once, without reaching WPD.
  env_.script.hang_on_command = 0;
  // The hung command was never recorded, so the count is compared with itself before and after and
  // not with a fixed number.
  size_t before = env_.last_device->commands().size();
  EXPECT_EQ(wpd::kEDeviceNotConnected, tz_test::SendWithout(device.get(), 0x9002, nullptr, 0));
  EXPECT_EQ(before, env_.last_device->commands().size());
  // Given up, and closed by its worker once the cancelled call returned,
  // so that it does not keep the camera; once only.
  EXPECT_TRUE(env_.last_device->WaitClosed(1));
  // Closing a lost device still succeeds, but the count below shows that it does not reach the
  // device a second time.
  EXPECT_EQ(wpd::kSOk, device->Close());
  device.reset();
  EXPECT_EQ(1, env_.last_device->closes());
}

TEST_F(WpdClientTest, ACallThatIgnoresCancelIsLeftBehind) {
  env_.options_.limits.call_ms = 2000;
  // The gate ignores Cancel, so the whole grace period passes; a short one keeps the test quick.
  env_.options_.limits.cancel_grace_ms = 300;
  auto gate = std::make_shared<Gate>();
  gate->set_obey_cancel(false);
  env_.script.gate = gate;
  // Lets the stuck thread go even if an assertion ends the test before it opens the gate itself.
  // The copy of the pointer keeps the gate alive until then.
  gate_opener_ = [gate] { gate->Open(); };
  auto device = OpenDevice();
  // Command 13 succeeds and the first read hangs, so the device is lost in the middle of a
  // transfer.
  env_.script.hang_on_command = 15;
  env_.script.data = Pattern(1000);
  EXPECT_EQ(wpd::kETimeout, tz_test::SendWithData(device.get(), 0x1009, nullptr, 0, Capture));
  EXPECT_EQ(0, g_callbacks);
  EXPECT_EQ(wpd::kEDeviceNotConnected, tz_test::SendWithout(device.get(), 0x9002, nullptr, 0));
  FakeDevice* stuck = env_.last_device;
  // Opening the next device replaces the reference held by the env, so the stuck one needs a
  // reference of its own to be inspected below.
  auto stuck_ref = ComPtr<api::IPortableDevice>::Share(stuck);
  // A new device object works while the old call is still stuck.
  env_.script.hang_on_command = 0;
  // The new device shares the script and the gate with the stuck one but does not block, as no
  // command is set to hang any more.
  auto fresh = OpenDevice();
  EXPECT_EQ(0, tz_test::SendWithout(fresh.get(), 0x9002, nullptr, 0));
  // The stuck device is closed only once its call has returned, never
  // beside it.
  device.reset();
  // The gate is still shut here, so a close seen at this point would have run beside the stuck
  // call.
  EXPECT_EQ(0, stuck->closes());
  gate->Open();
  EXPECT_TRUE(stuck->WaitClosed(1));
}

TEST_F(WpdClientTest, AManagerThatHangsEndsTheScanWithNoCamera) {
  env_.options_.limits.call_ms = 2000;
  env_.options_.limits.cancel_grace_ms = 300;
  env_.devices = {{L"dev-b", L"ZELVAN QS"}};
  auto gate = std::make_shared<Gate>();
  gate->set_obey_cancel(false);
  gate_opener_ = [gate] { gate->Open(); };
  // Creating the manager blocks until the test ends, then gives up without
  // touching the test.
  env_.options_.factory = [gate, inner = env_.options_.factory](const CLSID& clsid, const IID& iid, void** object) {
    if (IsEqualCLSID(clsid, api::CLSID_PortableDeviceManager)) {
      // Only the shared gate is used here, and nothing of the env, because this thread may wake
      // after the test has ended.
      gate->Wait();
      return E_ABORT;
    }
    // The previous factory was copied before this lambda took its place, so the call reaches the
    // env's Create and does not recurse.
    return inner(clsid, iid, object);
  };
  auto start = std::chrono::steady_clock::now();
  // A camera is attached, so 0 means that the scan gave up on the blocked manager. The limits used
  // here add up to 2.3 seconds.
  EXPECT_EQ(0u, GetZelvanTetheringDeviceList());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
