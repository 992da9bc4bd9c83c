/*
 * Plays a tethered camera: it answers PTP operations, makes pictures on its own thread and obeys a
 * JSON control channel that changes settings, presses the shutter and plants faults. Handle first
 * looks for a fault that replaces the answer, else calls Dispatch and lets other faults alter the
 * reply. Captures just queue shot requests; ShutterThread picks those that are due, and TakeShot
 * adds the resulting files, which stay pending until the host acknowledges or deletes them. The
 * shared state is guarded by mu_, which methods ending in Locked expect to be held. Events are
 * gathered under the lock and reach the sink after it is released.
 */
#include "tools/camera_sim/sim_camera.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include <openssl/evp.h>

#include "platform/byte_order.h"
#include "platform/utf16.h"
#include "tools/camera_sim/picture_maker.h"

namespace camera_sim {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// TakeShot renders every preview at this size and ObjectInfoLocked reports the same numbers as the
// thumbnail's dimensions, so both follow from these two constants.
constexpr int kPreviewWidth = 160;
constexpr int kPreviewHeight = 120;
// The most bytes the long_data fault adds to a data phase.
constexpr uint64_t kMaxLongDataExtraBytes = 16u << 20;
// Upper limit for the delay fault. The error text in AddFault spells out the same number and has
// to change with it.
constexpr uint64_t kMaxDelayMs = 60000;

// Lets std::condition_variable_any wait on a platform::Mutex.
class LockAdapter {
 public:
  // Keeps a plain pointer, so the mutex must outlive the adapter. Constructing one does not lock
  // anything; std::unique_lock does that through lock().
  explicit LockAdapter(platform::Mutex* mu) : mu_(mu) {}
  // The static analysis is switched off because this function returns with the mutex still held,
  // which the analysis would report.
  void lock() NO_THREAD_SAFETY_ANALYSIS { mu_->Lock(); }
  void unlock() NO_THREAD_SAFETY_ANALYSIS { mu_->Unlock(); }

 private:
  platform::Mutex* mu_;
};

// The UTF-16 form of a UTF-8 text; an invalid sequence becomes U+FFFD.
std::u16string ToUtf16(const std::string& utf8) {
  std::u16string u;
  platform::Utf8ToUtf16(utf8, &u);
  return u;
}

// Little-endian dataset writer.
class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) {
    uint8_t b[2];
    platform::PutLe16(b, v);
    out_.append(reinterpret_cast<const char*>(b), sizeof(b));
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    platform::PutLe32(b, v);
    out_.append(reinterpret_cast<const char*>(b), sizeof(b));
  }
  // A PTP string: count byte (the terminating unit included; 0 for an
  // empty string), then the UTF-16 units. Longer texts are cut to 254 units.
  void PtpString(const std::string& utf8) {
    std::u16string u = ToUtf16(utf8);
    // 254 units plus the terminating one make 255, the largest count that fits in the leading
    // byte.
    if (u.size() > 254) u.resize(254);
    if (u.empty()) {
      U8(0);
      return;
    }
    // The count includes the terminator: "Ab" is written as 03, 41 00, 62 00, 00 00.
    U8(static_cast<uint8_t>(u.size() + 1));
    for (char16_t c : u) U16(static_cast<uint16_t>(c));
    U16(0);
  }
  // UTF-16 units and a terminating zero unit, with no count and no limit.
  void RawUtf16(const std::string& utf8) {
    for (char16_t c : ToUtf16(utf8)) U16(static_cast<uint16_t>(c));
    U16(0);
  }
  // A 32-bit element count and then the elements, so an empty list still takes four zero bytes.
  void Array16(const std::vector<uint16_t>& v) {
    U32(static_cast<uint32_t>(v.size()));
    for (uint16_t x : v) U16(x);
  }
  // Moves the buffer out, so a Writer is finished once this has been called.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Writes nothing when the four bytes would not fit completely. In a 508-byte block, offset 504 is
// the last one accepted.
void PutLe32At(std::string* b, size_t off, uint32_t v) {
  if (off + 4 > b->size()) return;
  platform::PutLe32(reinterpret_cast<uint8_t*>(&(*b)[off]), v);
}

// Four upper-case digits, so 36881 becomes "0x9011". Used for operation codes in events and in the
// state report.
std::string Hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

const char* WhiteBalanceName(uint32_t code) {
  static const char* const kNames[] = {
      "AWB",  "Daylight", "Shade", "Cloudy",      "FL-D",        "FL-N",
      "FL-W", "Tungsten", "Flasd", "MWB1",        "MWB2",        "MWB3",
      "Color Temp1", "Color Temp2", "Color Temp3", "FL-L", "CTE", "Multi AWB"};
  // The limit must equal the number of names in the table; codes beyond it are shown as "Auto".
  return code < 18 ? kNames[code] : "Auto";
}

// Whole seconds get a seconds mark and everything else stays a fraction: 2 and 1 give 2", 1 and
// 125 give 1/125. The buffer holds two ten-digit numbers with room to spare.
std::string ShutterText(uint32_t num, uint32_t den) {
  char buf[48];
  if (den == 1) std::snprintf(buf, sizeof buf, "%u\"", num);
  else std::snprintf(buf, sizeof buf, "%u/%u", num, den);
  return buf;
}

// Accepts a non-negative JSON integer or a numeric string, up to 0xFFFF. On failure *out keeps its
// old value, so a default set by the caller survives.
bool ParseOpCode(const json& v, uint16_t* out) {
  uint64_t x = 0;
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    x = v.get<uint64_t>();
  } else if (v.is_string()) {
    // std::stoull throws when the text has no digits or the number is too large; both count as an
    // invalid code.
    try {
      size_t used = 0;
      // Base 0 lets the prefix choose the base, so "36881" and "0x9011" give the same code.
      x = std::stoull(v.get<std::string>(), &used, 0);
      // The whole string has to be consumed, otherwise "0x9011z" would pass as 0x9011.
      if (used != v.get<std::string>().size()) return false;
    } catch (...) {
      return false;
    }
  } else {
    return false;
  }
  // Also catches a string such as "-1", which std::stoull turns into a huge unsigned value instead
  // of refusing it.
  if (x > 0xFFFF) return false;
  *out = static_cast<uint16_t>(x);
  return true;
}

// The current UTC time in the form YYYYMMDDThhmmss, the layout PTP uses for dates in an ObjectInfo
// dataset.
std::string CaptureDateNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm_utc;
  gmtime_r(&t, &tm_utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm_utc);
  return buf;
}

// Reads the non-negative integer j[key] (def when absent) into *out.
bool GetUnsigned(const json& j, const char* key, uint64_t def, uint64_t* out) {
  if (!j.contains(key)) {
    *out = def;
    return true;
  }
  const json& v = j[key];
  // The JSON library may hold a non-negative integer as signed or as unsigned, so both are
  // accepted and just negative values and non-integers fail. *out is then left alone.
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<int64_t>() < 0)) return false;
  *out = v.get<uint64_t>();
  return true;
}

// Writes `bytes` to `path` (created 0644, replaced). False on any failure.
bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_CLOEXEC
  // keeps the descriptor out of programs started later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal can interrupt a write before any byte is written; the same range is then tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // A result of zero counts as failure too, since retrying it could loop forever. The part
    // already written stays on disk.
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The result of close counts, because some file systems report a failed write only at that
  // point.
  return ::close(fd) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Free helpers.

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A digest failure is reported as an empty string, which cannot be mistaken for a real result of
  // 64 digits.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0xAF is written as "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Turns a picture name, which a name fault can set to anything, into a single path component.
// Separators and control characters become underscores, so "a/b" gives "a_b"; names that are empty
// or mean a directory become "_".
std::string SafeLocalName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return "_";
  std::string out = name;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) c = '_';
  }
  // Leaves room for the shot number and underscore that TakeShot puts in front, within the 255
  // bytes that common file systems allow for a name.
  if (out.size() > 200) out.resize(200);
  return out;
}

void Reply::SetData(std::string bytes) {
  auto buffer = std::make_shared<const std::string>(std::move(bytes));
  // Read before the call below, where the pointer is moved away; argument evaluation order is not
  // fixed, so the size must not be fetched there.
  const size_t n = buffer->size();
  SetSharedData(std::move(buffer), 0, n);
}

// Makes the reply a window of `length` bytes at `offset` into a shared buffer, without copying.
// The reply's own reference keeps the bytes alive even when MarkDoneLocked drops the file's
// reference before they are sent.
void Reply::SetSharedData(std::shared_ptr<const std::string> buffer, size_t offset,
                          size_t length) {
  has_data = true;
  data = std::move(buffer);
  data_offset = offset;
  data_length = length;
}

