/*
 * Plays a portable device stack in memory: a FakeDeviceEnv hands out managers, devices, values and
 * collections, many of whose calls first ask a shared FaultInjector whether to fail. A command
 * goes from the caller's values through FakeDevice::SendCommand and Execute to a FakeCamera, whose
 * queued, handled or scripted reply comes back in a new values object. A data read spans several
 * commands, with its bytes and context kept in the device between them. Env, device, camera and
 * injector each have their own mutex, and a device holds its own while it calls the env or the
 * camera.
 */
#include "platform/fake/fake_portable_device.h"

#include <algorithm>
#include <cstring>

namespace platform {
namespace fake {

using namespace wpd;  // NOLINT: the layer's names are the vocabulary here

const char* FaultPointKindName(FaultPoint::Kind kind) {
  switch (kind) {
    case FaultPoint::kCreateValues: return "CreateValues";
    case FaultPoint::kCreateCollection: return "CreateCollection";
    case FaultPoint::kCreateManager: return "CreateManager";
    case FaultPoint::kCreateDevice: return "CreateDevice";
    case FaultPoint::kSetValue: return "SetValue";
    case FaultPoint::kClear: return "Clear";
    case FaultPoint::kAdd: return "Add";
    case FaultPoint::kClearCollection: return "ClearCollection";
    case FaultPoint::kOpen: return "Open";
    case FaultPoint::kSendCommand: return "SendCommand";
    case FaultPoint::kGetValue: return "GetValue";
    case FaultPoint::kCommandHresult: return "CommandHresult";
  }
  // Reached only for a value that is none of the enumerators above. The switch has no default, so
  // a compiler can warn when a new kind lacks its name.
  return "?";
}

// --- FaultInjector ---

HRESULT FaultInjector::Check(FaultPoint::Kind kind, const PropertyKey& key) {
  Rule rule;
  FaultPoint point{kind, key, 0};
  HRESULT hr = kSOk;
  {
    MutexLock lock(&mu_);
    // The index counts checks from 0 since the last Reset, failed or not, so the trace of one run
    // gives the number to pass to FailNth for the next.
    point.index = static_cast<uint32_t>(trace_.size());
    trace_.push_back(point);
    auto it = nth_.find(point.index);
    // An entry for this index decides alone, even when it is kSOk, and the kind rules below do not
    // count this check.
    if (it != nth_.end()) return it->second;
    for (KindRule& r : kind_rules_) {
      if (r.kind != kind || (r.match_key && !(r.key == key))) continue;
      // seen counts the checks this rule matched, starting at 0. With occurrence 2 and times 3,
      // the matches numbered 2, 3 and 4 fail, which are the third to the fifth; times 0 fails
      // every match from the third on. The first rule that fires ends the loop, so rules added
      // after it do not count this check.
      uint32_t seen = r.seen++;
      if (seen >= r.occurrence && (r.times == 0 || seen < r.occurrence + r.times)) {
        hr = r.hr;
        break;
      }
    }
    if (hr != kSOk) return hr;
    // Copied so that the rule runs after the lock is released and may itself call the injector,
    // for example to read the trace. It is asked only when neither an index nor a kind rule gave a
    // failure.
    rule = rule_;
  }
  return rule ? rule(point) : kSOk;
}

void FaultInjector::FailNth(uint32_t n, HRESULT hr) {
  MutexLock lock(&mu_);
  nth_[n] = hr;
}

void FaultInjector::FailWhen(FaultPoint::Kind kind, HRESULT hr, uint32_t occurrence, uint32_t times) {
  MutexLock lock(&mu_);
  // Rules add up and are tried in the order they were added. The last 0 is the rule's own count,
  // so occurrence is measured from this call and not from the start of the trace.
  kind_rules_.push_back({kind, false, PropertyKey{}, hr, occurrence, times, 0});
}

void FaultInjector::FailWhenKey(FaultPoint::Kind kind, const PropertyKey& key, HRESULT hr,
                                uint32_t occurrence, uint32_t times) {
  MutexLock lock(&mu_);
  kind_rules_.push_back({kind, true, key, hr, occurrence, times, 0});
}

void FaultInjector::SetRule(Rule rule) {
  MutexLock lock(&mu_);
  // An empty rule switches the callback off, since Check tests it before calling.
  rule_ = std::move(rule);
}

void FaultInjector::Reset() {
  MutexLock lock(&mu_);
  // Emptying the trace also restarts the indexes at 0, so FailNth calls made after this count from
  // here.
  trace_.clear();
  nth_.clear();
  kind_rules_.clear();
  rule_ = nullptr;
}

std::vector<FaultPoint> FaultInjector::trace() const {
  MutexLock lock(&mu_);
  return trace_;
}

// --- FakeCamera ---

void FakeCamera::Script(uint32_t op_code, Reply reply) {
  MutexLock lock(&mu_);
  // Replaces the standing reply for this operation code. It is used again for each such command,
  // but only while no reply is queued for the code and no handler is set.
  scripts_[op_code] = std::move(reply);
}

void FakeCamera::Queue(uint32_t op_code, Reply reply) {
  MutexLock lock(&mu_);
  // Queued replies are used once each, first in first out, and come before both the handler and
  // the script.
  queued_[op_code].push_back(std::move(reply));
}

void FakeCamera::SetHandler(Handler handler) {
  MutexLock lock(&mu_);
  handler_ = std::move(handler);
}

void FakeCamera::SetUnplugged(bool unplugged) {
  MutexLock lock(&mu_);
  // Takes effect at the next check by a FakeDevice: SendCommand then returns kEDeviceNotConnected,
  // and so does an Open that finds the camera through the env.
  unplugged_ = unplugged;
}

bool FakeCamera::unplugged() const {
  MutexLock lock(&mu_);
  return unplugged_;
}

std::vector<RecordedCommand> FakeCamera::commands() const {
  MutexLock lock(&mu_);
  return commands_;
}

void FakeCamera::ClearCommands() {
  MutexLock lock(&mu_);
  commands_.clear();
}

int FakeCamera::open_count() const {
  MutexLock lock(&mu_);
  return open_count_;
}

int FakeCamera::close_count() const {
  MutexLock lock(&mu_);
  return close_count_;
}

void FakeCamera::NoteOpen() {
  MutexLock lock(&mu_);
  ++open_count_;
}

void FakeCamera::NoteClose() {
  MutexLock lock(&mu_);
  ++close_count_;
}

Reply FakeCamera::Answer(const RecordedCommand& command) {
  Handler handler;
  {
    MutexLock lock(&mu_);
    auto q = queued_.find(command.op_code);
    // An emptied queue stays in the map, so finding the code is not enough to have a reply.
    if (q != queued_.end() && !q->second.empty()) {
      Reply r = std::move(q->second.front());
      q->second.pop_front();
      commands_.push_back(command);
      return r;
    }
    handler = handler_;
    // Without a handler the lookup and the recording happen under one lock. The script is copied
    // and stays for the next command; a code without a script gets a default Reply. FakeDevice
    // calls Answer with its own mutex held, so a handler runs under that mutex though not under
    // this one.
    if (!handler) {
      auto s = scripts_.find(command.op_code);
      commands_.push_back(command);
      return s != scripts_.end() ? s->second : Reply();
    }
  }
  // The handler runs without the lock so that it may script the camera.
  // The command is recorded only once its answer is decided: a test that
  // sees it recorded also sees everything answering it changed.
  Reply r = handler(command);
  MutexLock lock(&mu_);
  commands_.push_back(command);
  return r;
}

// --- Values and collections ---

namespace {

// An in-memory collection with fault points on its two changing calls. The check comes before the
// inner call, so an injected failure leaves the contents as they were. Reading the count or an
// element has no fault point and leaves no trace entry.
class FaultyCollection : public PortableDevicePropVariantCollection {
 public:
  explicit FaultyCollection(std::shared_ptr<FaultInjector> faults)
      : faults_(std::move(faults)), inner_(NewMemoryPropVariantCollection()) {}
  HRESULT Add(const PropVariant& value) override {
    HRESULT hr = faults_->Check(FaultPoint::kAdd);
    return hr != kSOk ? hr : inner_->Add(value);
  }
  HRESULT GetCount(uint32_t* count) override { return inner_->GetCount(count); }
  HRESULT GetAt(uint32_t index, PropVariant* value) override { return inner_->GetAt(index, value); }
  HRESULT Clear() override {
    HRESULT hr = faults_->Check(FaultPoint::kClearCollection);
    return hr != kSOk ? hr : inner_->Clear();
  }

