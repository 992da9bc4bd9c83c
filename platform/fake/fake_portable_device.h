// A scriptable stand-in for the portable-device layer, for unit tests of the
// transport and of the camera layer.
//
// FakeCamera is one scripted device: for each PTP operation code it answers
// with a response code and, for data-phase operations, the data bytes
// (scripted once per code, queued one-shot per code, or computed by a
// handler). It records every PTP command it was sent, once its answer is
// decided (after the handler has run).
//
// FaultInjector can make ANY step of the layer answer ANY HRESULT (kSFalse
// included): creating a values object or a collection, each property set on
// a values object, each Add to a collection, SendCommand, each property read
// from a results object, and the WPD_PROPERTY_COMMON_HRESULT value that a
// command reports. Every step the code under test reaches is a FaultPoint,
// numbered from 0 in the order reached and recorded in trace(), so a test
// can run a transaction once, then fail its N-th step in a table.
//
// FakeDeviceEnv is an EnvWrapper that serves the devices: Env::Current()
// calls CreatePortableDeviceManager / CreatePortableDevice /
// CreatePortableDeviceValues / CreatePortableDevicePropVariantCollection are
// answered from it; everything else goes to the wrapped Env.
//
//   platform::fake::FakeDeviceEnv env(platform::Env::Default());
//   auto cam = env.AddDevice("cam-1", u"Zelvan Q7");
//   cam->Script(0x900F, {0x2001, status_block});       // data-phase op
//   cam->Script(0x9001, {0x2019});                     // error response
//   env.faults().FailNth(3, platform::wpd::kSFalse);  // 4th step answers 1
//   platform::Env::SetCurrent(&env);
//   ... run the code ...
//   EXPECT_EQ(cam->commands()[0].op_code, 0x9001u);
//
// Threads: every object here is safe to use from any thread; the camera and
// the injector guard their state with one lock each.
#ifndef TZ_PLATFORM_FAKE_FAKE_PORTABLE_DEVICE_H_
#define TZ_PLATFORM_FAKE_FAKE_PORTABLE_DEVICE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/mutex.h"
#include "platform/portable_device.h"

namespace platform {
namespace fake {

// One place where the layer can be made to fail.
struct FaultPoint {
  enum Kind {
    kCreateValues,      // Env::CreatePortableDeviceValues
    kCreateCollection,  // Env::CreatePortableDevicePropVariantCollection
    kCreateManager,     // Env::CreatePortableDeviceManager
    kCreateDevice,      // Env::CreatePortableDevice
    kSetValue,          // a Set...Value on a values object (key = the property)
    kClear,             // PortableDeviceValues::Clear
    kAdd,               // PortableDevicePropVariantCollection::Add
    kClearCollection,   // PortableDevicePropVariantCollection::Clear
    kOpen,              // PortableDevice::Open
    kSendCommand,       // PortableDevice::SendCommand (key = the command)
    kGetValue,          // a Get...Value on a results object (key = the property)
    kCommandHresult,    // the WPD_PROPERTY_COMMON_HRESULT a command reports (key = the command)
  };
  Kind kind;
  wpd::PropertyKey key{};  // zero when the kind has no key
  uint32_t index = 0;      // ordinal among all points reached
};
const char* FaultPointKindName(FaultPoint::Kind kind);

// Decides the HRESULT of each fault point. Default: every point succeeds.
class FaultInjector {
 public:
  using Rule = std::function<wpd::HRESULT(const FaultPoint&)>;

  // Called by the fakes at each point: records it and returns the HRESULT
  // to answer (0 = go on normally).
  wpd::HRESULT Check(FaultPoint::Kind kind, const wpd::PropertyKey& key = {});

  // The point with ordinal `n` (counted from the last Reset) answers `hr`.
  void FailNth(uint32_t n, wpd::HRESULT hr);
  // Every point of `kind` (and `key`, when given) answers `hr`, from its
  // `occurrence`-th match on (0 = the first); `times` matches in all (0 =
  // all of them).
  void FailWhen(FaultPoint::Kind kind, wpd::HRESULT hr, uint32_t occurrence = 0, uint32_t times = 0);
  void FailWhenKey(FaultPoint::Kind kind, const wpd::PropertyKey& key, wpd::HRESULT hr,
                   uint32_t occurrence = 0, uint32_t times = 0);
  // A general rule, asked after the ones above.
  void SetRule(Rule rule);
  // Forgets the rules and the trace; ordinals start again at 0.
  void Reset();
  // Every point reached since the last Reset, in order.
  std::vector<FaultPoint> trace() const;

 private:
  struct KindRule {
    FaultPoint::Kind kind;
    bool match_key;
    wpd::PropertyKey key;
    wpd::HRESULT hr;
    uint32_t occurrence;
    uint32_t times;
    uint32_t seen;
  };
  mutable Mutex mu_;
  std::vector<FaultPoint> trace_ GUARDED_BY(mu_);
  std::map<uint32_t, wpd::HRESULT> nth_ GUARDED_BY(mu_);
  std::vector<KindRule> kind_rules_ GUARDED_BY(mu_);
  Rule rule_ GUARDED_BY(mu_);
};

// The answer of a scripted device to one operation.
struct Reply {
  uint32_t response_code = 0x2001;
  std::vector<uint8_t> data;  // the data phase (data-phase operations only)
  // When larger than data.size(): the size the data phase announces; it
  // then ends early, after `data`.
  uint32_t announced_size = 0;
  // When not 0: the device layer answers the operation's command with this
  // HRESULT (a driver's ERROR_BUSY, say) and nothing else; the operation is
  // recorded as received.
  wpd::HRESULT command_hr = 0;
  Reply() = default;
  Reply(uint32_t code) : response_code(code) {}  // NOLINT: convenient in tables
  Reply(uint32_t code, std::vector<uint8_t> bytes) : response_code(code), data(std::move(bytes)) {}
};

// A PTP command as the device received it.
struct RecordedCommand {
  uint32_t op_code = 0;
  std::vector<uint32_t> params;
  bool with_data_phase = false;  // sent as execute-with-data-to-read
};

class FakeCamera {
 public:
  using Handler = std::function<Reply(const RecordedCommand&)>;

