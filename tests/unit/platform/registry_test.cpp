#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process.h"

namespace orvane::platform {
namespace {

#ifndef _WIN32
TEST(RegistryTest, NotSupported) {
  auto key = openLocalMachineKey("SOFTWARE");
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(is(key.error(), kErrNotSupported));
}
#else
// A key the test makes with reg.exe under HKLM\SOFTWARE\OrvaneTest.
class RegistryTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = R"(HKLM\SOFTWARE\OrvaneTest)";

  void SetUp() override {
    Remove();
    const std::vector<std::vector<std::string> > adds = {
        {"reg", "add", std::string(kKey) + R"(\Sub One)", "/f"},
        {"reg", "add", std::string(kKey) + R"(\Sub2)", "/f"},
        {"reg", "add", kKey, "/v", "Name", "/t", "REG_SZ", "/d", "value ü", "/f"},
        {"reg", "add", kKey, "/v", "Expand", "/t", "REG_EXPAND_SZ", "/d", "%SystemRoot%\\x", "/f"},
        {"reg", "add", kKey, "/v", "Count", "/t", "REG_DWORD", "/d", "42", "/f"},
    };
    for (const auto& argv : adds) {
      auto r = runProcess(argv, {});
      ASSERT_TRUE(r.ok()) << r.error().message();
      if (r->exit_code != 0) GTEST_SKIP() << "cannot write HKLM here: " << r->out << r->err;
    }
  }
  void TearDown() override { Remove(); }
  void Remove() { (void)runProcess({"reg", "delete", kKey, "/f"}, {}); }
};

TEST_F(RegistryTest, ReadsNamesAndValues) {
  auto key = openLocalMachineKey(R"(SOFTWARE\OrvaneTest)");
  ASSERT_TRUE(key.ok()) << key.error().message();
  auto& k = **key;

  auto subkeys = k.SubkeyNames();
  ASSERT_TRUE(subkeys.ok());
  std::sort(subkeys->begin(), subkeys->end());
  EXPECT_EQ(*subkeys, (std::vector<std::string>{"Sub One", "Sub2"}));
  auto values = k.ValueNames();
  ASSERT_TRUE(values.ok());
  std::sort(values->begin(), values->end());
  EXPECT_EQ(*values, (std::vector<std::string>{"Count", "Expand", "Name"}));

  EXPECT_EQ(*k.StringValue("Name"), "value ü");
  EXPECT_EQ(*k.StringValue("Expand"), "%SystemRoot%\\x");  // not expanded
  EXPECT_EQ(*k.DwordValue("Count"), 42u);

  EXPECT_TRUE(is(k.StringValue("Count").error(), kErrRegistryValueType));
  EXPECT_TRUE(is(k.DwordValue("Name").error(), kErrRegistryValueType));
  auto missing = k.StringValue("Missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is(missing.error(), kErrRegistryNotFound));
  EXPECT_EQ(missing.error().message(), "the system cannot find the file specified");

  auto sub = openLocalMachineKey(R"(SOFTWARE\OrvaneTest\Sub One)");
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE((*sub)->SubkeyNames()->empty());
  auto absent = openLocalMachineKey(R"(SOFTWARE\OrvaneTest\Absent)");
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(is(absent.error(), kErrRegistryNotFound));
}
#endif

}  // namespace
}  // namespace orvane::platform
