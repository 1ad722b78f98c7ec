// The runner never uses a shell; these tests use /bin/sh as the child only.
#ifndef _WIN32

#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/platform.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

ProcessOptions capture() { return ProcessOptions{}; }

RunResult mustRun(const std::vector<std::string>& argv, const ProcessOptions& opts = capture()) {
  auto r = runProcess(argv, opts);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : RunResult{};
}

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(RunProcessTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"a b",        "it's", "\"quoted\"",  "",
                                         "$HOME",      "*",    "back\\slash", "semi;colon|pipe",
                                         "line\nbreak"};
  std::vector<std::string> argv = {"sh", "-c", "printf '%s|' \"$@\"", "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string want;
  for (const auto& a : args) want += a + "|";
  auto r = mustRun(argv);  // "sh" found on PATH
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcessTest, ExitCodes) {
  const std::pair<std::string, int> cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -1}};
  for (const auto& [script, code] : cases) EXPECT_EQ(mustRun(sh(script)).exit_code, code) << script;
}

TEST(RunProcessTest, OutputModes) {
  auto r = mustRun(sh("echo out; echo err >&2"));
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  ProcessOptions combined;
  combined.combine_output = true;
  r = mustRun(sh("echo 1; echo 2 >&2; echo 3; echo 4 >&2"), combined);
  EXPECT_EQ(r.out, "1\n2\n3\n4\n");
  EXPECT_EQ(r.err, "");

  ProcessOptions discard;
  discard.stdout_mode = Output::Null;
  r = mustRun(sh("echo out; echo err >&2"), discard);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "err\n");

  // ToStderr sends the child's stdout to this process's fd 2.
  ProcessOptions to_stderr;
  to_stderr.stdout_mode = Output::ToStderr;
  to_stderr.stderr_mode = Output::Null;
  testing::internal::CaptureStderr();
  r = mustRun(sh("echo visible; echo hidden >&2"), to_stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "visible\n");
  EXPECT_EQ(r.out, "");
}

TEST(RunProcessTest, LargeOutputOnBothStreams) {
  // Stderr fills first: a runner that drains stdout before stderr deadlocks.
  auto r =
      mustRun(sh("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; "
                 "head -c 3 /dev/zero >&2"));
  EXPECT_EQ(r.err.size(), 1048579u);
  EXPECT_EQ(r.out.size(), 1048576u);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcessTest, CancelKillsChild) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto r = runProcess({"sleep", "30"}, capture(), ctx);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), kErrCanceled)) << r.error().message();

  // Output not captured: the wait itself must watch the context.
  ProcessOptions inherit;
  inherit.stdout_mode = inherit.stderr_mode = Output::Null;
  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), 100ms);
  r = runProcess({"sleep", "30"}, inherit, dctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), kErrDeadlineExceeded)) << r.error().message();
  dcancel();

  // Already cancelled: nothing starts.
  r = runProcess({"/no/such/program"}, capture(), ctx);
  EXPECT_TRUE(!r.ok() && is(r.error(), kErrCanceled));
}

TEST(RunProcessTest, EnvironmentAndWorkdir) {
  setEnv("ORVANE_PT_INHERITED", "inherited");
  setEnv("ORVANE_PT_REPLACED", "old");
  ProcessOptions opts;
  opts.env = {{"ORVANE_PT_SET", "a=b c"}, {"ORVANE_PT_REPLACED", "new"}};
  opts.unset_env = {"ORVANE_PT_INHERITED"};
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  opts.workdir = dir.string();
  auto r = mustRun(sh("echo \"${ORVANE_PT_SET-unset}|${ORVANE_PT_INHERITED-unset}|"
                      "${ORVANE_PT_REPLACED}\"; pwd -P"),
                   opts);
  EXPECT_EQ(r.out, "a=b c|unset|new\n" + dir.string() + "\n");
  // The parent's environment is untouched.
  EXPECT_EQ(getEnv("ORVANE_PT_INHERITED"), "inherited");
  unsetEnv("ORVANE_PT_INHERITED");
  unsetEnv("ORVANE_PT_REPLACED");
  EXPECT_FALSE(getEnv("ORVANE_PT_INHERITED").has_value());

  opts.workdir = (dir / "orvane-no-such-dir").string();
  auto bad = runProcess(sh("true"), opts);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "chdir " + opts.workdir + ": no such file or directory");
}

TEST(RunProcessTest, ChildGetsOnlyStandardDescriptors) {
  // ls lists its own descriptors: 0-2 plus the one it opened for the listing.
  auto r = mustRun({"ls", "/proc/self/fd"});
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(RunProcessTest, MissingProgram) {
  auto r = runProcess({"orvane-no-such-program"}, capture());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), kErrExecNotFound));
  EXPECT_EQ(r.error().message(),
            "exec: \"orvane-no-such-program\": executable file not found in $PATH");

  r = runProcess({"/no/such/program"}, capture());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fork/exec /no/such/program: no such file or directory");

  auto found = lookPath("sh");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(std::filesystem::path(*found).is_absolute()) << *found;
  EXPECT_EQ(*lookPath("./relative/tool"), "./relative/tool");
}

TEST(SpawnProcessTest, WaitInterruptAndKill) {
  ProcessOptions quiet;
  quiet.stdout_mode = quiet.stderr_mode = Output::Null;

  auto child = spawnProcess(sh("exit 7"), quiet);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto code = (*child)->Wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 7);
  EXPECT_TRUE((*child)->Kill());  // already finished

  child = spawnProcess({"sleep", "30"}, quiet);
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_GT((*child)->Pid(), 0);
  EXPECT_FALSE((*child)->WaitFor(20ms).has_value());
  EXPECT_FALSE((*child)->Interrupt());
  EXPECT_EQ((*child)->WaitFor(10s), -1);

  // Kill from another thread while Wait blocks.
  child = spawnProcess({"sleep", "30"}, quiet);
  ASSERT_TRUE(child.ok());
  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE((*child)->Kill());
  });
  code = (*child)->Wait();
  killer.join();
  EXPECT_EQ(*code, -1);

  auto capture_child = spawnProcess({"true"}, ProcessOptions{});
  EXPECT_FALSE(capture_child.ok());
}

}  // namespace
}  // namespace orvane::platform

#endif  // _WIN32
