// The device bus on Linux: every socket in <runtime>/ptp-devices/ is an
// attached device. A connection starts with the device's description (a
// 4-byte length of at most 1024 and that many bytes of UTF-8) and then
// carries PTP generic containers (platform/ptp_container.h).
//
// Nothing a device sends is trusted: what it sends is judged by a
// DeviceBusReader (platform/linux/device_bus_reader.h: every length, type
// and transaction identifier checked, no I/O), every wait here is bounded,
// and a data phase is read into a block that grows only as bytes arrive.
// This file only moves bytes between the connection and the reader.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/device_bus.h"
#include "platform/linux/device_bus_reader.h"
#include "platform/linux/errors.h"
#include "platform/linux/runtime_dir.h"
#include "platform/linux/unique_fd.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/ptp_container.h"
#include "platform/utf16.h"

namespace platform {

using wpd::HRESULT;

namespace {

// First capacity of a data-phase block; it doubles as bytes arrive.
constexpr size_t kFirstBlockBytes = 64 * 1024;
// Room made at once for a read of a data phase already under way: up to
// this much of what the caller asked for (a streamed piece is 1 MiB).
constexpr size_t kReadAheadBlockBytes = 1u << 20;
// Data-phase blocks at least this large ask for huge pages.
constexpr size_t kHugePageAdviceBytes = 4u << 20;
constexpr uint32_t kOpenSessionId = 1;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// --- Text ---

// A device identifier names an entry directly inside the bus directory.
bool IsDeviceName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

HRESULT DevicePath(const char16_t* id, std::string* path) {
  if (id == nullptr) return wpd::kEPointer;
  std::string name;
  if (!Utf16ToUtf8(id, &name) || !IsDeviceName(name)) return wpd::kEInvalidArg;
  std::string dir;
  if (!DeviceBusDirectory(&dir)) return wpd::kENotFound;
  *path = dir + "/" + name;
  return wpd::kSOk;
}

// --- Socket I/O ---

// Waits until `fd` is ready for `events` or `timeout_ms` passes. kSOk,
// kETimeout, or the error of poll.
HRESULT WaitReady(int fd, short events, int timeout_ms) {
  struct pollfd p = {fd, events, 0};
  int rc = RetryOnEintr([&] { return ::poll(&p, 1, std::max(timeout_ms, 0)); });
  if (rc < 0) return HresultFromErrno(errno);
  if (rc == 0) return wpd::kETimeout;
  return wpd::kSOk;
}

HRESULT ConnectDevice(const std::string& path, UniqueFd* out) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return wpd::kEInvalidArg;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return HresultFromErrno(errno);
  // A Unix-domain connect completes at once or fails (EAGAIN: the device's
  // backlog is full, taken as a refusal).
  int rc = RetryOnEintr([&] {
    return ::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof(addr));
  });
  if (rc != 0) return HresultFromErrno(errno);
  *out = std::move(fd);
  return wpd::kSOk;
}

// Reads up to `size` bytes, waiting at most `timeout_ms` for the first.
// *got = 0 means end of stream.
HRESULT ReadSome(int fd, uint8_t* buf, size_t size, int timeout_ms, size_t* got) {
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return ::recv(fd, buf, size, 0); });
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return wpd::kSOk;
    }
    if (!IsWouldBlock(errno)) return HresultFromErrno(errno);
    HRESULT hr = WaitReady(fd, POLLIN, timeout_ms);
    if (hr != wpd::kSOk) return hr;
  }
}

// Receives bytes for `reader` until it waits for nothing more or, with
// `stop_at_data`, has reached a data phase. Never takes a byte beyond what
// the reader wants, so the next container stays on the connection. Each wait
// for more lasts at most idle_ms; with deadline_ms >= 0 (monotonic) the
// whole read also ends by then. kSOk also when the reader failed (its stage
// says so); otherwise the I/O failure (kEDeviceNotConnected: end of stream).
HRESULT Receive(int fd, DeviceBusReader* reader, bool stop_at_data, int idle_ms, int64_t deadline_ms) {
  uint8_t buf[64 * 1024];
  while (reader->wanted() > 0 && !(stop_at_data && reader->stage() == DeviceBusReader::kDataPhase)) {
    int wait = idle_ms;
    if (deadline_ms >= 0) {
      int64_t left = deadline_ms - NowMs();
      if (left <= 0) return wpd::kETimeout;
      wait = static_cast<int>(std::min<int64_t>(wait, left));
    }
    size_t got = 0;
    HRESULT hr = ReadSome(fd, buf, static_cast<size_t>(std::min<uint64_t>(reader->wanted(), sizeof(buf))), wait, &got);
    if (hr != wpd::kSOk) return hr;
    if (got == 0) return wpd::kEDeviceNotConnected;
    reader->Feed(buf, got);
  }
  return wpd::kSOk;
}

