/*
 * Checks events, semaphores and WaitForAny through what a caller can observe: the index of the
 * signalled object, kWaitTimeout or kWaitFailed. A zero timeout turns a wait into a poll, which
 * keeps many of the checks immediate. A successful wait takes a count from a semaphore but leaves
 * an event set, so the order of the calls within a test is part of what it asserts.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync.h"

namespace platform {
namespace {

constexpr int kLongWaitMs = 20000;

TEST(EventTest, ManualResetStaysSignalledUntilReset) {
  auto event = Event::Create();
  ASSERT_NE(nullptr, event);
  EXPECT_FALSE(event->IsSet());
  EXPECT_EQ(kWaitTimeout, WaitForAny({event.get()}, 0));

  event->Set();
  event->Set();  // collapses into one
  EXPECT_TRUE(event->IsSet());
  EXPECT_EQ(0, WaitForAny({event.get()}, 0));
  EXPECT_EQ(0, WaitForAny({event.get()}, 0));  // a wait takes nothing

  event->Reset();
  EXPECT_FALSE(event->IsSet());
  EXPECT_EQ(kWaitTimeout, WaitForAny({event.get()}, 10));
  event->Reset();  // resetting a reset event is harmless
  event->Set();
  EXPECT_EQ(0, WaitForAny({event.get()}, 0));
}

TEST(EventTest, SetFromAnotherThreadWakesAnUnboundedWait) {
  auto event = Event::Create();
  ASSERT_NE(nullptr, event);
  std::thread setter([&] { event->Set(); });
  // The event stays set, so this passes whether Set runs before or during the wait. A lost wake-up
  // would hang here, because -1 sets no limit.
  EXPECT_EQ(0, WaitForAny({event.get()}, -1));
  setter.join();
}

TEST(SemaphoreTest, CountsUpToItsMaximum) {
  auto sem = Semaphore::Create(1, 3);
  ASSERT_NE(nullptr, sem);
  // The count starts at 1 of 3, so two releases fill it and exactly three waits drain it.
  EXPECT_TRUE(sem->Release());
  EXPECT_TRUE(sem->Release());
  EXPECT_FALSE(sem->Release());  // at the maximum: nothing added
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, WaitForAny({sem.get()}, 0)) << i;
  EXPECT_EQ(kWaitTimeout, WaitForAny({sem.get()}, 10));
  EXPECT_TRUE(sem->Release());
  EXPECT_EQ(0, WaitForAny({sem.get()}, 0));
}

TEST(SemaphoreTest, RefusesBadCounts) {
  // An initial count above the maximum and a maximum of zero are refused; an initial count of zero
  // is valid.
  EXPECT_EQ(nullptr, Semaphore::Create(2, 1));
  EXPECT_EQ(nullptr, Semaphore::Create(0, 0));
  EXPECT_NE(nullptr, Semaphore::Create(0, 99999));
}

TEST(SemaphoreTest, EachCountWakesExactlyOneWaiter) {
  auto sem = Semaphore::Create(0, 1000);
  ASSERT_NE(nullptr, sem);
  constexpr int kWaiters = 4;
  constexpr int kPerWaiter = 50;
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&] {
      for (int i = 0; i < kPerWaiter; ++i) {
        if (WaitForAny({sem.get()}, kLongWaitMs) == 0) ++taken;
      }
    });
  }
  // 4 waiters taking 50 each need 200 counts. The final poll shows that none is left over.
  for (int i = 0; i < kWaiters * kPerWaiter; ++i) {
    while (!sem->Release()) std::this_thread::yield();
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(kWaiters * kPerWaiter, taken.load());
  EXPECT_EQ(kWaitTimeout, WaitForAny({sem.get()}, 0));
}

TEST(WaitForAnyTest, ReturnsTheFirstSignalledInListOrder) {
  auto sem = Semaphore::Create(0, 10);
  auto a = Event::Create();
  auto b = Event::Create();
  ASSERT_TRUE(sem && a && b);
  std::vector<Waitable*> list = {sem.get(), a.get(), b.get()};

  b->Set();
  EXPECT_EQ(2, WaitForAny(list, 0));
  a->Set();
  EXPECT_EQ(1, WaitForAny(list, 0));
  // Both events stay set from here on, so the two counts alone decide when index 0 stops winning.
  sem->Release();
  sem->Release();
  EXPECT_EQ(0, WaitForAny(list, 0));  // the semaphore is first while it holds counts
  EXPECT_EQ(0, WaitForAny(list, 0));
  EXPECT_EQ(1, WaitForAny(list, 0));  // then the events again
}

TEST(WaitForAnyTest, TimesOutAndFailsOnBadLists) {
  auto a = Event::Create();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(kWaitTimeout, WaitForAny({a.get()}, 0));
  EXPECT_EQ(kWaitTimeout, WaitForAny({a.get()}, 30));
  // An empty list or a null entry is a failure, distinct from a timeout, even when the other entry
  // is valid.
  EXPECT_EQ(kWaitFailed, WaitForAny({}, 0));
  EXPECT_EQ(kWaitFailed, WaitForAny({a.get(), nullptr}, 0));
}

}  // namespace
}  // namespace platform