// ---------------------------------------------------------------------------
// Construction, settings and control.

SimCamera::SimCamera(const Settings& settings, EventSink sink) : sink_(std::move(sink)) {
  {
    platform::MutexLock l(&mu_);
    settings_ = settings;
  }
  // Started last, because the thread reads settings_ and the other members as soon as it runs.
  shutter_thread_ = std::thread([this] { ShutterThread(); });
}

// Stops the shutter thread and waits for it. A picture being made is finished first; requests
// still queued are dropped, since the loop tests stop_ before it looks at the queue.
SimCamera::~SimCamera() {
  {
    platform::MutexLock l(&mu_);
    // Set under the lock so that the thread cannot test stop_, miss the notification and then
    // sleep for good.
    stop_ = true;
  }
  changed_.notify_all();
  if (shutter_thread_.joinable()) shutter_thread_.join();
}

Settings SimCamera::settings() const {
  platform::MutexLock l(&mu_);
  return settings_;
}

// A failed change leaves the settings as they were. A picture already being made is not affected
// either, because TakeShot works on its own copy.
bool SimCamera::ApplySettings(const json& changes, std::string* error) {
  platform::MutexLock l(&mu_);
  return ApplySettingsJson(changes, &settings_, error);
}

std::string SimCamera::Description() const {
  platform::MutexLock l(&mu_);
  return EffectiveDescription(settings_);
}

bool SimCamera::MassStorage() const {
  platform::MutexLock l(&mu_);
  return settings_.mass_storage;
}

uint32_t SimCamera::DescriptionDelayMs() const {
  platform::MutexLock l(&mu_);
  return settings_.description_delay_ms;
}

// An id must not be 0, because session_connection_ uses 0 for "no session".
uint64_t SimCamera::NewConnectionId() {
  platform::MutexLock l(&mu_);
  return next_connection_id_++;
}

void SimCamera::ConnectionClosed(ConnectionState* conn) {
  std::vector<json> events;
  {
    platform::MutexLock l(&mu_);
    // The second test matters after EndSessionOfClosedPeerLocked: this connection may still be
    // flagged open while the session already belongs to another one, which must not lose it here.
    if (conn->session_open && session_connection_ == conn->id) {
      EndSessionLocked(&events);
      events.push_back({{"event", "session_close"}, {"connection", conn->id},
                        {"reason", "connection closed"}});
    }
    conn->session_open = false;
    ++connections_closed_;
    // Counts peers that left without sending a single operation, for example after reading the
    // description.
    if (conn->commands == 0) ++description_only_connections_;
  }
  Emit(events);
}

// Queues `count` shots spaced by the interval: 3 shots at 200 ms are due after 0, 200 and 400 ms.
// Like a real button it needs no session and no vendor mode.
void SimCamera::PressShutterButton(int count, uint32_t interval_ms) {
  {
    platform::MutexLock l(&mu_);
    const auto start = Clock::now();
    const double exposure =
        settings_.shutter_denominator ? static_cast<double>(settings_.shutter_numerator) /
                                            settings_.shutter_denominator
                                      : 0;
    for (int i = 0; i < count; ++i) {
      // The product is computed in 64 bits, so a large count and interval do not wrap.
      QueueShotLocked(exposure, "button", start + std::chrono::milliseconds(uint64_t{interval_ms} * i));
    }
  }
  changed_.notify_all();
}

// Counts one matching operation and tells whether the fault acts on it. From 5 with every 0 acts
// on the fifth and all later ones; from 1 with every 3 acts on the third, sixth and ninth. Since
// each call counts, callers must check kind, operation and reply first.
bool SimCamera::Strikes(Fault* fault) {
  const uint64_t n = ++fault->seen;
  if (n < fault->from) return false;
  return fault->every == 0 || (n - fault->from + 1) % fault->every == 0;
}

// Checks the whole request before it takes the lock, so a refused fault changes nothing and only
// sets *error.
bool SimCamera::AddFault(const json& j, std::string* error) {
  if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string()) {
    *error = "fault needs a \"kind\"";
    return false;
  }
  const std::string kind = j["kind"].get<std::string>();
  // Name faults do not go into faults_. Their names wait in next_names_, and TakeShot uses up one
  // for each file it makes.
  if (kind == "name") {
    std::vector<std::string> names;
    if (j.contains("names") && j["names"].is_array()) {
      for (const auto& n : j["names"]) {
        if (!n.is_string()) {
          *error = "names: expected strings";
          return false;
        }
        names.push_back(n.get<std::string>());
      }
    } else if (j.contains("name") && j["name"].is_string()) {
      names.push_back(j["name"].get<std::string>());
    } else {
      *error = "name fault needs \"name\" or \"names\"";
      return false;
    }
    platform::MutexLock l(&mu_);
    for (auto& n : names) next_names_.push_back(std::move(n));
    // Stays on until ClearFaults. It makes ObjectInfoLocked send names of more than 254 units in
    // full.
    if (j.value("uncut", false)) uncut_names_ = true;
    return true;
  }
  Fault f;
  f.kind = kind;
  if (kind != "error" && kind != "silence" && kind != "drop" && kind != "malformed" &&
      kind != "short_status" && kind != "short_data" && kind != "long_data" && kind != "delay") {
    *error = "unknown fault kind: " + kind;
    return false;
  }
  // An operation code of 0 matches every operation when Handle compares it.
  if (j.contains("op") && !ParseOpCode(j["op"], &f.op)) {
    *error = "op: expected an operation code such as 36881 or \"0x9011\"";
    return false;
  }
  if (j.contains("count")) {
    if (!j["count"].is_number_integer()) {
      *error = "count: expected an integer (negative: until cleared)";
      return false;
    }
    // Handle counts a positive number down and removes the fault at zero. A negative one is not
    // counted and lasts until ClearFaults.
    f.remaining = j["count"].get<int64_t>();
    if (f.remaining == 0) {
      *error = "count: must not be 0";
      return false;
    }
  }
  uint64_t from = 1;
  if (!GetUnsigned(j, "from", 1, &from) || from == 0) {
    *error = "from: the first matching operation struck, counted from 1";
    return false;
  }
  f.from = from;
  if (!GetUnsigned(j, "every", 0, &f.every)) {
    *error = "every: strike every k-th matching operation (0: each one)";
    return false;
  }
  if (kind == "error") {
    if (j.contains("code")) {
      if (!ParseOpCode(j["code"], &f.code)) {
        *error = "code: expected a response code such as \"0x2019\"";
        return false;
      }
    }
  } else if (kind == "malformed") {
    f.variant = j.value("variant", "short_length");
    static const char* const kVariants[] = {"short_length", "bad_type", "wrong_tid",
                                            "huge_length", "truncated"};
    if (std::find(std::begin(kVariants), std::end(kVariants), f.variant) ==
        std::end(kVariants)) {
      *error = "variant: one of short_length, bad_type, wrong_tid, huge_length, truncated";
      return false;
    }
  } else if (kind == "short_status") {
    uint64_t size = 0;
    // The status block has at least 508 bytes, so 507 is the largest size that still shortens it.
    if (!GetUnsigned(j, "size", 100, &size) || size > 507) {
      *error = "size: 0 to 507 bytes";
      return false;
    }
    f.size = static_cast<uint32_t>(size);
    // Replaces any "op" in the request, since this fault is applied only where Dispatch builds the
    // status block.
    f.op = ptp::kOperationGetAllCondition;
  } else if (kind == "short_data") {
    uint64_t size = 0;
    // 0 is kept as it is and resolved in Handle, where the length of the data phase is known.
    if (!GetUnsigned(j, "size", 0, &size) || size > 0xFFFFFFFFu) {
      *error = "size: bytes to send (0: half of the data phase)";
      return false;
    }
    f.size = static_cast<uint32_t>(size);
  } else if (kind == "delay") {
    uint64_t ms = 0;
    if (!GetUnsigned(j, "ms", 500, &ms) || ms == 0 || ms > kMaxDelayMs) {
      *error = "ms: milliseconds before the answer, 1 to 60000";
      return false;
    }
    // The size field carries the milliseconds for this kind; Handle copies it to the reply's
    // delay_ms.
    f.size = static_cast<uint32_t>(ms);
  } else if (kind == "long_data") {
    uint64_t size = 0;
    if (!GetUnsigned(j, "size", 16, &size) || size == 0 || size > kMaxLongDataExtraBytes) {
      *error = "size: extra bytes to send, 1 to 16777216";
      return false;
    }
    f.size = static_cast<uint32_t>(size);
  }
  platform::MutexLock l(&mu_);
  faults_.push_back(f);
  return true;
}