 private:
  std::shared_ptr<FaultInjector> faults_;
  std::shared_ptr<PortableDevicePropVariantCollection> inner_;
};

// An in-memory values object whose setters, getters and Clear each pass a fault point first. The
// device puts its results in one of these as well, so a caller's reads of a reply can be made to
// fail like its writes of parameters.
class FaultyValues : public PortableDeviceValues {
 public:
  FaultyValues(std::shared_ptr<FaultInjector> faults, std::unique_ptr<PortableDeviceValues> inner)
      : faults_(std::move(faults)), inner_(std::move(inner)) {}

  // Gives access past the fault points; Unwrap uses it. The pointer is good only as long as this
  // object lives.
  PortableDeviceValues* inner() { return inner_.get(); }

// Each macro expands to two statements and forms a whole method body, and it relies on the
// parameter being called key. The key goes into the trace and is what FailWhenKey compares.
#define TZ_SET(call)                                                \
  HRESULT hr = faults_->Check(FaultPoint::kSetValue, key);          \
  return hr != kSOk ? hr : inner_->call
#define TZ_GET(call)                                                \
  HRESULT hr = faults_->Check(FaultPoint::kGetValue, key);          \
  return hr != kSOk ? hr : inner_->call

  HRESULT SetGuidValue(const PropertyKey& key, const Guid& v) override { TZ_SET(SetGuidValue(key, v)); }
  HRESULT SetUnsignedIntegerValue(const PropertyKey& key, uint32_t v) override {
    TZ_SET(SetUnsignedIntegerValue(key, v));
  }
  HRESULT SetErrorValue(const PropertyKey& key, HRESULT v) override { TZ_SET(SetErrorValue(key, v)); }
  HRESULT SetStringValue(const PropertyKey& key, const char16_t* v) override {
    TZ_SET(SetStringValue(key, v));
  }
  HRESULT SetBufferValue(const PropertyKey& key, uint8_t* b, uint32_t n) override {
    TZ_SET(SetBufferValue(key, b, n));
  }
  HRESULT SetOwnedBufferValue(const PropertyKey& key, uint8_t* b, uint32_t n) override {
    // On failure the block stays the caller's, as with the in-memory object
    // when it refuses a value.
    TZ_SET(SetOwnedBufferValue(key, b, n));
  }
  HRESULT SetPropVariantCollectionValue(
      const PropertyKey& key, std::shared_ptr<PortableDevicePropVariantCollection> v) override {
    // The move happens only when the check passes, because the conditional evaluates just one
    // branch.
    TZ_SET(SetPropVariantCollectionValue(key, std::move(v)));
  }
  HRESULT GetGuidValue(const PropertyKey& key, Guid* v) override { TZ_GET(GetGuidValue(key, v)); }
  HRESULT GetUnsignedIntegerValue(const PropertyKey& key, uint32_t* v) override {
    TZ_GET(GetUnsignedIntegerValue(key, v));
  }
  HRESULT GetErrorValue(const PropertyKey& key, HRESULT* v) override { TZ_GET(GetErrorValue(key, v)); }
  HRESULT GetStringValue(const PropertyKey& key, char16_t** v) override { TZ_GET(GetStringValue(key, v)); }
  HRESULT GetBufferValue(const PropertyKey& key, uint8_t** b, uint32_t* n) override {
    TZ_GET(GetBufferValue(key, b, n));
  }
  HRESULT PeekBufferValue(const PropertyKey& key, const uint8_t** b, uint32_t* n) override {
    // Peeking counts as kGetValue, like the copying getters, so it takes part in the same
    // occurrence counts.
    TZ_GET(PeekBufferValue(key, b, n));
  }
  HRESULT GetPropVariantCollectionValue(
      const PropertyKey& key, std::shared_ptr<PortableDevicePropVariantCollection>* v) override {
    TZ_GET(GetPropVariantCollectionValue(key, v));
  }
#undef TZ_SET
#undef TZ_GET

