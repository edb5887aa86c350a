#include "base/slot.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "unit/base/held_timer_thread.h"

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

// The waiter asks its context whether it has ended while it holds the slot's
// lock, the same lock its wake-up callback takes. A deadline that has passed
// before the context's timer came to it must end the wait, not lock up.
TEST(Slot, WaitEndsForADeadlineTheTimerHasNotSeenYet) {
  HeldTimerThread timer;
  ASSERT_TRUE(timer.holding());

  auto slot = std::make_shared<Slot>(1);
  ASSERT_TRUE(slot->tryAcquire());
  auto ctx = Context::withTimeout(Context::background(), 1ms);
  sleepPast(ctx->deadline());
  auto outcome = std::make_shared<std::promise<Slot::Outcome>>();
  auto answer = outcome->get_future();
  // Detached, and owning what it uses, so that a wait that locks up fails
  // the test instead of hanging it; the bound only tells a lock-up.
  std::thread([slot, ctx, outcome] { outcome->set_value(slot->acquire(ctx)); }).detach();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), Slot::Outcome::Ended);
}