void SimCamera::ClearFaults() {
  platform::MutexLock l(&mu_);
  faults_.clear();
  next_names_.clear();
  uncut_names_ = false;
}

json SimCamera::StateJson() const {
  platform::MutexLock l(&mu_);
  size_t pending = 0;
  // Each comparison adds 0 or 1. Finished files remain in files_, so pending has to be counted and
  // is not the list's length.
  for (const auto& f : files_) pending += f.record.state == "pending";
  json j;
  j["description"] = EffectiveDescription(settings_);
  j["session_open"] = session_connection_ != 0;
  j["vendor_mode"] = vendor_mode_;
  j["vendor_model_code"] = vendor_model_code_;
  j["card_writing_mask"] = card_mask_;
  j["mirror_up"] = mirror_up_;
  // held_kind_ is 1 for a continuous burst, 2 for an open bulb exposure and -1 when nothing is
  // held.
  j["held"] = held_kind_ == 1 ? "continuous" : held_kind_ == 2 ? "bulb" : "none";
  j["shots_taken"] = shots_taken_;
  j["files_made"] = files_.size();
  j["pending"] = pending;
  j["done"] = done_count_;
  // Includes the shot being made. TakeShot stores its files before that counter drops, so 0 with
  // nothing held means no picture is still on its way.
  j["shots_queued"] = shots_.size() + shots_in_progress_;
  j["faults"] = faults_.size();
  j["operations"] = operations_;
  json by_code = json::object();
  for (const auto& [code, n] : operations_by_code_) by_code[Hex16(code)] = n;
  j["operations_by_code"] = by_code;
  j["connections_closed"] = connections_closed_;
  j["description_only_connections"] = description_only_connections_;
  j["transfer"] = {{"active", transfer_.active},
                   {"handle", transfer_.handle},
                   {"step", transfer_.next},
                   {"steps", transfer_.script.size()}};
  return j;
}

std::vector<FileRecord> SimCamera::Files() const {
  platform::MutexLock l(&mu_);
  std::vector<FileRecord> out;
  // Copies the records without the picture bytes, so the caller can go through the list without
  // the lock.
  for (const auto& f : files_) out.push_back(f.record);
  return out;
}

std::shared_ptr<const std::string> SimCamera::FileBytes(uint32_t handle) const {
  platform::MutexLock l(&mu_);
  const StoredFile* f = FindLocked(handle);
  // Null for an unknown handle and also for a file already acknowledged or deleted, whose bytes
  // have been released.
  return f ? f->bytes : nullptr;
}

std::shared_ptr<const std::string> SimCamera::LastPreview() const {
  platform::MutexLock l(&mu_);
  return last_preview_;
}

// Waits until both totals are reached, or returns false at the timeout. files_ keeps finished
// files, so `files` counts all files made so far and not just the pending ones.
bool SimCamera::WaitForFiles(size_t files, size_t done, std::chrono::milliseconds timeout)
    NO_THREAD_SAFETY_ANALYSIS {
  LockAdapter adapter(&mu_);
  std::unique_lock<LockAdapter> lock(adapter);
  // The wait releases mu_ while it sleeps, so operations and the shutter thread go on. Each notify
  // on changed_ has the condition tested again.
  return changed_.wait_for(lock, timeout, [&]() NO_THREAD_SAFETY_ANALYSIS {
    return files_.size() >= files && done_count_ >= done;
  });
}

json SimCamera::Control(const json& request) {
  const std::string cmd = request.value("cmd", "");
  std::string error;
  if (cmd == "status") {
    return {{"ok", true}, {"state", StateJson()}, {"settings", SettingsToJson(settings())}};
  }
  if (cmd == "set") {
    // The new values may sit under "settings" or directly beside "cmd".
    json changes = request.contains("settings") ? request["settings"] : request;
    // ApplySettingsJson refuses unknown keys, so a "cmd" left in the object would make the whole
    // change fail.
    if (changes.is_object()) changes.erase("cmd");
    if (!ApplySettings(changes, &error)) return {{"ok", false}, {"error", error}};
    Emit({{{"event", "settings"}, {"changes", changes}}});
    return {{"ok", true}, {"settings", SettingsToJson(settings())}};
  }
  if (cmd == "shutter") {
    uint64_t count = 0, interval_ms = 0;
    if (!GetUnsigned(request, "count", 1, &count) || count < 1 || count > 10000) {
      return {{"ok", false}, {"error", "count: 1 to 10000"}};
    }
    if (!GetUnsigned(request, "interval_ms", 0, &interval_ms) || interval_ms > 60000) {
      return {{"ok", false}, {"error", "interval_ms: 0 to 60000"}};
    }
    PressShutterButton(static_cast<int>(count), static_cast<uint32_t>(interval_ms));
    return {{"ok", true}};
  }
  if (cmd == "fault") {
    json fault = request;
    fault.erase("cmd");
    if (!AddFault(fault, &error)) return {{"ok", false}, {"error", error}};
    return {{"ok", true}};
  }
  if (cmd == "clear_faults") {
    ClearFaults();
    return {{"ok", true}};
  }
  if (cmd == "files") {
    json list = json::array();
    for (const auto& f : Files()) {
      list.push_back({{"handle", f.handle},
                      {"shot", f.shot},
                      {"name", f.name},
                      {"raw", f.is_raw},
                      {"size", f.size},
                      {"sha256", f.sha256},
                      {"state", f.state},
                      {"fully_served", f.fully_served},
                      {"saved_copy", f.saved_copy}});
    }
    return {{"ok", true}, {"files", list}};
  }
  if (cmd == "wait") {
    uint64_t files = 0, done = 0, timeout = 0;
    if (!GetUnsigned(request, "files", 0, &files) || !GetUnsigned(request, "done", 0, &done) ||
        !GetUnsigned(request, "timeout_ms", 30000, &timeout) || timeout > 600000) {
      return {{"ok", false}, {"error", "wait: files, done and timeout_ms (at most 600000)"}};
    }
    // Blocks the calling thread for up to the timeout, at most ten minutes.
    const bool reached = WaitForFiles(static_cast<size_t>(files), static_cast<size_t>(done),
                                      std::chrono::milliseconds(timeout));
    // The state goes into the reply on a timeout as well, so the caller can see how far things
    // got.
    json reply = {{"ok", reached}, {"state", StateJson()}};
    if (!reached) reply["error"] = "timed out";
    return reply;
  }
  return {{"ok", false}, {"error", "unknown command: " + cmd}};
}

// Call it without mu_ held, as its callers do, so that the sink may call back into the camera. It
// runs on the shutter thread as well as on the threads that call Handle and Control, so the sink
// has to cope with concurrent calls.
void SimCamera::Emit(const std::vector<json>& events) {
  if (!sink_) return;
  for (const auto& e : events) sink_(e);
}

// ---------------------------------------------------------------------------
// Operations.

