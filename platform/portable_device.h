// The portable-device layer: the shape of Windows Portable Devices that the
// camera layer uses (a device manager that lists devices and their
// descriptions, a portable device that is opened with client information
// and sent commands, values objects keyed by property keys, and the four
// MTP-extension commands that carry a PTP transaction).
//
// The camera layer is written against these interfaces exactly as against
// WPD: every call answers an HRESULT, 0 is success and any other value,
// kSFalse included, is a failure the caller passes up unchanged.
//
// Differences from WPD, kept small on purpose:
// - SetBufferValue does not copy: the values object borrows the block, which
//   the caller keeps alive and unchanged while the object holds it. This
//   lets a transaction hand a full-size work buffer to the read command
//   without touching (and so without paying memory for) its pages.
// - A buffer value that a device put into a results object is a block of
//   the task allocator; GetBufferValue hands that block itself to the caller
//   (who frees it with TaskMemFree) instead of a copy, so a picture's bytes
//   are held once, not twice. A second GetBufferValue of the same key then
//   fails.
#ifndef TZ_PLATFORM_PORTABLE_DEVICE_H_
#define TZ_PLATFORM_PORTABLE_DEVICE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {
namespace wpd {

using HRESULT = int32_t;

constexpr HRESULT kSOk = 0;
constexpr HRESULT kSFalse = 1;
constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kEPointer = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT kEUnexpected = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT kEOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT kEInvalidArg = static_cast<HRESULT>(0x80070057u);
// HRESULT_FROM_WIN32 of the Win32 errors the device layer reports.
constexpr HRESULT kENotFound = static_cast<HRESULT>(0x80070490u);         // ERROR_NOT_FOUND
constexpr HRESULT kEDeviceNotConnected = static_cast<HRESULT>(0x8007048Fu);  // ERROR_DEVICE_NOT_CONNECTED
constexpr HRESULT kETimeout = static_cast<HRESULT>(0x800705B4u);           // ERROR_TIMEOUT
constexpr HRESULT kEInvalidData = static_cast<HRESULT>(0x8007000Du);      // ERROR_INVALID_DATA
constexpr HRESULT kENotSupported = static_cast<HRESULT>(0x80070032u);     // ERROR_NOT_SUPPORTED
constexpr HRESULT kEBusy = static_cast<HRESULT>(0x800700AAu);            // ERROR_BUSY

// The task allocator (CoTaskMemAlloc / CoTaskMemFree). Blocks that cross
// the layer (identifiers, transfer contexts, buffers read from a device)
// are allocated and freed with these. TaskMemAlloc(0) returns a valid
// empty block; null only when memory is exhausted. Any thread.
void* TaskMemAlloc(size_t bytes);
void TaskMemFree(void* block);

// A device description (NUL-terminated UTF-16, may be null) as this
// system's 8-bit text in `out`: at most 31 bytes and a terminator, cut
// before a character that does not fit whole. Linux: UTF-8, an unpaired
// surrogate becoming U+FFFD. Windows: the Japanese code page (932), as the
// C runtime converts under the "jpn" locale; the text ends before the first
// character that code page lacks. Any thread.
void DescriptionTo8Bit(const char16_t* description, char out[32]);

// Deleter for std::unique_ptr over task-allocator blocks.
struct TaskMemDeleter {
  void operator()(void* block) const { TaskMemFree(block); }
};

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
bool operator==(const Guid& a, const Guid& b);
bool operator<(const Guid& a, const Guid& b);

struct PropertyKey {
  Guid fmtid;
  uint32_t pid;
};
bool operator==(const PropertyKey& a, const PropertyKey& b);
bool operator<(const PropertyKey& a, const PropertyKey& b);

// NOLINTBEGIN(readability-identifier-naming): WPD's own names for its keys
// and variant types, so that both builds read alike.
// Command keys: the format identifier names the command category and the
// property identifier the command within it.
extern const PropertyKey WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE;  // pid 12
extern const PropertyKey WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ;   // pid 13
extern const PropertyKey WPD_COMMAND_MTP_EXT_READ_DATA;                           // pid 15
extern const PropertyKey WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER;                   // pid 17

// Command parameters and results.
extern const PropertyKey WPD_PROPERTY_COMMON_COMMAND_CATEGORY;        // Guid
extern const PropertyKey WPD_PROPERTY_COMMON_COMMAND_ID;              // unsigned
extern const PropertyKey WPD_PROPERTY_COMMON_HRESULT;                 // error value
extern const PropertyKey WPD_PROPERTY_MTP_EXT_OPERATION_CODE;         // unsigned
extern const PropertyKey WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS;       // collection of VT_UI4
extern const PropertyKey WPD_PROPERTY_MTP_EXT_RESPONSE_CODE;          // unsigned
extern const PropertyKey WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS;        // collection of VT_UI4
extern const PropertyKey WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT;       // string
extern const PropertyKey WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE;  // unsigned
extern const PropertyKey WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ;  // unsigned
extern const PropertyKey WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ;   // unsigned
extern const PropertyKey WPD_PROPERTY_MTP_EXT_TRANSFER_DATA;          // buffer

// Client information keys.
extern const PropertyKey WPD_CLIENT_NAME;                          // string
extern const PropertyKey WPD_CLIENT_MAJOR_VERSION;                 // unsigned
extern const PropertyKey WPD_CLIENT_MINOR_VERSION;                 // unsigned
extern const PropertyKey WPD_CLIENT_REVISION;                      // unsigned
extern const PropertyKey WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE;   // unsigned

enum VarType : uint16_t {
  VT_EMPTY = 0,
  VT_UI4 = 19,
};

struct PropVariant {
  VarType vt = VT_EMPTY;
  uint32_t ulVal = 0;
};
// NOLINTEND(readability-identifier-naming)

// An ordered list of PropVariants. Used by one thread at a time.
class PortableDevicePropVariantCollection {
 public:
  virtual ~PortableDevicePropVariantCollection() = default;
  // Appends a copy of `value`.
  virtual HRESULT Add(const PropVariant& value) = 0;
  virtual HRESULT GetCount(uint32_t* count) = 0;
  // kEInvalidArg when `index` is out of range.
  virtual HRESULT GetAt(uint32_t index, PropVariant* value) = 0;
  // Removes every value.
  virtual HRESULT Clear() = 0;
};

// A set of typed values keyed by property keys; setting a key replaces its
// value. Getters fail with kENotFound for a missing key and kEInvalidArg
// for a value of another type. Used by one thread at a time.
class PortableDeviceValues {
 public:
  virtual ~PortableDeviceValues() = default;

