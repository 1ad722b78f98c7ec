#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvane {
namespace {

using std::chrono::milliseconds;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(milliseconds(1)));
}

TEST(ContextTest, CancelPropagatesToDescendantsOnly) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(is(child.err(), kErrCanceled));
  EXPECT_TRUE(is(grandchild.err(), kErrCanceled));
  EXPECT_FALSE(parent.err());
  EXPECT_FALSE(sibling.err());

  cancel_parent();
  EXPECT_EQ(parent.err().message(), "context canceled");
  EXPECT_TRUE(is(sibling.err(), kErrCanceled));
  cancel_parent();  // a second call is harmless
  EXPECT_TRUE(is(parent.err(), kErrCanceled));
}

TEST(ContextTest, ChildOfCancelledParentIsBornCancelled) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_TRUE(is(child.err(), kErrCanceled));
  EXPECT_TRUE(child.WaitFor(milliseconds(0)));
  bool fired = false;
  child.OnCancel([&] { fired = true; });
  EXPECT_TRUE(fired);
}

TEST(ContextTest, DeadlineExpires) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(20));
  EXPECT_FALSE(ctx.err());
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
  EXPECT_TRUE(is(ctx.err(), kErrDeadlineExceeded));
  cancel();  // the first reason stays
  EXPECT_TRUE(is(ctx.err(), kErrDeadlineExceeded));
}

TEST(ContextTest, ChildInheritsTheEarlierDeadline) {
  auto [parent, cancel_parent] = Context::WithTimeout(Context::Background(), milliseconds(20));
  auto [child, cancel_child] = Context::WithTimeout(parent, std::chrono::hours(1));
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  child.Wait();
  EXPECT_TRUE(is(child.err(), kErrDeadlineExceeded));
}

TEST(ContextTest, OnCancelFiresOnce) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  int calls = 0;
  child.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  cancel_child();
  cancel_parent();
  cancel_child();
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> woke{false};
  std::thread waiter([&woke, c = ctx] {
    c.Wait();
    woke = true;
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(woke);
  cancel();
  waiter.join();
  EXPECT_TRUE(woke);

  // WaitFor returns as soon as another thread cancels, not at its limit.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel2] {
    std::this_thread::sleep_for(milliseconds(20));
    c();
  });
  EXPECT_TRUE(ctx2.WaitFor(std::chrono::hours(1)));
  canceller.join();
}

TEST(ContextTest, CancelFunctionOutlivingTheContextIsSafe) {
  std::function<void()> cancel;
  {
    auto [ctx, c] = Context::WithCancel(Context::Background());
    cancel = c;
  }
  cancel();
}

}  // namespace
}  // namespace orvane