Reply SimCamera::Handle(ConnectionState* conn, const Command& cmd) {
  std::vector<json> events;
  Reply r;
  {
    // Held for the whole operation, so operations from several connections are carried out one
    // after another.
    platform::MutexLock l(&mu_);
    ++operations_;
    ++operations_by_code_[cmd.code];
    // Counted even when a fault replaces the answer, so ConnectionClosed does not take such a peer
    // for one that only read the description.
    ++conn->commands;
    // Faults that replace the answer: the operation is not carried out.
    bool replaced = false;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if ((it->kind != "error" && it->kind != "silence") || (it->op != 0 && it->op != cmd.code)) {
        continue;
      }
      // Comes after the kind and operation tests because it counts. A fault whose turn has not
      // come does not end the search; a later one in the list may still act.
      if (!Strikes(&*it)) continue;
      if (it->kind == "error") {
        r.code = it->code;
      } else {
        r.kind = Reply::kSilence;
      }
      events.push_back({{"event", "fault"}, {"kind", it->kind}, {"op", Hex16(cmd.code)},
                        {"transaction", cmd.transaction_id}});
      // Erasing invalidates `it`, so the event that reads it is built first and the loop ends
      // right after. The loops below keep the same order.
      if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
      replaced = true;
      break;
    }
    if (!replaced) {
      // GetObject marks its file fully served; a data phase cut short
      // below takes that back.
      bool was_fully_served = false;
      if (cmd.code == ptp::kOperationGetObject && !cmd.params.empty()) {
        if (const StoredFile* f = FindLocked(cmd.params[0])) was_fully_served = f->record.fully_served;
      }
      r = Dispatch(conn, cmd, &events);
      // A data phase cut short but answered OK: a camera that sends fewer
      // bytes than it owes and says nothing of it.
      for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind != "short_data" || (it->op != 0 && it->op != cmd.code)) continue;
        // Only a successful reply can be cut, and it needs two bytes: half of 2 still leaves one
        // byte sent and one missing.
        if (r.code != ptp::kResponseOk || !r.has_data || r.data_length < 2) continue;
        if (!Strikes(&*it)) continue;
        // With 1000 bytes owed, a size of 300 sends 300, while a size of 0 or of 1000 and more
        // sends half, 500.
        const size_t keep = (it->size > 0 && it->size < r.data_length) ? it->size : r.data_length / 2;
        const size_t cut = r.data_length - keep;
        // Only the window shrinks. The buffer may be the stored file itself and stays whole.
        r.data_length = keep;
        if (cmd.code == ptp::kOperationGetObject) {
          if (StoredFile* f = FindLocked(cmd.params[0])) {
            f->served_bytes -= cut;
            // Restores the earlier value rather than clearing it, so a complete send before this
            // one still counts.
            f->record.fully_served = was_fully_served;
          }
        } else if (cmd.code == ptp::kOperationGetTransferFileDataBlock) {
          // DeleteCandidateLocked compares this total with the file size, so bytes that were held
          // back must not be in it.
          transfer_.served -= cut;
          if (StoredFile* f = FindLocked(transfer_.handle)) f->served_bytes -= cut;
        }
        events.push_back({{"event", "fault"}, {"kind", it->kind}, {"op", Hex16(cmd.code)},
                          {"sent", keep}, {"owed", keep + cut}, {"transaction", cmd.transaction_id}});
        if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
        break;
      }
      // A data phase longer than owed but answered OK: a camera that sends
      // more bytes than it was asked for (the bytes that follow in the
      // file, then 0xEE). The extra bytes are not counted as served.
      for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind != "long_data" || (it->op != 0 && it->op != cmd.code)) continue;
        if (r.code != ptp::kResponseOk || !r.has_data) continue;
        if (!Strikes(&*it)) continue;
        const size_t owed = r.data_length;
        const size_t end = r.data_offset + owed;
        std::string bytes = r.data->substr(r.data_offset, owed);
        // Continues with what follows the window. For 100 bytes owed from the start of a 250-byte
        // buffer and a size of 200, this adds the remaining 150 and the resize below adds 50
        // filler bytes, 300 in all.
        if (end < r.data->size()) bytes += r.data->substr(end, it->size);
        bytes.resize(owed + it->size, '\xEE');
        // The lengthened data gets a buffer of its own, because the original may be shared with
        // the stored file.
        r.SetData(std::move(bytes));
        events.push_back({{"event", "fault"}, {"kind", it->kind}, {"op", Hex16(cmd.code)},
                          {"sent", owed + it->size}, {"owed", owed}, {"transaction", cmd.transaction_id}});
        if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
        break;
      }
      // An answer sent late: a camera busy writing its card, or a slow link.
      for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind != "delay" || (it->op != 0 && it->op != cmd.code)) continue;
        if (!Strikes(&*it)) continue;
        // Only noted in the reply; nothing sleeps here, so other connections are not held up by
        // the lock.
        r.delay_ms = it->size;
        events.push_back({{"event", "fault"}, {"kind", it->kind}, {"op", Hex16(cmd.code)}, {"ms", it->size},
                          {"transaction", cmd.transaction_id}});
        if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
        break;
      }
      // Faults that break the answer after the operation was carried out.
      for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if ((it->kind != "drop" && it->kind != "malformed") ||
            (it->op != 0 && it->op != cmd.code)) {
          continue;
        }
        if (it->kind == "drop" && (!r.has_data || r.data_length < 2)) continue;  // needs a data phase to cut
        if (!Strikes(&*it)) continue;
        if (it->kind == "drop") {
          // Data and response code stay in the reply. The kind tells the sender how to break it,
          // while the operation's effects on the camera remain.
          r.kind = Reply::kDropMidData;
        } else {
          r.kind = Reply::kMalformed;
          r.malformed_variant = it->variant;
        }
        events.push_back({{"event", "fault"}, {"kind", it->kind}, {"variant", it->variant},
                          {"op", Hex16(cmd.code)}, {"transaction", cmd.transaction_id}});
        if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
        break;
      }
    }
  }
  // Needed by a continuous release: InitiateLocked only sets the held state, and this wakes the
  // shutter thread, which may be waiting without a deadline.
  changed_.notify_all();
  Emit(events);
  return r;
}

// Operations are common to both retrieval protocols or belong to exactly one of them.
// DeviceInfoLocked builds its list from the same groups, so a new operation has to be added in
// both places and given a case in Dispatch.
bool SimCamera::ProtocolSupportsLocked(uint16_t op) const {
  switch (op) {
    case ptp::kOperationGetDeviceInfo:
    case ptp::kOperationOpenSession:
    case ptp::kOperationCloseSession:
    case ptp::kOperationSetZelvanVendorMode:
    case ptp::kOperationSetCardWritingMode:
    case ptp::kOperationGetAllCondition:
    case ptp::kOperationInitiateZelvanCapture:
    case ptp::kOperationTerminateZelvanCapture:
      return true;
    case ptp::kOperationGetObjectInfo:
    case ptp::kOperationGetObject:
    case ptp::kOperationGetZelvanMainImage:
    case ptp::kOperationReceivedZelvanCreatedObject:
      return EffectiveTransfer(settings_) == TransferProtocol::kStandard;
    case ptp::kOperationGetTransferCandidateFileInfo:
    case ptp::kOperationGetCamFileOperationCommand:
    case ptp::kOperationGetTransferFileDataBlock:
    case ptp::kOperationDeleteTransferCandidate:
      return EffectiveTransfer(settings_) == TransferProtocol::kExtended;
    default:
      return false;
  }
}

