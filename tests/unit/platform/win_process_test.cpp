// The process runner on Windows, with tests/fakes/win_test_child.cpp as the
// child (built beside the test binary).
#ifdef _WIN32

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/hex.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testutil/env.h"
#include "testutil/files.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using namespace std::chrono_literals;

// The child is looked up beside the running test binary, so the tests work from whatever folder
// they are started in.
std::string childPath() {
  auto exe = executablePath();
  EXPECT_TRUE(exe.ok());
  return (exe->parent_path() / "orvane_test_child.exe").string();
}

// Takes the steps by value so that the program path can go in front as argv[0]: child({"exit:7"})
// gives the path, then "exit:7". With no steps the result holds the path alone.
std::vector<std::string> child(std::vector<std::string> steps) {
  steps.insert(steps.begin(), childPath());
  return steps;
}

// For runs that must start and finish. A non-zero exit code still counts as a result, so "exit:3"
// passes here and the caller checks the code. A failed run is recorded as a non-fatal failure and
// gives an empty RunResult, so the test carries on to its own checks.
RunResult mustRun(const std::vector<std::string>& argv, const ProcessOptions& opts = {}) {
  auto r = runProcess(argv, opts);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : RunResult{};
}

// A fresh folder, removed afterwards.
class TempDir {
 public:
  TempDir() : path_(uniqueTempName("", "orvane-proc-test-*")) { fs::create_directories(path_); }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(WinRunProcessTest, ArgumentsArriveAsCommandLineToArgvWSplitsThem) {
  // Each entry strains a quoting rule. An empty argument vanishes unless it is quoted. "trail
  // blank\" needs quotes for its blank, and then its last backslash must be doubled or it would
  // escape the closing quote.
  const std::vector<std::string> args = {
      "a b",      "",           "\"quoted\"", R"(trail\)", R"(trail blank\)",   R"(back\\"slash)",
      "&|<>^",    "%PATH%",     "ü 日本",     "tab\tx",    R"(\\server\share)", "a\"\"b",
      "line\nbr", R"(C:\x\ y)", "'single'",
  };
  auto argv = child({"argv"});
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = mustRun(argv);
  std::string want;
  // The child prints each argument as hex on its own line, so "a b" comes back as 612062. The line
  // break inside "line\nbr" therefore cannot be mistaken for the end of an argument, and an empty
  // argument shows as an empty line.
  for (const auto& a : args) want += hexEncode(a) + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(WinRunProcessTest, ExitCodesAndOutputModes) {
  for (int code : {0, 3, 255}) {
    EXPECT_EQ(mustRun(child({"exit:" + std::to_string(code)})).exit_code, code);
  }

  auto r = mustRun(child({"out:out", "err:err"}));
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  ProcessOptions combined;
  combined.combine_output = true;
  // The steps alternate between the streams, so the expected text holds only if both end up in
  // r.out in the order they were written.
  r = mustRun(child({"out:1", "err:2", "out:3", "err:4"}), combined);
  EXPECT_EQ(r.out, "1\n2\n3\n4\n");
  EXPECT_EQ(r.err, "");

  ProcessOptions discard;
  discard.stdout_mode = Output::Null;
  r = mustRun(child({"out:out", "err:err"}), discard);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "err\n");

  TempDir dir;
  ProcessOptions files;
  files.stdout_mode = files.stderr_mode = Output::File;
  files.stdout_path = (dir.path() / "out.txt").string();
  files.stderr_path = (dir.path() / "err.txt").string();
  std::ofstream(files.stdout_path) << "old content, longer than the new";
  r = mustRun(child({"out:o", "err:e", "exit:4"}), files);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(readFile(files.stdout_path), "o\n");  // truncated first
  EXPECT_EQ(readFile(files.stderr_path), "e\n");
}