HRESULT WriteAll(int fd, const uint8_t* buf, size_t size, int idle_ms) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = RetryOnEintr([&] { return ::send(fd, buf + sent, size - sent, MSG_NOSIGNAL); });
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (!IsWouldBlock(errno)) return HresultFromErrno(errno);
    HRESULT hr = WaitReady(fd, POLLOUT, idle_ms);
    if (hr != wpd::kSOk) return hr;
  }
  return wpd::kSOk;
}

// The description every connection begins with, read within `timeout_ms`.
HRESULT ReadDescription(int fd, int timeout_ms, std::string* text) {
  DeviceBusReader reader;
  reader.ExpectDescription();
  HRESULT hr = Receive(fd, &reader, false, timeout_ms, NowMs() + timeout_ms);
  if (hr != wpd::kSOk) return hr;
  if (reader.stage() != DeviceBusReader::kDescribed) return wpd::kEInvalidData;  // too long
  *text = reader.description();
  return wpd::kSOk;
}

HRESULT FetchDescription(const char16_t* id, int timeout_ms, std::u16string* description) {
  std::string path;
  HRESULT hr = DevicePath(id, &path);
  if (hr != wpd::kSOk) return hr;
  UniqueFd fd;
  hr = ConnectDevice(path, &fd);
  if (hr != wpd::kSOk) return hr;
  std::string text;
  hr = ReadDescription(fd.get(), timeout_ms, &text);
  if (hr != wpd::kSOk) return hr;
  // Text after a NUL unit would be cut by every reader; keep the whole
  // text and let the terminator end it.
  Utf8ToUtf16(text, description);
  return wpd::kSOk;
}

// A task-allocator block that grows with what arrives.
struct GrowingBlock {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  ~GrowingBlock() { wpd::TaskMemFree(data); }
  uint8_t* Release() {
    uint8_t* d = data;
    data = nullptr;
    size = capacity = 0;
    return d;
  }
  // Makes room for exactly `bytes` in an empty block.
  bool Reserve(size_t bytes) {
    void* p = std::realloc(data, bytes == 0 ? 1 : bytes);
    if (p == nullptr) return false;
    data = static_cast<uint8_t*>(p);
    capacity = bytes == 0 ? 1 : bytes;
    return true;
  }
  // Makes room for at least one more byte, never beyond `limit`. The task
  // allocator is malloc, so realloc grows the block in place or by
  // remapping its pages rather than copying them.
  bool Grow(size_t limit) {
    size_t want = capacity == 0 ? std::min(limit, kFirstBlockBytes) : std::min(limit, capacity * 2);
    if (want == 0) want = 1;
    void* p = std::realloc(data, want);
    if (p == nullptr) return false;
    data = static_cast<uint8_t*>(p);
    capacity = want;
    if (capacity >= kHugePageAdviceBytes) AdviseHugePages();
    return true;
  }
  // A picture's data phase is received into pages that the kernel must
  // first map and clear, one fault per 4 KiB page; where the system grants
  // huge pages on request this is the larger part of the cost of receiving
  // a big picture (and of freeing it). The advice covers every page the
  // block touches: a large block is its own mapping, and advising only part
  // of it would split the mapping, which stops realloc from growing it in
  // place. The advice changes no content; a refusal changes nothing.
  void AdviseHugePages() {
    static const uintptr_t kPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + capacity + kPage - 1) & ~(kPage - 1);
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
};

// --- The manager ---

class BusManager : public wpd::PortableDeviceManager {
 public:
  explicit BusManager(const DeviceBusTimeouts& timeouts) : timeouts_(timeouts) {}

