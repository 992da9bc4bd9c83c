// The WPD client of wpd_client.h.
#include "platform/windows/wpd_client.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/windows/errors_windows.h"
#include "platform/windows/wpd_com_values.h"
#include "platform/windows/wpd_profile.h"

namespace platform {

using wpd_api::IPortableDevice;
using wpd_api::IPortableDeviceManager;

namespace {

// A total data size with every bit set means "not known".
constexpr uint32_t kUnknownSize32 = 0xFFFFFFFFu;

template <typename T>
HRESULT CreateObject(const WpdClassFactory& factory, const CLSID& clsid, const IID& iid, ComPtr<T>* out) {
  if (!factory) return REGDB_E_CLASSNOTREG;
  WpdStepTimer timer(WpdStep::kValuesCreate);
  void* object = nullptr;
  HRESULT hr = factory(clsid, iid, &object);
  if (hr != S_OK) {
    // A factory that answers a success code other than S_OK may still have
    // handed out a reference.
    if (object != nullptr) static_cast<IUnknown*>(object)->Release();
    return hr;
  }
  if (object == nullptr) return wpd::kEUnexpected;
  *out = ComPtr<T>(static_cast<T*>(object));
  return S_OK;
}

bool IsCommand(const wpd::PropertyKey& command, const wpd::PropertyKey& which) { return command == which; }

// Whether a getter's failure only says that the key is not there, or holds
// a value of another type (the answers of WPD's values object and of the
// portable layer's own). Any other failure is passed up.
bool IsAbsentOrOtherType(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) || hr == DISP_E_TYPEMISMATCH || hr == E_INVALIDARG ||
         hr == HRESULT_FROM_WIN32(ERROR_INVALID_DATATYPE);
}

// --- The device manager ---

class WpdManager : public wpd::PortableDeviceManager {
 public:
  WpdManager(std::unique_ptr<WpdCallGuard> guard, ComPtr<IPortableDeviceManager> manager)
      : guard_(std::move(guard)), manager_(std::move(manager)) {}

  ~WpdManager() override {
    // The manager was made on the worker; it is let go there too.
    if (!guard_->lost()) {
      auto held = std::make_shared<ComPtr<IPortableDeviceManager>>(std::move(manager_));
      guard_->Run([held] {
        held->reset();
        return S_OK;
      });
    }
  }

  wpd::HRESULT GetDevices(char16_t** ids, uint32_t* count) override {
    if (count == nullptr) return wpd::kEPointer;
    ComPtr<IPortableDeviceManager> manager = manager_;
    if (ids == nullptr) {
      // The count opens a scan. WPD makes its device list once and renews it
      // only on RefreshDeviceList, so the list is renewed first: a camera
      // plugged in since is seen, one pulled out is not.
      auto n = std::make_shared<DWORD>(0);
      HRESULT hr = guard_->Run([manager, n] {
        HRESULT refreshed = manager->RefreshDeviceList();
        return refreshed != S_OK ? refreshed : manager->GetDevices(nullptr, n.get());
      });
      if (hr == S_OK) *count = *n;
      return hr;
    }
    // The worker fills an array of its own: a call left behind after a
    // time-out must not write into the caller's.
    struct Slots {
      std::vector<LPWSTR> ids;
      DWORD n = 0;
    };
    auto slots = std::make_shared<Slots>();
    slots->ids.assign(*count, nullptr);
    slots->n = *count;
    HRESULT hr = guard_->Run([manager, slots] {
      return manager->GetDevices(slots->ids.empty() ? nullptr : slots->ids.data(), &slots->n);
    });
    if (hr == wpd::kETimeout || hr == wpd::kEDeviceNotConnected) return hr;
    uint32_t filled = hr == S_OK ? std::min<uint32_t>(slots->n, *count) : 0;
    for (uint32_t i = 0; i < slots->ids.size(); ++i) {
      if (i < filled) {
        ids[i] = reinterpret_cast<char16_t*>(slots->ids[i]);
      } else {
        ::CoTaskMemFree(slots->ids[i]);
      }
    }
    if (hr == S_OK) *count = filled;
    return hr;
  }

