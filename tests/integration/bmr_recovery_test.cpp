// Bare-metal recovery through the real helper: the agent's "bmr_recover"
// command and the `bmr-recover` sub-command, against the fake management
// server.
#include <gtest/gtest.h>

#include "core/localpath.h"
#include "integration/backup_session.h"
#include "integration/helper_run.h"
#include "platform/process.h"
#include "testutil/bmr_server.h"

namespace orvane::testutil {
namespace {

namespace fs = std::filesystem;

class BMRRecovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("orvane-it-bmr-" + std::to_string(platform::processId()));
    std::string why;
    server_ = BMRServer::Start(root_ / "server", &why);
    if (!server_) why_ = why;
  }
  static void TearDownTestSuite() {
    server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << why_;
    run_.SetEnv("ORVANE_BMR_NETWORK_CHECK_HOST", "127.0.0.1:" + std::to_string(server_->port()));
    store_ = run_.dir() / "store";
    // What the snapshot holds: two files from their original places, one
    // of them sent elsewhere by an override.
    a_ = cleanLocalPath((run_.dir() / "machine" / "docs" / "a.txt").string());
    b_ = cleanLocalPath((run_.dir() / "machine" / "data" / "b.bin").string());
    moved_ = cleanLocalPath((run_.dir() / "restored" / "a.txt").string());
    writeSnapshot(store_, "snap-it", {{a_, "alpha\n"}, {b_, randomBytes(200000, 7)}});
  }

  // Both files came back byte for byte, a.txt at its override.
  void expectRestored() {
    EXPECT_EQ(readFile(moved_), "alpha\n");
    EXPECT_FALSE(fs::exists(a_));
    EXPECT_EQ(readFile(b_), randomBytes(200000, 7));
  }

  static fs::path root_;
  static std::unique_ptr<BMRServer> server_;
  static std::string why_;
  HelperRun run_;
  fs::path store_;
  std::string a_, b_, moved_;
};
fs::path BMRRecovery::root_;
std::unique_ptr<BMRServer> BMRRecovery::server_;
std::string BMRRecovery::why_;

TEST_F(BMRRecovery, AgentCommandFromALocalStore) {
  const std::string token = "tok-agent-local-5c2e91";
  server_->Register(
      token,
      Json{{"auth", Json::array({Json{{"status", 200},
                                      {"body", bootstrapFor("snap-it", localAccess(store_))}}})}});
  run_.Start();
  auto session = run_.Handshake();
  ASSERT_TRUE(session);
  Json payload = {
      {"recoveryToken", token}, {"serverUrl", server_->url()}, {"targetPaths", Json{{a_, moved_}}}};
  auto r = session->RunCommand("bmr_recover", dumpJson(payload), std::chrono::seconds(60));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->success) << r->stderrText;
  expectRestored();
  auto result = parseJson(r->stdoutText);
  ASSERT_TRUE(result.ok()) << r->stdoutText;
  EXPECT_EQ((*result)["status"], "completed");
  EXPECT_EQ((*result)["filesRestored"], 2);
  EXPECT_EQ((*result)["bytesRestored"], 200006);
  auto completions = server_->RequestsTo(token, "/complete");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0]["body"]["result"], *result);
  (void)session->Shutdown();
  EXPECT_EQ(run_.ExitCode(), 0);
  EXPECT_EQ(run_.log().find(token), std::string::npos) << run_.log();
  EXPECT_TRUE(run_.logHas("bmr: recovery complete")) << run_.log();
}