  HRESULT GetDevices(char16_t** ids, uint32_t* count) override {
    if (count == nullptr) return wpd::kEPointer;
    {
      MutexLock lock(&mu_);
      has_kept_ = false;
    }
    std::vector<std::u16string> list;
    HRESULT hr = List(&list);
    if (hr != wpd::kSOk) return hr;
    if (ids == nullptr) {
      *count = static_cast<uint32_t>(list.size());
      return wpd::kSOk;
    }
    uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(list.size()));
    for (uint32_t i = 0; i < n; ++i) {
      size_t units = list[i].size() + 1;
      auto* text = static_cast<char16_t*>(wpd::TaskMemAlloc(units * sizeof(char16_t)));
      if (text == nullptr) {
        for (uint32_t k = 0; k < i; ++k) {
          wpd::TaskMemFree(ids[k]);
          ids[k] = nullptr;
        }
        return wpd::kEOutOfMemory;
      }
      std::memcpy(text, list[i].c_str(), units * sizeof(char16_t));
      ids[i] = text;
    }
    *count = n;
    return wpd::kSOk;
  }

  // A scan asks for a description twice, as with every WPD string: first
  // its size, then the text. Each connection costs the device work (and a
  // real camera a session slot), so the text read for the size query is
  // kept and handed to the next call for the same device: one connection
  // per device per scan. A new device list forgets what was kept.
  HRESULT GetDeviceDescription(const char16_t* id, char16_t* description, uint32_t* count) override {
    if (count == nullptr) return wpd::kEPointer;
    if (id == nullptr) return wpd::kEPointer;
    if (description != nullptr && *count == 0) return wpd::kEInvalidArg;
    std::u16string text;
    bool kept = false;
    {
      MutexLock lock(&mu_);
      if (has_kept_ && kept_id_ == id) {
        text = kept_text_;
        kept = true;
        if (description != nullptr) has_kept_ = false;  // used up
      }
    }
    if (!kept) {
      HRESULT hr = FetchDescription(id, timeouts_.description_ms, &text);
      if (hr != wpd::kSOk) {
        std::string name;
        Utf16ToUtf8(id, &name);
        Log("device bus: device %s: its description could not be read (HRESULT %s)", name.c_str(),
            HexCode(hr).c_str());
        return hr;
      }
      if (description == nullptr) {
        MutexLock lock(&mu_);
        kept_id_ = id;
        kept_text_ = text;
        has_kept_ = true;
      }
    }
    if (description == nullptr) {
      *count = static_cast<uint32_t>(text.size() + 1);
      return wpd::kSOk;
    }
    size_t n = std::min<size_t>(*count - 1, text.size());
    std::copy(text.begin(), text.begin() + n, description);
    description[n] = 0;
    *count = static_cast<uint32_t>(n + 1);
    return wpd::kSOk;
  }

 private:
  // The sockets in the bus directory, by name, byte-wise ascending.
  HRESULT List(std::vector<std::u16string>* list) {
    std::string dir;
    if (!DeviceBusDirectory(&dir)) return wpd::kENotFound;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return HresultFromErrno(errno);
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!IsDeviceName(name)) continue;
      bool is_socket = e->d_type == DT_SOCK;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_socket = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode);
      }
      if (is_socket) names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes
    for (const std::string& name : names) {
      std::u16string id;
      // A name that is not UTF-8 could not be named back; it is no device.
      if (Utf8ToUtf16(name, &id)) list->push_back(std::move(id));
    }
    return wpd::kSOk;
  }

  const DeviceBusTimeouts timeouts_;
  Mutex mu_;
  // The description read by the last size query, until its text is taken.
  bool has_kept_ GUARDED_BY(mu_) = false;
  std::u16string kept_id_ GUARDED_BY(mu_);
  std::u16string kept_text_ GUARDED_BY(mu_);
};

// --- The device ---

// Why an I/O step on a device connection failed, for the log.
std::string IoFailureText(HRESULT hr, int silence_ms) {
  if (hr == wpd::kETimeout) return "no byte for " + std::to_string(silence_ms) + " ms";
  if (hr == wpd::kEDeviceNotConnected) return "the camera closed the connection";
  return "connection error";
}

// One device connection. Free-threaded: every call takes mu_.
//
// A data phase is not read at once: execute-with-data-to-read reads the
// data container's header and reports its size, each read-data command then
// takes the next bytes from the connection (as many as asked, at most what
// is left, into a block that grows only as they arrive), and
// end-of-transfer skips what was not read and reads the response. So a
// caller that reads a large data phase piece by piece holds one piece in
// memory, not the whole.
class BusDevice : public wpd::PortableDevice {
 public:
  explicit BusDevice(const DeviceBusTimeouts& timeouts) : timeouts_(timeouts) {}
  ~BusDevice() override { Close(); }

