/*
 * Checks the process's real environment, Env::Default(), against the operating system: threads,
 * sleeps, the clock, pipe sockets, camera locks and process exit. Env::Current() gives that same
 * object until a test installs another. Sockets and locks depend on XDG_RUNTIME_DIR, so those
 * tests point it at fresh temporary directories and put the old value back at the end. The exit
 * tests run as googletest death tests, in a child process, because ExitProcess ends the process
 * that calls it.
 */
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/sync.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Counts the calls that come through the wrapper and passes them on, which shows whether Current()
// really leads to it.
class CountingEnv : public EnvWrapper {
 public:
  explicit CountingEnv(Env* target) : EnvWrapper(target) {}
  std::string TempDirectory() override {
    ++calls;
    return EnvWrapper::TempDirectory();
  }
  int calls = 0;
};

TEST(EnvTest, CurrentIsDefaultUntilATestInstallsAnother) {
  Env* def = Env::Default();
  ASSERT_NE(nullptr, def);
  EXPECT_EQ(def, Env::Default());
  EXPECT_EQ(def, Env::Current());
  CountingEnv wrapper(def);
  Env::SetCurrent(&wrapper);
  EXPECT_EQ(&wrapper, Env::Current());
  EXPECT_EQ(def->TempDirectory(), Env::Current()->TempDirectory());
  EXPECT_EQ(1, wrapper.calls);
  // A null pointer brings the default back. It must be done before the wrapper, a local object,
  // goes out of scope, or Current() would point at a dead object.
  Env::SetCurrent(nullptr);
  EXPECT_EQ(def, Env::Current());
}

TEST(EnvTest, DefaultStartsThreadsAndSleeps) {
  Env* env = Env::Default();
  auto done = Event::Create();
  ASSERT_NE(nullptr, done);
  ASSERT_TRUE(env->StartThread([&done] {
    Env::Default()->SleepForMilliseconds(1);
    done->Set();
  }));
  // The result is the index of the event that was set, so 0 means the thread ran and finished its
  // sleep.
  EXPECT_EQ(0, WaitForAny({done.get()}, 20000));
  env->EnterMultithreadedApartment();
  env->LeaveApartment();
}

// The monotonic clock never goes back and has moved on across a sleep
// (longer than a Windows clock tick of about 16 ms).
TEST(EnvTest, DefaultClockMovesOnAcrossASleep) {
  Env* env = Env::Default();
  const uint64_t before = env->NowMilliseconds();
  env->SleepForMilliseconds(50);
  const uint64_t after = env->NowMilliseconds();
  EXPECT_GT(after, before);
  // Two readings in a row may fall in the same millisecond, so equal is allowed here.
  EXPECT_GE(env->NowMilliseconds(), after);
}

TEST(EnvTest, DefaultPipeServerLivesInTheRuntimeDirectory) {
  std::string pattern = fs::temp_directory_path().string() + "/tz-env-XXXXXX";
  // mkdtemp writes the chosen name over the six X characters, so it needs the string's own buffer.
  ASSERT_NE(nullptr, ::mkdtemp(&pattern[0]));
  const char* old = ::getenv("XDG_RUNTIME_DIR");
  // The value is copied because setenv may make the pointer from getenv invalid. Later the pointer
  // is only tested for null.
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
  {
    auto server = Env::Default()->NewPipeServer();
    ASSERT_TRUE(server->Create());
    EXPECT_TRUE(fs::is_socket(pattern + "/tether_zelvan-plugin-input"));
    EXPECT_TRUE(fs::is_socket(pattern + "/tether_zelvan-plugin-output"));
    // The first server still holds both socket names, so a second one in the same directory must
    // fail.
    EXPECT_FALSE(Env::Default()->NewPipeServer()->Create());
  }
  // Destroying a server that never connected removes its sockets.
  EXPECT_FALSE(fs::exists(pattern + "/tether_zelvan-plugin-input"));
  if (old) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  fs::remove_all(pattern);
}

TEST(EnvTest, DefaultCameraLockIsHeldPerCameraAndRuntimeDirectoryAndLeavesNoFile) {
  std::string dirs[2];
  for (std::string& dir : dirs) {
    dir = fs::temp_directory_path().string() + "/tz-env-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(&dir[0]));
  }
  const char* old = ::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  Env* env = Env::Default();
  // Sets the directory before each attempt, so one process can act in two runtime directories in
  // turn.
  auto lock = [env](const std::string& dir, const std::u16string& id, std::unique_ptr<CameraLock>* held) {
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    return env->LockCamera(id, held);
  };
  std::unique_ptr<CameraLock> a, again, b, elsewhere;
  EXPECT_EQ(lock(dirs[0], u"usb-camera-a", &a), CameraLockStatus::kLocked);
  EXPECT_EQ(lock(dirs[0], u"usb-camera-a", &again), CameraLockStatus::kHeldElsewhere);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(lock(dirs[0], u"usb-camera-b", &b), CameraLockStatus::kLocked);
  // Another runtime directory is another user's or test's world.
  EXPECT_EQ(lock(dirs[1], u"usb-camera-a", &elsewhere), CameraLockStatus::kLocked);
  // Two locks are held at this moment, and still nothing shows in the directory.
  EXPECT_TRUE(fs::is_empty(dirs[0]));
  a.reset();
  EXPECT_EQ(lock(dirs[0], u"usb-camera-a", &again), CameraLockStatus::kLocked);
  if (old) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  for (const std::string& dir : dirs) fs::remove_all(dir);
}

// stderr is normally unbuffered. With full buffering the line appears only if ExitProcess flushes
// it.
TEST(EnvTest, ExitProcessFlushesAndExitsWithTheStatus) {
  EXPECT_EXIT(
      {
        std::setvbuf(stderr, nullptr, _IOFBF, 1024);
        std::fputs("buffered line\n", stderr);
        Env::Default()->ExitProcess(1);
      },
      ::testing::ExitedWithCode(1), "buffered line");
}

// A global object whose destructor would trip over a thread that is still
// using it: ending the process must not run it under that thread.
struct BusyGlobal {
  std::atomic<bool> alive{true};
  ~BusyGlobal() {
    alive = false;
    std::abort();
  }
};

// The detached thread reads busy until the process ends. If ExitProcess ran static destructors,
// abort would end the child by a signal instead of status 1.
TEST(EnvTest, ExitProcessDoesNotDestroyGlobalsUnderRunningThreads) {
  EXPECT_EXIT(
      {
        static BusyGlobal busy;
        std::thread([] {
          while (busy.alive) std::this_thread::yield();
        }).detach();
        Env::Default()->ExitProcess(1);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace platform