  HRESULT Clear() override {
    HRESULT hr = faults_->Check(FaultPoint::kClear);
    return hr != kSOk ? hr : inner_->Clear();
  }

 private:
  std::shared_ptr<FaultInjector> faults_;
  std::unique_ptr<PortableDeviceValues> inner_;
};

// The values the device reads from the caller's parameters, without
// passing through the fault points (those belong to the code under test).
PortableDeviceValues* Unwrap(PortableDeviceValues* values) {
  // If the device read through the wrapper, its reads would take trace indexes and use up
  // occurrences meant for the caller. Values of another type are used as they are.
  auto* faulty = dynamic_cast<FaultyValues*>(values);
  return faulty != nullptr ? faulty->inner() : values;
}

// Serves a FakeCamera with the MTP-extension commands.
class FakeDevice : public PortableDevice {
 public:
  // `env` null: bound to `camera` from the start (already open).
  FakeDevice(FakeDeviceEnv* env, std::shared_ptr<FakeCamera> camera, std::shared_ptr<FaultInjector> faults,
             uint32_t read_piece_bytes = kDefaultReadPieceBytes)
      : env_(env),
        faults_(std::move(faults)),
        read_piece_bytes_(read_piece_bytes),
        camera_(std::move(camera)),
        open_(camera_ != nullptr) {}

