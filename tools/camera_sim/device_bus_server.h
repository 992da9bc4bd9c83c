// Puts a SimCamera on the device bus: a listening Unix socket named by the
// camera's identifier in <runtime>/ptp-devices/, one thread per connection
// speaking the bus protocol (description, then PTP containers), and the
// control channel, a Unix socket <runtime>/ptp-devices/.control-<id> that
// speaks JSON lines.
//
// Threads: Attach/Detach/StartControl/Stop are called by one owner thread
// (or by the control thread for unplug/replug, serialised by plug_mu_);
// the accept threads and connection threads are internal.
#ifndef TZ_TOOLS_CAMERA_SIM_DEVICE_BUS_SERVER_H_
#define TZ_TOOLS_CAMERA_SIM_DEVICE_BUS_SERVER_H_

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "tools/camera_sim/sim_camera.h"

namespace camera_sim {

// The runtime directory as the device bus defines it: $XDG_RUNTIME_DIR when
// it is an absolute path of an existing directory, otherwise
// /tmp/tether_zelvan-<uid>, created 0700 and refused when it is a symbolic
// link, not a directory, not the user's or open to others. False and
// *error when no usable directory exists.
bool RuntimeDirectory(std::string* dir, std::string* error);

// <runtime>/ptp-devices, created 0700 when missing.
bool DeviceBusDirectory(std::string* dir, std::string* error);

// A device identifier must be a plain file name: not empty, no "/", not
// starting with ".", no control bytes, at most 100 bytes.
bool ValidDeviceId(const std::string& id, std::string* error);

class DeviceBusServer {
 public:
  // `camera` must outlive the server. `on_quit` is called (from a control
  // thread) when a client sends {"cmd":"quit"}.
  DeviceBusServer(SimCamera* camera, std::string bus_dir, std::string id,
                  std::function<void()> on_quit);
  // Detaches and stops the control channel.
  ~DeviceBusServer();

  DeviceBusServer(const DeviceBusServer&) = delete;
  DeviceBusServer& operator=(const DeviceBusServer&) = delete;

  // Also serves the device on TCP 127.0.0.1:`port` (0: a free port chosen
  // by the system) while attached, for clients that have no Unix-domain
  // sockets (Wine). Same protocol as the bus socket. Call before Attach.
  void SetTcpPort(int port);
  // The TCP port being served, or -1 when none.
  int tcp_port() const;

  // Plugs the camera in: binds under a dot-name, listens, and renames the
  // socket into place so that it appears whole. Refuses (false, *error)
  // when a live device already has the identifier; replaces a stale entry.
  bool Attach(std::string* error);
  // Unplugs: removes the entry (when it is still ours), stops listening and
  // drops every open connection. Safe to call when detached.
  void Detach();
  bool attached() const;

  // Starts the control channel. False and *error on failure.
  bool StartControl(std::string* error);
  void StopControl();

  std::string device_path() const { return bus_dir_ + "/" + id_; }
  std::string control_path() const { return bus_dir_ + "/.control-" + id_; }

  // Handles one control request (also used by tests in process).
  nlohmann::json HandleControl(const nlohmann::json& request);

  // Takes the bus directory away and brings it back: detaches, moves the
  // control socket out, removes the directory ("remove") or renames it
  // away and makes a new one ("replace"), waits `gap_ms`, makes the
  // directory when nobody else has, and puts the control socket and the
  // device back. The reply says whether someone else made the directory.
  nlohmann::json RecreateBus(const std::string& how, int gap_ms);

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
    int fd = -1;  // connection socket, closed by the worker
  };

  // What a listening socket serves: the device bus protocol or the control
  // channel.
  enum class Kind { kDevice, kControl };
  // Accepts connections on `listen_fd` until `wake_fd` becomes readable,
  // each served on a worker thread of its own. Accept thread only.
  void AcceptLoop(int listen_fd, int wake_fd, Kind kind);
  // Stops one listener: wakes and joins its accept thread, closes its
  // socket and wake pipe, ends every connection it accepted and waits for
  // their workers. Called by Detach (device) and StopControl (control).
  void StopListener(Kind kind, int* listen_fd, int wake[2], std::thread* accept_thread);
  void ServeDevice(Worker* w);
  void ServeControl(Worker* w);
  void ReapWorkers(bool all) REQUIRES(workers_mu_);

  SimCamera* const camera_;
  const std::string bus_dir_;
  const std::string id_;
  const std::function<void()> on_quit_;

  platform::Mutex plug_mu_;  // serialises Attach/Detach
  int listen_fd_ GUARDED_BY(plug_mu_) = -1;
  int wake_pipe_[2] GUARDED_BY(plug_mu_) = {-1, -1};
  std::thread accept_thread_ GUARDED_BY(plug_mu_);
  dev_t dev_ GUARDED_BY(plug_mu_) = 0;
  ino_t ino_ GUARDED_BY(plug_mu_) = 0;

  // The TCP listener beside the bus socket (same workers, same lifetime).
  int tcp_request_ GUARDED_BY(plug_mu_) = -1;
  int tcp_fd_ GUARDED_BY(plug_mu_) = -1;
  int tcp_wake_[2] GUARDED_BY(plug_mu_) = {-1, -1};
  std::thread tcp_thread_ GUARDED_BY(plug_mu_);
  std::atomic<int> tcp_port_{-1};

  int control_fd_ = -1;
  int control_wake_[2] = {-1, -1};
  std::thread control_thread_;

  mutable platform::Mutex workers_mu_;
  std::list<std::unique_ptr<Worker>> device_workers_ GUARDED_BY(workers_mu_);
  std::list<std::unique_ptr<Worker>> control_workers_ GUARDED_BY(workers_mu_);
  bool attached_ GUARDED_BY(workers_mu_) = false;
};

// Sends one JSON line to a control socket and returns the reply line, or
// false with *error when the socket cannot be reached or no reply arrives
// within timeout_ms. Any thread.
bool ControlRequest(const std::string& control_path, const std::string& request,
                    std::string* reply, std::string* error, int timeout_ms = 60000);

}  // namespace camera_sim

#endif  // TZ_TOOLS_CAMERA_SIM_DEVICE_BUS_SERVER_H_
