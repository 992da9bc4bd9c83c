// A behavioural Zelvan camera for tests of the camera layer and the tether
// service, served through the scriptable fake portable device
// (platform/fake/fake_portable_device.h): it answers the vendor and standard
// operations with the data layouts the camera layer reads (the all-condition
// block, DeviceInfo, ObjectInfo, transfer candidates, file-operation
// commands and data blocks) from a small model of the camera's state.
//
// Threads: any; the model is guarded by its own lock. Hooks run inside the
// transaction, on the thread that sent it, outside the model's lock.
#ifndef TZ_TESTS_FAKE_ZELVAN_CAMERA_H_
#define TZ_TESTS_FAKE_ZELVAN_CAMERA_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/fake_portable_device.h"

namespace tz_test {

constexpr uint32_t kOpGetDeviceInfo = 0x1001;
constexpr uint32_t kOpGetObjectInfo = 0x1008;
constexpr uint32_t kOpGetObject = 0x1009;
constexpr uint32_t kOpSetVendorMode = 0x9001;
constexpr uint32_t kOpReceivedCreatedObject = 0x9003;
constexpr uint32_t kOpSetCardWritingMode = 0x9004;
constexpr uint32_t kOpGetMainImage = 0x9008;
constexpr uint32_t kOpGetTransferCandidate = 0x900B;
constexpr uint32_t kOpGetFileOperationCommand = 0x900C;
constexpr uint32_t kOpGetTransferFileDataBlock = 0x900D;
constexpr uint32_t kOpDeleteTransferCandidate = 0x900E;
constexpr uint32_t kOpGetAllCondition = 0x900F;
constexpr uint32_t kOpInitiateCapture = 0x9011;
constexpr uint32_t kOpTerminateCapture = 0x9012;

constexpr uint32_t kResponseOk = 0x2001;
constexpr uint32_t kResponseGeneralError = 0x2002;
constexpr uint32_t kResponseNoValidObjectInfo = 0x2015;
// The two busy answers: the camera's Device Busy response, and the device
// layer's HRESULT_FROM_WIN32(ERROR_BUSY) for the command.
enum class BusyKind { kDeviceBusy, kErrorBusy };
inline const char* BusyKindName(BusyKind kind) {
  return kind == BusyKind::kDeviceBusy ? "Device Busy" : "ERROR_BUSY";
}
constexpr platform::wpd::HRESULT kErrorBusy = static_cast<platform::wpd::HRESULT>(0x800700AAu);
// A refusal recorded as this "response" answers ERROR_BUSY instead.
constexpr uint32_t kRefusedWithErrorBusy = 0xFFFFFFFFu;
constexpr uint32_t kResponseDeviceBusy = 0x2019;

inline void PutU16(std::vector<uint8_t>* out, size_t off, uint32_t v) {
  if (out->size() < off + 2) out->resize(off + 2);
  (*out)[off] = static_cast<uint8_t>(v);
  (*out)[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(std::vector<uint8_t>* out, size_t off, uint32_t v) {
  PutU16(out, off, v & 0xFFFF);
  PutU16(out, off + 2, v >> 16);
}
inline void AppendU16(std::vector<uint8_t>* out, uint32_t v) { PutU16(out, out->size(), v); }
inline void AppendU32(std::vector<uint8_t>* out, uint32_t v) { PutU32(out, out->size(), v); }
// A PTP string: a count byte (units with the terminator) and UTF-16LE units.
inline void AppendPtpString(std::vector<uint8_t>* out, const std::string& text) {
  if (text.empty()) {
    out->push_back(0);
    return;
  }
  out->push_back(static_cast<uint8_t>(text.size() + 1));
  for (unsigned char c : text) AppendU16(out, c);
  AppendU16(out, 0);
}

// The fields of the all-condition block the layer reads.
struct StatusFields {
  uint32_t has_created_object = 0;
  uint32_t created_object_handle = 0;
  uint32_t status_flags = 0;
  uint32_t white_balance = 0;
  uint32_t exposure_mode = 0;
  uint32_t mirror_up_mode = 0;
  uint32_t shutter_numerator = 1;
  uint32_t shutter_denominator = 250;
  uint32_t aperture = 56;
  uint32_t iso_speed = 200;
  uint32_t first_format = 1;
  uint32_t second_format = 1;
  uint32_t sd1 = 1;
  uint32_t sd2 = 0;
  uint32_t spare1 = 0;
  uint32_t spare2 = 0;
  uint32_t drive_mode = 0;
  uint32_t bulb_timer_word = 0;
};

inline std::vector<uint8_t> BuildAllConditionBlock(const StatusFields& s, size_t size = 512) {
  std::vector<uint8_t> b(size, 0);
  auto put = [&b](size_t off, uint32_t v) {
    if (off + 4 <= b.size()) PutU32(&b, off, v);
  };
  put(32, s.has_created_object);
  put(36, s.created_object_handle);
  put(104, s.status_flags);
  put(120, s.white_balance);
  put(184, s.exposure_mode);
  put(196, s.mirror_up_mode);
  put(272, s.shutter_numerator);
  put(276, s.shutter_denominator);
  put(280, s.aperture);
  put(312, s.iso_speed);
  put(464, s.first_format);
  put(468, s.second_format);
  put(476, s.sd1);
  put(480, s.sd2);
  put(484, s.spare1);
  put(488, s.spare2);
  put(492, s.drive_mode);
  put(504, s.bulb_timer_word);
  return b;
}

// A PTP DeviceInfo dataset whose DeviceVersion is `version`.
inline std::vector<uint8_t> BuildDeviceInfo(const std::string& version) {
  std::vector<uint8_t> d;
  AppendU16(&d, 100);         // StandardVersion
  AppendU32(&d, 0x00000006);  // VendorExtensionID
  AppendU16(&d, 100);         // VendorExtensionVersion
  AppendPtpString(&d, "zelvan.com: 1.0");
  AppendU16(&d, 0);  // FunctionalMode
  AppendU32(&d, 2);  // OperationsSupported
  AppendU16(&d, 0x1001);
  AppendU16(&d, 0x900F);
  AppendU32(&d, 0);  // EventsSupported
  AppendU32(&d, 0);  // DevicePropertiesSupported
  AppendU32(&d, 0);  // CaptureFormats
  AppendU32(&d, 1);  // ImageFormats
  AppendU16(&d, 0x3801);
  AppendPtpString(&d, "ZELVAN");
  AppendPtpString(&d, "Q-7");
  AppendPtpString(&d, version);
  AppendPtpString(&d, "0001234");
  return d;
}

// A PTP ObjectInfo dataset.
inline std::vector<uint8_t> BuildObjectInfo(const std::string& name, uint32_t size, uint16_t format = 0x3801) {
  std::vector<uint8_t> d(52, 0);
  PutU32(&d, 0, 0x00010001);
  PutU16(&d, 4, format);
  PutU32(&d, 8, size);
  AppendPtpString(&d, name);
  AppendPtpString(&d, "20240101T120000");
  AppendPtpString(&d, "20240101T120000");
  AppendPtpString(&d, "");
  return d;
}

// Transfer candidate file info: four bytes, then the UTF-16 name.
inline std::vector<uint8_t> BuildTransferCandidate(const std::string& name) {
  std::vector<uint8_t> d(4, 0);
  PutU32(&d, 0, 1);
  for (unsigned char c : name) AppendU16(&d, c);
  AppendU16(&d, 0);
  return d;
}

inline std::vector<uint8_t> BuildFileOperationCommand(uint8_t type, uint32_t param) {
  std::vector<uint8_t> d(5, 0);
  d[0] = type;
  PutU32(&d, 1, param);
  return d;
}

// One file the camera offers through the extended transfer: its name, the
// file-operation commands it dictates, and the bytes its data commands
// deliver in order.
struct TransferFile {
  std::string name;
  std::vector<std::pair<uint8_t, uint32_t>> commands;
  std::vector<uint8_t> data;
  // Bytes each data block brings beyond what its command asked for (while
  // the data lasts): a camera that sends more than it commanded.
  uint32_t extra_block_bytes = 0;
};

// The standard plan for a file: open, the data in blocks, close.
inline TransferFile PlainTransferFile(const std::string& name, const std::vector<uint8_t>& data, uint32_t block) {
  TransferFile f;
  f.name = name;
  f.data = data;
  f.commands.push_back({1, 0});
  for (size_t off = 0; off < data.size(); off += block) {
    f.commands.push_back({3, static_cast<uint32_t>(std::min<size_t>(block, data.size() - off))});
  }
  f.commands.push_back({2, 0});
  return f;
}

class ZelvanCameraModel : public std::enable_shared_from_this<ZelvanCameraModel> {
 public:
  using Hook = std::function<void(const platform::fake::RecordedCommand&)>;

  // Serves `camera` from this model from now on.
  void Attach(const std::shared_ptr<platform::fake::FakeCamera>& camera) {
    std::weak_ptr<ZelvanCameraModel> weak = shared_from_this();
    camera->SetHandler([weak](const platform::fake::RecordedCommand& c) {
      auto self = weak.lock();
      if (!self) return platform::fake::Reply(kResponseGeneralError);
      return self->Answer(c);
    });
  }

  void SetStatus(const StatusFields& s) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = s;
  }
  StatusFields status() {
    std::lock_guard<std::mutex> l(mu_);
    return status_;
  }
  template <typename F>
  void EditStatus(F f) {
    std::lock_guard<std::mutex> l(mu_);
    f(&status_);
  }
  void SetFirmwareVersion(const std::string& v) {
    std::lock_guard<std::mutex> l(mu_);
    version_ = v;
  }
  // Adds a picture object for standard retrieval and reports it as new.
  void AddObject(uint32_t handle, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> l(mu_);
    objects_[handle] = {name, bytes};
    status_.has_created_object = 1;
    status_.created_object_handle = handle;
  }
  // Queues a file for the extended transfer and reports a new object.
  void AddTransferFile(const TransferFile& f) {
    std::lock_guard<std::mutex> l(mu_);
    transfers_.push_back(f);
    status_.has_created_object = 1;
  }
  // Forgets the file offered first, as a camera that gave up on it.
  void DropTransferFile() {
    std::lock_guard<std::mutex> l(mu_);
    if (!transfers_.empty()) transfers_.pop_front();
  }
  // The ObjectInfo of `handle` states `size` as its ObjectCompressedSize
  // instead of the object's length (0xFFFFFFFF: a size the camera does not
  // know).
  void DeclareObjectSize(uint32_t handle, uint32_t size) {
    std::lock_guard<std::mutex> l(mu_);
    declared_sizes_[handle] = size;
  }
  // The next `times` GetObject answers for `handle` carry only the first
  // `keep` bytes of the object, answered OK: a data phase cut short.
  void CutObject(uint32_t handle, size_t keep, int times) {
    std::lock_guard<std::mutex> l(mu_);
    cuts_[handle] = {keep, times};
  }
  // Makes every answer to `op` carry `response` (0 restores normal answers).
  void ForceResponse(uint32_t op, uint32_t response) {
    std::lock_guard<std::mutex> l(mu_);
    if (response == 0) {
      forced_.erase(op);
    } else {
      forced_[op] = response;
    }
  }
  // The next `times` answers to `op` (every one when negative) carry
  // `response` and the operation is not carried out: an acknowledgement or
  // a delete refused, the camera still offering the picture.
  void Refuse(uint32_t op, uint32_t response, int times) {
    std::lock_guard<std::mutex> l(mu_);
    refused_[op] = {response, times};
  }
  // The next `times` answers to `op` (every one when negative) are busy
  // ones of `kind` and the operation is not carried out.
  void AnswerBusy(uint32_t op, BusyKind kind, int times) {
    std::lock_guard<std::mutex> l(mu_);
    if (kind == BusyKind::kDeviceBusy) {
      refused_[op] = {kResponseDeviceBusy, times};
    } else {
      refused_[op] = {kRefusedWithErrorBusy, times};
    }
  }

  // Runs `hook` inside every transaction of `op` before it is answered.
  void SetHook(uint32_t op, Hook hook) {
    std::lock_guard<std::mutex> l(mu_);
    hooks_[op] = std::move(hook);
  }
  std::vector<uint32_t> acknowledged() {
    std::lock_guard<std::mutex> l(mu_);
    return acknowledged_;
  }
  int deleted_candidates() {
    std::lock_guard<std::mutex> l(mu_);
    return deleted_candidates_;
  }
  // Wait (up to 30 s) until the camera has taken `n` acknowledgements /
  // deleted `n` transfer candidates in all; false on time-out.
  bool WaitAcknowledged(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return changed_.wait_for(l, std::chrono::seconds(30), [&] { return acknowledged_.size() >= n; });
  }
  bool WaitDeletedCandidates(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return changed_.wait_for(l, std::chrono::seconds(30), [&] { return deleted_candidates_ >= n; });
  }

  platform::fake::Reply Answer(const platform::fake::RecordedCommand& c) {
    Hook hook;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = hooks_.find(c.op_code);
      if (it != hooks_.end()) hook = it->second;
    }
    if (hook) hook(c);
    std::lock_guard<std::mutex> l(mu_);
    auto refused = refused_.find(c.op_code);
    if (refused != refused_.end() && refused->second.second != 0) {
      if (refused->second.second > 0) --refused->second.second;
      changed_.notify_all();
      if (refused->second.first == kRefusedWithErrorBusy) {
        platform::fake::Reply busy;
        busy.command_hr = kErrorBusy;
        return busy;
      }
      return refused->second.first;
    }
    platform::fake::Reply r = AnswerLocked(c);
    auto f = forced_.find(c.op_code);
    if (f != forced_.end()) r.response_code = f->second;
    changed_.notify_all();
    return r;
  }

 private:
  platform::fake::Reply AnswerLocked(const platform::fake::RecordedCommand& c) {
    uint32_t p0 = c.params.empty() ? 0 : c.params[0];
    switch (c.op_code) {
      case kOpGetAllCondition:
        return {kResponseOk, BuildAllConditionBlock(status_)};
      case kOpGetDeviceInfo:
        return {kResponseOk, BuildDeviceInfo(version_)};
      case kOpGetObjectInfo: {
        auto it = objects_.find(p0);
        if (it == objects_.end()) return kResponseGeneralError;
        auto declared = declared_sizes_.find(p0);
        const uint32_t size = declared != declared_sizes_.end() ? declared->second
                                                                : static_cast<uint32_t>(it->second.second.size());
        return {kResponseOk, BuildObjectInfo(it->second.first, size)};
      }
      case kOpGetObject:
      case kOpGetMainImage: {
        auto it = objects_.find(p0);
        if (it == objects_.end()) return kResponseGeneralError;
        auto cut = cuts_.find(p0);
        if (c.op_code == kOpGetObject && cut != cuts_.end() && cut->second.second > 0) {
          --cut->second.second;
          const std::vector<uint8_t>& all = it->second.second;
          return {kResponseOk, std::vector<uint8_t>(all.begin(), all.begin() + std::min(cut->second.first, all.size()))};
        }
        return {kResponseOk, it->second.second};
      }
      case kOpReceivedCreatedObject:
        acknowledged_.push_back(p0);
        if (status_.created_object_handle == p0) status_.has_created_object = 0;
        return kResponseOk;
      case kOpGetTransferCandidate:
        if (transfers_.empty()) return kResponseNoValidObjectInfo;  // nothing pending
        next_command_ = 0;
        data_offset_ = 0;
        return {kResponseOk, BuildTransferCandidate(transfers_.front().name)};
      case kOpGetFileOperationCommand: {
        if (transfers_.empty() || next_command_ >= transfers_.front().commands.size()) {
          return {kResponseOk, BuildFileOperationCommand(0xEE, 0)};
        }
        auto cmd = transfers_.front().commands[next_command_++];
        return {kResponseOk, BuildFileOperationCommand(cmd.first, cmd.second)};
      }
      case kOpGetTransferFileDataBlock: {
        if (transfers_.empty()) return kResponseGeneralError;
        const std::vector<uint8_t>& all = transfers_.front().data;
        size_t n = std::min<size_t>(size_t{p0} + transfers_.front().extra_block_bytes,
                                    all.size() - std::min(all.size(), data_offset_));
        std::vector<uint8_t> block(all.begin() + data_offset_, all.begin() + data_offset_ + n);
        data_offset_ += n;
        return {kResponseOk, block};
      }
      case kOpDeleteTransferCandidate:
        ++deleted_candidates_;
        if (!transfers_.empty()) transfers_.pop_front();
        if (transfers_.empty()) status_.has_created_object = 0;
        return kResponseOk;
      default:
        return kResponseOk;
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;  // notified after every answer
  StatusFields status_;
  std::string version_ = "1.50";
  std::map<uint32_t, std::pair<std::string, std::vector<uint8_t>>> objects_;
  std::deque<TransferFile> transfers_;
  size_t next_command_ = 0;
  size_t data_offset_ = 0;
  std::map<uint32_t, std::pair<size_t, int>> cuts_;  // handle: bytes kept, answers left
  std::map<uint32_t, uint32_t> declared_sizes_;       // handle: ObjectCompressedSize stated
  std::map<uint32_t, uint32_t> forced_;
  std::map<uint32_t, Hook> hooks_;
  std::map<uint32_t, std::pair<uint32_t, int>> refused_;  // op: response, answers left
  std::vector<uint32_t> acknowledged_;
  int deleted_candidates_ = 0;
};

}  // namespace tz_test

#endif  // TZ_TESTS_FAKE_ZELVAN_CAMERA_H_

// ---------------------------------------------------------------------------
// A gtest fixture base: a fake platform with a device bus, the camera layer
// reset before and after each test.
#ifdef TZ_FAKE_ZELVAN_CAMERA_WITH_FIXTURE
#include <gtest/gtest.h>

#include "camera/camera_operations.h"
#include "camera/camera_status.h"
#include "camera/device_discovery.h"
#include "camera/image_retrieval.h"
#include "camera/lost_camera_watch.h"
#include "camera/tethering_session.h"
#include "camera/zcs_sdk.h"
#include "platform/fake/fake_env.h"

namespace tz_test {

// Puts the camera layer back to its process-start state: the callbacks
// unregistered first, so that the watch thread's last wake reports and
// fetches nothing; then the session (its thread ended) and each unit's
// state made fresh.
inline void ResetCameraLayer() {
  camera::ZcsSetWatchCameraStatusCallbackFunc(nullptr);
  camera::ZcsSetCapturedImageCallbackFunc(nullptr);
  camera::ZcsSetCreatedImageDataCallbackFunc(nullptr);
  camera::ZcsSetSavedImageFileCallbackFunc(nullptr);
  camera::ZcsSetConnectedCameraRemovedCallbackFunc(nullptr);
  camera::ZcsSetRequestStartConnectCameraCallbackFunc(nullptr);
  camera::ZcsSetNotificationCallbackFunc(nullptr);
  camera::ResetTetheringSessionForTesting();
  camera::ResetLostCameraWatchForTesting();
  camera::ReplaceDeviceDiscoveryStateForTesting(camera::DeviceDiscoveryState());
  camera::SetShutterHeldForTesting(false);
  camera::ReplaceCameraStatus(camera::ZcsCameraStatus{});
  camera::ResetRetrievalForTesting();
}

// Stages a polled status: the current one, changed by `edit`, published
// whole.
template <typename Edit>
void EditCameraStatus(Edit edit) {
  camera::ZcsCameraStatus status = camera::CopyCameraStatus();
  edit(&status);
  camera::ReplaceCameraStatus(status);
}

class CameraLayerTest : public ::testing::Test {
 protected:
  CameraLayerTest() : devices_(&env_) {}

  void SetUp() override {
    platform::Env::SetCurrent(&devices_);
    ResetCameraLayer();
  }
  void TearDown() override {
    ResetCameraLayer();
    platform::Env::SetCurrent(nullptr);
  }

  // Attaches a device with a behavioural camera model.
  std::shared_ptr<ZelvanCameraModel> AddCamera(const std::string& id, const std::u16string& description) {
    auto camera = devices_.AddDevice(id, description);
    auto model = std::make_shared<ZelvanCameraModel>();
    model->Attach(camera);
    cameras_[id] = camera;
    models_[id] = model;  // the device serves the model while the test runs
    return model;
  }
  std::shared_ptr<platform::fake::FakeCamera> fake_camera(const std::string& id) { return cameras_[id]; }

  // Op codes the camera `id` received, in order.
  std::vector<uint32_t> OpCodes(const std::string& id) {
    std::vector<uint32_t> ops;
    for (const auto& c : cameras_[id]->commands()) ops.push_back(c.op_code);
    return ops;
  }
  int CountOp(const std::string& id, uint32_t op) {
    int n = 0;
    for (uint32_t o : OpCodes(id)) n += o == op;
    return n;
  }

  platform::FakeEnv env_;
  platform::fake::FakeDeviceEnv devices_;
  std::map<std::string, std::shared_ptr<platform::fake::FakeCamera>> cameras_;
  std::map<std::string, std::shared_ptr<ZelvanCameraModel>> models_;
};

}  // namespace tz_test
#endif  // TZ_FAKE_ZELVAN_CAMERA_WITH_FIXTURE
