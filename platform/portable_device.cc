// The OS-independent parts of the portable-device layer: key comparisons,
// the key constants and the in-memory values and collection objects. The
// task allocator is the operating system's (platform/<os>/).
#include "platform/portable_device.h"

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace platform {
namespace wpd {

bool operator==(const Guid& a, const Guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof(a.data4)) == 0;
}

// Orders by each field in turn, giving the strict ordering that std::map needs to place and find
// keys. memcmp compares the last eight bytes as unsigned values, so two Guids are unordered
// exactly when operator== holds.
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
  // The pid decides only between keys of one format identifier. Pid 1001 under kCommonProperties
  // and pid 1001 under kMtpExtProperties stay two keys, the latter sorting first because
  // 0x4d545058 is below 0xf0422a9c.
  if (!(a.fmtid == b.fmtid)) return a.fmtid < b.fmtid;
  return a.pid < b.pid;
}

// The format identifiers of Windows Portable Devices, so that a key means
// the same on every platform and the Windows client hands keys to WPD as
// they are. The MTP-extension commands and their parameters share one
// format identifier (the command category) and differ by property id.
namespace {
constexpr Guid kMtpExtCommandCategory = {0x4d545058, 0x1a2e, 0x4106, {0xa3, 0x57, 0x77, 0x1e, 0x08, 0x19, 0xfc, 0x56}};
constexpr Guid kCommonProperties = {0xf0422a9c, 0x5dc8, 0x4440, {0xb5, 0xbd, 0x5d, 0xf2, 0x88, 0x35, 0x65, 0x8a}};
// Commands and parameters must not share a pid under this identifier: commands use 12 to 17,
// parameters 1001 and up. Two constants with the same pair would be one key, and setting one would
// replace the other.
constexpr Guid kMtpExtProperties = kMtpExtCommandCategory;
constexpr Guid kClientInformation = {0x204d9f0c, 0x2292, 0x4080, {0x9f, 0x42, 0x40, 0x66, 0x4e, 0x70, 0xf8, 0x59}};
}  // namespace

// The header's extern declarations give these constants external linkage; a const at namespace
// scope is otherwise private to its file.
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

// Holds copies in insertion order, so later changes to the caller's PropVariant do not show here.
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
    // An empty collection rejects every index; *value is left untouched on failure.
    if (index >= items_.size()) return kEInvalidArg;
    *value = items_[index];
    return kSOk;
  }
  HRESULT Clear() override {
    items_.clear();
    return kSOk;
  }

 private:
  std::vector<PropVariant> items_;
};

// A map from key to tagged value. Setters go through Reset, which disposes of the old value first;
// getters go through Find, which checks the tag. The two buffer getters look the key up themselves
// because they accept more than one tag.
class MemoryValues : public PortableDeviceValues {
 public:
  // Value holds a raw pointer and has no destructor that frees it, so owned blocks must be
  // released here.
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
    // The HRESULT's bits share the u32 field with plain unsigned values and are cast back on
    // reading. The kError tag keeps GetUnsignedIntegerValue from returning them.
    v.u32 = static_cast<uint32_t>(value);
    return kSOk;
  }
  HRESULT SetStringValue(const PropertyKey& key, const char16_t* value) override {
    // Checked before Reset, so a null argument leaves the key's previous value in place.
    if (value == nullptr) return kEPointer;
    Value& v = Reset(key, kString);
    v.text = value;
    return kSOk;
  }
  HRESULT SetBufferValue(const PropertyKey& key, uint8_t* bytes, uint32_t count) override {
    // A null pointer with count 0 is accepted and stored as an empty buffer.
    if (bytes == nullptr && count > 0) return kEPointer;
    Value& v = Reset(key, kBorrowedBuffer);
    v.bytes = bytes;
    v.count = count;
    return kSOk;
  }
  HRESULT SetOwnedBufferValue(const PropertyKey& key, uint8_t* block, uint32_t count) override {
    // Null is refused even for count 0, since an empty task-allocator block is still a non-null
    // pointer. Ownership passes only when kSOk is returned; after this failure the old value
    // remains.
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
    // The collection is shared, not copied: values the caller adds to it later are visible through
    // this object too.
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
    // The count includes the terminator, which c_str() supplies: a text of 2 units takes 3 units,
    // or 6 bytes.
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
      // The new tag stops Release from freeing a block the caller now owns. The entry stays in the
      // map, so a second call answers kEUnexpected rather than kENotFound.
      v.type = kTakenBuffer;
      v.bytes = nullptr;
      v.count = 0;
      return kSOk;
    }
    // Must come before the next test, which would report a taken buffer as a value of the wrong
    // type.
    if (v.type == kTakenBuffer) return kEUnexpected;
    if (v.type != kBorrowedBuffer) return kEInvalidArg;
    // With count 0 the allocator still returns a valid block, so null here means only that memory
    // ran out.
    auto* copy = static_cast<uint8_t*>(TaskMemAlloc(v.count));
    if (copy == nullptr) return kEOutOfMemory;
    // An empty borrowed buffer may have a null pointer, which memcpy must not be given.
    if (v.count > 0) std::memcpy(copy, v.bytes, v.count);
    *bytes = copy;
    *count = v.count;
    return kSOk;
  }
  // Leaves the tag alone, so an owned block still belongs to this object and the caller must not
  // free it. Once GetBufferValue has taken the block there is nothing left to look at.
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
    // Erasing an entry does not free its block, so each value is released before the map is
    // emptied.
    for (auto& entry : values_) Release(&entry.second);
    values_.clear();
    return kSOk;
  }

 private:
  // The buffer tags record who frees the bytes: the caller of SetBufferValue, this object, or
  // whoever took the block through GetBufferValue.
  enum Type { kGuid, kUnsigned, kError, kString, kBorrowedBuffer, kOwnedBuffer, kTakenBuffer, kCollection };
  // Only the fields that belong to the current type carry meaning; the rest keep their defaults.
  struct Value {
    Type type = kUnsigned;
    Guid guid{};
    uint32_t u32 = 0;
    std::u16string text;
    uint8_t* bytes = nullptr;
    uint32_t count = 0;
    std::shared_ptr<PortableDevicePropVariantCollection> collection;
  };

  // Frees the bytes only under kOwnedBuffer, as borrowed and taken blocks belong to others. The
  // tag is not changed, so callers must overwrite or erase the value afterwards.
  static void Release(Value* v) {
    if (v->type == kOwnedBuffer) TaskMemFree(v->bytes);
    v->bytes = nullptr;
    v->count = 0;
    v->collection.reset();
    v->text.clear();
  }

  // Readies the key for a new value and returns it for the setter to fill. A missing key is
  // inserted with the default tag kUnsigned, for which Release frees nothing.
  Value& Reset(const PropertyKey& key, Type type) {
    Value& v = values_[key];
    Release(&v);
    v = Value();
    v.type = type;
    return v;
  }

  // Checks the output pointer, then the key, then the tag, and sets *v only on success. It is a
  // template because callers pass different output types, and out is only tested for null.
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
