#include "core/error.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(ErrorTest, WrapKeepsIdentityThroughTheChain) {
  const Error sentinel = Error::New("backup stopped");
  Error inner = wrapf(sentinel, "{}: vm {} failed", sentinel.message(), "web01");
  Error outer = wrap("hyperv: export", inner);

  EXPECT_EQ(outer.message(), "hyperv: export: backup stopped: vm web01 failed");
  EXPECT_TRUE(is(outer, sentinel));
  EXPECT_TRUE(is(outer, inner));
  // Same text, different value: not the same error.
  EXPECT_FALSE(is(outer, Error::New("backup stopped")));
  EXPECT_FALSE(is(sentinel, outer));
}

TEST(ErrorTest, AbsentErrors) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(wrap("prefix", none));
  EXPECT_FALSE(is(none, kErrEOF));
  EXPECT_FALSE(is(kErrEOF, none));

  Result<int> r{Error()};
  EXPECT_FALSE(r.ok()) << "a Result built from no error must not read as success";
}

TEST(ErrorTest, JoinDropsAbsentErrors) {
  const Error a = Error::New("first");
  const Error b = errorf("second {}", 2);

  EXPECT_FALSE(joinErrors({}));
  EXPECT_FALSE(joinErrors({Error(), Error()}));

  Error one = joinErrors({Error(), a, Error()});
  EXPECT_EQ(one.message(), "first");
  EXPECT_TRUE(is(one, a));

  Error both = joinErrors({a, Error(), b});
  EXPECT_EQ(both.message(), "first\nsecond 2");
  EXPECT_TRUE(is(both, a));
  EXPECT_TRUE(is(both, b));
  EXPECT_FALSE(is(both, kErrEOF));

  // Identity survives a wrap around the joined error as well.
  Error wrapped = wrap("cleanup", joinErrors({kErrTimeout, b}));
  EXPECT_EQ(wrapped.message(), "cleanup: i/o timeout\nsecond 2");
  EXPECT_TRUE(is(wrapped, kErrTimeout));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<std::string> ok = std::string("value");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "value");
  EXPECT_EQ(ok->size(), 5u);

  Result<std::string> bad = wrap("load", kErrEOF);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(is(bad.error(), kErrEOF));
}

}  // namespace
}  // namespace orvane