  uint32_t read_piece_bytes() const override { return read_piece_bytes_; }

  HRESULT Open(const char16_t* pnp_device_id, PortableDeviceValues* client_information) override {
    HRESULT hr = faults_->Check(FaultPoint::kOpen);
    if (hr != kSOk) return hr;
    if (pnp_device_id == nullptr) return kEPointer;
    std::string id;
    // Keeps the low byte of each unit, which undoes the widening in FakeManager::GetDevices: byte
    // 0xE9 becomes U+00E9 there and 0xE9 again here.
    for (const char16_t* p = pnp_device_id; *p != 0; ++p) id.push_back(static_cast<char>(*p));
    MutexLock lock(&mu_);
    // A device bound to its camera accepts any non-null id. It was open from construction without
    // a NoteOpen, so only explicit Open calls are counted.
    if (env_ == nullptr) {
      if (camera_) camera_->NoteOpen();
      open_ = true;
      return kSOk;
    }
    FakeDeviceEnv::Entry entry;
    if (!env_->Lookup(id, &entry)) return kENotFound;
    // A camera that is unplugged but still listed gives this error, while one taken out by
    // RemoveDevice is no longer found and gives kENotFound above.
    if (entry.camera->unplugged()) return kEDeviceNotConnected;
    camera_ = entry.camera;
    camera_->NoteOpen();
    open_ = true;
    return kSOk;
  }

  HRESULT Close() override {
    MutexLock lock(&mu_);
    // Tested before open_ is cleared, so closing twice counts once.
    if (open_ && camera_) camera_->NoteClose();
    open_ = false;
    // Ends a transfer left open, so its context is refused even after the device is opened again.
    transfer_active_ = false;
    return kSOk;
  }

