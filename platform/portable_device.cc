// The OS-independent parts of the portable-device layer: the task
// allocator, key comparisons, the key constants and the in-memory values
// and collection objects.
#include "platform/portable_device.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace platform {
namespace wpd {

void* TaskMemAlloc(size_t bytes) {
  // malloc(0) may answer null; the task allocator hands out a valid empty
  // block instead.
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void TaskMemFree(void* block) { std::free(block); }

bool operator==(const Guid& a, const Guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof(a.data4)) == 0;
}

bool operator<(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1) return a.data1 < b.data1;
  if (a.data2 != b.data2) return a.data2 < b.data2;
  if (a.data3 != b.data3) return a.data3 < b.data3;
  return std::memcmp(a.data4, b.data4, sizeof(a.data4)) < 0;
}

bool operator==(const PropertyKey& a, const PropertyKey& b) {
  return a.fmtid == b.fmtid && a.pid == b.pid;
}

bool operator<(const PropertyKey& a, const PropertyKey& b) {
  if (!(a.fmtid == b.fmtid)) return a.fmtid < b.fmtid;
  return a.pid < b.pid;
}

// This project's own identifiers for the key families. They only have to
// be distinct from each other and stable within the process.
namespace {
constexpr Guid kMtpExtCommandCategory = {0x7a3c1e52, 0x4d0b, 0x4f6e, {0x9b, 0x21, 0x5c, 0x80, 0x3e, 0x11, 0xa7, 0x42}};
constexpr Guid kCommonProperties = {0x1f6b8d30, 0x92e4, 0x47a1, {0x8c, 0x5d, 0x0e, 0x27, 0xb9, 0x64, 0x13, 0xf5}};
constexpr Guid kMtpExtProperties = {0xc4582a97, 0x3b1f, 0x4e08, {0xa6, 0x7e, 0xd2, 0x19, 0x40, 0x5b, 0x8e, 0x6c}};
constexpr Guid kClientInformation = {0x5e90f4c1, 0x6a27, 0x4b3d, {0xb8, 0x02, 0x71, 0xcf, 0x2a, 0x96, 0x0d, 0x3b}};
}  // namespace

const PropertyKey WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE = {kMtpExtCommandCategory, 12};
const PropertyKey WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ = {kMtpExtCommandCategory, 13};
const PropertyKey WPD_COMMAND_MTP_EXT_READ_DATA = {kMtpExtCommandCategory, 15};
const PropertyKey WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER = {kMtpExtCommandCategory, 17};

const PropertyKey WPD_PROPERTY_COMMON_COMMAND_CATEGORY = {kCommonProperties, 1001};
const PropertyKey WPD_PROPERTY_COMMON_COMMAND_ID = {kCommonProperties, 1002};
const PropertyKey WPD_PROPERTY_COMMON_HRESULT = {kCommonProperties, 1003};
const PropertyKey WPD_PROPERTY_MTP_EXT_OPERATION_CODE = {kMtpExtProperties, 1001};
const PropertyKey WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS = {kMtpExtProperties, 1002};
const PropertyKey WPD_PROPERTY_MTP_EXT_RESPONSE_CODE = {kMtpExtProperties, 1003};
const PropertyKey WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS = {kMtpExtProperties, 1004};
const PropertyKey WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT = {kMtpExtProperties, 1006};
const PropertyKey WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE = {kMtpExtProperties, 1007};
const PropertyKey WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ = {kMtpExtProperties, 1008};
const PropertyKey WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ = {kMtpExtProperties, 1009};
const PropertyKey WPD_PROPERTY_MTP_EXT_TRANSFER_DATA = {kMtpExtProperties, 1012};

const PropertyKey WPD_CLIENT_NAME = {kClientInformation, 2};
const PropertyKey WPD_CLIENT_MAJOR_VERSION = {kClientInformation, 3};
const PropertyKey WPD_CLIENT_MINOR_VERSION = {kClientInformation, 4};
const PropertyKey WPD_CLIENT_REVISION = {kClientInformation, 5};
const PropertyKey WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE = {kClientInformation, 8};

namespace {

class MemoryCollection : public PortableDevicePropVariantCollection {
 public:
  HRESULT Add(const PropVariant& value) override {
    items_.push_back(value);
    return kSOk;
  }
  HRESULT GetCount(uint32_t* count) override {
    if (count == nullptr) return kEPointer;
    *count = static_cast<uint32_t>(items_.size());
    return kSOk;
  }
  HRESULT GetAt(uint32_t index, PropVariant* value) override {
    if (value == nullptr) return kEPointer;
    if (index >= items_.size()) return kEInvalidArg;
    *value = items_[index];
    return kSOk;
  }

 private:
  std::vector<PropVariant> items_;
};

class MemoryValues : public PortableDeviceValues {
 public:
  ~MemoryValues() override { Clear(); }

  HRESULT SetGuidValue(const PropertyKey& key, const Guid& value) override {
    Value& v = Reset(key, kGuid);
    v.guid = value;
    return kSOk;
  }
  HRESULT SetUnsignedIntegerValue(const PropertyKey& key, uint32_t value) override {
    Value& v = Reset(key, kUnsigned);
    v.u32 = value;
    return kSOk;
  }
  HRESULT SetErrorValue(const PropertyKey& key, HRESULT value) override {
    Value& v = Reset(key, kError);
    v.u32 = static_cast<uint32_t>(value);
    return kSOk;
  }
  HRESULT SetStringValue(const PropertyKey& key, const char16_t* value) override {
    if (value == nullptr) return kEPointer;
    Value& v = Reset(key, kString);
    v.text = value;
    return kSOk;
  }
  HRESULT SetBufferValue(const PropertyKey& key, uint8_t* bytes, uint32_t count) override {
    if (bytes == nullptr && count > 0) return kEPointer;
    Value& v = Reset(key, kBorrowedBuffer);
    v.bytes = bytes;
    v.count = count;
    return kSOk;
  }
  HRESULT SetOwnedBufferValue(const PropertyKey& key, uint8_t* block, uint32_t count) override {
    if (block == nullptr) return kEPointer;
    Value& v = Reset(key, kOwnedBuffer);
    v.bytes = block;
    v.count = count;
    return kSOk;
  }
  HRESULT SetPropVariantCollectionValue(
      const PropertyKey& key, std::shared_ptr<PortableDevicePropVariantCollection> value) override {
    if (!value) return kEPointer;
    Value& v = Reset(key, kCollection);
    v.collection = std::move(value);
    return kSOk;
  }

