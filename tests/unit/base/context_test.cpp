#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace ombrel;
using namespace std::chrono_literals;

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
  std::atomic<bool> called{false};
  Context::Subscription sub(ctx, [&] { called = true; });
  ctx->wait();
  EXPECT_TRUE(ctx->err()->isDeadline());
  for (int i = 0; i < 100 && !called; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(called);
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