  wpd::HRESULT GetDeviceDescription(const char16_t* id, char16_t* description, uint32_t* count) override {
    return GetText(&IPortableDeviceManager::GetDeviceDescription, id, description, count);
  }
  wpd::HRESULT GetDeviceFriendlyName(const char16_t* id, char16_t* name, uint32_t* count) override {
    return GetText(&IPortableDeviceManager::GetDeviceFriendlyName, id, name, count);
  }
  wpd::HRESULT GetDeviceManufacturer(const char16_t* id, char16_t* name, uint32_t* count) override {
    return GetText(&IPortableDeviceManager::GetDeviceManufacturer, id, name, count);
  }

 private:
  using TextMethod = HRESULT (STDMETHODCALLTYPE IPortableDeviceManager::*)(LPCWSTR, WCHAR*, DWORD*);

  // One of the device's stored texts, asked on the worker: with a null
  // buffer its length, else the text copied into the caller's buffer.
  wpd::HRESULT GetText(TextMethod method, const char16_t* id, char16_t* description, uint32_t* count) {
    if (count == nullptr || id == nullptr) return wpd::kEPointer;
    if (description != nullptr && *count == 0) return wpd::kEInvalidArg;
    ComPtr<IPortableDeviceManager> manager = manager_;
    struct Call {
      std::wstring id;
      std::vector<WCHAR> text;
      DWORD cch = 0;
      bool with_buffer = false;
    };
    auto call = std::make_shared<Call>();
    call->id.assign(reinterpret_cast<const wchar_t*>(id));
    call->with_buffer = description != nullptr;
    call->cch = call->with_buffer ? *count : 0;
    if (call->with_buffer) call->text.assign(*count, 0);
    HRESULT hr = guard_->Run([manager, call, method] {
      return (manager.get()->*method)(call->id.c_str(), call->with_buffer ? call->text.data() : nullptr,
                                      &call->cch);
    });
    if (hr != S_OK) return hr;
    if (!call->with_buffer) {
      *count = call->cch;
      return wpd::kSOk;
    }
    // Whatever the manager wrote, the caller's copy ends within its buffer.
    uint32_t n = std::min<uint32_t>(call->cch, *count);
    std::copy(call->text.begin(), call->text.begin() + n, description);
    description[*count - 1] = 0;
    *count = n;
    return wpd::kSOk;
  }

  std::unique_ptr<WpdCallGuard> guard_;
  ComPtr<IPortableDeviceManager> manager_;
};

// --- The device ---

class WpdDevice : public wpd::PortableDevice {
 public:
  WpdDevice(const WpdClientOptions& options, std::unique_ptr<WpdCallGuard> guard, ComPtr<IPortableDevice> device,
            ComPtr<IPortableDeviceValues> transfer_params)
      : options_(options),
        guard_(std::move(guard)),
        device_(std::move(device)),
        transfer_params_(std::move(transfer_params)) {}

  ~WpdDevice() override {
    Close();
    MutexLock lock(&mu_);
    if (!guard_->lost()) {
      auto held = std::make_shared<ComPtr<IPortableDevice>>(std::move(device_));
      guard_->Run([held] {
        held->reset();
        return S_OK;
      });
    }
    // A lost device keeps the reference of the call left running; this
    // one goes with device_.
  }

  wpd::HRESULT Open(const char16_t* pnp_device_id, wpd::PortableDeviceValues* client_information) override {
    if (pnp_device_id == nullptr || client_information == nullptr) return wpd::kEPointer;
    auto* info = dynamic_cast<ComValues*>(client_information);
    if (info == nullptr) return wpd::kEInvalidArg;
    MutexLock lock(&mu_);
    ComPtr<IPortableDevice> device = device_;
    auto held_info = ComPtr<IPortableDeviceValues>::Share(info->com());
    auto id = std::make_shared<std::wstring>(reinterpret_cast<const wchar_t*>(pnp_device_id));
    HRESULT hr = guard_->Run([device, held_info, id] { return device->Open(id->c_str(), held_info.get()); },
                             CancelFor(device));
    // The result goes up unchanged; a refusal the photographer can act on
    // is also said in words.
    if (const char* why = WpdOpenRefusalText(hr)) {
      Log("portable device not opened, %s (HRESULT %s)", why, HexCode(static_cast<uint32_t>(hr)).c_str());
    }
    return hr;
  }