  // The fixed answer to `op_code` (default for unscripted codes: OK, no
  // data).
  void Script(uint32_t op_code, Reply reply);
  // One-shot answers to `op_code`, used in order before the fixed one.
  void Queue(uint32_t op_code, Reply reply);
  // Asked before the scripts when set; answers everything.
  void SetHandler(Handler handler);
  // A device that is unplugged answers every command with
  // kEDeviceNotConnected and cannot be opened.
  void SetUnplugged(bool unplugged);
  bool unplugged() const;

  std::vector<RecordedCommand> commands() const;
  void ClearCommands();
  // How many Open / Close calls reached this device.
  int open_count() const;
  int close_count() const;

  // Used by the fake device: decides the answer, then records the command
  // and returns the answer.
  Reply Answer(const RecordedCommand& command);
  void NoteOpen();
  void NoteClose();

 private:
  mutable Mutex mu_;
  std::map<uint32_t, Reply> scripts_ GUARDED_BY(mu_);
  std::map<uint32_t, std::deque<Reply>> queued_ GUARDED_BY(mu_);
  Handler handler_ GUARDED_BY(mu_);
  std::vector<RecordedCommand> commands_ GUARDED_BY(mu_);
  bool unplugged_ GUARDED_BY(mu_) = false;
  int open_count_ GUARDED_BY(mu_) = 0;
  int close_count_ GUARDED_BY(mu_) = 0;
};

// A values object that reports every set (kSetValue), Clear (kClear) and
// read (kGetValue) to `faults` before doing it on an in-memory object.
std::unique_ptr<wpd::PortableDeviceValues> NewFaultyValues(std::shared_ptr<FaultInjector> faults);
// A collection that reports every Add (kAdd).
std::shared_ptr<wpd::PortableDevicePropVariantCollection> NewFaultyCollection(
    std::shared_ptr<FaultInjector> faults);
// A portable device that serves `camera` directly (no Open needed), with
// the MTP-extension commands of the device bus: execute without data phase,
// execute with data to read (transfer context + total size), read data (an
// owned task-allocator block), end data transfer (response code); it names
// `read_piece_bytes` as its read size.
std::shared_ptr<wpd::PortableDevice> NewFakePortableDevice(
    std::shared_ptr<FakeCamera> camera, std::shared_ptr<FaultInjector> faults,
    uint32_t read_piece_bytes = wpd::kDefaultReadPieceBytes);

class FakeDeviceEnv : public EnvWrapper {
 public:
  explicit FakeDeviceEnv(Env* target);
  ~FakeDeviceEnv() override;

  // Attaches a device under `id` with `description`; returns its camera.
  // Devices are listed in id order (byte-wise), as the bus lists them.
  std::shared_ptr<FakeCamera> AddDevice(const std::string& id, const std::u16string& description);
  // A device whose description cannot be read (GetDeviceDescription fails
  // with `hr`).
  std::shared_ptr<FakeCamera> AddSilentDevice(const std::string& id, wpd::HRESULT hr);
  void RemoveDevice(const std::string& id);
  std::shared_ptr<FakeCamera> camera(const std::string& id) const;

  // GetDevices of every manager fails with `hr` (0 restores).
  void SetGetDevicesResult(wpd::HRESULT hr);

  FaultInjector& faults() { return *faults_; }
  std::shared_ptr<FaultInjector> shared_faults() { return faults_; }

  // The device objects handed out by CreatePortableDevice, in order.
  std::vector<std::shared_ptr<wpd::PortableDevice>> created_devices() const;

  wpd::HRESULT CreatePortableDeviceManager(std::unique_ptr<wpd::PortableDeviceManager>* r) override;
  wpd::HRESULT CreatePortableDevice(std::shared_ptr<wpd::PortableDevice>* r) override;
  wpd::HRESULT CreatePortableDeviceValues(std::unique_ptr<wpd::PortableDeviceValues>* r) override;
  wpd::HRESULT CreatePortableDevicePropVariantCollection(
      std::shared_ptr<wpd::PortableDevicePropVariantCollection>* r) override;

  struct Entry {
    std::u16string description;
    wpd::HRESULT description_result = 0;
    std::shared_ptr<FakeCamera> camera;
  };
  // For the fake manager and devices.
  bool Lookup(const std::string& id, Entry* entry) const;
  std::vector<std::string> Ids() const;
  wpd::HRESULT get_devices_result() const;

 private:
  std::shared_ptr<FaultInjector> faults_;
  mutable Mutex mu_;
  std::map<std::string, Entry> devices_ GUARDED_BY(mu_);
  wpd::HRESULT get_devices_result_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<wpd::PortableDevice>> created_ GUARDED_BY(mu_);
};

}  // namespace fake
}  // namespace platform

#endif  // TZ_PLATFORM_FAKE_FAKE_PORTABLE_DEVICE_H_
