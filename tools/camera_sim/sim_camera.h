// The simulated Zelvan camera: its settings, its picture buffer, its shutter
// and the answers it gives to PTP operations. The byte transport (the device
// bus socket) lives in DeviceBusServer; this class sees one decoded command
// at a time and returns what to send back.
//
// Threads: any number of connection threads call Handle() and
// ConnectionClosed(); control threads call the setters and Control(); one
// shutter thread of the camera's own takes the pictures. All state is
// guarded by mu_. Picture bytes are immutable once made and shared by
// pointer, so a data phase is written without holding the lock.
#ifndef TZ_TOOLS_CAMERA_SIM_SIM_CAMERA_H_
#define TZ_TOOLS_CAMERA_SIM_SIM_CAMERA_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mutex.h"
#include "platform/ptp_codes.h"
#include "platform/thread_annotations.h"
#include "tools/camera_sim/settings.h"

namespace camera_sim {

namespace ptp = platform::ptp;

// One command container as received.
struct Command {
  uint16_t code = 0;
  uint32_t transaction_id = 0;
  std::vector<uint32_t> params;
};

// What the transport must send for one command.
struct Reply {
  enum Kind {
    kNormal,       // optional data container, then the response
    kSilence,      // send nothing at all
    kDropMidData,  // send part of the data container, then close
    kMalformed,    // send a broken container (variant below)
  };
  Kind kind = kNormal;
  std::string malformed_variant;  // "short_length", "bad_type", "wrong_tid",
                                  // "huge_length", "truncated"
  uint16_t code = ptp::kResponseOk;
  std::vector<uint32_t> params;
  uint32_t delay_ms = 0;  // how long to wait before sending anything
  bool has_data = false;
  std::shared_ptr<const std::string> data;  // whole buffer, shared
  size_t data_offset = 0;
  size_t data_length = 0;

  // Makes `bytes` the data phase.
  void SetData(std::string bytes);
  // Makes [offset, offset + length) of a shared buffer the data phase.
  void SetSharedData(std::shared_ptr<const std::string> buffer, size_t offset, size_t length);
};

// The state of one device connection, owned by its connection thread.
struct ConnectionState {
  uint64_t id = 0;
  bool session_open = false;
  uint64_t commands = 0;  // commands received so far
  // Whether the peer has closed this connection, asked without reading
  // (may be called from another connection's thread while this connection's
  // session is open). Unset: never seen closed early.
  std::function<bool()> peer_gone;
};

// One picture file as the control channel reports it.
struct FileRecord {
  uint32_t handle = 0;
  uint32_t shot = 0;
  std::string name;
  bool is_raw = false;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex
  std::string state;   // "pending", "acknowledged", "deleted"
  bool fully_served = false;  // every byte was sent at least once
  std::string saved_copy;     // path of the copy in save_dir, if any
};

class SimCamera {
 public:
  using EventSink = std::function<void(const nlohmann::json&)>;

  // `sink` receives every event (shots, files served, sessions...) as one
  // JSON object; it is called without the camera's lock held, from the
  // thread that caused the event. Starts the shutter thread.
  SimCamera(const Settings& settings, EventSink sink);
  // Stops the shutter thread. No Handle() may run any more.
  ~SimCamera();

  SimCamera(const SimCamera&) = delete;
  SimCamera& operator=(const SimCamera&) = delete;

  // Settings: a snapshot, and a validated change (false and *error when
  // `changes` holds an unknown key or a bad value; nothing then changes).
  Settings settings() const;
  bool ApplySettings(const nlohmann::json& changes, std::string* error);

  // The description a new connection begins with, and whether the camera
  // is in mass-storage mode (it then refuses any session).
  std::string Description() const;
  bool MassStorage() const;
  uint32_t DescriptionDelayMs() const;

  // A connection appeared / went away (closes its session, if it held it).
  uint64_t NewConnectionId();
  void ConnectionClosed(ConnectionState* conn);

  // Answers one command received on `conn`. Any connection thread.
  Reply Handle(ConnectionState* conn, const Command& cmd);

