// A fake platform for tests of the plug-in link, the tether service and the
// camera layer: real threads, but manual time, manual timers, in-memory
// pipes whose far ends the test holds, devices made by factories the
// test installs, device changes the test broadcasts, recorded message boxes
// and an ExitProcess that does not end the test.
//
// Typical use:
//
//   platform::FakeEnv env;
//   platform::Env::SetCurrent(&env);
//   StartWhateverUsesTheEnv();
//   auto plugin = env.ConnectPlugin();         // plug-in connects both pipes
//   plugin->Send(EncodeRequest(...));          // one request
//   std::string reply;
//   ASSERT_TRUE(plugin->Receive(&reply, 10000));
//   ...
//   ASSERT_TRUE(env.WaitForExit(10000));       // the product called ExitProcess
//   EXPECT_EQ(1, env.exit_status());
//
// Unless a comment says otherwise, every member may be called from any
// thread; the state of the fake is guarded by one lock.
#ifndef TZ_PLATFORM_FAKE_FAKE_ENV_H_
#define TZ_PLATFORM_FAKE_FAKE_ENV_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"

namespace platform {

class FakeByteStream;  // platform/fake/fake_pipes.h

// The plug-in's ends of the two connections of a fake pipe server: it writes
// requests to the input connection and reads responses and events from the
// output connection, framed exactly as on the real pipes (4-byte
// little-endian length, then the bytes). One thread sends and one thread
// receives at a time.
class FakePluginEnd {
 public:
  // The writing end of `input` and the reading end of `output` become the
  // plug-in's; the destructor closes both.
  FakePluginEnd(std::shared_ptr<FakeByteStream> input, std::shared_ptr<FakeByteStream> output);
  ~FakePluginEnd();
  FakePluginEnd(const FakePluginEnd&) = delete;
  FakePluginEnd& operator=(const FakePluginEnd&) = delete;

  // Writes one whole message (length prefix and `payload`) to the input
  // connection. False when the connection is closed or the write failed.
  bool Send(const std::string& payload);
  // Writes `bytes` as they are, without a length prefix: for half messages,
  // hostile lengths and messages split over several writes.
  bool SendRaw(const std::string& bytes);

  // Waits up to `timeout_ms` for one whole message on the output connection
  // and stores its bytes in *payload. False on time-out, when the helper
  // closed the connection, or on a malformed frame.
  bool Receive(std::string* payload, int timeout_ms);
  // Waits up to `timeout_ms` until the helper has closed the output
  // connection, discarding any messages still unread (use Receive first to
  // look at them). True once end of file is seen.
  bool WaitForOutputClosed(int timeout_ms);

  // Closes the plug-in's end of the input connection (the helper's reads
  // then see end of file) or of the output connection (the helper's writes
  // then fail). Idempotent.
  void CloseInput();
  void CloseOutput();

 private:
  std::mutex mu_;
  std::shared_ptr<FakeByteStream> input_;   // guarded by mu_; null once closed
  std::shared_ptr<FakeByteStream> output_;  // guarded by mu_; null once closed
};

class FakeEnv : public Env {
 public:
  FakeEnv();
  // Removes the temporary directory it made (if any). Product threads still
  // running must not use the env afterwards.
  ~FakeEnv() override;

  // --- Threads and time ---

  // Starts a real detached thread, unless SetStartThreadFails(true).
  bool StartThread(std::function<void()> body) override;
  void SetStartThreadFails(bool fail);
  int threads_started() const;

  // Advances the manual clock by `ms` and returns at once.
  void SleepForMilliseconds(uint32_t ms) override;
  // The manual clock: the total of all SleepForMilliseconds calls plus
  // AdvanceClock calls, starting at 0. NowMilliseconds reads it too.
  uint64_t NowMs() const;
  uint64_t NowMilliseconds() override;
  void AdvanceClock(uint64_t ms);
  // The total slept through SleepForMilliseconds alone.
  uint64_t TotalSleptMs() const;
  // Blocks (really) until some thread is inside SleepForMilliseconds count
  // times in total, or `timeout_ms` passed. For tests that need to know that
  // the product reached a pause.
  bool WaitForSleepCalls(int count, int timeout_ms);

