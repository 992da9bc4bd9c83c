/*
 * Checks FakeEnv, an Env whose clock, timers, device changes and failures are moved by the test
 * and which records what was asked of it. Its state belongs to the object, so each test makes its
 * own and starts from nothing. Files are the exception: they are really written, in a temporary
 * directory that goes away with the object. Calls that block run on a second thread, and the test
 * meets them through the WaitFor methods or a future. Short waits of 10 or 20 ms check that
 * something has not happened.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files_os.h"
#include "platform/fake/fake_env.h"
#include "platform/sync.h"
#include "tests/test_files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using RS = PipeServer::ReadStatus;
// An upper limit for waits that should succeed. It is used up only when something is wrong, so it
// can be generous.
constexpr int kLongWaitMs = 20000;

// The timer callbacks are plain functions without an argument, so they count in globals, which the
// timer test resets before use.
std::atomic<int> g_timer_a{0};
std::atomic<int> g_timer_b{0};
void TimerA() { ++g_timer_a; }
void TimerB() { ++g_timer_b; }

// Sleeping adds to both the clock and the slept total, 1000 + 200 = 1200, while AdvanceClock moves
// only the clock, to 1205. Both sleeps are already counted, so a wait with a timeout of 0
// succeeds.
TEST(FakeEnvTest, SleepAdvancesTheManualClockAtOnce) {
  FakeEnv env;
  EXPECT_EQ(0u, env.NowMs());
  env.SleepForMilliseconds(1000);
  env.SleepForMilliseconds(200);
  env.AdvanceClock(5);
  EXPECT_EQ(1205u, env.NowMs());
  EXPECT_EQ(1205u, env.NowMilliseconds());
  EXPECT_EQ(1200u, env.TotalSleptMs());
  EXPECT_TRUE(env.WaitForSleepCalls(2, 0));
}

// FireTimers runs each active timer once, whatever its period: the 200 ms and the 50 ms timer both
// stand at 2 after two calls. An id of 0 means the timer could not be started, so real ids must
// differ from it. The second kill of the same id is not counted.
TEST(FakeEnvTest, TimersFireOnlyWhenTheTestSays) {
  FakeEnv env;
  g_timer_a = 0;
  g_timer_b = 0;
  const uint32_t a = env.StartPeriodicTimer(200, &TimerA);
  const uint32_t b = env.StartPeriodicTimer(50, &TimerB);
  ASSERT_NE(0u, a);
  ASSERT_NE(a, b);
  EXPECT_EQ(2, env.ActiveTimerCount());
  EXPECT_EQ(200u, env.TimerPeriod(a));
  EXPECT_EQ(0, g_timer_a.load());
  env.FireTimers();
  env.FireTimers();
  EXPECT_EQ(2, g_timer_a.load());
  EXPECT_EQ(2, g_timer_b.load());
  env.KillPeriodicTimer(a);
  env.KillPeriodicTimer(a);  // unknown now: ignored
  env.FireTimers();
  EXPECT_EQ(2, g_timer_a.load());
  EXPECT_EQ(3, g_timer_b.load());
  EXPECT_EQ(1, env.ActiveTimerCount());
  EXPECT_EQ(1, env.timers_killed());
  env.SetTimerStartFails(true);
  EXPECT_EQ(0u, env.StartPeriodicTimer(200, &TimerA));
}

TEST(FakeEnvTest, ExitProcessRecordsTheStatusAndNeverReturns) {
  FakeEnv env;
  EXPECT_FALSE(env.exited());
  std::atomic<bool> returned{false};
  // ExitProcess does not come back to its caller even here, so it has to run on a thread of its
  // own while the test waits for the recorded status.
  ASSERT_TRUE(env.StartThread([&env, &returned] {
    env.ExitProcess(1);
    returned = true;  // never reached
  }));
  ASSERT_TRUE(env.WaitForExit(kLongWaitMs));
  EXPECT_EQ(1, env.exit_status());
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(1, env.threads_started());
}

// The lock lasts as long as its object, and a refused attempt leaves the pointer null. The locks
// are declared after env and so are destroyed before it.
TEST(FakeEnvTest, CameraLocksAreKeptInTheEnvUntilTheirObjectGoes) {
  FakeEnv env;
  std::unique_ptr<CameraLock> a, again, b;
  EXPECT_EQ(env.LockCamera(u"camera-a", &a), CameraLockStatus::kLocked);
  EXPECT_EQ(env.LockCamera(u"camera-a", &again), CameraLockStatus::kHeldElsewhere);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(env.LockCamera(u"camera-b", &b), CameraLockStatus::kLocked);
  a.reset();
  EXPECT_EQ(env.LockCamera(u"camera-a", &again), CameraLockStatus::kLocked);
}

TEST(FakeEnvTest, StartThreadCanBeMadeToFail) {
  FakeEnv env;
  env.SetStartThreadFails(true);
  EXPECT_FALSE(env.StartThread([] {}));
}

TEST(FakeEnvTest, PipesCarryFramedMessagesBetweenServerAndPlugIn) {
  FakeEnv env;
  auto server = env.NewPipeServer();
  ASSERT_TRUE(server->Create());
  EXPECT_FALSE(server->Create());
  // WaitForConnection blocks until the plug-in side connects, which this same test does next, so
  // the two need separate threads.
  auto connected = std::async(std::launch::async, [&] { return server->WaitForConnection(); });
  auto plugin = env.ConnectPlugin(kLongWaitMs);
  ASSERT_NE(nullptr, plugin);
  ASSERT_TRUE(connected.get());

  std::vector<char> buffer(kMaxPipeMessageBytes);
  // kPending from ReadMessage means that part of a message has arrived, so the loop waits for
  // more. When the wait itself runs out the lambda also returns kPending, which fails the caller's
  // check instead of hanging.
  auto read_next = [&](size_t* n) {
    for (;;) {
      if (WaitForAny({server->input_ready()}, kLongWaitMs) != 0) return RS::kPending;
      RS rs = server->ReadMessage(buffer.data(), buffer.size(), n);
      if (rs != RS::kPending) return rs;
    }
  };
  ASSERT_TRUE(plugin->Send("request"));
  // A frame is a four-byte length, low byte first, followed by the text. This one announces 3
  // bytes but brings two, so the read below stays pending until "c" completes it. The size 6 is
  // passed because the string holds zero bytes, and the literal is split so that "ab" is not read
  // as part of the hex escape.
  ASSERT_TRUE(plugin->SendRaw(std::string("\x03\x00\x00\x00" "ab", 6)));
  size_t n = 0;
  ASSERT_EQ(RS::kMessage, read_next(&n));
  EXPECT_EQ("request", std::string(buffer.data(), n));
  EXPECT_EQ(RS::kPending, server->ReadMessage(buffer.data(), buffer.size(), &n));
  ASSERT_TRUE(plugin->SendRaw("c"));
  ASSERT_EQ(RS::kMessage, read_next(&n));
  EXPECT_EQ("abc", std::string(buffer.data(), n));

  // The message is 10 bytes over the limit and must be skipped, not delivered. It is sent from
  // another thread so that a Send waiting for room cannot keep the test from reading.
  std::thread big([&] { plugin->Send(std::string(kMaxPipeMessageBytes + 10, 'x')); });
  EXPECT_EQ(RS::kSkipped, read_next(&n));
  big.join();

  // The count returned covers the text alone, without the length in front of it.
  EXPECT_EQ(5u, server->WriteMessage("event", 5));
  std::string got;
  ASSERT_TRUE(plugin->Receive(&got, kLongWaitMs));
  EXPECT_EQ("event", got);
  EXPECT_FALSE(plugin->Receive(&got, 10));  // nothing more

  // Text written before Close must still reach the plug-in, and the closed state shows after it.
  EXPECT_EQ(4u, server->WriteMessage("last", 4));
  server->Close();
  EXPECT_EQ(1, env.pipe_servers_closed());
  ASSERT_TRUE(plugin->Receive(&got, kLongWaitMs));  // not lost by the close
  EXPECT_EQ("last", got);
  EXPECT_TRUE(plugin->WaitForOutputClosed(kLongWaitMs));
}

TEST(FakeEnvTest, PlugInClosingItsEndsBreaksInputAndFailsWrites) {
  FakeEnv env;
  auto server = env.NewPipeServer();
  ASSERT_TRUE(server->Create());
  auto plugin = env.ConnectPlugin(kLongWaitMs);  // before the wait: counts at once
  ASSERT_NE(nullptr, plugin);
  ASSERT_TRUE(server->WaitForConnection());
  // CloseOutput shuts the end the plug-in reads from, so the server's writes fall short. The other
  // direction is separate and stays whole until CloseInput.
  plugin->CloseOutput();
  EXPECT_LT(server->WriteMessage("lost", 4), 4u);
  EXPECT_FALSE(server->IsInputBroken());
  plugin->CloseInput();
  EXPECT_TRUE(server->IsInputBroken());
  // A broken input also sets input_ready. Without that a server waiting for the next message would
  // not wake to learn that the plug-in has gone.
  ASSERT_EQ(0, WaitForAny({server->input_ready()}, kLongWaitMs));
  std::vector<char> buffer(kMaxPipeMessageBytes);
  size_t n;
  EXPECT_EQ(RS::kBroken, server->ReadMessage(buffer.data(), buffer.size(), &n));
}

TEST(FakeEnvTest, PipeCreationAndConnectionCanFail) {
  FakeEnv env;
  env.SetPipeCreateFails(true);
  EXPECT_FALSE(env.NewPipeServer()->Create());
  env.SetPipeCreateFails(false);
  auto server = env.NewPipeServer();
  ASSERT_TRUE(server->Create());
  // The failed Create is not counted, only the successful one.
  EXPECT_EQ(1, env.pipe_servers_created());
  auto connected = std::async(std::launch::async, [&] { return server->WaitForConnection(); });
  // This may run before or after the other thread enters WaitForConnection, and the wait must end
  // with false in both cases.
  env.FailConnection();
  EXPECT_FALSE(connected.get());
  EXPECT_EQ(nullptr, env.ConnectPlugin(0));
}

TEST(FakeEnvTest, DeviceFactoriesAndChanges) {
  FakeEnv env;
  std::unique_ptr<wpd::PortableDeviceManager> manager;
  EXPECT_EQ(wpd::kEFail, env.CreatePortableDeviceManager(&manager));
  std::shared_ptr<wpd::PortableDevice> device;
  EXPECT_EQ(wpd::kEFail, env.CreatePortableDevice(&device));
  int made = 0;
  // Without a factory the answer was kEFail. kSFalse is neither that nor plain success, so seeing
  // it shows that the factory's own result is passed through.
  env.SetPortableDeviceFactory([&made](std::shared_ptr<wpd::PortableDevice>* d) {
    ++made;
    d->reset();
    return wpd::kSFalse;
  });
  EXPECT_EQ(wpd::kSFalse, env.CreatePortableDevice(&device));
  EXPECT_EQ(1, made);

  auto watcher = env.NewDeviceChangeWatcher();
  ASSERT_NE(nullptr, watcher);
  // Changes are counted, not merged: two broadcasts sent before anyone waits satisfy two waits,
  // and the third wait blocks until a third broadcast.
  env.BroadcastDeviceChange();
  env.BroadcastDeviceChange();
  EXPECT_TRUE(watcher->WaitForChange());
  EXPECT_TRUE(watcher->WaitForChange());
  auto third = std::async(std::launch::async, [&] { return watcher->WaitForChange(); });
  EXPECT_EQ(std::future_status::timeout, third.wait_for(std::chrono::milliseconds(20)));
  env.BroadcastDeviceChange();
  EXPECT_TRUE(third.get());
  EXPECT_TRUE(env.WaitForDeviceChangesTaken(3, kLongWaitMs));
  env.StopDeviceWatch();
  // After StopDeviceWatch the wait returns false instead of blocking, so a loop on WaitForChange
  // can end.
  EXPECT_FALSE(watcher->WaitForChange());
  env.SetDeviceWatchFails(true);
  EXPECT_EQ(nullptr, env.NewDeviceChangeWatcher());
}

using tz_test::ReadFile;

TEST(FakeEnvTest, TempDirectoryIsPrivateToTheEnvAndRemovedWithIt) {
  std::string dir;
  {
    // The inner scope destroys the env, so the check after it sees whether the directory has gone.
    FakeEnv env;
    dir = env.TempDirectory();
    ASSERT_EQ('/', dir.back());
    EXPECT_EQ(dir, env.TempDirectory());
    EXPECT_TRUE(fs::is_directory(dir));
    const std::string path = env.PicturePath(dir, "../A.JPG");
    // The slash in the name becomes an underscore, which keeps the file inside dir. dir already
    // ends in a slash and PicturePath adds another, hence the two in a row.
    EXPECT_EQ(dir + "/.._A.JPG", path);
    auto file = env.OpenWritableFile(path);
    ASSERT_NE(nullptr, file);
    ASSERT_TRUE(file->Write("data", 4));
    ASSERT_TRUE(file->Close());
    EXPECT_EQ("data", ReadFile(path));
    EXPECT_EQ(std::vector<std::string>{path}, env.opened_files());
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST(FakeEnvTest, FileFaultsAreInjected) {
  FakeEnv env;
  const std::string dir = env.TempDirectory();
  FakeEnv::FileFaults faults;
  faults.fail_open = true;
  env.SetFileFaults(faults);
  EXPECT_EQ(nullptr, env.OpenWritableFile(dir + "a"));

  faults = FakeEnv::FileFaults();
  // Writes are numbered from 1, and just the second one fails, so the file holds "13". Close
  // reports failure although the data is there.
  faults.fail_write_number = 2;
  faults.fail_close = true;
  env.SetFileFaults(faults);
  auto file = env.OpenWritableFile(dir + "b");
  ASSERT_NE(nullptr, file);
  EXPECT_TRUE(file->Write("1", 1));
  EXPECT_FALSE(file->Write("2", 1));
  EXPECT_TRUE(file->Write("3", 1));
  EXPECT_FALSE(file->Close());
  EXPECT_EQ("13", ReadFile(dir + "b"));

  // Starting from a fresh FileFaults clears the earlier faults, so Close works again below. The
  // first write fails here after three writes to the other file, so the numbering has started
  // again.
  faults = FakeEnv::FileFaults();
  faults.fail_write_number = 1;
  faults.fail_all_writes_from_that_number = true;
  faults.fail_seek = true;
  env.SetFileFaults(faults);
  file = env.OpenWritableFile(dir + "c");
  ASSERT_NE(nullptr, file);
  EXPECT_FALSE(file->Write("1", 1));
  EXPECT_FALSE(file->Write("2", 1));
  EXPECT_FALSE(file->Seek(WritableFile::Origin::kBegin, 0));
  EXPECT_TRUE(file->Close());
}

TEST(FakeEnvTest, PictureFilesAreRealAndTheirFaultsInjected) {
  FakeEnv env;
  const std::string dir = env.TempDirectory();
  std::unique_ptr<WritableFile> file;
  // The expected record of attempts. opened_files lists refused and failed openings too, in order,
  // so each attempt below has its entry: three for a.JPG and one for the failed b.JPG.
  std::vector<std::string> opened;
  ASSERT_TRUE(fs::create_directory(dir + "dir.JPG"));
  EXPECT_EQ(PictureFileStatus::kNameTaken, env.CreatePictureFile(dir + "dir.JPG", PictureFileOpening::kNew, &file, nullptr));
  EXPECT_EQ(nullptr, file);
  opened.push_back(dir + "dir.JPG");
  std::string no_link;
  // Where links cannot be made, this case is left out of both the checks and the expected list.
  // The skip is reported at the very end so that the rest still runs.
  if (tz_test::MakeSymlink(dir + "elsewhere", dir + "link.JPG", &no_link)) {
    EXPECT_EQ(PictureFileStatus::kNameTaken, env.CreatePictureFile(dir + "link.JPG", PictureFileOpening::kRewrite, &file, nullptr));
    EXPECT_EQ(nullptr, file);
    opened.push_back(dir + "link.JPG");
  }
  FakeEnv::FileFaults faults;
  faults.fail_write_number = 1;
  faults.error_text = "No space left on device";
  env.SetFileFaults(faults);
  ASSERT_EQ(PictureFileStatus::kOk, env.CreatePictureFile(dir + "a.JPG", PictureFileOpening::kNew, &file, nullptr));
  EXPECT_EQ("", file->ErrorText());
  EXPECT_FALSE(file->Write("1", 1));
  EXPECT_EQ("No space left on device", file->ErrorText());
  // Drops the first file object before the same path is tried again.
  file.reset();
  // A new file never meets an existing one; the file of an earlier try is
  // opened again.
  EXPECT_EQ(PictureFileStatus::kNameTaken, env.CreatePictureFile(dir + "a.JPG", PictureFileOpening::kNew, &file, nullptr));
  EXPECT_EQ(PictureFileStatus::kOk, env.CreatePictureFile(dir + "a.JPG", PictureFileOpening::kRewrite, &file, nullptr));
  faults.fail_open = true;
  env.SetFileFaults(faults);
  std::string error;
  EXPECT_EQ(PictureFileStatus::kError, env.CreatePictureFile(dir + "b.JPG", PictureFileOpening::kNew, &file, &error));
  EXPECT_EQ("No space left on device", error);
  opened.insert(opened.end(), 3, dir + "a.JPG");
  opened.push_back(dir + "b.JPG");
  EXPECT_EQ(opened, env.opened_files());
  EXPECT_EQ(255u, env.MaxFileNameBytes());
  env.SetMaxFileNameBytes(40);
  EXPECT_EQ(40u, env.MaxFileNameBytes());
  if (!no_link.empty()) GTEST_SKIP() << "the link case: " << no_link;
}

TEST(FakeEnvTest, LogLinesAreRecorded) {
  FakeEnv env;
  env.WriteLogLine("tz-log: one");
  env.WriteLogLine("tz-log: two");
  EXPECT_EQ(std::vector<std::string>({"tz-log: one", "tz-log: two"}), env.log_lines());
  // Part of a line is enough for a match: "two" finds "tz-log: two".
  EXPECT_TRUE(env.WaitForLogLine("two", 1000));
  EXPECT_FALSE(env.WaitForLogLine("three", 10));
}

TEST(FakeEnvTest, MessageBoxesAreRecordedAndCanBlock) {
  FakeEnv env;
  env.ShowMessageBox("Cap", "one");
  ASSERT_EQ(1u, env.message_boxes().size());
  EXPECT_EQ("Cap", env.message_boxes()[0].caption);
  EXPECT_EQ("one", env.message_boxes()[0].text);

  env.SetBlockMessageBoxes(true);
  auto shown = std::async(std::launch::async, [&] { env.ShowMessageBox("Cap", "two"); });
  // The count includes the first box, so 2 is reached when the blocked one appears.
  // ReleaseMessageBoxes must come before shown.get(), which would otherwise wait for ever.
  ASSERT_TRUE(env.WaitForMessageBoxes(2, kLongWaitMs));
  EXPECT_EQ(std::future_status::timeout, shown.wait_for(std::chrono::milliseconds(20)));
  env.ReleaseMessageBoxes();
  shown.get();
  EXPECT_EQ(0, env.blocked_message_boxes());
}

}  // namespace
}  // namespace platform