  // The camera's own shutter button: `count` shots, the first at once and
  // each next one `interval_ms` later (0: all at once, as fast as the
  // camera makes them; 100: ten frames per second). Any thread.
  void PressShutterButton(int count, uint32_t interval_ms = 0);

  // Faults, as JSON objects (see docs/camera-stand-in.md). False and *error
  // for an unknown kind or bad field.
  bool AddFault(const nlohmann::json& fault, std::string* error);
  void ClearFaults();

  // Control channel requests that concern the camera itself ("status",
  // "set", "shutter", "fault", "clear_faults", "files", "wait"). Returns
  // the reply object.
  nlohmann::json Control(const nlohmann::json& request);

  // Every file made so far, oldest first.
  std::vector<FileRecord> Files() const;
  // The exact bytes of a file while the camera still holds them (pending),
  // else null.
  std::shared_ptr<const std::string> FileBytes(uint32_t handle) const;
  // The last picture's preview image, if any.
  std::shared_ptr<const std::string> LastPreview() const;
  // State summary for the control channel.
  nlohmann::json StateJson() const;

  // Waits until at least `files` files have been made and `done` of them
  // acknowledged or deleted, or `timeout` passes. True when reached.
  bool WaitForFiles(size_t files, size_t done, std::chrono::milliseconds timeout);

  // The status block as it would be sent now (at least 508 bytes).
  std::string StatusBlock() const;

  // Hands an event of the transport (connections, attach, detach) to the
  // event sink. Any thread; call without the camera's lock.
  void Event(const nlohmann::json& event) { Emit({event}); }

 private:
  struct StoredFile {
    FileRecord record;
    std::shared_ptr<const std::string> bytes;    // null once done
    std::shared_ptr<const std::string> preview;  // null once done
    uint16_t format = ptp::kFormatExifJpeg;
    int width = 0, height = 0;
    std::string capture_date;
    uint64_t served_bytes = 0;
  };
  struct FileOp {
    uint8_t type = 0;
    uint32_t param = 0;
    uint64_t offset = 0;  // data blocks: offset in the file
  };
  struct Transfer {
    bool active = false;
    uint32_t handle = 0;
    std::vector<FileOp> script;
    size_t next = 0;
    bool data_armed = false;
    uint64_t data_offset = 0;
    uint32_t data_size = 0;
    uint64_t served = 0;
  };
  struct Fault {
    std::string kind;  // "error", "silence", "drop", "malformed", "short_status", "short_data",
                       // "long_data", "delay"
    uint16_t op = 0;   // 0: any operation
    int64_t remaining = 1;  // operations left; negative: until cleared
    // The schedule, in matching operations counted from 1 since the fault
    // was added: it strikes from the `from`-th on, and with `every` only
    // every `every`-th from there.
    uint64_t from = 1;
    uint64_t every = 0;
    uint64_t seen = 0;  // matching operations so far
    uint16_t code = ptp::kResponseGeneralError;
    std::string variant;
    uint32_t size = 0;
  };
  struct ShotRequest {
    std::chrono::steady_clock::time_point due;
    double exposure_s = 0;
    std::string source;
  };

  // Counts an operation that `fault` matches; true when its schedule has
  // it strike this one.
  static bool Strikes(Fault* fault);