  HRESULT Open(const char16_t* pnp_device_id, wpd::PortableDeviceValues* client_information) override {
    MutexLock lock(&mu_);
    if (fd_.valid()) return wpd::kEUnexpected;  // already open
    std::string path;
    HRESULT hr = DevicePath(pnp_device_id, &path);
    if (hr != wpd::kSOk) return hr;
    name_ = path.substr(path.rfind('/') + 1);
    UniqueFd fd;
    hr = ConnectDevice(path, &fd);
    if (hr != wpd::kSOk) {
      Log("device bus: camera %s: connecting failed (HRESULT %s)", name_.c_str(), HexCode(hr).c_str());
      return hr;
    }
    std::string description;
    hr = ReadDescription(fd.get(), timeouts_.description_ms, &description);
    if (hr != wpd::kSOk) {
      Log("device bus: camera %s: no description within %d ms (HRESULT %s)", name_.c_str(),
          timeouts_.description_ms, HexCode(hr).c_str());
      return hr;
    }
    fd_ = std::move(fd);
    lost_ = false;
    next_transaction_id_ = 0;
    Reply reply;
    uint32_t session = kOpenSessionId;
    hr = Transact(ptp::kOperationOpenSession, &session, 1, &reply);
    if (hr == wpd::kSOk && reply.code != ptp::kResponseOk) {
      Log("device bus: camera %s refused the session (response %s)", name_.c_str(),
          HexCode(reply.code).c_str());
      // A camera busy with another session (or its card) is answered as a
      // driver answers a device another client holds: ERROR_BUSY, which the
      // caller may try again.
      hr = reply.code == ptp::kResponseDeviceBusy ? wpd::kEBusy : wpd::kEFail;
    }
    if (hr != wpd::kSOk) {
      fd_.reset();
      return hr;
    }
    return wpd::kSOk;
  }

  HRESULT Close() override {
    MutexLock lock(&mu_);
    // A data phase left unread is skipped first, so that the connection is
    // at a container boundary again.
    FinishTransfer(nullptr);
    if (fd_.valid() && !lost_) {
      // The session ends before the connection does. Its answer is awaited
      // (briefly): a device has then let the session go before a new
      // connection can ask for one, as on one USB pipe where the two come in
      // order. Without the wait a quick reopen could find the device still
      // busy with the old session. The outcome does not matter: the
      // connection is closed either way.
      Reply reply;
      Transact(ptp::kOperationCloseSession, nullptr, 0, &reply, timeouts_.close_ms);
    }
    fd_.reset();
    lost_ = true;
    return wpd::kSOk;
  }