// Applies the gates in a fixed order: supported operation, open session, vendor mode, then the
// operation's own checks. GetDeviceInfo and OpenSession are answered before the session test,
// since a host needs them to get that far.
Reply SimCamera::Dispatch(ConnectionState* conn, const Command& cmd, std::vector<json>* events) {
  Reply r;
  auto param = [&cmd](size_t i) -> uint32_t {
    // A missing parameter reads as 0. Operations that must tell the two apart look at cmd.params
    // themselves.
    return i < cmd.params.size() ? cmd.params[i] : 0;
  };
  if (!ProtocolSupportsLocked(cmd.code)) {
    r.code = ptp::kResponseOperationNotSupported;
    return r;
  }
  if (cmd.code == ptp::kOperationGetDeviceInfo) return DeviceInfoLocked();
  if (cmd.code == ptp::kOperationOpenSession) {
    // One session exists for the whole camera. A second connection gets "busy" unless the holder's
    // peer is gone, in which case the test itself ends the old session and the request goes on.
    if (conn->session_open) {
      r.code = ptp::kResponseSessionAlreadyOpen;
      r.params = {1};
    } else if (session_connection_ != 0 && !EndSessionOfClosedPeerLocked(events)) {
      r.code = ptp::kResponseDeviceBusy;
    } else if (cmd.params.empty() || cmd.params[0] == 0) {
      r.code = ptp::kResponseInvalidParameter;
    } else {
      conn->session_open = true;
      session_connection_ = conn->id;
      // Keeps the holder's way of telling that its peer has left, so another connection can ask
      // later without access to this ConnectionState.
      session_peer_gone_ = conn->peer_gone;
      events->push_back({{"event", "session_open"}, {"connection", conn->id},
                         {"session", cmd.params[0]}});
    }
    return r;
  }
  if (!conn->session_open) {
    r.code = ptp::kResponseSessionNotOpen;
    return r;
  }
  if (cmd.code == ptp::kOperationCloseSession) {
    EndSessionLocked(events);
    conn->session_open = false;
    events->push_back({{"event", "session_close"}, {"connection", conn->id}});
    return r;
  }
  // The operation that switches vendor mode on has to be exempt, or the mode could not be entered.
  // The require_vendor_mode setting turns this gate off.
  if (cmd.code >= ptp::kFirstVendorOperation && cmd.code != ptp::kOperationSetZelvanVendorMode &&
      settings_.require_vendor_mode && !vendor_mode_) {
    r.code = ptp::kResponseAccessDenied;
    return r;
  }
  switch (cmd.code) {
    case ptp::kOperationSetZelvanVendorMode:
      // Accepts exactly five parameters: 13, the model code, 1 to start or 0 to stop, then 1 and
      // 0.
      if (cmd.params.size() != 5 || param(0) != 13 || param(2) > 1 || param(3) != 1 ||
          param(4) != 0) {
        r.code = ptp::kResponseInvalidParameter;
        return r;
      }
      if (param(2) == 1) {
        vendor_mode_ = true;
        vendor_model_code_ = param(1);
      } else {
        // Leaving vendor mode releases a held shutter first; an open bulb exposure still becomes a
        // picture.
        EndHoldLocked(true, events);
        vendor_mode_ = false;
      }
      events->push_back({{"event", "vendor_mode"}, {"start", param(2) == 1},
                         {"model_code", param(1)}});
      return r;
    case ptp::kOperationSetCardWritingMode:
      if (param(0) > 3 || param(1) != 0) {
        r.code = ptp::kResponseInvalidParameter;
        return r;
      }
      card_mask_ = param(0);
      events->push_back({{"event", "card_writing_mode"}, {"mask", card_mask_}});
      return r;
    case ptp::kOperationGetAllCondition: {
      std::string block = StatusBlockLocked();
      for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // No operation test is needed, as AddFault ties this kind to the status operation.
        if (it->kind != "short_status") continue;
        if (!Strikes(&*it)) continue;
        block.resize(it->size);
        events->push_back({{"event", "fault"}, {"kind", "short_status"}, {"size", it->size}});
        if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
        break;
      }
      r.SetData(std::move(block));
      return r;
    }
    case ptp::kOperationInitiateZelvanCapture:
      return InitiateLocked(cmd, events);
    case ptp::kOperationTerminateZelvanCapture:
      return TerminateLocked(cmd, events);
    case ptp::kOperationGetObjectInfo:
      return ObjectInfoLocked(param(0));
    case ptp::kOperationGetObject: {
      StoredFile* f = FindLocked(param(0));
      // A finished file keeps its record but has no bytes, so its handle is answered like an
      // unknown one.
      if (f == nullptr || !f->bytes) {
        r.code = ptp::kResponseInvalidObjectHandle;
        return r;
      }
      r.SetSharedData(f->bytes, 0, f->bytes->size());
      f->served_bytes += f->bytes->size();
      // Set when the reply is built. Handle restores the old value if a short_data fault then cuts
      // the data.
      f->record.fully_served = true;
      events->push_back({{"event", "object_sent"}, {"name", f->record.name},
                         {"handle", f->record.handle}, {"size", f->record.size}});
      return r;
    }
    case ptp::kOperationGetZelvanMainImage: {
      StoredFile* f = FindLocked(param(0));
      if (f == nullptr || !f->preview) {
        r.code = ptp::kResponseInvalidObjectHandle;
        return r;
      }
      r.SetSharedData(f->preview, 0, f->preview->size());
      return r;
    }
    case ptp::kOperationReceivedZelvanCreatedObject:
      return AcknowledgeLocked(param(0), events);
    case ptp::kOperationGetTransferCandidateFileInfo:
      return CandidateInfoLocked(cmd);
    case ptp::kOperationGetCamFileOperationCommand:
      return FileOperationLocked();
    case ptp::kOperationGetTransferFileDataBlock:
      return DataBlockLocked(cmd);
    case ptp::kOperationDeleteTransferCandidate:
      return DeleteCandidateLocked(events);
    default:
      // Reached when an operation is listed in ProtocolSupportsLocked but has no case here.
      r.code = ptp::kResponseOperationNotSupported;
      return r;
  }
}

Reply SimCamera::DeviceInfoLocked() const {
  // The reader finds fields by their order and width alone, so none may be left out; an empty list
  // is still written as a zero count.
  Writer w;
  w.U16(100);         // StandardVersion
  w.U32(0x00005A4C);  // VendorExtensionID ("ZL")
  w.U16(100);         // VendorExtensionVersion
  w.PtpString("zelvan.tether: 1.0");
  w.U16(0);  // FunctionalMode
  std::vector<uint16_t> ops = {ptp::kOperationGetDeviceInfo, ptp::kOperationOpenSession, ptp::kOperationCloseSession};
  // The host sees only the retrieval operations of the protocol in force, matching what
  // ProtocolSupportsLocked accepts.
  if (EffectiveTransfer(settings_) == TransferProtocol::kStandard) {
    ops.insert(ops.end(), {ptp::kOperationGetObjectInfo, ptp::kOperationGetObject, ptp::kOperationReceivedZelvanCreatedObject,
                           ptp::kOperationGetZelvanMainImage});
  } else {
    ops.insert(ops.end(), {ptp::kOperationGetTransferCandidateFileInfo, ptp::kOperationGetCamFileOperationCommand,
                           ptp::kOperationGetTransferFileDataBlock, ptp::kOperationDeleteTransferCandidate});
  }
  ops.insert(ops.end(), {ptp::kOperationSetZelvanVendorMode, ptp::kOperationSetCardWritingMode, ptp::kOperationGetAllCondition,
                         ptp::kOperationInitiateZelvanCapture, ptp::kOperationTerminateZelvanCapture});
  // The groups are joined in an order that suits the code; sorting makes the reported list
  // ascending whatever the protocol.
  std::sort(ops.begin(), ops.end());
  w.Array16(ops);
  w.Array16({});  // EventsSupported
  w.Array16({});  // DevicePropertiesSupported
  w.Array16({ptp::kFormatExifJpeg, ptp::kFormatZelvanRaw});  // CaptureFormats
  w.Array16({ptp::kFormatExifJpeg, ptp::kFormatJfif, ptp::kFormatZelvanRaw});  // ImageFormats
  w.PtpString("Zelvan");
  w.PtpString(EffectiveDescription(settings_));
  w.PtpString(EffectiveFirmware(settings_));
  w.PtpString(settings_.serial);
  Reply r;
  r.SetData(w.Take());
  return r;
}

Reply SimCamera::ObjectInfoLocked(uint32_t handle) const {
  Reply r;
  const StoredFile* f = FindLocked(handle);
  if (f == nullptr || !f->bytes) {
    r.code = ptp::kResponseInvalidObjectHandle;
    return r;
  }
  // The numeric fields up to the sequence number take 52 bytes, which puts the file name's count
  // byte at offset 52. Adding or resizing a field would move it.
  Writer w;
  w.U32(0x00010001);  // StorageID
  w.U16(f->format);   // ObjectFormat (offset 4)
  w.U16(0);           // ProtectionStatus
  w.U32(static_cast<uint32_t>(f->record.size));  // ObjectCompressedSize (offset 8)
  w.U16(ptp::kFormatJfif);  // ThumbFormat
  w.U32(f->preview ? static_cast<uint32_t>(f->preview->size()) : 0);
  w.U32(kPreviewWidth);
  w.U32(kPreviewHeight);
  w.U32(static_cast<uint32_t>(f->width));
  w.U32(static_cast<uint32_t>(f->height));
  w.U32(24);  // ImageBitDepth
  w.U32(0);   // ParentObject
  w.U16(0);   // AssociationType
  w.U32(0);   // AssociationDesc
  w.U32(f->record.shot);  // SequenceNumber
  // The fault concerns only names beyond the PTP limit; shorter ones are written normally even
  // while it is on.
  if (uncut_names_ && ToUtf16(f->record.name).size() > 254) {
    // A camera that ignores the PTP string limit: the count byte says 255
    // and the whole name follows, ended by a zero unit.
    w.U8(255);
    w.RawUtf16(f->record.name);
  } else {
    w.PtpString(f->record.name);  // Filename (count byte at offset 52)
  }
  // Written twice, as the capture date and as the modification date.
  w.PtpString(f->capture_date);
  w.PtpString(f->capture_date);
  w.PtpString("");  // Keywords
  r.SetData(w.Take());
  return r;
}

