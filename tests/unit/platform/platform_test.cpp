#include "platform/platform.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(UniqueTempNameTest, ReplacesLastStar) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto p = uniqueTempName("/work/x", "snapshot-manifest-*.json");
    EXPECT_EQ(p.parent_path(), std::filesystem::path("/work/x"));
    auto name = p.filename().string();
    ASSERT_TRUE(name.starts_with("snapshot-manifest-") && name.ends_with(".json")) << name;
    EXPECT_GT(name.size(), std::string("snapshot-manifest-.json").size());
    EXPECT_EQ(name.find('*'), std::string::npos);
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 20u);

  auto two = uniqueTempName("/d", "a*b*c").filename().string();
  EXPECT_TRUE(two.starts_with("a*b") && two.ends_with("c") && two.size() > 5) << two;
  auto none = uniqueTempName("/d", "plain-").filename().string();
  EXPECT_TRUE(none.starts_with("plain-") && none.size() > 6) << none;
  EXPECT_FALSE(uniqueTempName("", "x-*").parent_path().empty());
}

TEST(EnvTest, SetGetUnset) {
  EXPECT_FALSE(getEnv("ORVANE_ENV_TEST_UNSET").has_value());
  setEnv("ORVANE_ENV_TEST", "v=1 ü");
  EXPECT_EQ(getEnv("ORVANE_ENV_TEST"), "v=1 ü");
  setEnv("ORVANE_ENV_TEST", "");
  EXPECT_EQ(getEnv("ORVANE_ENV_TEST"), "");  // set but empty is not absent
  unsetEnv("ORVANE_ENV_TEST");
  EXPECT_FALSE(getEnv("ORVANE_ENV_TEST").has_value());
}

#ifdef _WIN32
TEST(IdentityTest, ExecutableAndAccount) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "orvane_unit_tests.exe");
  EXPECT_FALSE(exe->string().starts_with("\\\\?\\")) << exe->string();

  auto account = currentAccount();
  EXPECT_TRUE(account.sid.starts_with("S-1-5-")) << account.sid;
  auto slash = account.username.find('\\');
  ASSERT_NE(slash, std::string::npos) << account.username;
  EXPECT_GT(slash, 0u);
  EXPECT_LT(slash + 1, account.username.size());
  EXPECT_STREQ(platformName(), "windows");
}
#else
TEST(IdentityTest, ExecutableAndAccount) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "orvane_unit_tests");

  auto id = runProcess({"id", "-un"}, {});
  ASSERT_TRUE(id.ok() && id->exit_code == 0);
  EXPECT_EQ(currentAccount().username + "\n", id->out);
  EXPECT_EQ(currentAccount().sid, "");
  EXPECT_STREQ(platformName(), "linux");
}

// Installs handlers for the whole process, so everything about signals is
// in this one test.
TEST(ShutdownSignalsTest, FirstSignalOnceLaterAbsorbed) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  notifyShutdownSignals([&](const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    names.push_back(name);
    cv.notify_all();
  });

  std::raise(SIGTERM);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !names.empty(); }));
  }
  std::raise(SIGINT);
  std::raise(SIGHUP);
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(names, std::vector<std::string>{"terminated"});
  }

  // SIGPIPE is now ignored here, but a child must start with the default
  // action: a shell that ignored it on entry could not be killed by it.
  auto r = runProcess({"/bin/sh", "-c", "kill -PIPE $$; echo survived"}, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->exit_code, -1);
}
#endif

}  // namespace
}  // namespace orvane::platform
