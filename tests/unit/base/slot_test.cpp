#include "base/slot.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ombrel;
using namespace std::chrono_literals;

TEST(Slot, TryAcquireTakesOnlyFreeSlots) {
  Slot slot(2);
  EXPECT_TRUE(slot.tryAcquire());
  EXPECT_TRUE(slot.tryAcquire());
  EXPECT_FALSE(slot.tryAcquire());
  slot.release();
  EXPECT_TRUE(slot.tryAcquire());
}

TEST(Slot, WaitEndsWithItsReason) {
  Slot slot(1);
  ASSERT_TRUE(slot.tryAcquire());
  EXPECT_EQ(slot.acquire(Context::background(), nullptr, Clock::now() + 20ms),
            Slot::Outcome::TimedOut);
  auto ctx = Context::withTimeout(Context::background(), 20ms);
  EXPECT_EQ(slot.acquire(ctx), Slot::Outcome::Ended);
  auto stop = Context::withCancel(Context::background());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop->cancel();
  });
  EXPECT_EQ(slot.acquire(Context::background(), stop), Slot::Outcome::Stopped);
}

TEST(Slot, ReleaseWakesAWaiter) {
  Slot slot(1);
  ASSERT_TRUE(slot.tryAcquire());
  std::jthread releaser([&] {
    std::this_thread::sleep_for(10ms);
    slot.release();
  });
  EXPECT_EQ(slot.acquire(Context::background(), nullptr, Clock::now() + 10s),
            Slot::Outcome::Acquired);
}