  wpd::HRESULT Close() override {
    MutexLock lock(&mu_);
    EndTransfer();
    if (guard_->lost() || !device_) return wpd::kSOk;
    ComPtr<IPortableDevice> device = device_;
    guard_->Run([device] { return device->Close(); }, CancelFor(device));
    return wpd::kSOk;
  }

  uint32_t read_piece_bytes() const override { return kWpdReadPieceBytes; }

  wpd::HRESULT SendCommand(uint32_t flags, wpd::PortableDeviceValues* parameters,
                           std::unique_ptr<wpd::PortableDeviceValues>* results) override {
    if (parameters == nullptr || results == nullptr) return wpd::kEPointer;
    auto* in = dynamic_cast<ComValues*>(parameters);
    if (in == nullptr) return wpd::kEInvalidArg;
    // The command, where the parameters name one; parameters that do not
    // are WPD's to refuse.
    wpd::PropertyKey command{};
    bool named = false;
    HRESULT hr = in->GetGuidValue(wpd::WPD_PROPERTY_COMMON_COMMAND_CATEGORY, &command.fmtid);
    if (hr == S_OK) {
      hr = in->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_COMMON_COMMAND_ID, &command.pid);
      named = hr == S_OK;
    }
    if (hr != S_OK && !IsAbsentOrOtherType(hr)) return hr;
    MutexLock lock(&mu_);
    const bool reading = named && IsCommand(command, wpd::WPD_COMMAND_MTP_EXT_READ_DATA);
    WpdStepTimer timer(reading ? WpdStep::kReadData : WpdStep::kCommand);
    if (reading && transfer_.active) {
      return ReadData(flags, in, results);
    }
    ComPtr<IPortableDeviceValues> out;
    hr = Send(flags, in->com(), &out);
    if (hr != S_OK) return hr;
    if (named && IsCommand(command, wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ)) {
      EndTransfer();
      hr = BeginTransfer(flags, out.get());
      if (hr != S_OK) {
        EndTransfer();
        return hr;
      }
    } else if (named && (IsCommand(command, wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER) ||
                         IsCommand(command, wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE))) {
      EndTransfer();
    }
    *results = std::make_unique<ComValues>(std::move(out));
    return wpd::kSOk;
  }

 private:
  // The data phase between execute-with-data-to-read and end-of-transfer.
  struct Transfer {
    bool active = false;
    // The whole data phase, read ahead because its size was not given.
    bool prefetched = false;
    uint8_t* data = nullptr;  // task-allocator block
    uint32_t size = 0;
    uint32_t offset = 0;
  };

  static std::function<void()> CancelFor(const ComPtr<IPortableDevice>& device) {
    return [device] { device->Cancel(); };
  }

  // One SendCommand on the worker. S_OK with a results object, or the
  // failure.
  HRESULT Send(uint32_t flags, IPortableDeviceValues* parameters, ComPtr<IPortableDeviceValues>* out)
      REQUIRES(mu_) {
    ComPtr<IPortableDevice> device = device_;
    auto params = ComPtr<IPortableDeviceValues>::Share(parameters);
    auto slot = std::make_shared<ComPtr<IPortableDeviceValues>>();
    HRESULT hr = guard_->Run([device, params, slot, flags] { return device->SendCommand(flags, params.get(), slot->put()); },
                             CancelFor(device));
    if (hr != S_OK) return hr;
    if (!*slot) return wpd::kEUnexpected;
    *out = std::move(*slot);
    return S_OK;
  }