  HRESULT SendCommand(uint32_t flags, PortableDeviceValues* parameters,
                      std::unique_ptr<PortableDeviceValues>* results) override {
    if (parameters == nullptr || results == nullptr) return kEPointer;
    PortableDeviceValues* params = Unwrap(parameters);
    PropertyKey command{};
    // Parameters without a command category and id are refused before the fault point, so such a
    // call does not appear in the trace.
    if (params->GetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY, &command.fmtid) != kSOk ||
        params->GetUnsignedIntegerValue(WPD_PROPERTY_COMMON_COMMAND_ID, &command.pid) != kSOk) {
      return kEInvalidArg;
    }
    HRESULT hr = faults_->Check(FaultPoint::kSendCommand, command);
    if (hr != kSOk) return hr;

    MutexLock lock(&mu_);
    if (!open_ || !camera_ || camera_->unplugged()) return kEDeviceNotConnected;

    std::unique_ptr<PortableDeviceValues> out = NewMemoryValues();
    // There are two levels of failure. A kSendCommand fault or a missing device is the return
    // value of SendCommand and leaves *results alone; a failure from here on is stored in the
    // results while SendCommand returns kSOk. A fault at this point skips Execute, so the camera
    // neither sees nor records the command.
    HRESULT command_hr = faults_->Check(FaultPoint::kCommandHresult, command);
    if (command_hr == kSOk) command_hr = Execute(command, params, out.get());
    out->SetErrorValue(WPD_PROPERTY_COMMON_HRESULT, command_hr);
    *results = std::make_unique<FaultyValues>(faults_, std::move(out));
    return kSOk;
  }

 private:
  HRESULT ReadCommand(PortableDeviceValues* params, bool with_data, RecordedCommand* command) {
    command->with_data_phase = with_data;
    if (params->GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_OPERATION_CODE, &command->op_code) != kSOk) {
      return kEInvalidArg;
    }
    std::shared_ptr<PortableDevicePropVariantCollection> list;
    // The list must be present even for an operation without parameters; an empty collection will
    // do.
    if (params->GetPropVariantCollectionValue(WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS, &list) != kSOk) {
      return kEInvalidArg;
    }
    uint32_t n = 0;
    list->GetCount(&n);
    // An MTP operation carries at most five parameters, so a sixth makes the command invalid
    // before it reaches the camera.
    if (n > 5) return kEInvalidArg;
    for (uint32_t i = 0; i < n; ++i) {
      PropVariant v;
      if (list->GetAt(i, &v) != kSOk || v.vt != VT_UI4) return kEInvalidArg;
      command->params.push_back(v.ulVal);
    }
    return kSOk;
  }

  bool ContextMatches(PortableDeviceValues* params) REQUIRES(mu_) {
    char16_t* context = nullptr;
    if (!transfer_active_ ||
        params->GetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, &context) != kSOk) {
      return false;
    }
    bool same = context_ == context;
    // GetStringValue handed over a task memory block, so it is released here, after the comparison
    // and whatever its outcome.
    TaskMemFree(context);
    return same;
  }