Reply SimCamera::InitiateLocked(const Command& cmd, std::vector<json>* events) {
  Reply r;
  const uint32_t kind = cmd.params.empty() ? 0 : cmd.params[0];
  // Without a second parameter the request counts as option 2, an ordinary release.
  const uint32_t mirror = cmd.params.size() > 1 ? cmd.params[1] : 2;
  if (kind > 2) {
    r.code = ptp::kResponseInvalidParameter;
    return r;
  }
  // Busy covers only a held burst or bulb. Shots that are queued, a timed bulb among them, do not
  // block another release.
  if (held_kind_ != -1) {
    r.code = ptp::kResponseDeviceBusy;
    return r;
  }
  events->push_back({{"event", "capture_initiate"}, {"kind", kind}, {"mirror", mirror}});
  const auto now = Clock::now();
  // Mirror lock-up: a single release with option 3 only raises the mirror;
  // the next release (option 2) takes the picture.
  if (kind == 0 && mirror == 3 && settings_.mirror_up_mode != 0 && !mirror_up_) {
    // Stays set until TakeShot clears it, so the next release takes a picture even if it names
    // option 3 again.
    mirror_up_ = true;
    events->push_back({{"event", "mirror_up"}});
    return r;
  }
  const double exposure = settings_.shutter_denominator
                              ? static_cast<double>(settings_.shutter_numerator) /
                                    settings_.shutter_denominator
                              : 0;
  switch (kind) {
    case 0:
      QueueShotLocked(exposure, "release", now);
      break;
    case 1:
      held_kind_ = 1;
      hold_start_ = now;
      // Makes the first picture of the burst due at once; ShutterThread moves the time on from
      // there.
      next_burst_ = now;
      break;
    case 2:
      // With a timer of 30 the shot becomes due 30 seconds from now. Nothing is marked as held, so
      // a terminate request does not shorten it.
      if (settings_.bulb_timer != 0) {
        // Timed bulb: the camera ends the exposure itself.
        QueueShotLocked(settings_.bulb_timer, "bulb_timer",
                        now + std::chrono::seconds(settings_.bulb_timer));
      } else {
        // The exposure is measured from hold_start_ when the hold ends, and only then is a shot
        // queued.
        held_kind_ = 2;
        hold_start_ = now;
      }
      break;
  }
  return r;
}

Reply SimCamera::TerminateLocked(const Command& cmd, std::vector<json>* events) {
  Reply r;
  const uint32_t kind = cmd.params.empty() ? 0 : cmd.params[0];
  if (kind > 2) {
    r.code = ptp::kResponseInvalidParameter;
    return r;
  }
  // Recorded before the hold ends, because "was_held" has to show the state the request met.
  events->push_back({{"event", "capture_terminate"}, {"kind", kind},
                     {"was_held", held_kind_ == 1 ? "continuous" : held_kind_ == 2 ? "bulb"
                                                                                  : "none"}});
  // Ends whatever is held, whatever kind the host names; with nothing held
  // there is nothing to do and the answer is still OK, so that a host that
  // kept a stale "held" state can always get out of it.
  EndHoldLocked(true, events);
  return r;
}

// Ends a burst or bulb hold and does nothing when none is active. A bulb hold yields one shot with
// the measured time if take_bulb_shot is set; a burst just stops, and its shots already queued are
// still taken.
void SimCamera::EndHoldLocked(bool take_bulb_shot, std::vector<json>* events) {
  if (held_kind_ == 2 && take_bulb_shot) {
    const double held =
        std::chrono::duration<double>(Clock::now() - hold_start_).count();
    QueueShotLocked(held, "bulb", Clock::now());
  }
  if (held_kind_ != -1) {
    events->push_back({{"event", "hold_end"},
                       {"kind", held_kind_ == 1 ? "continuous" : "bulb"}});
  }
  held_kind_ = -1;
}

// Resets what belongs to the session; files, card mask and a raised mirror outlast it. The hold is
// ended first, so its events come before the caller's session_close. The ConnectionState is not
// known here, so callers that have it clear its session_open.
void SimCamera::EndSessionLocked(std::vector<json>* events) {
  EndHoldLocked(true, events);
  vendor_mode_ = false;
  session_connection_ = 0;
  session_peer_gone_ = nullptr;
  transfer_ = Transfer();
}

// A camera on one cable sees its host drop the link at once; here the
// holder's connection thread may not have read the end of its stream yet
// when another connection asks for a session. Such a session ends now, as
// ConnectionClosed would end it.
bool SimCamera::EndSessionOfClosedPeerLocked(std::vector<json>* events) {
  if (!session_peer_gone_ || !session_peer_gone_()) return false;
  // Saved for the event, because EndSessionLocked sets the member to 0.
  const uint64_t holder = session_connection_;
  EndSessionLocked(events);
  events->push_back({{"event", "session_close"}, {"connection", holder}, {"reason", "connection closed"}});
  return true;
}

void SimCamera::QueueShotLocked(double exposure_s, const std::string& source,
                                Clock::time_point due) {
  ShotRequest req;
  req.due = due;
  req.exposure_s = exposure_s;
  req.source = source;
  // Requests are stored in the order they arrive and not by time; ShutterThread looks for the
  // earliest one.
  shots_.push_back(req);
  // The new shot may be due before the one the thread is sleeping for, so it has to work out its
  // deadline again.
  changed_.notify_all();
}

std::string SimCamera::StatusBlock() const {
  platform::MutexLock l(&mu_);
  return StatusBlockLocked();
}

std::string SimCamera::StatusBlockLocked() const {
  // 508 is the smallest size that holds the last field, four bytes at offset 504. A larger
  // status_size only adds zero bytes at the end.
  std::string b(std::max<uint32_t>(settings_.status_size, 508), '\0');
  size_t pending = 0;
  const StoredFile* head = nullptr;
  for (const auto& f : files_) {
    if (f.record.state != "pending") continue;
    // files_ is in the order of making, so the first match is the oldest pending file. The loop
    // goes on because it also counts.
    if (head == nullptr) head = &f;
    ++pending;
  }
  PutLe32At(&b, 0, static_cast<uint32_t>(b.size()));
  PutLe32At(&b, 4, 1);  // block version
  PutLe32At(&b, 8, static_cast<uint32_t>(pending));
  PutLe32At(&b, 12, shots_taken_);
  PutLe32At(&b, 16, vendor_mode_ ? 1 : 0);
  PutLe32At(&b, 20, vendor_model_code_);
  PutLe32At(&b, 32, head ? 1 : 0);
  PutLe32At(&b, 36, head ? head->record.handle : 0);
  // Bit 11 shows the mirror's real state, so a value for it in the settings is removed before the
  // flag is worked out.
  uint32_t flags = settings_.status_flags & ~(1u << 11);
  if (mirror_up_) flags |= 1u << 11;
  PutLe32At(&b, 104, flags);
  PutLe32At(&b, 120, settings_.white_balance);
  PutLe32At(&b, 184, settings_.exposure_mode);
  PutLe32At(&b, 196, settings_.mirror_up_mode);
  PutLe32At(&b, 272, settings_.shutter_numerator);
  PutLe32At(&b, 276, settings_.shutter_denominator);
  PutLe32At(&b, 280, settings_.aperture);
  PutLe32At(&b, 312, settings_.iso);
  PutLe32At(&b, 464, settings_.format_a);
  PutLe32At(&b, 468, settings_.format_b);
  PutLe32At(&b, 476, settings_.sd1);
  PutLe32At(&b, 480, settings_.sd2);
  PutLe32At(&b, 484, settings_.spare1);
  PutLe32At(&b, 488, settings_.spare2);
  PutLe32At(&b, 492, settings_.drive_mode);
  PutLe32At(&b, 496, card_mask_);
  // Shifted by one to avoid a negative number: nothing held gives 0, a burst 2 and a bulb 3.
  PutLe32At(&b, 500, static_cast<uint32_t>(held_kind_ + 1));
  PutLe32At(&b, 504, settings_.bulb_timer != 0 ? 0x40 : 0);
  return b;
}

// The oldest file still waiting, or null. The extended protocol offers and deletes just this one.
// The pointer leads into files_ and must not be used after the lock is released.
SimCamera::StoredFile* SimCamera::PendingHeadLocked() {
  for (auto& f : files_) {
    if (f.record.state == "pending") return &f;
  }
  return nullptr;
}

// Finds finished files too, so callers that need content must also check that bytes or preview is
// still there.
SimCamera::StoredFile* SimCamera::FindLocked(uint32_t handle) {
  for (auto& f : files_) {
    if (f.record.handle == handle) return &f;
  }
  return nullptr;
}

const SimCamera::StoredFile* SimCamera::FindLocked(uint32_t handle) const {
  for (const auto& f : files_) {
    if (f.record.handle == handle) return &f;
  }
  return nullptr;
}