  virtual HRESULT SetGuidValue(const PropertyKey& key, const Guid& value) = 0;
  virtual HRESULT SetUnsignedIntegerValue(const PropertyKey& key, uint32_t value) = 0;
  virtual HRESULT SetErrorValue(const PropertyKey& key, HRESULT value) = 0;
  // Copies the zero-terminated UTF-16 text.
  virtual HRESULT SetStringValue(const PropertyKey& key, const char16_t* value) = 0;
  // Borrows `bytes` (see the file comment).
  virtual HRESULT SetBufferValue(const PropertyKey& key, uint8_t* bytes, uint32_t count) = 0;
  // Takes ownership of a task-allocator block (devices use this for data
  // they read).
  virtual HRESULT SetOwnedBufferValue(const PropertyKey& key, uint8_t* block, uint32_t count) = 0;
  virtual HRESULT SetPropVariantCollectionValue(
      const PropertyKey& key, std::shared_ptr<PortableDevicePropVariantCollection> value) = 0;

  virtual HRESULT GetGuidValue(const PropertyKey& key, Guid* value) = 0;
  virtual HRESULT GetUnsignedIntegerValue(const PropertyKey& key, uint32_t* value) = 0;
  virtual HRESULT GetErrorValue(const PropertyKey& key, HRESULT* value) = 0;
  // *value: a new task-allocator copy of the text, freed by the caller.
  virtual HRESULT GetStringValue(const PropertyKey& key, char16_t** value) = 0;
  // *bytes: a task-allocator block the caller frees (see the file comment);
  // a borrowed buffer is returned as a new copy.
  virtual HRESULT GetBufferValue(const PropertyKey& key, uint8_t** bytes, uint32_t* count) = 0;
  // A borrowed look at a buffer value, without copy or hand-over. The
  // pointer stays valid until the value is replaced or cleared.
  virtual HRESULT PeekBufferValue(const PropertyKey& key, const uint8_t** bytes, uint32_t* count) = 0;
  virtual HRESULT GetPropVariantCollectionValue(
      const PropertyKey& key, std::shared_ptr<PortableDevicePropVariantCollection>* value) = 0;