  // Reads the total size of the data phase from the first command's
  // results: *known false when the device did not give it.
  static HRESULT ReadTotalSize(IPortableDeviceValues* results, uint32_t* size, bool* known) {
    const PROPERTYKEY key = wpd_api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE);
    *known = false;
    ULONG narrow = 0;
    HRESULT hr = results->GetUnsignedIntegerValue(key, &narrow);
    if (hr == S_OK) {
      *size = narrow;
      *known = narrow != kUnknownSize32;
      return S_OK;
    }
    if (!IsAbsentOrOtherType(hr)) return hr;
    // The documented width.
    ULONGLONG wide = 0;
    hr = results->GetUnsignedLargeIntegerValue(key, &wide);
    if (hr == S_OK) {
      *size = wide < kUnknownSize32 ? static_cast<uint32_t>(wide) : 0;
      *known = wide < kUnknownSize32;
      return S_OK;
    }
    return IsAbsentOrOtherType(hr) ? S_OK : hr;
  }

  HRESULT BeginTransfer(uint32_t flags, IPortableDeviceValues* results) REQUIRES(mu_) {
    HRESULT command_hr = S_OK;
    HRESULT hr = results->GetErrorValue(wpd_api::ToPropertyKey(wpd::WPD_PROPERTY_COMMON_HRESULT), &command_hr);
    if (hr != S_OK) return hr;
    // A command that failed carries no transfer; the caller reads the
    // failure from the results.
    if (command_hr != S_OK) return S_OK;
    LPWSTR context = nullptr;
    hr = results->GetStringValue(wpd_api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT), &context);
    if (hr != S_OK || context == nullptr) {
      ::CoTaskMemFree(context);
      return hr != S_OK ? hr : wpd::kEUnexpected;
    }
    std::wstring context_text(context);
    ::CoTaskMemFree(context);
    transfer_.active = true;
    hr = PrepareTransfer(flags, context_text, results);
    // The caller is told of the failure, not of the transfer, so it cannot
    // end it: the transfer the device opened is ended here, lest the driver
    // answer later commands busy. The failure stays the one reported.
    if (hr != S_OK) EndTransferAtDevice(flags, context_text);
    return hr;
  }

  // Gives the caller the size of the data phase, reading the phase ahead
  // when the device does not tell it.
  HRESULT PrepareTransfer(uint32_t flags, const std::wstring& context, IPortableDeviceValues* results)
      REQUIRES(mu_) {
    uint32_t size = 0;
    bool known = false;
    HRESULT hr = ReadTotalSize(results, &size, &known);
    if (hr != S_OK) return hr;
    if (!known) {
      hr = Prefetch(flags, context);
      if (hr != S_OK) return hr;
      size = transfer_.size;
    }
    // The caller reads the size with the 32-bit getter.
    return results->SetUnsignedIntegerValue(
        wpd_api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE), size);
  }

  // Sends END_DATA_TRANSFER for `context`; its answer is not needed.
  void EndTransferAtDevice(uint32_t flags, const std::wstring& context) REQUIRES(mu_) {
    IPortableDeviceValues* params = nullptr;
    if (TransferCommand(wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER, context, &params) != S_OK) return;
    ComPtr<IPortableDeviceValues> out;
    Send(flags, params, &out);
  }

  // Parameters naming `command` of the transfer `context`, in the device's
  // one parameters object for the commands the client sends itself, made
  // with the device and cleared for each (a values object costs a
  // CoCreateInstance, about half a millisecond under Wine); it holds the
  // last chunk's buffer until the next of them. Not touched once the guard
  // is lost: the call left running may still read it.
  HRESULT TransferCommand(const wpd::PropertyKey& command, const std::wstring& context,
                          IPortableDeviceValues** params) REQUIRES(mu_) {
    if (guard_->lost()) return wpd::kEDeviceNotConnected;
    HRESULT hr = transfer_params_->Clear();
    if (hr != S_OK) return hr;
    IPortableDeviceValues* p = transfer_params_.get();
    hr = p->SetGuidValue(wpd_api::ToPropertyKey(wpd::WPD_PROPERTY_COMMON_COMMAND_CATEGORY),
                         wpd_api::ToGuid(command.fmtid));
    if (hr != S_OK) return hr;
    hr = p->SetUnsignedIntegerValue(wpd_api::ToPropertyKey(wpd::WPD_PROPERTY_COMMON_COMMAND_ID), command.pid);
    if (hr != S_OK) return hr;
    hr = p->SetStringValue(wpd_api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT), context.c_str());
    if (hr != S_OK) return hr;
    *params = p;
    return S_OK;
  }

  // Reads a data phase of unknown size whole. A chunk shorter than asked
  // for may be the end or only what the device had at hand, so one more
  // chunk is asked for: the data phase ends when a chunk brings nothing, or
  // when the read after a short chunk fails (a device that treats reading
  // past the end as an error).
  HRESULT Prefetch(uint32_t flags, const std::wstring& context) REQUIRES(mu_) {
    uint8_t* block = nullptr;
    uint32_t size = 0;
    bool after_short_chunk = false;
    for (;;) {
      uint32_t ask = kWpdMaxChunkBytes;
      if (size > kUnknownSize32 - 1 - ask) ask = kUnknownSize32 - 1 - size;
      if (ask == 0) {
        wpd::TaskMemFree(block);
        return wpd::kEInvalidData;  // no PTP data phase is this large
      }
      auto* grown = static_cast<uint8_t*>(::CoTaskMemRealloc(block, static_cast<size_t>(size) + ask));
      if (grown == nullptr) {
        wpd::TaskMemFree(block);
        return wpd::kEOutOfMemory;
      }
      block = grown;
      uint32_t got = 0;
      HRESULT hr = ReadChunk(flags, context, ask, block + size, &got);
      if (hr != S_OK && after_short_chunk && hr != wpd::kETimeout && hr != wpd::kEDeviceNotConnected) break;
      if (hr != S_OK) {
        wpd::TaskMemFree(block);
        return hr;
      }
      size += got;
      if (got == 0) break;
      after_short_chunk = got < ask;
    }
    transfer_.prefetched = true;
    transfer_.data = block;
    transfer_.size = size;
    transfer_.offset = 0;
    return S_OK;
  }

  // One READ_DATA of at most `ask` bytes into `dest`; *got receives the
  // count that came (never more than asked).
  HRESULT ReadChunk(uint32_t flags, const std::wstring& context, uint32_t ask, uint8_t* dest, uint32_t* got)
      REQUIRES(mu_) {
    IPortableDeviceValues* params = nullptr;
    HRESULT hr = TransferCommand(wpd::WPD_COMMAND_MTP_EXT_READ_DATA, context, &params);
    if (hr != S_OK) return hr;
    hr = params->SetUnsignedIntegerValue(wpd_api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ),
                                         ask);
    if (hr != S_OK) return hr;
    // WPD takes the caller's buffer for the bytes to come; its content does
    // not matter, so the destination itself serves.
    {
      WpdStepTimer buffer_timer(WpdStep::kChunkBuffers);
      hr = params->SetBufferValue(wpd_api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA), dest, ask);
    }
    if (hr != S_OK) return hr;
    uint8_t* bytes = nullptr;
    hr = SendChunk(flags, params, ask, &bytes, got);
    if (hr != S_OK) return hr;
    if (*got > 0) {
      WpdStepTimer copy_timer(WpdStep::kChunkCopy);
      std::memcpy(dest, bytes, *got);
    }
    ::CoTaskMemFree(bytes);
    return S_OK;
  }

  // Sends the READ_DATA in `params` for at most `ask` bytes. *bytes receives
  // the results' block as WPD handed it out (the caller frees it; null when
  // none came) and *got the count of its bytes that count.
  HRESULT SendChunk(uint32_t flags, IPortableDeviceValues* params, uint32_t ask, uint8_t** bytes, uint32_t* got)
      REQUIRES(mu_) {
    *bytes = nullptr;
    *got = 0;
    ComPtr<IPortableDeviceValues> out;
    HRESULT hr;
    {
      WpdStepTimer call_timer(WpdStep::kChunkCall);
      hr = Send(flags, params, &out);
    }
    if (hr != S_OK) return hr;
    HRESULT command_hr = S_OK;
    hr = out->GetErrorValue(wpd_api::ToPropertyKey(wpd::WPD_PROPERTY_COMMON_HRESULT), &command_hr);
    if (hr != S_OK) return hr;
    if (command_hr != S_OK) return command_hr;
    BYTE* block = nullptr;
    DWORD count = 0;
    {
      WpdStepTimer buffer_timer(WpdStep::kChunkBuffers);
      hr = out->GetBufferValue(wpd_api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA), &block, &count);
    }
    if (hr != S_OK) {
      ::CoTaskMemFree(block);
      return hr;
    }
    // The count the device reports, where it gives one, bounds the bytes
    // taken from the buffer.
    ULONG reported = 0;
    hr = out->GetUnsignedIntegerValue(wpd_api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ),
                                      &reported);
    if (hr == S_OK) {
      count = std::min<DWORD>(count, reported);
    } else if (!IsAbsentOrOtherType(hr)) {
      ::CoTaskMemFree(block);
      return hr;
    }
    *bytes = block;
    *got = block != nullptr ? std::min<DWORD>(count, ask) : 0;
    return S_OK;
  }

  // The caller's READ_DATA: NUM_BYTES_TO_READ bytes (all that is left when
  // it gives none), read ahead or fetched now in chunks. The results hold
  // the block itself.
  HRESULT ReadData(uint32_t flags, ComValues* in, std::unique_ptr<wpd::PortableDeviceValues>* results)
      REQUIRES(mu_) {
    uint32_t want = 0;
    HRESULT hr = in->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ, &want);
    if (hr != S_OK) return hr;
    uint8_t* block = nullptr;
    uint32_t got = 0;
    if (transfer_.prefetched) {
      got = std::min(want, transfer_.size - transfer_.offset);
      if (transfer_.offset == 0 && got == transfer_.size) {
        block = transfer_.data;  // the whole data phase: handed over as it is
        transfer_.data = nullptr;
      } else {
        block = static_cast<uint8_t*>(wpd::TaskMemAlloc(got));
        if (block == nullptr) return wpd::kEOutOfMemory;
        WpdStepTimer copy_timer(WpdStep::kChunkCopy);
        if (got > 0) std::memcpy(block, transfer_.data + transfer_.offset, got);
      }
      transfer_.offset += got;
    } else {
      char16_t* context = nullptr;
      hr = in->GetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, &context);
      if (hr != S_OK) return hr;
      std::wstring context_text(reinterpret_cast<const wchar_t*>(context));
      wpd::TaskMemFree(context);
      bool more = true;
      if (want <= kWpdMaxChunkBytes) {
        // A read that fits one chunk goes to WPD with the caller's own
        // parameters, and the block WPD hands out with the results becomes
        // the caller's: no parameters made, no buffer set and no bytes
        // copied on this side. WPD reads an empty data phase once too.
        hr = SendChunk(flags, in->com(), want, &block, &got);
        if (hr != S_OK) {
          wpd::TaskMemFree(block);
          return hr;
        }
        more = got > 0 && got < want;
      }
      if (block == nullptr || more) {
        auto* grown = static_cast<uint8_t*>(::CoTaskMemRealloc(block, want > 0 ? want : 1));
        if (grown == nullptr) {
          wpd::TaskMemFree(block);
          return wpd::kEOutOfMemory;
        }
        block = grown;
      }
      // Chunk after chunk until the count asked for is in, or a chunk
      // brings nothing (the device has no more). An empty data phase is
      // still read once, as WPD expects a read before the end.
      while (more) {
        uint32_t ask = std::min(want - got, kWpdMaxChunkBytes);
        uint32_t n = 0;
        hr = ReadChunk(flags, context_text, ask, block + got, &n);
        if (hr != S_OK) {
          wpd::TaskMemFree(block);
          return hr;
        }
        got += n;
        more = n > 0 && got < want;
      }
    }
    std::unique_ptr<wpd::PortableDeviceValues> out = wpd::NewMemoryValues();
    out->SetErrorValue(wpd::WPD_PROPERTY_COMMON_HRESULT, wpd::kSOk);
    out->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ, got);
    out->SetOwnedBufferValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, block, got);
    *results = std::move(out);
    return S_OK;
  }

  void EndTransfer() REQUIRES(mu_) {
    wpd::TaskMemFree(transfer_.data);
    transfer_ = Transfer();
  }

  const WpdClientOptions options_;
  Mutex mu_;
  std::unique_ptr<WpdCallGuard> guard_;
  ComPtr<IPortableDevice> device_ GUARDED_BY(mu_);
  Transfer transfer_ GUARDED_BY(mu_);
  ComPtr<IPortableDeviceValues> transfer_params_ GUARDED_BY(mu_);
};