  HRESULT GetGuidValue(const PropertyKey& key, Guid* value) override {
    Value* v = nullptr;
    HRESULT hr = Find(key, kGuid, value, &v);
    if (hr == kSOk) *value = v->guid;
    return hr;
  }
  HRESULT GetUnsignedIntegerValue(const PropertyKey& key, uint32_t* value) override {
    Value* v = nullptr;
    HRESULT hr = Find(key, kUnsigned, value, &v);
    if (hr == kSOk) *value = v->u32;
    return hr;
  }
  HRESULT GetErrorValue(const PropertyKey& key, HRESULT* value) override {
    Value* v = nullptr;
    HRESULT hr = Find(key, kError, value, &v);
    if (hr == kSOk) *value = static_cast<HRESULT>(v->u32);
    return hr;
  }
  HRESULT GetStringValue(const PropertyKey& key, char16_t** value) override {
    Value* v = nullptr;
    HRESULT hr = Find(key, kString, value, &v);
    if (hr != kSOk) return hr;
    size_t units = v->text.size() + 1;
    auto* copy = static_cast<char16_t*>(TaskMemAlloc(units * sizeof(char16_t)));
    if (copy == nullptr) return kEOutOfMemory;
    std::memcpy(copy, v->text.c_str(), units * sizeof(char16_t));
    *value = copy;
    return kSOk;
  }
  HRESULT GetBufferValue(const PropertyKey& key, uint8_t** bytes, uint32_t* count) override {
    if (bytes == nullptr || count == nullptr) return kEPointer;
    auto it = values_.find(key);
    if (it == values_.end()) return kENotFound;
    Value& v = it->second;
    if (v.type == kOwnedBuffer) {
      // Hand the block over: the picture's bytes stay in one place.
      *bytes = v.bytes;
      *count = v.count;
      v.type = kTakenBuffer;
      v.bytes = nullptr;
      v.count = 0;
      return kSOk;
    }
    if (v.type == kTakenBuffer) return kEUnexpected;
    if (v.type != kBorrowedBuffer) return kEInvalidArg;
    auto* copy = static_cast<uint8_t*>(TaskMemAlloc(v.count));
    if (copy == nullptr) return kEOutOfMemory;
    if (v.count > 0) std::memcpy(copy, v.bytes, v.count);
    *bytes = copy;
    *count = v.count;
    return kSOk;
  }
  HRESULT PeekBufferValue(const PropertyKey& key, const uint8_t** bytes, uint32_t* count) override {
    if (bytes == nullptr || count == nullptr) return kEPointer;
    auto it = values_.find(key);
    if (it == values_.end()) return kENotFound;
    const Value& v = it->second;
    if (v.type == kTakenBuffer) return kEUnexpected;
    if (v.type != kOwnedBuffer && v.type != kBorrowedBuffer) return kEInvalidArg;
    *bytes = v.bytes;
    *count = v.count;
    return kSOk;
  }
  HRESULT GetPropVariantCollectionValue(
      const PropertyKey& key, std::shared_ptr<PortableDevicePropVariantCollection>* value) override {
    Value* v = nullptr;
    HRESULT hr = Find(key, kCollection, value, &v);
    if (hr == kSOk) *value = v->collection;
    return hr;
  }

  HRESULT Clear() override {
    for (auto& entry : values_) Release(&entry.second);
    values_.clear();
    return kSOk;
  }

 private:
  enum Type { kGuid, kUnsigned, kError, kString, kBorrowedBuffer, kOwnedBuffer, kTakenBuffer, kCollection };
  struct Value {
    Type type = kUnsigned;
    Guid guid{};
    uint32_t u32 = 0;
    std::u16string text;
    uint8_t* bytes = nullptr;
    uint32_t count = 0;
    std::shared_ptr<PortableDevicePropVariantCollection> collection;
  };

  static void Release(Value* v) {
    if (v->type == kOwnedBuffer) TaskMemFree(v->bytes);
    v->bytes = nullptr;
    v->count = 0;
    v->collection.reset();
    v->text.clear();
  }

  Value& Reset(const PropertyKey& key, Type type) {
    Value& v = values_[key];
    Release(&v);
    v = Value();
    v.type = type;
    return v;
  }

  template <typename Out>
  HRESULT Find(const PropertyKey& key, Type type, Out* out, Value** v) {
    if (out == nullptr) return kEPointer;
    auto it = values_.find(key);
    if (it == values_.end()) return kENotFound;
    if (it->second.type != type) return kEInvalidArg;
    *v = &it->second;
    return kSOk;
  }

  std::map<PropertyKey, Value> values_;
};

}  // namespace

std::unique_ptr<PortableDeviceValues> NewMemoryValues() { return std::make_unique<MemoryValues>(); }

std::shared_ptr<PortableDevicePropVariantCollection> NewMemoryPropVariantCollection() {
  return std::make_shared<MemoryCollection>();
}

}  // namespace wpd
}  // namespace platform