  HRESULT SendCommand(uint32_t flags, wpd::PortableDeviceValues* parameters,
                      std::unique_ptr<wpd::PortableDeviceValues>* results) override {
    if (parameters == nullptr || results == nullptr) return wpd::kEPointer;
    wpd::PropertyKey command{};
    if (parameters->GetGuidValue(wpd::WPD_PROPERTY_COMMON_COMMAND_CATEGORY, &command.fmtid) != wpd::kSOk ||
        parameters->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_COMMON_COMMAND_ID, &command.pid) != wpd::kSOk) {
      return wpd::kEInvalidArg;
    }
    std::unique_ptr<wpd::PortableDeviceValues> out = wpd::NewMemoryValues();
    HRESULT hr;
    {
      MutexLock lock(&mu_);
      hr = Execute(command, parameters, out.get());
    }
    // A failed command reports only its result.
    if (hr != wpd::kSOk) out->Clear();
    out->SetErrorValue(wpd::WPD_PROPERTY_COMMON_HRESULT, hr);
    *results = std::move(out);
    return wpd::kSOk;
  }

 private:
  using Reply = DeviceBusReader::Response;

  HRESULT Execute(const wpd::PropertyKey& command, wpd::PortableDeviceValues* in,
                  wpd::PortableDeviceValues* out) REQUIRES(mu_) {
    bool with_data = command == wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ;
    if (with_data || command == wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE) {
      uint32_t op = 0;
      uint32_t params[ptp::kMaxContainerParams];
      size_t nparams = 0;
      HRESULT hr = ReadOperation(in, &op, params, &nparams);
      if (hr != wpd::kSOk) return hr;
      FinishTransfer(nullptr);  // a transfer its caller never ended
      if (!with_data) {
        Reply reply;
        hr = Transact(op, params, nparams, &reply);
        if (hr != wpd::kSOk) return hr;
        return PutResponse(reply, out);
      }
      hr = SendCommandContainer(op, params, nparams, timeouts_.silence_ms);
      if (hr != wpd::kSOk) return hr;
      // The data phase stays on the connection until read-data asks; a
      // response without a data container (an empty data phase) is read
      // now and kept by the reader until the transfer ends.
      hr = ReadAnswer(op, timeouts_.silence_ms, /*stop_at_data=*/true);
      if (hr != wpd::kSOk) return hr;
      transfer_op_ = op;
      std::u16string context = u"ptp-transfer-";
      for (char c : std::to_string(transfer_serial_++)) context.push_back(static_cast<char16_t>(c));
      transfer_context_ = context;
      transfer_active_ = true;
      hr = out->SetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, context.c_str());
      if (hr != wpd::kSOk) return hr;
      return out->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE,
                                          static_cast<uint32_t>(reader_.data_size()));
    }
    if (command == wpd::WPD_COMMAND_MTP_EXT_READ_DATA) {
      HRESULT hr = CheckContext(in);
      if (hr != wpd::kSOk) return hr;
      uint32_t want = 0;
      hr = in->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ, &want);
      if (hr != wpd::kSOk) return hr;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(want, reader_.data_left()));
      GrowingBlock block;
      hr = ReadDataPiece(n, &block);
      if (hr != wpd::kSOk) return hr;
      if (block.data == nullptr && !block.Grow(1)) return wpd::kEOutOfMemory;  // an empty piece
      uint8_t* bytes = block.Release();
      hr = out->SetOwnedBufferValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, bytes, static_cast<uint32_t>(n));
      if (hr != wpd::kSOk) {
        wpd::TaskMemFree(bytes);
        return hr;
      }
      return out->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ,
                                          static_cast<uint32_t>(n));
    }
    if (command == wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER) {
      HRESULT hr = CheckContext(in);
      if (hr != wpd::kSOk) return hr;
      Reply reply;
      hr = FinishTransfer(&reply);
      if (hr != wpd::kSOk) return hr;
      return PutResponse(reply, out);
    }
    return wpd::kENotSupported;
  }

  static HRESULT ReadOperation(wpd::PortableDeviceValues* in, uint32_t* op, uint32_t* params, size_t* nparams) {
    HRESULT hr = in->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_CODE, op);
    if (hr != wpd::kSOk) return hr;
    if (*op > 0xFFFF) return wpd::kEInvalidArg;
    std::shared_ptr<wpd::PortableDevicePropVariantCollection> list;
    hr = in->GetPropVariantCollectionValue(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS, &list);
    if (hr != wpd::kSOk) return hr;
    uint32_t n = 0;
    hr = list->GetCount(&n);
    if (hr != wpd::kSOk) return hr;
    if (n > ptp::kMaxContainerParams) return wpd::kEInvalidArg;
    for (uint32_t i = 0; i < n; ++i) {
      wpd::PropVariant v;
      hr = list->GetAt(i, &v);
      if (hr != wpd::kSOk) return hr;
      if (v.vt != wpd::VT_UI4) return wpd::kEInvalidArg;
      params[i] = v.ulVal;
    }
    *nparams = n;
    return wpd::kSOk;
  }

  static HRESULT PutResponse(const Reply& reply, wpd::PortableDeviceValues* out) {
    HRESULT hr = out->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, reply.code);
    if (hr != wpd::kSOk) return hr;
    auto list = wpd::NewMemoryPropVariantCollection();
    for (size_t i = 0; i < reply.nparams; ++i) {
      wpd::PropVariant v;
      v.vt = wpd::VT_UI4;
      v.ulVal = reply.params[i];
      list->Add(v);
    }
    return out->SetPropVariantCollectionValue(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS, list);
  }

  HRESULT CheckContext(wpd::PortableDeviceValues* in) REQUIRES(mu_) {
    if (!transfer_active_) return wpd::kEInvalidArg;
    char16_t* context = nullptr;
    HRESULT hr = in->GetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, &context);
    if (hr != wpd::kSOk) return hr;
    bool same = transfer_context_ == context;
    wpd::TaskMemFree(context);
    return same ? wpd::kSOk : wpd::kEInvalidArg;
  }

  // Ends the active transfer, if any: skips the data not yet read, reads
  // the response into *reply (when not null) and forgets the transfer. On
  // failure the device is lost.
  HRESULT FinishTransfer(Reply* reply) REQUIRES(mu_) {
    if (!transfer_active_) return wpd::kSOk;
    transfer_active_ = false;
    transfer_context_.clear();
    // Nothing more to read when the response came without a data phase.
    HRESULT hr = ReadAnswer(transfer_op_, timeouts_.silence_ms, /*stop_at_data=*/false);
    if (hr == wpd::kSOk && reply != nullptr) *reply = reader_.response();
    return hr;
  }

  // Marks the device lost: the connection is closed and every later
  // transaction fails. The log says which operation and why.
  HRESULT Lose(HRESULT hr, uint32_t op, const std::string& why) REQUIRES(mu_) {
    if (!lost_) {
      Log("device bus: camera %s lost in operation %s: %s (HRESULT %s)", name_.c_str(),
          HexCode(op).c_str(), why.c_str(), HexCode(hr).c_str());
    }
    fd_.reset();
    lost_ = true;
    transfer_active_ = false;
    return hr;
  }

  // Sends the command of a new transaction and makes the reader expect its
  // answer.
  HRESULT SendCommandContainer(uint32_t op, const uint32_t* params, size_t nparams, int silence_ms)
      REQUIRES(mu_) {
    if (lost_ || !fd_.valid()) return wpd::kEDeviceNotConnected;
    const uint32_t tid = next_transaction_id_;
    std::vector<uint8_t> command;
    if (!ptp::EncodeParamsContainer(ptp::kCommandContainer, static_cast<uint16_t>(op), tid, params, nparams,
                                    &command)) {
      return wpd::kEInvalidArg;
    }
    HRESULT hr = WriteAll(fd_.get(), command.data(), command.size(), silence_ms);
    if (hr != wpd::kSOk) return Lose(hr, op, "sending the command: " + IoFailureText(hr, silence_ms));
    next_transaction_id_ = tid + 1;
    reader_.ExpectAnswer(tid);
    return wpd::kSOk;
  }

  // Reads the answer of operation `op` on: up to its data phase with
  // `stop_at_data`, else through its response (data not taken by read-data
  // is dropped). The device is lost when no byte arrives for `silence_ms`,
  // and on any failure.
  HRESULT ReadAnswer(uint32_t op, int silence_ms, bool stop_at_data) REQUIRES(mu_) {
    HRESULT hr = Receive(fd_.get(), &reader_, stop_at_data, silence_ms, -1);
    if (reader_.stage() == DeviceBusReader::kFailed) return Lose(wpd::kEInvalidData, op, reader_.FailureText());
    if (hr != wpd::kSOk) return Lose(hr, op, std::string(Awaited()) + ": " + IoFailureText(hr, silence_ms));
    return wpd::kSOk;
  }

  // What the reader was waiting for, for the log.
  const char* Awaited() const REQUIRES(mu_) {
    switch (reader_.stage()) {
      case DeviceBusReader::kAnswerHeader:
        return "waiting for the answer";
      case DeviceBusReader::kDataPhase:
        return reader_.data_left() > 0 ? "skipping the data phase" : "waiting for the response";
      case DeviceBusReader::kResponseHeader:
        return "waiting for the response";
      default:
        return "reading the response";
    }
  }

  // Reads the next `n` bytes of the active data phase into `block`, which
  // grows only as bytes arrive.
  HRESULT ReadDataPiece(size_t n, GrowingBlock* block) REQUIRES(mu_) {
    // A piece the caller asked for gets its room at once, up to
    // kReadAheadBlockBytes: growing it by doubling would copy its bytes
    // about once more and fault in fresh pages at each step. Beyond that
    // the block grows only as bytes arrive.
    if (block->capacity == 0 && n > 0 && !block->Reserve(std::min(n, kReadAheadBlockBytes))) {
      return wpd::kEOutOfMemory;
    }
    while (block->size < n) {
      if (block->size == block->capacity && !block->Grow(n)) return wpd::kEOutOfMemory;
      size_t got = 0;
      HRESULT hr = ReadSome(fd_.get(), block->data + block->size, std::min(block->capacity, n) - block->size,
                            timeouts_.silence_ms, &got);
      if (hr == wpd::kSOk && got == 0) hr = wpd::kEDeviceNotConnected;
      if (hr != wpd::kSOk) {
        return Lose(hr, transfer_op_, "reading the data phase at byte " + std::to_string(reader_.data_offset()) +
                                          " of " + std::to_string(reader_.data_size()) + ": " +
                                          IoFailureText(hr, timeouts_.silence_ms));
      }
      reader_.TakeData(got);
      block->size += got;
    }
    return wpd::kSOk;
  }

  // One whole PTP transaction: command, optional data container (read and
  // dropped), response. The device is lost when no byte of an expected
  // container arrives for `silence_ms` (0: the bus's silence limit). Any
  // failure loses the device.
  HRESULT Transact(uint32_t op, const uint32_t* params, size_t nparams, Reply* reply, int silence_ms = 0)
      REQUIRES(mu_) {
    if (silence_ms <= 0) silence_ms = timeouts_.silence_ms;
    HRESULT hr = SendCommandContainer(op, params, nparams, silence_ms);
    if (hr == wpd::kSOk) hr = ReadAnswer(op, silence_ms, /*stop_at_data=*/false);
    if (hr != wpd::kSOk) return hr;
    *reply = reader_.response();
    return wpd::kSOk;
  }

  const DeviceBusTimeouts timeouts_;
  Mutex mu_;
  UniqueFd fd_ GUARDED_BY(mu_);
  std::string name_ GUARDED_BY(mu_);  // the device's identifier, for the log
  bool lost_ GUARDED_BY(mu_) = true;
  uint32_t next_transaction_id_ GUARDED_BY(mu_) = 0;
  // The answer of the transaction under way: where it stands, the data phase
  // left on the connection, the response once read.
  DeviceBusReader reader_ GUARDED_BY(mu_);
  // The data phase between execute-with-data-to-read and end-of-transfer.
  bool transfer_active_ GUARDED_BY(mu_) = false;
  std::u16string transfer_context_ GUARDED_BY(mu_);
  uint32_t transfer_op_ GUARDED_BY(mu_) = 0;
  uint64_t transfer_serial_ GUARDED_BY(mu_) = 1;
};