  // Removes every value.
  virtual HRESULT Clear() = 0;
};

// The read size of a device layer that names none of its own.
constexpr uint32_t kDefaultReadPieceBytes = 1u << 20;

// One device. Free-threaded: any thread may call, and calls are serialised
// inside; a transaction in flight is still the caller's to keep whole.
class PortableDevice {
 public:
  virtual ~PortableDevice() = default;
  // Connects to the device named by its identifier and opens its session.
  virtual HRESULT Open(const char16_t* pnp_device_id, PortableDeviceValues* client_information) = 0;
  // Runs one command named by WPD_PROPERTY_COMMON_COMMAND_CATEGORY and
  // WPD_PROPERTY_COMMON_COMMAND_ID in `parameters`. On success *results
  // holds the command's results, WPD_PROPERTY_COMMON_HRESULT among them. A
  // failure of the device itself (lost, silent, malformed answer) is
  // reported in that result value or as the return value.
  virtual HRESULT SendCommand(uint32_t flags, PortableDeviceValues* parameters,
                              std::unique_ptr<PortableDeviceValues>* results) = 0;
  // Closes the session and the connection. Safe to call more than once.
  virtual HRESULT Close() = 0;
  // The largest READ_DATA this device's layer serves best, in bytes (at
  // least 1): the sender of its commands asks for no more at once. Any
  // thread.
  virtual uint32_t read_piece_bytes() const { return kDefaultReadPieceBytes; }

  // What the sender of the device's commands keeps with the device between
  // transactions (the PTP transport: the values object and parameter
  // collection it makes once per device); it goes with the device. Only
  // the sender touches it, under its own lock.
  class CommandCache {
   public:
    virtual ~CommandCache() = default;
  };
  std::unique_ptr<CommandCache>& command_cache() { return command_cache_; }

 private:
  std::unique_ptr<CommandCache> command_cache_;
};

// Lists the attached devices. Used by one thread at a time.
class PortableDeviceManager {
 public:
  virtual ~PortableDeviceManager() = default;
  // With ids null: *count receives the number of devices. Otherwise fills up
  // to *count identifiers (task-allocator UTF-16 strings the caller frees)
  // in bus order and sets *count to the number filled. The list is taken
  // afresh at every call.
  virtual HRESULT GetDevices(char16_t** ids, uint32_t* count) = 0;
  // With description null: *count receives the length of the description in
  // UTF-16 units, terminator included. Otherwise copies at most *count units
  // (terminated) into description.
  virtual HRESULT GetDeviceDescription(const char16_t* id, char16_t* description,
                                       uint32_t* count) = 0;
  // The friendly name and the manufacturer, as GetDeviceDescription hands
  // the description. A bus that stores no such text (the Linux device bus
  // carries only the description) answers kENotSupported.
  virtual HRESULT GetDeviceFriendlyName(const char16_t* /*id*/, char16_t* /*name*/, uint32_t* /*count*/) {
    return kENotSupported;
  }
  virtual HRESULT GetDeviceManufacturer(const char16_t* /*id*/, char16_t* /*name*/, uint32_t* /*count*/) {
    return kENotSupported;
  }
};

// The in-memory values and collection objects; every platform uses these.
std::unique_ptr<PortableDeviceValues> NewMemoryValues();
std::shared_ptr<PortableDevicePropVariantCollection> NewMemoryPropVariantCollection();

}  // namespace wpd
}  // namespace platform

#endif  // TZ_PLATFORM_PORTABLE_DEVICE_H_