  HRESULT Execute(const PropertyKey& command, PortableDeviceValues* params, PortableDeviceValues* out)
      REQUIRES(mu_) {
    if (command == WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE) {
      RecordedCommand rc;
      HRESULT hr = ReadCommand(params, false, &rc);
      if (hr != kSOk) return hr;
      Reply reply = camera_->Answer(rc);
      if (reply.command_hr != kSOk) return reply.command_hr;
      out->SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, reply.response_code);
      out->SetPropVariantCollectionValue(WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS, NewMemoryPropVariantCollection());
      return kSOk;
    }
    if (command == WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ) {
      RecordedCommand rc;
      HRESULT hr = ReadCommand(params, true, &rc);
      if (hr != kSOk) return hr;
      Reply reply = camera_->Answer(rc);
      if (reply.command_hr != kSOk) return reply.command_hr;
      transfer_active_ = true;
      // The announced size can exceed the data but not fall below it. A reply with 40 bytes and an
      // announced size of 100 announces 100 and then delivers only 40; with an announced size of 0
      // it announces 40.
      const uint32_t announced = std::max<uint32_t>(reply.announced_size, static_cast<uint32_t>(reply.data.size()));
      transfer_data_ = std::move(reply.data);
      transfer_read_ = 0;
      transfer_response_ = reply.response_code;
      // The letter moves on with each transfer: the first gets b, the 25th z, the 26th a. Two
      // transfers in a row thus differ, and the context of the one just replaced is refused.
      context_ = u"fake-transfer-" + std::u16string(1, static_cast<char16_t>(u'a' + (++serial_ % 26)));
      out->SetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, context_.c_str());
      out->SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE, announced);
      return kSOk;
    }
    if (command == WPD_COMMAND_MTP_EXT_READ_DATA) {
      if (!ContextMatches(params)) return kEInvalidArg;
      uint32_t want = 0;
      if (params->GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ, &want) != kSOk) {
        return kEInvalidArg;
      }
      // Reads are cut to what is left. Ten bytes read four at a time give 4, 4 and 2, and a
      // further read succeeds with 0 bytes. The camera is not asked again, so the whole transfer
      // is one recorded command.
      size_t n = std::min<size_t>(want, transfer_data_.size() - transfer_read_);
      auto* block = static_cast<uint8_t*>(TaskMemAlloc(n));
      if (block == nullptr) return kEOutOfMemory;
      if (n > 0) std::memcpy(block, transfer_data_.data() + transfer_read_, n);
      transfer_read_ += n;
      out->SetOwnedBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, block, static_cast<uint32_t>(n));
      out->SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ, static_cast<uint32_t>(n));
      return kSOk;
    }
    if (command == WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER) {
      if (!ContextMatches(params)) return kEInvalidArg;
      // Ending is allowed before all bytes were read. The response code kept since the start of
      // the transfer is delivered only now, and later reads with this context fail.
      transfer_active_ = false;
      transfer_data_.clear();
      out->SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, transfer_response_);
      out->SetPropVariantCollectionValue(WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS, NewMemoryPropVariantCollection());
      return kSOk;
    }
    // Reported as the command's result; SendCommand itself still returns kSOk.
    return kENotSupported;
  }

  // Null for a device bound to its camera. Otherwise it is not owned, and the env must still exist
  // whenever Open is called.
  FakeDeviceEnv* const env_;
  std::shared_ptr<FaultInjector> faults_;
  const uint32_t read_piece_bytes_;
  Mutex mu_;
  std::shared_ptr<FakeCamera> camera_ GUARDED_BY(mu_);
  bool open_ GUARDED_BY(mu_);
  bool transfer_active_ GUARDED_BY(mu_) = false;
  std::vector<uint8_t> transfer_data_ GUARDED_BY(mu_);
  // Stays at or below transfer_data_.size() while a transfer is active, so the subtraction in the
  // read command cannot wrap.
  size_t transfer_read_ GUARDED_BY(mu_) = 0;
  uint32_t transfer_response_ GUARDED_BY(mu_) = 0;
  std::u16string context_ GUARDED_BY(mu_);
  uint32_t serial_ GUARDED_BY(mu_) = 0;
};

class FakeManager : public PortableDeviceManager {
 public:
  explicit FakeManager(FakeDeviceEnv* env) : env_(env) {}