// Takes a pending file out of circulation; callers check that state first, or done_count_ would
// count the file twice. The record stays for the reports while the content is released, and a
// reply being sent keeps its own reference.
void SimCamera::MarkDoneLocked(StoredFile* f, const char* state, std::vector<json>* events) {
  f->record.state = state;
  f->bytes.reset();
  f->preview.reset();
  ++done_count_;
  events->push_back({{"event", "file_done"}, {"name", f->record.name},
                     {"handle", f->record.handle}, {"state", state},
                     {"fully_served", f->record.fully_served}});
  changed_.notify_all();
}

Reply SimCamera::AcknowledgeLocked(uint32_t handle, std::vector<json>* events) {
  Reply r;
  StoredFile* f = FindLocked(handle);
  // A second acknowledgement of the same file gets the same answer as an unknown handle.
  if (f == nullptr || f->record.state != "pending") {
    r.code = ptp::kResponseInvalidObjectHandle;
    return r;
  }
  MarkDoneLocked(f, "acknowledged", events);
  return r;
}

std::vector<SimCamera::FileOp> SimCamera::BuildScriptLocked(uint64_t size,
                                                            uint32_t handle) const {
  std::vector<FileOp> script;
  // Types in the script: 1 starts it, 3 transfers a block of the given size, 2 ends it. Types 4, 5
  // and 6 move the host's write position, counted from the file's start, the current position and
  // the file's end.
  script.push_back({1, 0, 0});
  struct Block {
    uint64_t offset;
    uint32_t size;
  };
  std::vector<Block> blocks;
  // A block size of 0 would keep the loop below from advancing.
  const uint32_t bs = std::max<uint32_t>(settings_.block_size, 1);
  for (uint64_t off = 0; off < size; off += bs) {
    // The last block takes the remainder: 2.5 MiB in 1 MiB blocks gives 1, 1 and 0.5 MiB. An empty
    // file gets no blocks, just the start and end steps.
    blocks.push_back({off, static_cast<uint32_t>(std::min<uint64_t>(bs, size - off))});
  }
  if (!settings_.scramble) {
    for (const auto& b : blocks) script.push_back({3, b.size, b.offset});
  } else {
    // Seed and handle together fix the order, so repeating a transfer of the same file gives the
    // same script while other files get different ones.
    std::mt19937 rng(settings_.scramble_seed * 2654435761u ^ handle);
    std::shuffle(blocks.begin(), blocks.end(), rng);
    // Track where the host's write position and file end will be, and pick
    // among the seek kinds that reach the next block's offset.
    uint64_t pos = 0, end = 0;
    unsigned turn = 0;
    for (const auto& b : blocks) {
      std::vector<FileOp> seeks;
      // An operation carries a 32-bit parameter, so a seek is a candidate only when its distance
      // fits.
      if (b.offset <= 0xFFFFFFFFull) seeks.push_back({4, static_cast<uint32_t>(b.offset), 0});
      // Relative seeks go forward only, since the parameter is unsigned.
      if (b.offset >= pos && b.offset - pos <= 0xFFFFFFFFull) {
        seeks.push_back({5, static_cast<uint32_t>(b.offset - pos), 0});
      }
      if (b.offset >= end && b.offset - end <= 0xFFFFFFFFull) {
        seeks.push_back({6, static_cast<uint32_t>(b.offset - end), 0});
      }
      // A seek is needed when the block does not follow on, and every third turn adds one
      // regardless. With 10-byte blocks in the order 20, 0, 10, the first gets a seek to 20, the
      // second a seek to 0, and the third none, because the position is already 10.
      if (b.offset != pos || turn % 3 == 0) script.push_back(seeks[turn % seeks.size()]);
      ++turn;
      script.push_back({3, b.size, b.offset});
      pos = b.offset + b.size;
      // Writing an earlier block does not shorten the file, so the end only grows.
      end = std::max(end, pos);
    }
  }
  script.push_back({2, 0, 0});
  return script;
}

Reply SimCamera::CandidateInfoLocked(const Command& cmd) {
  Reply r;
  // The parameter may be left out; if present it has to be 0.
  if (!cmd.params.empty() && cmd.params[0] != 0) {
    r.code = ptp::kResponseParameterNotSupported;
    return r;
  }
  StoredFile* head = PendingHeadLocked();
  if (head == nullptr) {
    r.code = ptp::kResponseNoValidObjectInfo;
    return r;
  }
  // Each request starts the transfer over with a fresh script and zeroed totals, so a host can
  // begin again after a broken one. Block size and order are taken from the settings at this
  // moment.
  transfer_ = Transfer();
  transfer_.active = true;
  transfer_.handle = head->record.handle;
  transfer_.script = BuildScriptLocked(head->record.size, head->record.handle);
  Writer w;
  w.U16(head->format);                        // 0: object format
  w.U16(head->record.is_raw ? 1 : 0);         // 2: flags, bit 0 RAW
  // The fields after the name have no fixed offset: "ZLV_0001.ZRW" takes 13 units or 26 bytes,
  // which puts the size at offset 30.
  w.RawUtf16(head->record.name);              // 4: name, zero-terminated
  w.U32(static_cast<uint32_t>(head->record.size));
  w.U32(head->record.handle);
  w.U32(head->record.shot);
  r.SetData(w.Take());
  return r;
}

Reply SimCamera::FileOperationLocked() {
  Reply r;
  if (!transfer_.active) {
    r.code = ptp::kResponseGeneralError;
    return r;
  }
  // The end step is the fallback, so a host that keeps asking after the script has run out is told
  // again that it is finished.
  FileOp op{2, 0, 0};
  if (transfer_.next < transfer_.script.size()) op = transfer_.script[transfer_.next++];
  // Each step replaces the previous one's block, so a block the host skipped can no longer be
  // fetched.
  transfer_.data_armed = op.type == 3;
  transfer_.data_offset = op.offset;
  transfer_.data_size = op.param;
  // The answer is the type byte and its parameter; a 1 MiB block is 03 00 00 10 00. The file
  // offset is not sent, as the host derives it from its own write position.
  std::string block(5, '\0');
  block[0] = static_cast<char>(op.type);
  PutLe32At(&block, 1, op.param);
  r.SetData(std::move(block));
  return r;
}

Reply SimCamera::DataBlockLocked(const Command& cmd) {
  Reply r;
  if (cmd.params.empty()) {
    r.code = ptp::kResponseInvalidParameter;
    return r;
  }
  if (!transfer_.active || !transfer_.data_armed) {
    r.code = ptp::kResponseGeneralError;
    return r;
  }
  // The host has to repeat the size that the last file operation announced.
  if (cmd.params[0] != transfer_.data_size) {
    r.code = ptp::kResponseInvalidParameter;
    return r;
  }
  StoredFile* f = FindLocked(transfer_.handle);
  if (f == nullptr || !f->bytes || transfer_.data_offset + transfer_.data_size > f->bytes->size()) {
    r.code = ptp::kResponseGeneralError;
    return r;
  }
  r.SetSharedData(f->bytes, static_cast<size_t>(transfer_.data_offset), transfer_.data_size);
  // Each announced block is served once; asking again without a new file operation is refused.
  transfer_.data_armed = false;
  transfer_.served += transfer_.data_size;
  f->served_bytes += transfer_.data_size;
  return r;
}

// Deletes the oldest pending file without naming a handle and without requiring that it was
// transferred. fully_served tells the two cases apart afterwards.
Reply SimCamera::DeleteCandidateLocked(std::vector<json>* events) {
  Reply r;
  StoredFile* head = PendingHeadLocked();
  if (head == nullptr) {
    r.code = ptp::kResponseInvalidObjectHandle;
    return r;
  }
  // The served total belongs to one transfer, so it counts only if that transfer was for this very
  // file. It has to be judged before MarkDoneLocked, whose event reports the result.
  if (transfer_.active && transfer_.handle == head->record.handle &&
      transfer_.served >= head->record.size) {
    head->record.fully_served = true;
  }
  MarkDoneLocked(head, "deleted", events);
  transfer_ = Transfer();
  return r;
}

// ---------------------------------------------------------------------------
// The shutter thread.