// Runs the sub-command; its exit status, standard output and error.
struct SubcommandRun {
  int status = -1;
  std::string out, err;
};
SubcommandRun runSubcommand(const HelperRun& run, const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env) {
  platform::ProcessOptions po;
  po.workdir = run.dir().string();
  po.env = {{"ProgramData", (run.dir() / "programdata").string()},
            {"ORVANE_BMR_NETWORK_CHECK_HOST", "127.0.0.1:1"}};
  po.env.insert(po.env.end(), env.begin(), env.end());
  po.unset_env = {"ORVANE_BMR_TOKEN"};
  std::vector<std::string> argv = {ORVANE_HELPER_BIN, "bmr-recover"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::runProcess(argv, po);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return {};
  return {r->exit_code, r->out, r->err};
}

TEST_F(BMRRecovery, SubcommandFromTheDownloadEndpoint) {
  const std::string token = "tok-sub-download-a7d0c3";
  Json access = downloadAccess(server_->url(), "snapshots/snap-it");
  server_->Register(
      token,
      Json{{"root", store_.string()},
           {"prefix", "snapshots/snap-it"},
           {"refuse", 1},
           {"auth",
            Json::array({Json{{"status", 200}, {"body", bootstrapFor("snap-it", access)}}})}});
  auto r = runSubcommand(run_, {"--server", server_->url(), "--target-path", a_ + " = " + moved_},
                         {{"ORVANE_BMR_TOKEN", token}});
  EXPECT_EQ(r.status, 0) << r.err;
  expectRestored();
  auto result = parseJson(r.out);
  ASSERT_TRUE(result.ok()) << "standard output holds the result alone: " << r.out;
  EXPECT_EQ((*result)["status"], "completed");
  EXPECT_EQ(r.out.rfind("{\n  \"status\": \"completed\",\n", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("bmr: recovery complete"), std::string::npos) << r.err;
  // The first download was refused: one refresh, then the manifest and
  // both files.
  EXPECT_EQ(server_->RequestsTo(token, "/authenticate").size(), 2u);
  std::map<int, int> statuses;
  for (const auto& d : server_->RequestsTo(token, "/download")) ++statuses[d["status"].get<int>()];
  EXPECT_EQ(statuses[403], 1);
  EXPECT_EQ(statuses[200], 3);
  EXPECT_EQ(server_->RequestsTo(token, "/complete").size(), 1u);
  EXPECT_EQ(r.out.find(token), std::string::npos);
  EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
}

TEST_F(BMRRecovery, SubcommandRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* wantErr;
  } cases[] = {
      {"unknown token",
       {"--server", server_->url(), "--token", "tok-nobody-knows-31"},
       "bmr: authenticate failed: invalid recovery token"},
      {"no server", {"--token", "tok-nobody-knows-31"}, "--server is required"},
      {"no token", {"--server", server_->url()}, "a recovery token is required"},
      {"bad override",
       {"--server", server_->url(), "--token", "t", "--target-path", "x"},
       "invalid --target-path value \"x\", expected source=target"},
  };
  for (const auto& c : cases) {
    auto r = runSubcommand(run_, c.args, {});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("tok-nobody-knows-31"), std::string::npos) << c.name << ": " << r.err;
  }
}

// "backup_stop" needs a backup manager, so this one runs with backups
// configured.
class BMRRecoveryStop : public BackupSessionTest {};

TEST_F(BMRRecoveryStop, StopDuringADownloadStillReports) {
  std::string why;
  auto server = BMRServer::Start(run_.dir() / "server", &why);
  if (!server) GTEST_SKIP() << why;
  fs::path store = run_.dir() / "bmr-store";
  std::string target = cleanLocalPath((run_.dir() / "machine" / "slow.bin").string());
  writeSnapshot(store, "snap-slow", {{target, "slow"}});
  const std::string token = "tok-stop-0e77f1";
  Json access = downloadAccess(server->url(), "snapshots/snap-slow");
  server->Register(
      token,
      Json{{"root", store.string()},
           {"prefix", "snapshots/snap-slow"},
           {"stall", 20},
           {"auth",
            Json::array({Json{{"status", 200}, {"body", bootstrapFor("snap-slow", access)}}})}});
  run_.SetEnv("ORVANE_BMR_NETWORK_CHECK_HOST", "127.0.0.1:1");
  start();
  Json payload = {{"recoveryToken", token}, {"serverUrl", server->url()}};
  auto id = session_->SendCommand("bmr_recover", dumpJson(payload));
  ASSERT_TRUE(id.ok()) << id.error().message();
  // Wait until the file's download is under way.
  for (int i = 0; i < 200 && server->RequestsTo(token, "/download").size() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto stop = command("backup_stop");
  EXPECT_EQ(stop.stdoutText, "{\"stopped\":true}");
  auto result = session_->WaitFor(
      [&](const ipc::Envelope& e) { return e.type == ipc::kTypeBackupResult && e.id == *id; },
      std::chrono::seconds(15));
  ASSERT_TRUE(result.ok()) << result.error().message();
  auto r = ipc::decodeBackupCommandResult(result->payload);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->stderrText, "context canceled");
  auto completions = server->RequestsTo(token, "/complete");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0]["body"]["result"]["status"], "failed");
  EXPECT_EQ(completions[0]["body"]["result"]["error"], "operation cancelled: context canceled");
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace orvane::testutil