// Creates a COM object on the guard's worker, where it will be called.
template <typename T>
HRESULT CreateOnWorker(const WpdClientOptions& options, WpdCallGuard* guard, const CLSID& clsid, const IID& iid,
                       ComPtr<T>* out) {
  auto slot = std::make_shared<ComPtr<T>>();
  WpdClassFactory factory = options.factory;
  HRESULT hr = guard->Run([factory, slot, clsid, iid] { return CreateObject(factory, clsid, iid, slot.get()); });
  if (hr != S_OK) return hr;
  *out = std::move(*slot);
  return S_OK;
}

}  // namespace

WpdClassFactory ComClassFactory() {
  return [](const CLSID& clsid, const IID& iid, void** object) {
    return ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object);
  };
}

wpd::HRESULT NewWpdDeviceManager(const WpdClientOptions& options,
                                 std::unique_ptr<wpd::PortableDeviceManager>* result) {
  if (result == nullptr) return wpd::kEPointer;
  auto guard = std::make_unique<WpdCallGuard>(options.limits);
  ComPtr<IPortableDeviceManager> manager;
  HRESULT hr = CreateOnWorker(options, guard.get(), wpd_api::CLSID_PortableDeviceManager,
                              wpd_api::IID_IPortableDeviceManager, &manager);
  if (hr != S_OK) return hr;
  *result = std::make_unique<WpdManager>(std::move(guard), std::move(manager));
  return wpd::kSOk;
}