void SimCamera::ShutterThread() NO_THREAD_SAFETY_ANALYSIS {
  // Each pass may add a burst shot, then takes one due shot or sleeps until the next deadline or
  // notification. The lock is held except while sleeping and while TakeShot runs.
  LockAdapter adapter(&mu_);
  std::unique_lock<LockAdapter> lock(adapter);
  while (!stop_) {
    const auto now = Clock::now();
    if (held_kind_ == 1 && now >= next_burst_) {
      const double exposure = settings_.shutter_denominator
                                  ? static_cast<double>(settings_.shutter_numerator) /
                                        settings_.shutter_denominator
                                  : 0;
      shots_.push_back({now, exposure, "continuous"});
      // Added to the planned time and not to the current one, so small delays do not slow the
      // burst.
      next_burst_ += std::chrono::milliseconds(settings_.burst_interval_ms);
      // After a long delay the missed shots are skipped. At 250 ms, a shot planned for 1000 and
      // taken at 1010 is followed by one at 1250; taken at 1400, by one at 1650.
      if (next_burst_ < now) next_burst_ = now + std::chrono::milliseconds(settings_.burst_interval_ms);
    }
    // The queue is unsorted. Among equal times min_element returns the first, so such shots are
    // taken in the order they were queued.
    auto earliest = std::min_element(shots_.begin(), shots_.end(),
                                     [](const ShotRequest& a, const ShotRequest& b) {
                                       return a.due < b.due;
                                     });
    if (earliest != shots_.end() && earliest->due <= now) {
      // Copied before the erase, which destroys the queued element.
      ShotRequest req = *earliest;
      shots_.erase(earliest);
      ++shots_in_progress_;
      // TakeShot takes mu_ itself and spends its time rendering, so operations must be able to run
      // meanwhile.
      lock.unlock();
      TakeShot(req);
      lock.lock();
      --shots_in_progress_;
      changed_.notify_all();
      // Everything may have changed while the lock was free, so nothing worked out in this pass is
      // used again.
      continue;
    }
    Clock::time_point deadline = Clock::time_point::max();
    if (earliest != shots_.end()) deadline = earliest->due;
    if (held_kind_ == 1) deadline = std::min(deadline, next_burst_);
    if (deadline == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      // Waking early does no harm, since the loop works everything out again from the current
      // state.
      changed_.wait_until(lock, deadline);
    }
  }
}

void SimCamera::TakeShot(const ShotRequest& req) {
  Settings s;
  uint32_t shot = 0;
  std::vector<std::string> forced_names;
  bool mirror_was_up = false;
  {
    platform::MutexLock l(&mu_);
    // The whole picture is made from this copy, so a "set" command that arrives meanwhile cannot
    // mix old and new values.
    s = settings_;
    // The number is used up even if the shot later fails or finds the buffer full, so numbers can
    // have gaps.
    shot = ++shots_taken_;
    mirror_was_up = mirror_up_;
    mirror_up_ = false;
  }
  const bool want_raw = WantsRaw(s);
  const bool want_jpeg = WantsJpeg(s);
  {
    platform::MutexLock l(&mu_);
    // One forced name for each file this shot makes: with RAW+JPEG the first goes to the RAW file
    // and the second to the JPEG.
    const int n = (want_raw ? 1 : 0) + (want_jpeg ? 1 : 0);
    for (int i = 0; i < n && !next_names_.empty(); ++i) {
      forced_names.push_back(next_names_.front());
      next_names_.pop_front();
    }
  }
  char number[16];
  // Runs from 0001 to 9999 and then starts over: shot 10000 is 0001 again. Names can therefore
  // repeat, and the handle is what identifies a file.
  std::snprintf(number, sizeof number, "%04u", (shot - 1) % 9999 + 1);
  char exposure_text[64];
  if (req.source == "bulb" || req.source == "bulb_timer") {
    std::snprintf(exposure_text, sizeof exposure_text, "BULB %.1fS", req.exposure_s);
  } else {
    std::snprintf(exposure_text, sizeof exposure_text, "%s",
                  ShutterText(s.shutter_numerator, s.shutter_denominator).c_str());
  }
  char aperture_text[32];
  // The setting is the F-number times ten, so 56 prints as F5.6.
  std::snprintf(aperture_text, sizeof aperture_text, "F%u.%u", s.aperture / 10, s.aperture % 10);
  const std::vector<std::string> lines = {
      EffectiveDescription(s),
      std::string("SHOT ") + number,
      "ISO " + std::to_string(s.iso) + "  " + exposure_text + "  " + aperture_text,
      std::string("WB ") + WhiteBalanceName(s.white_balance) + "  MODE " +
          std::to_string(s.exposure_mode) + "  DRIVE " + std::to_string(s.drive_mode),
      std::string(want_raw && want_jpeg ? "RAW+JPEG" : want_raw ? "RAW" : "JPEG") + "  " +
          req.source + (mirror_was_up ? "  MUP" : ""),
  };

  std::vector<StoredFile> made;
  std::string error;
  // One preview for the shot, shared by the RAW and the JPEG file.
  auto preview = std::make_shared<std::string>();
  if (!MakeJpeg(kPreviewWidth, kPreviewHeight, lines, shot, 0, preview.get(), &error)) {
    Emit({{{"event", "error"}, {"what", "preview"}, {"error", error}}});
    return;
  }
  const std::string date = CaptureDateNow();
  size_t name_index = 0;
  // Builds one StoredFile in `made`. It has no handle yet and is not visible to the host. Size,
  // digest and saved copy are taken first, because the bytes are moved away at the end.
  auto add = [&](bool raw, std::string bytes) {
    StoredFile f;
    f.record.shot = shot;
    f.record.is_raw = raw;
    f.record.name = name_index < forced_names.size()
                        ? forced_names[name_index]
                        : s.name_prefix + number + (raw ? s.raw_extension : ".JPG");
    ++name_index;
    f.record.size = bytes.size();
    f.record.sha256 = Sha256Hex(bytes);
    f.record.state = "pending";
    f.format = raw ? ptp::kFormatZelvanRaw : ptp::kFormatExifJpeg;
    f.width = s.width;
    f.height = s.height;
    f.capture_date = date;
    f.preview = preview;
    if (!s.save_dir.empty()) {
      // The shot number in front keeps files apart when forced names repeat.
      const std::string path = s.save_dir + "/" + number + "_" + SafeLocalName(f.record.name);
      // saved_copy is filled in only when the write succeeded; otherwise the shot goes on with the
      // field empty.
      if (WriteWholeFile(path, bytes)) f.record.saved_copy = path;
    }
    f.bytes = std::make_shared<const std::string>(std::move(bytes));
    made.push_back(std::move(f));
  };
  // RAW first, then the JPEG: a RAW+JPEG pair arrives in that order.
  if (want_raw) {
    std::string raw;
    const uint64_t raw_size =
        s.raw_size ? s.raw_size : (s.jpeg_size ? s.jpeg_size : (1ull << 20));
    MakeRaw(lines, shot, raw_size, &raw);
    add(true, std::move(raw));
  }
  if (want_jpeg) {
    std::string jpeg;
    if (!MakeJpeg(s.width, s.height, lines, shot, s.jpeg_size, &jpeg, &error)) {
      Emit({{{"event", "error"}, {"what", "jpeg"}, {"error", error}}});
      // Ends the shot without storing anything; a RAW file already built for it is discarded with
      // `made`.
      return;
    }
    add(false, std::move(jpeg));
  }

  // Handles are given and the events told before the files become visible,
  // so that whoever sees a new file has also seen its events.
  std::vector<json> events;
  bool accepted = false;
  {
    platform::MutexLock l(&mu_);
    size_t pending = 0;
    for (const auto& f : files_) pending += f.record.state == "pending";
    // A shot's files are accepted together or not at all: with a limit of 1000 and 999 pending, a
    // RAW+JPEG pair is refused.
    if (pending + made.size() > settings_.max_pending) {
      events.push_back({{"event", "buffer_full"}, {"shot", shot}, {"pending", pending}});
    } else {
      accepted = true;
      json names = json::array();
      for (auto& f : made) {
        f.record.handle = next_handle_++;
        names.push_back(f.record.name);
        events.push_back({{"event", "file"}, {"name", f.record.name},
                          {"handle", f.record.handle}, {"size", f.record.size},
                          {"sha256", f.record.sha256}, {"raw", f.record.is_raw},
                          {"saved_copy", f.record.saved_copy}});
      }
      // Put in front of the file events, but built after the loop because it lists all the names.
      events.insert(events.begin(), json{{"event", "shot"}, {"shot", shot},
                                         {"source", req.source},
                                         {"exposure_s", req.exposure_s},
                                         {"files", names}});
    }
  }
  // The lock is free here, yet the room found above cannot have shrunk for want of another
  // producer: only this thread adds files, and operations can just reduce the pending ones.
  Emit(events);
  if (!accepted) return;
  {
    platform::MutexLock l(&mu_);
    // From here on the files are pending and can be offered to the host, and the notification
    // below wakes WaitForFiles.
    for (auto& f : made) files_.push_back(std::move(f));
    last_preview_ = preview;
  }
  changed_.notify_all();
}

}  // namespace camera_sim