// --- The watcher ---

// Counts device changes from inotify events on the bus directory. Entries
// whose names begin with "." are not devices: creating, removing or
// renaming one among dot-names is no change. A rename inside the directory
// is one change when either name is a device name (so a device that binds
// under a dot-name and renames itself into place gives exactly one).
//
// The kernel queues the two halves of a rename one after the other, so a
// read can end between them. The watcher then holds the "moved from" half
// and waits briefly for its partner; when none comes the entry left the
// directory and counts on its own.
//
// The directory itself may be removed or replaced (renamed away, another
// made in its place). The watcher then counts one change (the devices in it
// are gone), makes the directory again when it is missing, as the bus
// allows anyone to, watches the one now at the path and counts one more
// change, so that a rescan sees whatever appeared before the new watch.
// While no directory can be made (the runtime directory is gone), it tries
// again every kRewatchRetryMs.
class BusWatcher : public DeviceChangeWatcher {
 public:
  explicit BusWatcher(UniqueFd fd) : fd_(std::move(fd)) {}

  // Watches the bus directory now at its path. False when it cannot.
  bool Watch() {
    std::string dir;
    if (!DeviceBusDirectory(&dir)) return false;
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                          IN_ONLYDIR;
    int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), mask);
    if (wd < 0) return false;
    wd_ = wd;
    return true;
  }

  bool WaitForChange() override {
    while (pending_ == 0) {
      if (failed_) return false;
      if (wd_ < 0) {
        if (Watch()) {
          Log("device bus: watching the device directory again");
          ++pending_;
        } else {
          ::poll(nullptr, 0, kRewatchRetryMs);
        }
        continue;
      }
      if (held_ && !Readable(kRenamePartnerWaitMs)) {
        FlushHeld();
        continue;
      }
      if (!ReadEvents()) failed_ = true;
    }
    --pending_;
    return true;
  }

 private:
  // How long a lone "moved from" waits for its "moved to". Both halves are
  // queued by the same rename call, so this only matters on a loaded machine.
  static constexpr int kRenamePartnerWaitMs = 250;
  // How often a watcher without a directory tries to make one.
  static constexpr int kRewatchRetryMs = 500;

  static bool IsDevice(const char* name) { return name[0] != '\0' && name[0] != '.'; }

  bool Readable(int timeout_ms) {
    struct pollfd p = {fd_.get(), POLLIN, 0};
    int rc = RetryOnEintr([&] { return ::poll(&p, 1, timeout_ms); });
    return rc != 0;  // an error is left for read() to report
  }

  void FlushHeld() {
    if (held_ && held_is_device_) ++pending_;
    held_ = false;
  }

  // The watched directory went away or moved: stop watching it and count
  // the loss of whatever it held.
  void LoseDirectory(const char* how) {
    Log("device bus: the device directory was %s; making and watching it again", how);
    FlushHeld();
    ::inotify_rm_watch(fd_.get(), wd_);  // fails harmlessly when already gone
    wd_ = -1;
    ++pending_;
  }

  // Reads one batch of events. False when watching has ended for good.
  bool ReadEvents() {
    alignas(struct inotify_event) char buf[16 * 1024];
    ssize_t n = RetryOnEintr([&] { return ::read(fd_.get(), buf, sizeof(buf)); });
    if (n <= 0) {
      FlushHeld();
      return false;
    }
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += sizeof(struct inotify_event) + e->len;
      if (off > n) break;
      if (e->mask & IN_Q_OVERFLOW) {
        FlushHeld();
        ++pending_;  // events were lost: one rescan sees the state anyway
        continue;
      }
      // Events of a directory no longer watched (its last events, and the
      // IN_IGNORED that ends them) are no changes of the bus.
      if (wd_ < 0 || e->wd != wd_) continue;
      const char* name = e->len > 0 ? e->name : "";
      if (e->mask & IN_MOVED_TO) {
        if (held_ && held_cookie_ == e->cookie) {
          if (held_is_device_ || IsDevice(name)) ++pending_;
          held_ = false;
          continue;
        }
        FlushHeld();
        if (IsDevice(name)) ++pending_;
        continue;
      }
      FlushHeld();
      if (e->mask & IN_MOVED_FROM) {
        held_ = true;
        held_cookie_ = e->cookie;
        held_is_device_ = IsDevice(name);
      } else if (e->mask & (IN_CREATE | IN_DELETE)) {
        if (IsDevice(name)) ++pending_;
      } else if (e->mask & IN_MOVE_SELF) {
        LoseDirectory("moved away");
      } else if (e->mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        LoseDirectory("removed");
      }
    }
    return true;
  }

  UniqueFd fd_;
  int wd_ = -1;  // the watch of the bus directory; -1 while there is none
  uint64_t pending_ = 0;
  bool failed_ = false;
  // A "moved from" half still waiting for its partner.
  bool held_ = false;
  uint32_t held_cookie_ = 0;
  bool held_is_device_ = false;
};

}  // namespace

