#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/timer_linux.h"

namespace platform {
namespace {

constexpr auto kLongWait = std::chrono::seconds(20);

std::mutex g_mu;
std::condition_variable g_cv;
int g_ticks = 0;  // guarded by g_mu
std::atomic<bool> g_in_callback{false};

void CountingCallback() {
  g_in_callback = true;
  // Long enough that a kill often lands while the callback runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_ticks;
  }
  g_cv.notify_all();
  g_in_callback = false;
}

int Ticks() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_ticks;
}

bool WaitForTicks(int count) {
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, kLongWait, [&] { return g_ticks >= count; });
}

TEST(PeriodicTimerTest, TicksRepeatedlyUntilKilled) {
  const uint32_t id = StartLinuxPeriodicTimer(1, &CountingCallback);
  ASSERT_NE(0u, id);
  const int start = Ticks();
  ASSERT_TRUE(WaitForTicks(start + 5));
  KillLinuxPeriodicTimer(id);
  // Once Kill has returned the callback is not running and never runs again.
  EXPECT_FALSE(g_in_callback.load());
  const int after_kill = Ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // many periods
  EXPECT_EQ(after_kill, Ticks());
  KillLinuxPeriodicTimer(id);  // a second kill is ignored
}

TEST(PeriodicTimerTest, KillIsSafeAtAnyMomentOfTheCallback) {
  for (int round = 0; round < 50; ++round) {
    const uint32_t id = StartLinuxPeriodicTimer(1, &CountingCallback);
    ASSERT_NE(0u, id);
    if (round % 2 == 0) {
      ASSERT_TRUE(WaitForTicks(Ticks() + 1));
    }
    KillLinuxPeriodicTimer(id);
    EXPECT_FALSE(g_in_callback.load()) << round;
  }
}

TEST(PeriodicTimerTest, IdentifiersAreDistinctAndUnknownOnesIgnored) {
  const uint32_t a = StartLinuxPeriodicTimer(1000, &CountingCallback);
  const uint32_t b = StartLinuxPeriodicTimer(1000, &CountingCallback);
  ASSERT_NE(0u, a);
  ASSERT_NE(0u, b);
  EXPECT_NE(a, b);
  KillLinuxPeriodicTimer(0);
  KillLinuxPeriodicTimer(0xFFFFFFF0u);
  // Killing a timer waiting out a long period returns promptly.
  KillLinuxPeriodicTimer(a);
  KillLinuxPeriodicTimer(b);
  EXPECT_EQ(0u, StartLinuxPeriodicTimer(10, nullptr));
}

}  // namespace
}  // namespace platform
