#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "unit/base/held_timer_thread.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// Only guards against a test that would hang: a wait that passes ends long before.
constexpr auto kHangGuard = 10s;

}  // namespace

TEST(Context, BackgroundNeverEnds) {
  auto ctx = Context::background();
  EXPECT_FALSE(ctx->done());
  EXPECT_FALSE(ctx->err().has_value());
  EXPECT_FALSE(ctx->sleepFor(1ms));
}

TEST(Context, CancelEndsChildrenWithCanceledReason) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withTimeout(parent, 1h);
  parent->cancel();
  ASSERT_TRUE(child->done());
  EXPECT_TRUE(child->err()->is(kCanceledKind));
  EXPECT_FALSE(child->err()->isDeadline());
  EXPECT_EQ(child->err()->text(), "context canceled");
}

TEST(Context, DeadlineEndsContextAndRunsCallbacks) {
  auto ctx = Context::withTimeout(Context::background(), 30ms);
  std::promise<void> called;
  auto callback = called.get_future();
  Context::Subscription sub(ctx, [&] { called.set_value(); });
  ctx->wait();
  EXPECT_TRUE(ctx->err()->isDeadline());
  // The timer thread runs the callbacks after it has woken the waiters.
  EXPECT_EQ(callback.wait_for(kHangGuard), std::future_status::ready);
}

TEST(Context, ChildTakesEarlierParentDeadline) {
  auto parent = Context::withTimeout(Context::background(), 20ms);
  auto child = Context::withTimeout(parent, 1h);
  EXPECT_EQ(child->deadline(), parent->deadline());
  EXPECT_TRUE(child->sleepFor(5s));
  EXPECT_TRUE(child->err()->isDeadline());
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto parent = Context::withCancel(Context::background());
  parent->cancel();
  auto child = Context::withCancel(parent);
  EXPECT_TRUE(child->done());
}

TEST(Context, RemovedCallbackNeverRuns) {
  auto ctx = Context::withCancel(Context::background());
  bool called = false;
  auto id = ctx->onDone([&] { called = true; });
  ctx->removeCallback(id);
  ctx->cancel();
  EXPECT_FALSE(called);
}

TEST(Context, CallbackRegisteredAfterEndRunsAtOnce) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  bool called = false;
  ctx->onDone([&] { called = true; });
  EXPECT_TRUE(called);
}

// A waiter asks `done` under the lock that its wake-up callback takes (a slot,
// a hand-over queue). When the deadline has passed but the timer thread has not
// come to it yet, `done` must answer without running that callback on the
// waiter's thread, which would lock the waiter's own lock a second time.
TEST(Context, DoneAfterTheDeadlineLeavesTheCallbacksToTheTimerThread) {
  HeldTimerThread timer;
  ASSERT_TRUE(timer.holding());

  auto ctx = Context::withTimeout(Context::background(), 1ms);
  std::atomic<bool> called{false};
  std::promise<bool> calledHere;
  auto callback = calledHere.get_future();
  const auto here = std::this_thread::get_id();
  Context::Subscription sub(ctx, [&] {
    called = true;
    calledHere.set_value(std::this_thread::get_id() == here);
  });
  sleepPast(ctx->deadline());
  EXPECT_TRUE(ctx->done());
  EXPECT_TRUE(ctx->err().has_value() && ctx->err()->isDeadline());
  EXPECT_TRUE(ctx->sleepFor(1h));
  EXPECT_FALSE(called);

  timer.release();
  ASSERT_EQ(callback.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_FALSE(callback.get());
}

TEST(Context, CallbacksRunOnceWhenCancelledAfterTheDeadlineWasSeen) {
  auto ctx = Context::withTimeout(Context::background(), 1ms);
  std::atomic<int> calls{0};
  Context::Subscription sub(ctx, [&] { ++calls; });
  sleepPast(ctx->deadline());
  EXPECT_TRUE(ctx->done());
  ctx->cancel();
  EXPECT_TRUE(ctx->err()->isDeadline());

  // The timer thread ends contexts one at a time in the order of their
  // deadlines: once it has ended one with a later deadline, it is done with
  // `ctx`, whether it ran the callback itself or found `cancel` running it.
  auto later = Context::withTimeout(Context::background(), 1ms);
  ASSERT_GT(later->deadline(), ctx->deadline());
  std::promise<void> laterEnded;
  auto timerPassed = laterEnded.get_future();
  Context::Subscription afterCtx(later, [&] { laterEnded.set_value(); });
  ASSERT_EQ(timerPassed.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(calls, 1);
}

// True when `fd` is readable within `wait`.
bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ContextWakeFd, BecomesReadableWhenTheContextEndsAndStaysSo) {
  auto ctx = Context::withCancel(Context::background());
  ContextWakeFd ended(ctx);
  ASSERT_TRUE(ended.valid());
  EXPECT_EQ(ended.error(), 0);
  EXPECT_FALSE(readable(ended.fd(), 0ms));
  std::jthread canceller([&] { ctx->cancel(); });
  EXPECT_TRUE(readable(ended.fd(), 10s));
  EXPECT_TRUE(readable(ended.fd(), 0ms));
}

TEST(ContextWakeFd, IsReadableAtOnceForAnEndedContextOrAPassedDeadline) {
  auto cancelled = Context::withCancel(Context::background());
  cancelled->cancel();
  ContextWakeFd ended(cancelled);
  EXPECT_TRUE(readable(ended.fd(), 0ms));

  ContextWakeFd timedOut(Context::withTimeout(Context::background(), 1ms));
  EXPECT_TRUE(readable(timedOut.fd(), 10s));
}

TEST(ClockArithmetic, AddsWithinRangeAndStopsAtTheEndOfIt) {
  EXPECT_EQ(sumOrMax(2s, 3s), 5s);
  EXPECT_EQ(sumOrMax(0s, 0s), 0s);
  EXPECT_EQ(sumOrMax(Clock::duration::max() - 2s, 2s), Clock::duration::max()) << "just fits";
  EXPECT_EQ(sumOrMax(Clock::duration::max() - 1s, 2s), Clock::duration::max()) << "would overflow";
  EXPECT_EQ(sumOrMax(1s, Clock::duration::max()), Clock::duration::max());

  const Clock::time_point before = Clock::now();
  const Clock::time_point inAnHour = timeAfter(1h);
  EXPECT_GE(inAnHour, before + 1h);
  EXPECT_LE(inAnHour, Clock::now() + 1h);
  EXPECT_EQ(timeAfter(Clock::duration::max()), Clock::time_point::max()) << "never, not the past";
}