bool DeviceBusDirectory(std::string* dir) {
  std::string runtime;
  if (!RuntimeDirectory(&runtime)) return false;
  std::string bus = runtime + "/ptp-devices";
  if (RetryOnEintr([&] { return ::mkdir(bus.c_str(), 0700); }) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::stat(bus.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *dir = bus;
  return true;
}

std::unique_ptr<wpd::PortableDeviceManager> NewDeviceBusManager() {
  return NewDeviceBusManager(DeviceBusTimeouts());
}

std::shared_ptr<wpd::PortableDevice> NewDeviceBusDevice() { return NewDeviceBusDevice(DeviceBusTimeouts()); }

std::unique_ptr<wpd::PortableDeviceManager> NewDeviceBusManager(const DeviceBusTimeouts& timeouts) {
  return std::make_unique<BusManager>(timeouts);
}

std::shared_ptr<wpd::PortableDevice> NewDeviceBusDevice(const DeviceBusTimeouts& timeouts) {
  return std::make_shared<BusDevice>(timeouts);
}

std::unique_ptr<DeviceChangeWatcher> NewDeviceBusWatcher() {
  UniqueFd fd(::inotify_init1(IN_CLOEXEC));
  if (!fd.valid()) return nullptr;
  auto watcher = std::make_unique<BusWatcher>(std::move(fd));
  if (!watcher->Watch()) return nullptr;
  return watcher;
}

}  // namespace platform