wpd::HRESULT NewWpdDevice(const WpdClientOptions& options, std::shared_ptr<wpd::PortableDevice>* result) {
  if (result == nullptr) return wpd::kEPointer;
  auto guard = std::make_unique<WpdCallGuard>(options.limits);
  // Made on the worker too, in its apartment: the caller may have entered none.
  ComPtr<IPortableDeviceValues> transfer_params;
  HRESULT hr = CreateOnWorker(options, guard.get(), wpd_api::CLSID_PortableDeviceValues,
                              wpd_api::IID_IPortableDeviceValues, &transfer_params);
  if (hr != S_OK) return hr;
  ComPtr<IPortableDevice> device;
  hr = CreateOnWorker(options, guard.get(), wpd_api::CLSID_PortableDeviceFTM, wpd_api::IID_IPortableDevice, &device);
  if (hr != S_OK) return hr;
  // A device given up after a call overran is still closed, by its worker
  // once that call has returned: the driver and the camera then let go of
  // the session, and the next session's new device (or another program)
  // can open the camera.
  guard->SetFarewell([device] { device->Close(); });
  *result = std::make_shared<WpdDevice>(options, std::move(guard), std::move(device), std::move(transfer_params));
  return wpd::kSOk;
}

wpd::HRESULT NewWpdValues(const WpdClientOptions& options, std::unique_ptr<wpd::PortableDeviceValues>* result) {
  if (result == nullptr) return wpd::kEPointer;
  ComPtr<IPortableDeviceValues> values;
  HRESULT hr = CreateObject(options.factory, wpd_api::CLSID_PortableDeviceValues, wpd_api::IID_IPortableDeviceValues,
                            &values);
  if (hr != S_OK) return hr;
  *result = std::make_unique<ComValues>(std::move(values));
  return wpd::kSOk;
}

wpd::HRESULT NewWpdPropVariantCollection(const WpdClientOptions& options,
                                         std::shared_ptr<wpd::PortableDevicePropVariantCollection>* result) {
  if (result == nullptr) return wpd::kEPointer;
  ComPtr<IPortableDevicePropVariantCollection> collection;
  HRESULT hr = CreateObject(options.factory, wpd_api::CLSID_PortableDevicePropVariantCollection,
                            wpd_api::IID_IPortableDevicePropVariantCollection, &collection);
  if (hr != S_OK) return hr;
  *result = std::make_shared<ComCollection>(std::move(collection));
  return wpd::kSOk;
}

}  // namespace platform