  // Apartments: counted, no effect.
  void EnterMultithreadedApartment() override;
  void LeaveApartment() override;

  // Timers are manual: StartPeriodicTimer only records the callback (ids
  // start at 1 and are never reused); FireTimers runs the callback of every
  // live timer once, on the calling thread, in id order.
  uint32_t StartPeriodicTimer(uint32_t period_ms, void (*callback)()) override;
  void KillPeriodicTimer(uint32_t timer_id) override;
  void FireTimers();
  int ActiveTimerCount() const;
  // The period of a live timer, 0 for an unknown id.
  uint32_t TimerPeriod(uint32_t timer_id) const;
  // Total StartPeriodicTimer calls that succeeded / KillPeriodicTimer calls
  // of live timers.
  int timers_started() const;
  int timers_killed() const;
  void SetTimerStartFails(bool fail);

  // Records `status`, wakes WaitForExit, then blocks the calling thread
  // forever (the thread is leaked; the test process goes on).
  [[noreturn]] void ExitProcess(int status) override;
  // True once ExitProcess was called (waiting up to `timeout_ms`).
  bool WaitForExit(int timeout_ms);
  bool exited() const;
  // The status of the first ExitProcess call; -1 when there was none.
  int exit_status() const;

  // --- The plug-in link ---

  // Servers over in-memory streams with the framing and the read/write/close
  // semantics of the Linux pipe server (platform/fake/fake_pipes.h), in
  // every build. Create() fails when
  // SetPipeCreateFails(true) was called. WaitForConnection() blocks until
  // the test calls ConnectPlugin() (a connection made before counts at once)
  // or FailConnection().
  std::unique_ptr<PipeServer> NewPipeServer() override;
  void SetPipeCreateFails(bool fail);
  // Waits up to `timeout_ms` for a pipe server that has been created and not
  // yet connected (the oldest one), connects the plug-in to both of its
  // pipes and returns the plug-in's ends; null on time-out.
  std::shared_ptr<FakePluginEnd> ConnectPlugin(int timeout_ms = 10000);
  // Makes the pending (or next) WaitForConnection of every created,
  // unconnected server return false.
  void FailConnection();
  // How long Close() waits for the plug-in to read what was written
  // (default: the real server's bound). Tests whose plug-in does not read
  // may shorten it.
  void SetPipeFlushTimeoutMs(int ms);
  // Number of Create() calls that succeeded / Close() calls made.
  int pipe_servers_created() const;
  int pipe_servers_closed() const;
  // Waits up to `timeout_ms` until `count` pipe servers have been closed.
  bool WaitForPipeClose(int count, int timeout_ms);

  // --- The device bus ---

  using DeviceManagerFactory =
      std::function<wpd::HRESULT(std::unique_ptr<wpd::PortableDeviceManager>*)>;
  using DeviceFactory = std::function<wpd::HRESULT(std::shared_ptr<wpd::PortableDevice>*)>;
  // CreatePortableDeviceManager / CreatePortableDevice call these; without a
  // factory they answer kEFail. The factory runs on the caller's thread,
  // outside the fake's lock.
  void SetPortableDeviceManagerFactory(DeviceManagerFactory factory);
  void SetPortableDeviceFactory(DeviceFactory factory);
  wpd::HRESULT CreatePortableDeviceManager(
      std::unique_ptr<wpd::PortableDeviceManager>* result) override;
  wpd::HRESULT CreatePortableDevice(std::shared_ptr<wpd::PortableDevice>* result) override;

