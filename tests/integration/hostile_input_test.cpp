// Input a hostile or careless local process can send the real helper, and
// results too large for one frame: the helper never dies by a signal, and
// every command still gets exactly one answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "integration/helper_run.h"
#include "platform/process.h"
#include "testutil/files.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using std::chrono::seconds;
using testutil::HelperRun;
using testutil::writeFile;

std::string deepArray(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"k0":0,"k1":1,...} with `n` distinct keys.
std::string wideObject(size_t n) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

TEST(HostileFrames, DeepFrameBeforeAuthenticationFailsCleanly) {
  HelperRun run;
  run.Start();
  ipc::Conn conn(run.Accept(), run.key());
  conn.SetReadDeadline(Clock::now() + seconds(10));
  ASSERT_TRUE(conn.Recv().ok());
  ASSERT_FALSE(conn.SendRaw("auth", "auth_response", deepArray(100000)));
  EXPECT_EQ(run.ExitCode(seconds(30)), 1) << run.log();
  EXPECT_TRUE(run.logHas("nesting deeper than 128 levels")) << run.log();
}

TEST(HostileFrames, DeepAndWideFramesAfterAuthentication) {
  {
    SCOPED_TRACE("deep payload ends the session");
    HelperRun run;
    run.Start();
    auto s = run.Handshake();
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->conn().SendRaw("deep", "backup_command", deepArray(100000)));
    EXPECT_EQ(run.ExitCode(seconds(30)), 0) << run.log();
    EXPECT_TRUE(run.logHas("msg=\"IPC recv error\"")) << run.log();
  }
  {
    SCOPED_TRACE("wide payloads are answered");
    HelperRun run;
    run.Start();
    auto s = run.Handshake();
    ASSERT_TRUE(s);
    // A request with 200,000 extra members, and a command payload that is
    // one wide object: both cost time in proportion to their size.
    std::string wide = wideObject(200000);
    std::string request = wide;
    request.insert(1, "\"commandId\":\"c1\",\"commandType\":\"backup_cleanup\",\"payload\":" +
                          wideObject(200000) + ",");
    ASSERT_FALSE(s->conn().SendRaw("wide", "backup_command", request));
    auto r = s->WaitFor(
        [](const ipc::Envelope& e) { return e.type == "backup_result" && e.id == "wide"; },
        seconds(60));
    ASSERT_TRUE(r.ok()) << r.error().message() << "\n" << run.log();
    auto result = ipc::decodeBackupCommandResult(r->payload);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->commandId, "c1");
    EXPECT_EQ(result->stderrText, "backup not configured on this device");
    ASSERT_TRUE(s->Ping(seconds(10)).ok());
    ASSERT_FALSE(s->Shutdown());
    EXPECT_EQ(run.ExitCode(), 0);
  }
}

TEST(HostileStore, ManifestIdWithNulDoesNotDerailRetention) {
  HelperRun run;
  fs::path data = run.dir() / "data", store = run.dir() / "store";
  writeFile(data / "a.txt", "a");
  // A manifest planted in the store whose ID would, cut at the NUL, name the
  // store's parent folder.
  writeFile(store / "snapshots" / "planted" / "manifest.json",
            "{\"id\":\"..\\u0000\",\"timestamp\":\"2001-01-01T00:00:00Z\",\"files\":null,"
            "\"size\":0}");
  writeFile(run.dir() / "agent.yaml",
            "backup_enabled: true\nbackup_retention: 1\nbackup_paths:\n"
            "  - " +
                data.string() + "\nbackup_local_path: " + store.string() + "\n");
  run.Start();
  auto s = run.Handshake();
  ASSERT_TRUE(s);
  for (int i = 0; i < 2; ++i) {
    writeFile(data / ("b" + std::to_string(i)), "changed");
    auto r = s->RunCommand("backup_run", "", seconds(60));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->success) << r->stderrText;
  }
  EXPECT_TRUE(run.logHas("Snapshot.id holds a NUL character")) << run.log();
  EXPECT_TRUE(fs::exists(store / "snapshots" / "planted" / "manifest.json"));
  EXPECT_TRUE(fs::exists(data / "a.txt"));
  ASSERT_FALSE(s->Shutdown());
  EXPECT_EQ(run.ExitCode(), 0);
}

// A backup whose job JSON is far larger than one frame: the job and the
// listing still arrive, without their per-file lists.
TEST(LargeResults, BackupOfManyFilesReports) {
#ifdef _WIN32
  GTEST_SKIP() << "the trimming is the same code on every platform; too slow under wine";
#endif
  HelperRun run;
  fs::path data = run.dir() / "data", store = run.dir() / "store";
  // Long names make each manifest entry about 1 KB, so 20,000 files pass
  // the 16 MiB frame limit.
  fs::path deep = data / std::string(200, 'd') / std::string(200, 'e');
  fs::create_directories(deep);
  constexpr int kFiles = 20000;
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(deep / (std::string(40, 'f') + std::to_string(i)));
  }
  writeFile(run.dir() / "agent.yaml", "backup_enabled: true\nbackup_paths:\n  - " + data.string() +
                                          "\nbackup_local_path: " + store.string() + "\n");
  run.Start();
  auto s = run.Handshake();
  ASSERT_TRUE(s);

  auto r = s->RunCommand("backup_run", "", seconds(170));
  ASSERT_TRUE(r.ok()) << r.error().message() << "\n" << run.log();
  ASSERT_TRUE(r->success) << r->stderrText;
  auto job = parseJson(r->stdoutText);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ((*job)["Status"], "completed");
  EXPECT_EQ((*job)["FilesBackedUp"], kFiles);
  EXPECT_FALSE((*job)["Snapshot"].contains("files"));
  EXPECT_EQ((*job)["Snapshot"]["filesOmitted"], kFiles);

  auto list = s->RunCommand("backup_list", "", seconds(60));
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_TRUE(list->success) << list->stderrText;
  auto snaps = parseJson(list->stdoutText);
  ASSERT_TRUE(snaps.ok());
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ((*snaps)[0]["filesOmitted"], kFiles);
  EXPECT_EQ((*snaps)[0]["id"], (*job)["Snapshot"]["id"]);
  ASSERT_FALSE(s->Shutdown());
  EXPECT_EQ(run.ExitCode(), 0);
}

TEST(AgentConsole, MalformedArgumentsExitTwo) {
  const char* bad[][2] = {{"sleep:abc", ""},     {"sleep:-5", ""},     {"sleep:", ""},
                          {"--timeout", "-1"},   {"--timeout", "nan"}, {"--timeout", "abc"},
                          {"--no-such-flag", ""}};
  for (const auto& args : bad) {
    std::vector<std::string> argv = {ORVANE_AGENTCTL_BIN, "--no-spawn", args[0]};
    if (*args[1]) argv.push_back(args[1]);
    argv.push_back("ping");
    auto r = platform::runProcess(argv, {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit_code, 2) << args[0] << " " << args[1] << "\n" << r->err;
    EXPECT_FALSE(r->err.empty());
  }
}

}  // namespace
}  // namespace orvane