  HRESULT GetDevices(char16_t** ids, uint32_t* count) override {
    if (count == nullptr) return kEPointer;
    HRESULT hr = env_->get_devices_result();
    if (hr != kSOk) return hr;
    std::vector<std::string> list = env_->Ids();
    // The first of the usual two calls: without an array, only the number of devices is returned.
    if (ids == nullptr) {
      *count = static_cast<uint32_t>(list.size());
      return kSOk;
    }
    // On entry *count is the room in ids. Should a device be added between the two calls, the list
    // is cut to that room instead of running past the array.
    uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(list.size()));
    for (uint32_t i = 0; i < n; ++i) {
      const std::string& id = list[i];
      auto* text = static_cast<char16_t*>(TaskMemAlloc((id.size() + 1) * sizeof(char16_t)));
      if (text == nullptr) return kEOutOfMemory;
      // The cast through unsigned char keeps bytes above 0x7F from being sign-extended: 0xE9
      // becomes U+00E9 and not U+FFE9 where char is signed.
      for (size_t k = 0; k < id.size(); ++k) text[k] = static_cast<unsigned char>(id[k]);
      text[id.size()] = 0;
      ids[i] = text;
    }
    *count = n;
    return kSOk;
  }

  HRESULT GetDeviceDescription(const char16_t* id, char16_t* description, uint32_t* count) override {
    if (id == nullptr || count == nullptr) return kEPointer;
    std::string key;
    for (const char16_t* p = id; *p != 0; ++p) key.push_back(static_cast<char>(*p));
    FakeDeviceEnv::Entry entry;
    if (!env_->Lookup(key, &entry)) return kENotFound;
    // Set for devices added by AddSilentDevice: they are listed, but asking for their description
    // fails.
    if (entry.description_result != kSOk) return entry.description_result;
    const std::u16string& text = entry.description;
    if (description == nullptr) {
      *count = static_cast<uint32_t>(text.size() + 1);
      return kSOk;
    }
    // Without this, *count - 1 below would wrap round to a huge length.
    if (*count == 0) return kEInvalidArg;
    // Sizes include the terminating zero. For the text "Cam" the size query gives 4; a buffer of 3
    // receives "Ca" and the zero, and *count becomes 3.
    size_t n = std::min<size_t>(*count - 1, text.size());
    std::copy(text.begin(), text.begin() + n, description);
    description[n] = 0;
    *count = static_cast<uint32_t>(n + 1);
    return kSOk;
  }

 private:
  // Not owned: the env must outlive the managers it hands out.
  FakeDeviceEnv* const env_;
};

}  // namespace

std::unique_ptr<PortableDeviceValues> NewFaultyValues(std::shared_ptr<FaultInjector> faults) {
  // Creating the object is not a fault point here; CreatePortableDeviceValues checks kCreateValues
  // before it calls this.
  return std::make_unique<FaultyValues>(std::move(faults), NewMemoryValues());
}

std::shared_ptr<PortableDevicePropVariantCollection> NewFaultyCollection(
    std::shared_ptr<FaultInjector> faults) {
  return std::make_shared<FaultyCollection>(std::move(faults));
}

std::shared_ptr<PortableDevice> NewFakePortableDevice(std::shared_ptr<FakeCamera> camera,
                                                      std::shared_ptr<FaultInjector> faults,
                                                      uint32_t read_piece_bytes) {
  // The null env binds the device to this one camera, so it takes commands without an Open.
  return std::make_shared<FakeDevice>(nullptr, std::move(camera), std::move(faults), read_piece_bytes);
}

// --- FakeDeviceEnv ---

FakeDeviceEnv::FakeDeviceEnv(Env* target) : EnvWrapper(target), faults_(std::make_shared<FaultInjector>()) {}

FakeDeviceEnv::~FakeDeviceEnv() = default;

std::shared_ptr<FakeCamera> FakeDeviceEnv::AddDevice(const std::string& id, const std::u16string& description) {
  auto camera = std::make_shared<FakeCamera>();
  MutexLock lock(&mu_);
  // Adding an id again replaces its entry with a new camera. A device already opened keeps the
  // earlier camera, which is not marked as unplugged.
  devices_[id] = Entry{description, kSOk, camera};
  return camera;
}