  // Watchers share one count of pending changes: each BroadcastDeviceChange
  // lets one WaitForChange (of any watcher) return true; after
  // StopDeviceWatch every WaitForChange returns false. NewDeviceChangeWatcher
  // returns null after SetDeviceWatchFails(true).
  std::unique_ptr<DeviceChangeWatcher> NewDeviceChangeWatcher() override;
  // Camera locks live in this env, never the system's: a camera locked
  // through it answers kHeldElsewhere until that lock goes.
  CameraLockStatus LockCamera(const std::u16string& id, std::unique_ptr<CameraLock>* lock) override;
  void BroadcastDeviceChange();
  void StopDeviceWatch();
  void SetDeviceWatchFails(bool fail);
  // Number of changes taken by WaitForChange so far, and a wait for it.
  int device_changes_taken() const;
  bool WaitForDeviceChangesTaken(int count, int timeout_ms);

  // --- Files ---

  // The directory TempDirectory returns (a trailing "/" is added). Without a
  // call, the first TempDirectory makes a fresh private directory under the
  // real temporary directory, removed with everything in it by ~FakeEnv.
  void SetTempPath(const std::string& directory);
  std::string TempDirectory() override;
  // The real rule of the Linux platform (platform/linux_picture_path.h), in
  // every build.
  std::string PicturePath(const std::string& directory, const std::string& file_name) override;

  // Faults for the files opened from now on. Writes are counted per file,
  // from 1. A failed open, write, seek or close gives `error_text` as the
  // system's reason (CreatePictureFile's *error, WritableFile::ErrorText).
  struct FileFaults {
    bool fail_open = false;
    int fail_write_number = 0;  // that write returns false; 0: none
    bool fail_all_writes_from_that_number = false;
    bool fail_seek = false;
    bool fail_close = false;
    std::string error_text = "Input/output error";
  };
  void SetFileFaults(const FileFaults& faults);
  // Real files (the implementation of the platform the test runs on), with
  // the faults above.
  std::unique_ptr<WritableFile> OpenWritableFile(const std::string& path) override;
  // Real picture files (the implementation of the platform the test runs
  // on, so a link or a foreign file at the path gives kNameTaken, and any
  // entry at the path of a kNew file), with the faults above: fail_open
  // gives kError.
  PictureFileStatus CreatePictureFile(const std::string& path, PictureFileOpening opening,
                                      std::unique_ptr<WritableFile>* file, std::string* error) override;
  // Paths passed to OpenWritableFile and CreatePictureFile, in call order
  // (failed opens included).
  std::vector<std::string> opened_files() const;
  // The limit for one name (default: Linux's 255 bytes).
  size_t MaxFileNameBytes() override;
  void SetMaxFileNameBytes(size_t bytes);

  // --- Message boxes ---

  struct MessageBoxRecord {
    std::string caption;
    std::string text;
  };
  // Records the box and returns at once; while SetBlockMessageBoxes(true) is
  // in force it waits until the next ReleaseMessageBoxes() (or until
  // blocking is switched off).
  void ShowMessageBox(const std::string& caption, const std::string& text) override;
  std::vector<MessageBoxRecord> message_boxes() const;
  bool WaitForMessageBoxes(size_t count, int timeout_ms);
  void SetBlockMessageBoxes(bool block);
  // Lets every box blocked at this moment return.
  void ReleaseMessageBoxes();
  // Number of ShowMessageBox calls currently blocked.
  int blocked_message_boxes() const;

  // --- The diagnostic log ---

  // Records the line (nothing is written anywhere).
  void WriteLogLine(const std::string& line) override;
  std::vector<std::string> log_lines() const;
  // Waits up to `timeout_ms` for a recorded line containing `text`.
  bool WaitForLogLine(const std::string& text, int timeout_ms);

 private:
  struct State;
  struct PipeSlot;
  class FakePipeServer;
  class FakeWatcher;
  class FaultyFile;

  // All state lives here, shared with the pipe servers, watchers and
  // blocked calls this env handed out: a product thread still blocked in
  // one of them when the env is destroyed stays blocked on live state
  // instead of touching freed memory.
  std::shared_ptr<State> s_;
};

}  // namespace platform

#endif  // TZ_PLATFORM_FAKE_FAKE_ENV_H_