  // Operation handlers; all run with mu_ held.
  Reply Dispatch(ConnectionState* conn, const Command& cmd, std::vector<nlohmann::json>* events)
      REQUIRES(mu_);
  Reply DeviceInfoLocked() const REQUIRES(mu_);
  Reply ObjectInfoLocked(uint32_t handle) const REQUIRES(mu_);
  Reply InitiateLocked(const Command& cmd, std::vector<nlohmann::json>* events) REQUIRES(mu_);
  Reply TerminateLocked(const Command& cmd, std::vector<nlohmann::json>* events) REQUIRES(mu_);
  Reply CandidateInfoLocked(const Command& cmd) REQUIRES(mu_);
  Reply FileOperationLocked() REQUIRES(mu_);
  Reply DataBlockLocked(const Command& cmd) REQUIRES(mu_);
  Reply DeleteCandidateLocked(std::vector<nlohmann::json>* events) REQUIRES(mu_);
  Reply AcknowledgeLocked(uint32_t handle, std::vector<nlohmann::json>* events) REQUIRES(mu_);
  std::string StatusBlockLocked() const REQUIRES(mu_);
  void EndSessionLocked(std::vector<nlohmann::json>* events) REQUIRES(mu_);
  // Ends the open session when its connection's peer has already closed
  // it; true when it did.
  bool EndSessionOfClosedPeerLocked(std::vector<nlohmann::json>* events) REQUIRES(mu_);
  void EndHoldLocked(bool take_bulb_shot, std::vector<nlohmann::json>* events) REQUIRES(mu_);
  void QueueShotLocked(double exposure_s, const std::string& source,
                       std::chrono::steady_clock::time_point due) REQUIRES(mu_);
  StoredFile* PendingHeadLocked() REQUIRES(mu_);
  StoredFile* FindLocked(uint32_t handle) REQUIRES(mu_);
  const StoredFile* FindLocked(uint32_t handle) const REQUIRES(mu_);
  void MarkDoneLocked(StoredFile* f, const char* state, std::vector<nlohmann::json>* events)
      REQUIRES(mu_);
  bool ProtocolSupportsLocked(uint16_t op) const REQUIRES(mu_);
  std::vector<FileOp> BuildScriptLocked(uint64_t size, uint32_t handle) const REQUIRES(mu_);

  void ShutterThread();
  void TakeShot(const ShotRequest& req);
  void Emit(const std::vector<nlohmann::json>& events);

  const EventSink sink_;

  mutable platform::Mutex mu_;
  // Signalled when files appear or are done, and when shots are queued.
  std::condition_variable_any changed_;

  Settings settings_ GUARDED_BY(mu_);
  uint64_t next_connection_id_ GUARDED_BY(mu_) = 1;
  uint64_t session_connection_ GUARDED_BY(mu_) = 0;  // 0: no session
  // The session holder's ConnectionState::peer_gone.
  std::function<bool()> session_peer_gone_ GUARDED_BY(mu_);
  bool vendor_mode_ GUARDED_BY(mu_) = false;
  uint32_t vendor_model_code_ GUARDED_BY(mu_) = 0;
  uint32_t card_mask_ GUARDED_BY(mu_) = 0;
  bool mirror_up_ GUARDED_BY(mu_) = false;
  int held_kind_ GUARDED_BY(mu_) = -1;  // -1 none, 1 continuous, 2 bulb
  std::chrono::steady_clock::time_point hold_start_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point next_burst_ GUARDED_BY(mu_);
  uint32_t shots_taken_ GUARDED_BY(mu_) = 0;   // shot numbers handed out
  uint32_t next_handle_ GUARDED_BY(mu_) = 1;
  std::deque<StoredFile> files_ GUARDED_BY(mu_);  // every file made, oldest first
  size_t done_count_ GUARDED_BY(mu_) = 0;
  std::deque<std::string> next_names_ GUARDED_BY(mu_);
  Transfer transfer_ GUARDED_BY(mu_);
  std::vector<Fault> faults_ GUARDED_BY(mu_);
  std::vector<ShotRequest> shots_ GUARDED_BY(mu_);  // queued, by due time
  int shots_in_progress_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const std::string> last_preview_ GUARDED_BY(mu_);
  uint64_t operations_ GUARDED_BY(mu_) = 0;
  // Operations received, by operation code.
  std::map<uint16_t, uint64_t> operations_by_code_ GUARDED_BY(mu_);
  // Connections that ended, and those of them that sent no command (a
  // host reading the description only, as a scan does).
  uint64_t connections_closed_ GUARDED_BY(mu_) = 0;
  uint64_t description_only_connections_ GUARDED_BY(mu_) = 0;
  // Names longer than a PTP string holds go whole into ObjectInfo.
  bool uncut_names_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;

  std::thread shutter_thread_;
};

// Lower-case hex SHA-256 of `bytes`.
std::string Sha256Hex(const std::string& bytes);

// A file name made safe for a local directory: "/", "\\" and control bytes
// become "_", and an empty name, "." or ".." becomes "_".
std::string SafeLocalName(const std::string& name);

}  // namespace camera_sim

#endif  // TZ_TOOLS_CAMERA_SIM_SIM_CAMERA_H_