std::shared_ptr<FakeCamera> FakeDeviceEnv::AddSilentDevice(const std::string& id, HRESULT hr) {
  auto camera = std::make_shared<FakeCamera>();
  MutexLock lock(&mu_);
  // kSOk would mean a device that answers with an empty description, so it is turned into
  // kETimeout.
  devices_[id] = Entry{std::u16string(), hr == kSOk ? kETimeout : hr, camera};
  return camera;
}

void FakeDeviceEnv::RemoveDevice(const std::string& id) {
  MutexLock lock(&mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return;
  // Devices that are already open share this camera and do not look at the map again, so the flag
  // is how they learn of the removal. The camera's lock is taken inside the env's here.
  it->second.camera->SetUnplugged(true);
  devices_.erase(it);
}

std::shared_ptr<FakeCamera> FakeDeviceEnv::camera(const std::string& id) const {
  MutexLock lock(&mu_);
  auto it = devices_.find(id);
  // Null for an id that was not added or has been removed.
  return it == devices_.end() ? nullptr : it->second.camera;
}

void FakeDeviceEnv::SetGetDevicesResult(HRESULT hr) {
  MutexLock lock(&mu_);
  // Stays in force for later GetDevices calls until it is set again; kSOk restores the listing.
  get_devices_result_ = hr;
}

std::vector<std::shared_ptr<PortableDevice>> FakeDeviceEnv::created_devices() const {
  MutexLock lock(&mu_);
  return created_;
}

// Copies the entry out, so the caller works without the env's lock, and the shared camera stays
// alive even if the device is removed meanwhile.
bool FakeDeviceEnv::Lookup(const std::string& id, Entry* entry) const {
  MutexLock lock(&mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return false;
  *entry = it->second;
  return true;
}

std::vector<std::string> FakeDeviceEnv::Ids() const {
  MutexLock lock(&mu_);
  std::vector<std::string> ids;
  for (const auto& d : devices_) ids.push_back(d.first);  // std::map: byte-wise order
  return ids;
}

HRESULT FakeDeviceEnv::get_devices_result() const {
  MutexLock lock(&mu_);
  return get_devices_result_;
}

HRESULT FakeDeviceEnv::CreatePortableDeviceManager(std::unique_ptr<PortableDeviceManager>* r) {
  // On a fault *r is left as it was; the three factories below keep the same rule.
  HRESULT hr = faults_->Check(FaultPoint::kCreateManager);
  if (hr != kSOk) return hr;
  *r = std::make_unique<FakeManager>(this);
  return kSOk;
}

HRESULT FakeDeviceEnv::CreatePortableDevice(std::shared_ptr<PortableDevice>* r) {
  HRESULT hr = faults_->Check(FaultPoint::kCreateDevice);
  if (hr != kSOk) return hr;
  // Starts without a camera and closed; Open finds the camera by id in this env.
  auto device = std::make_shared<FakeDevice>(this, nullptr, faults_);
  {
    MutexLock lock(&mu_);
    // Keeps each created device alive as long as the env, so created_devices() can still show one
    // its user has let go of.
    created_.push_back(device);
  }
  *r = device;
  return kSOk;
}

HRESULT FakeDeviceEnv::CreatePortableDeviceValues(std::unique_ptr<PortableDeviceValues>* r) {
  HRESULT hr = faults_->Check(FaultPoint::kCreateValues);
  if (hr != kSOk) return hr;
  *r = NewFaultyValues(faults_);
  return kSOk;
}

HRESULT FakeDeviceEnv::CreatePortableDevicePropVariantCollection(
    std::shared_ptr<PortableDevicePropVariantCollection>* r) {
  HRESULT hr = faults_->Check(FaultPoint::kCreateCollection);
  if (hr != kSOk) return hr;
  *r = NewFaultyCollection(faults_);
  return kSOk;
}

}  // namespace fake
}  // namespace platform