TEST(WinRunProcessTest, LargeOutputOnBothStreams) {
  // Stderr fills first: a runner that drains stdout before stderr deadlocks.
  auto r = mustRun(child({"bigerr:1048576", "bigout:1048576", "bigerr:3"}));
  // 1048576 + 3: the last step writes to stderr again after stdout has had its megabyte, so both
  // streams must be read to the end.
  EXPECT_EQ(r.err.size(), 1048579u);
  EXPECT_EQ(r.out.size(), 1048576u);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(WinRunProcessTest, ConcurrentRunsDoNotHoldEachOthersPipes) {
  // A long child must not inherit the pipes of a short one started at the
  // same time, or the short run would wait for the long child's end.
  auto [long_ctx, stop_long] = Context::WithCancel(Context::Background());
  auto long_run = std::async(std::launch::async, [&, ctx = long_ctx] {
    return runProcess(child({"out:long", "sleep:60000"}), {}, ctx);
  });
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 10; ++i) {
    // The limit is well below the 60 s the long child sleeps. A short run held up by that child's
    // copy of a pipe thus fails on its deadline instead of passing late.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    auto r = runProcess(child({"out:short"}), {}, ctx);
    cancel();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->out, "short\n");
  }
  // Must come before get(), which would otherwise wait out the long child's sleep.
  stop_long();
  auto lr = long_run.get();
  EXPECT_TRUE(!lr.ok() && is(lr.error(), kErrCanceled));
}

TEST(WinRunProcessTest, CancelKillsChild) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto r = runProcess(child({"sleep:30000"}), {}, ctx);
  // Joined before the first ASSERT, since an early return that destroys a joinable std::thread
  // ends the whole test program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), kErrCanceled)) << r.error().message();

  // Output not captured: the wait itself must watch the context.
  ProcessOptions quiet;
  quiet.stdout_mode = quiet.stderr_mode = Output::Null;
  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), 100ms);
  r = runProcess(child({"sleep:30000"}), quiet, dctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), kErrDeadlineExceeded)) << r.error().message();
  dcancel();
}

TEST(WinRunProcessTest, EnvironmentAndWorkdir) {
  setEnv("ORVANE_PT_INHERITED", "inherited");
  setEnv("ORVANE_PT_REPLACED", "old");
  ProcessOptions opts;
  // Names compare without regard to case, as Windows does.
  opts.env = {{"ORVANE_PT_SET", "a=b c ü"}, {"orvane_pt_replaced", "new"}};
  opts.unset_env = {"Orvane_Pt_Inherited"};
  TempDir dir;
  opts.workdir = dir.path().string();
  auto r = mustRun(child({"env:ORVANE_PT_SET", "env:ORVANE_PT_INHERITED", "env:ORVANE_PT_REPLACED",
                          "env:PATH", "cwd"}),
                   opts);
  // PATH is in neither env nor unset_env, so it must reach the child unchanged: the options adjust
  // the inherited environment and do not replace it.
  auto path = getEnv("PATH").value_or("");
  EXPECT_EQ(r.out, "a=b c ü\n<unset>\nnew\n" + path + "\n" + dir.path().string() + "\n");
  EXPECT_EQ(getEnv("ORVANE_PT_INHERITED"), "inherited");  // ours untouched
  unsetEnv("ORVANE_PT_INHERITED");
  unsetEnv("ORVANE_PT_REPLACED");

  opts.workdir = (dir.path() / "no-such-dir").string();
  // Only the folder is wrong here. The "chdir" prefix tells this failure from one to start the
  // program, and the system's text after it is not compared.
  auto bad = runProcess(child({}), opts);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("chdir " + opts.workdir + ": "))
      << bad.error().message();
}

TEST(WinRunProcessTest, LookPathUsesPathextAndNotTheCurrentFolder) {
  TempDir dir;
  for (const char* f : {"tool.exe", "tool.bat", "other.exe", "noext"})
    std::ofstream(dir.path() / f);
  testutil::ScopedEnv env;
  // The first entry does not exist and must be passed over; the second is in quotes, which have to
  // come off before the folder is searched.
  env.Set("PATH", "C:\\orvane-nowhere;\"" + dir.path().string() + "\"");
  env.Set("PATHEXT", ".BAT;.EXE");  // either case
  auto bat = lookPath("tool");
  auto exe = lookPath("other");
  auto explicit_ext = lookPath("tool.exe");
  // The file exists, but its name has no extension from PATHEXT, so it does not count as a
  // program.
  auto noext = lookPath("noext");
  // A name with a folder is not searched for in PATH, yet still gets its extension from PATHEXT.
  auto in_dir = lookPath((dir.path() / "tool").string());

  ASSERT_TRUE(bat.ok()) << bat.error().message();
  EXPECT_EQ(*bat, (dir.path() / "tool.bat").string());  // PATHEXT order
  EXPECT_EQ(*exe, (dir.path() / "other.exe").string());
  EXPECT_EQ(*explicit_ext, (dir.path() / "tool.exe").string());
  ASSERT_FALSE(noext.ok());
  EXPECT_TRUE(is(noext.error(), kErrExecNotFound));
  EXPECT_EQ(noext.error().message(), "exec: \"noext\": executable file not found in %PATH%");
  EXPECT_EQ(*in_dir, (dir.path() / "tool.bat").string());

  // A bare name fails in the search and gives kErrExecNotFound; a full path skips the search and
  // fails at the start, with a "fork/exec" message.
  auto r = runProcess({"orvane-no-such-program"}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), kErrExecNotFound));
  r = runProcess({"C:\\no\\such\\program.exe"}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("fork/exec C:\\no\\such\\program.exe: "))
      << r.error().message();
}

TEST(WinRunProcessTest, BatchFilesRunButRefuseInterpretedCharacters) {
  TempDir dir;
  auto bat = (dir.path() / "echo.bat").string();
  std::ofstream(bat) << "@echo %~1\r\n";
  auto r = mustRun({bat, "plain"});
  EXPECT_EQ(r.out, "plain\r\n");
  // cmd.exe takes & as the start of another command, so such an argument must come back as an
  // error.
  auto refused = runProcess({bat, "x & echo injected"}, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "exec: argument \"x & echo injected\" cannot be passed safely to a batch file");
}

TEST(WinSpawnProcessTest, WaitAndKill) {
  ProcessOptions quiet;
  quiet.stdout_mode = quiet.stderr_mode = Output::Null;

  auto c = spawnProcess(child({"exit:7"}), quiet);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(*(*c)->Wait(), 7);
  EXPECT_TRUE((*c)->Kill());  // already finished

  c = spawnProcess(child({"sleep:30000"}), quiet);
  ASSERT_TRUE(c.ok());
  EXPECT_GT((*c)->Pid(), 0);
  // An empty optional means the child is still running after the wait.
  EXPECT_FALSE((*c)->WaitFor(20ms).has_value());
  // Kill comes from a second thread while this one is blocked in Wait, which then reports -1 for
  // the killed child.
  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE((*c)->Kill());
  });
  EXPECT_EQ(*(*c)->Wait(), -1);
  killer.join();

  EXPECT_FALSE(spawnProcess(child({}), ProcessOptions{}).ok());  // capture needs runProcess
}

TEST(WinSpawnProcessTest, InterruptReachesTheConsoleHandler) {
  TempDir dir;
  ProcessOptions opts;
  opts.stdout_mode = Output::File;
  opts.stdout_path = (dir.path() / "out.txt").string();
  opts.stderr_mode = Output::Null;
  auto c = spawnProcess(child({"signals"}), opts);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Waits up to 500 x 10 ms, or 5 s, for the child's first line, so that the interrupt is not sent
  // before the child has reported ready. Output goes to a file because it has to be read while the
  // child still runs.
  for (int i = 0; i < 500 && readFile(opts.stdout_path).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(readFile(opts.stdout_path), "ready\n");
  if (Error err = (*c)->Interrupt()) {
    (*c)->Kill();
    (void)(*c)->Wait();
    // wine has no console to carry the event; scripts/test-windows.sh checks
    // the handler there with a real signal instead.
    GTEST_SKIP() << "console control events unavailable here: " << err.message();
  }
  // An empty optional does not equal 0, so running out of time fails here just as a wrong exit
  // code does.
  EXPECT_EQ((*c)->WaitFor(10s), 0);
  EXPECT_EQ(readFile(opts.stdout_path), "ready\nsignal:interrupt\n");
}

}  // namespace
}  // namespace orvane::platform

#endif  // _WIN32
