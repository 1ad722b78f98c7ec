/*
 * Drives the recovery code from the token exchange down to single files, using a snapshot in a
 * temporary local store and a fake recovery server. A typical test writes a snapshot, registers
 * the server's answers for a token of its own, runs the recovery, and then compares three views of
 * the outcome: files on disk, the returned result and error, and the completion request the server
 * recorded. The server and the root folder are shared by the suite, while each test works in a
 * folder named after itself. Answers must be registered before the run starts, because the run
 * authenticates first.
 */
#include "bmr/recovery.h"

#include <gtest/gtest.h>

#include <mutex>

#include "bmr/storage_access.h"
#include "core/localpath.h"
#include "log/log.h"
#include "platform/platform.h"
#include "snapshot/shadow_step.h"
#include "storage/local_provider.h"
#include "testutil/bmr_server.h"
#include "testutil/env.h"
#include "testutil/files.h"

namespace orvane::bmr {
namespace {

namespace fs = std::filesystem;

// Recovery against a local store and the fake server, one server per suite.
class Recovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes running at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() /
            ("orvane-bmr-recovery-" + std::to_string(platform::processId()));
    std::string why;
    server_ = testutil::BMRServer::Start(root_ / "server", &why);
    // A server that cannot start does not fail the suite. The reason is kept so that tests needing
    // the server skip with it, while the purely local ones still run.
    if (!server_) why_ = why;
  }
  static void TearDownTestSuite() {
    // The server was started on a folder below root_, so it is released before that folder is
    // deleted.
    server_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    dir_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    store_ = dir_ / "store";
    fs::create_directories(store_);
    // Points the connectivity check at the fake server's port, so that the check has a listener to
    // reach without leaving this machine.
    options_.NetworkCheckHost = server_ ? "127.0.0.1:" + std::to_string(server_->port()) : "";
  }
  // recoveryRunFn() hands out a reference to a replaceable function that outlives a single test.
  // Resetting it here keeps a replacement, with the cancel function it captured, from running in a
  // later test.
  void TearDown() override { recoveryRunFn() = RunRecoveryContext; }

  // Skips the test without a server; the caller returns when IsSkipped().
  void needServer() {
    if (!server_) GTEST_SKIP() << why_;
  }

  // A local path (the form this platform writes).
  std::string local(const fs::path& p) const { return cleanLocalPath(p.string()); }

  // Three files: a and b restored (a to an override), c's object missing
  // while c's destination holds older content.
  void threeFiles() {
    testutil::writeSnapshot(store_, "snap-3",
                            {{local(dir_ / "orig" / "a.txt"), "alpha"},
                             {local(dir_ / "orig" / "sub" / "b.bin"), std::string(3000, 'b')},
                             {local(dir_ / "orig" / "c.txt"), "gamma"}});
    // Objects are named by their position in the snapshot, so files/2 is the third entry, c.txt.
    // The manifest still lists it, which makes its restore fail instead of leaving the entry
    // unknown.
    fs::remove(store_ / "snapshots/snap-3/files/2");
    testutil::writeFile(dir_ / "orig" / "c.txt", "older c");
  }

  // Lets the server hand out the local store's snapshot `snapshot` for
  // `token`, and gives the recovery's configuration for it.
  RecoveryConfig serveLocal(const std::string& token, const std::string& snapshot) {
    // "auth" is a list of answers, and one entry covers the single authentication a run makes. No
    // "complete" answer is given, so the server's default applies to the report.
    server_->Register(
        token, Json{{"auth",
                     Json::array({Json{{"status", 200},
                                       {"body", testutil::bootstrapFor(
                                                    snapshot, testutil::localAccess(store_))}}})}});
    RecoveryConfig cfg;
    cfg.RecoveryToken = token;
    cfg.ServerURL = server_->url();
    return cfg;
  }

  static fs::path root_;
  static std::unique_ptr<testutil::BMRServer> server_;
  static std::string why_;
  fs::path dir_, store_;
  RecoveryOptions options_;
};
fs::path Recovery::root_;
std::unique_ptr<testutil::BMRServer> Recovery::server_;
std::string Recovery::why_;

TEST_F(Recovery, FilesGoToTheirTargetsAndAFailureKeepsWhatWasThere) {
  threeFiles();
  storage::LocalProvider provider(store_.string());
  auto manifest = downloadManifest("snap-3", provider);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  RecoveryConfig cfg;
  // The key has to be spelled as the manifest spells the path, hence local() on both sides.
  cfg.TargetPaths[local(dir_ / "orig" / "a.txt")] = local(dir_ / "elsewhere" / "a.txt");
  // An override only applies to the exact path.
  cfg.TargetPaths[local(dir_ / "orig" / "SUB" / "b.bin")] = local(dir_ / "wrong");

  auto out = restoreFiles(Context::Background(), (*manifest)->manifest(), provider, cfg);
  EXPECT_EQ(out.files, 2);
  // "alpha" has 5 bytes and b.bin has 3000, which makes 3005. The 5 bytes of "gamma" are not
  // counted, since that file was never restored.
  EXPECT_EQ(out.bytes, 3005);
  // A partial failure fills both channels: err holds only the summary, and the warnings name the
  // file and the cause.
  EXPECT_EQ(out.err.message(), "bmr: 1 of 3 files failed to restore");
  ASSERT_EQ(out.warnings.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The provider's
  // own error text follows the prefix and is left open.
  EXPECT_EQ(out.warnings[0].rfind("restore failed for " + local(dir_ / "orig" / "c.txt") + ": ", 0),
            0u)
      << out.warnings[0];
  EXPECT_EQ(testutil::readFile(dir_ / "elsewhere" / "a.txt"), "alpha");
  // An override moves the file; no second copy appears at the original path.
  EXPECT_FALSE(fs::exists(dir_ / "orig" / "a.txt"));
  EXPECT_EQ(testutil::readFile(dir_ / "orig" / "sub" / "b.bin"), std::string(3000, 'b'));
  // The key with "SUB" differs from the manifest's "sub" only in case. It must not match, so b.bin
  // went to its original path and nothing was created here.
  EXPECT_FALSE(fs::exists(dir_ / "wrong"));
  // The failed restore must neither delete nor truncate what already stood at the destination.
  EXPECT_EQ(testutil::readFile(dir_ / "orig" / "c.txt"), "older c");
  // Looks for leftovers with ".orvane-" in their names, both beside the restored b.bin and beside
  // c.txt, whose restore failed.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "orig")) {
    EXPECT_EQ(e.path().filename().string().find(".orvane-"), std::string::npos) << e.path();
  }
}

TEST_F(Recovery, EveryFileFailingAndWindowsPathsOnThisSystem) {
  if (kLocalSeparator != '/') GTEST_SKIP() << "Windows paths are this system's own";
  std::string windowsPath = "C:\\Users\\x\\report.docx";
  testutil::writeSnapshot(store_, "snap-w", {{windowsPath, "w"}, {"relative/x", "r"}});
  storage::LocalProvider provider(store_.string());
  auto manifest = downloadManifest("snap-w", provider);
  ASSERT_TRUE(manifest.ok());
  auto out = restoreFiles(Context::Background(), (*manifest)->manifest(), provider, {});
  EXPECT_EQ(out.files, 0);
  // With nothing restored the summary changes its form: "all 2 files" here, against "1 of 3 files"
  // for a partial failure.
  EXPECT_EQ(out.err.message(), "bmr: all 2 files failed to restore");
  ASSERT_EQ(out.warnings.size(), 2u);
  EXPECT_EQ(out.warnings[0], "skipped " + windowsPath +
                                 ": a Windows path cannot be restored on this system without a "
                                 "target override");
  EXPECT_EQ(out.warnings[1], "skipped relative/x: not an absolute path");
  // A relative path would resolve against the working directory of the test process, so that is
  // where a wrongly restored file would show up.
  EXPECT_FALSE(fs::exists("relative"));

  // With an override the same entry restores.
  RecoveryConfig cfg;
  cfg.TargetPaths[windowsPath] = local(dir_ / "report.docx");
  cfg.TargetPaths["relative/x"] = local(dir_ / "x");
  auto mapped = restoreFiles(Context::Background(), (*manifest)->manifest(), provider, cfg);
  // An empty error means both entries were restored, so an override also rescues the relative path
  // that was skipped above.
  EXPECT_FALSE(mapped.err) << mapped.err.message();
  EXPECT_EQ(testutil::readFile(dir_ / "report.docx"), "w");
}

TEST_F(Recovery, WholeRunReportsTheOutcome) {
  needServer();
  if (IsSkipped()) return;
  threeFiles();
  const std::string token = "tok-run-3f81a2";
  RecoveryConfig cfg = serveLocal(token, "snap-3");
  cfg.DeviceID = "caller-device";
  auto out = RunRecoveryWithTokenContext(Context::Background(), cfg, options_);
  // One missing file does not make the run itself fail: err stays empty, and the shortfall shows
  // in Status and Error of the result.
  EXPECT_FALSE(out.err) << out.err.message();
  ASSERT_TRUE(out.result);
  const RecoveryResult& r = *out.result;
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(r.FilesRestored, 2);
  EXPECT_EQ(r.Error, "file restore errors: bmr: 1 of 3 files failed to restore");
  auto completions = server_->RequestsTo(token, "/complete");
  ASSERT_EQ(completions.size(), 1u);
  // The report must carry the same result the caller gets, so the two can never disagree about the
  // outcome.
  EXPECT_EQ(completions[0]["body"]["result"], toJson(r));
  EXPECT_EQ(completions[0]["body"]["token"], token);
}

// A snapshot whose backup stored the machine's state: the state is put back
// by the Windows tools before the files, and the run says so.
TEST_F(Recovery, StoredSystemStateIsPutBackBeforeTheFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "the recording tools are shell scripts";
#endif
  needServer();
  if (IsSkipped()) return;
  threeFiles();
  snapshot::SystemStateStep capture;
  capture.stagingDir = (dir_ / "capture").string();
  for (const char* name : {"registry/SYSTEM", "boot/bcd_export", "firewall/rules.wfw"}) {
    testutil::writeFile(dir_ / "capture" / name, name);
    // The third value is the path relative to the staging folder and must match the file just
    // written. Here it also serves as the name.
    capture.manifest.Artifacts.push_back({name, "test", name, 1});
  }
  storage::LocalProvider store(store_.string());
  // The function returns an error, so false means stored. Without the stored area the run below
  // would find no state to apply.
  ASSERT_FALSE(snapshot::storeSystemStateArea(Context::Background(), store, "snap-3", capture));

  // Tools that record their name and arguments, and succeed.
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"reg", "bcdedit", "certutil", "netsh", "pnputil"}) {
    // Each script logs its own name and first argument only, for example "bcdedit /import", which
    // is enough to check the order of the calls.
    testutil::writeFile(bin / tool, "#!/bin/sh\necho \"$(basename \"$0\") $1\" >>\"" +
                                        (dir_ / "tools.log").string() + "\"\n");
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  testutil::ScopedEnv env;
  env.Set("PATH", bin.string() + ":" + platform::getEnv("PATH").value_or(""));

  const std::string token = "tok-state-77c0";
  RecoveryConfig cfg = serveLocal(token, "snap-3");
  auto out = RunRecoveryWithTokenContext(Context::Background(), cfg, options_);
  ASSERT_TRUE(out.result) << out.err.message();
  EXPECT_TRUE(out.result->StateApplied);
  // Still two of three: applying the state neither hides the missing c.txt nor stops the other
  // files from being restored.
  EXPECT_EQ(out.result->FilesRestored, 2);
  // Four hive imports (missing hives too), then boot, certificates and
  // firewall; no driver folder was captured.
  EXPECT_EQ(testutil::readFile(dir_ / "tools.log"),
            "reg restore\nreg restore\nreg restore\nreg restore\nbcdedit /import\n"
            "certutil -restoreDB\nnetsh advfirewall\n");
}

TEST_F(Recovery, ValidationNeverChangesTheStatus) {
  needServer();
  if (IsSkipped()) return;
  testutil::writeSnapshot(store_, "snap-v", {{local(dir_ / "v.txt"), "v"}});
  const std::string token = "tok-validate-0b";
  server_->Register(
      token,
      Json{{"auth", Json::array({Json{{"status", 200},
                                      {"body", testutil::bootstrapFor(
                                                   "snap-v", testutil::localAccess(store_))}}})}});
  // Replaces the address from SetUp with a loopback port where no listener is expected, so the
  // connectivity check fails while the recovery itself can succeed.
  options_.NetworkCheckHost = "127.0.0.1:1";
  auto out = RunRecoveryWithTokenContext(
      Context::Background(), RecoveryConfig{token, server_->url(), "", "", {}}, options_);
  ASSERT_TRUE(out.result);
  // The failed check clears Validated and adds a warning, but a run that restored its files
  // remains "completed".
  EXPECT_EQ(out.result->Status, "completed");
  EXPECT_FALSE(out.result->Validated);
  EXPECT_NE(std::find(out.result->Warnings.begin(), out.result->Warnings.end(),
                      "network connectivity check failed"),
            out.result->Warnings.end());
  // The same check against a listening port succeeds, which shows that the failure above came from
  // the address and not from a check that can only fail.
  EXPECT_TRUE(checkNetwork("127.0.0.1:" + std::to_string(server_->port()),
                           std::chrono::milliseconds(2000)));
}

TEST_F(Recovery, CancellationAndProviderFailuresAreStillReported) {
  needServer();
  if (IsSkipped()) return;
  testutil::writeSnapshot(store_, "snap-c", {{local(dir_ / "c.txt"), "c"}});
  const std::string token = "tok-cancel-61";
  server_->Register(
      token,
      Json{{"auth", Json::array({Json{{"status", 200},
                                      {"body", testutil::bootstrapFor(
                                                   "snap-c", testutil::localAccess(store_))}}})}});
  // Cancelled once the token exchange is done.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The replacement cancels first and then calls the real function with the context it was given,
  // so the restore starts on an already cancelled context. The token exchange has finished by
  // then, and there is a server session to report to.
  recoveryRunFn() = [cancel = cancel](const Context& c, storage::BackupProvider* p,
                                      const RecoveryConfig& cfg, const RecoveryOptions& o) {
    cancel();
    return RunRecoveryContext(c, p, cfg, o);
  };
  auto out =
      RunRecoveryWithTokenContext(ctx, RecoveryConfig{token, server_->url(), "", "", {}}, options_);
  EXPECT_TRUE(is(out.err, kErrCanceled)) << out.err.message();
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->Status, "failed");
  EXPECT_EQ(out.result->Error, "operation cancelled: context canceled");
  EXPECT_FALSE(fs::exists(dir_ / "c.txt"));
  auto completions = server_->RequestsTo(token, "/complete");
  // The report arrives although the caller's context is cancelled, so sending it must not depend
  // on that context still being live.
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0]["body"]["result"]["error"], "operation cancelled: context canceled");

  const std::string badType = "tok-badtype-2c";
  // Here two things fail in turn: the provider name is not supported, and the server then answers
  // the report with 500.
  server_->Register(
      badType,
      Json{{"auth",
            Json::array(
                {Json{{"status", 200},
                      {"body", testutil::bootstrapFor(
                                   "snap-c", Json{{"targetConfig", Json{{"provider", "S3"}}}})}}})},
           {"complete", Json{{"status", 500}, {"body", "down"}}}});
  auto bad = RunRecoveryWithTokenContext(
      Context::Background(), RecoveryConfig{badType, server_->url(), "", "", {}}, options_);
  ASSERT_TRUE(bad.result);
  EXPECT_EQ(bad.result->Error,
            "failed to configure backup provider: unsupported backup provider \"S3\"");
  // The returned error joins both failures with "; ". The result above holds only the first one,
  // with a prefix saying which step failed.
  EXPECT_EQ(bad.err.message(),
            "unsupported backup provider \"S3\"; failed to report completion: bmr: completion "
            "failed with status 500");
  // One request, so a report answered with 500 is not sent again.
  EXPECT_EQ(server_->RequestsTo(badType, "/complete").size(), 1u);
}

TEST_F(Recovery, FailedReportAfterSuccessAndTheTokenNeverShows) {
  needServer();
  if (IsSkipped()) return;
  testutil::writeSnapshot(store_, "snap-r", {{local(dir_ / "r.txt"), "r"}});
  const std::string token = "tok-secret-report-d44e";
  // The server's 502 answer repeats the token in its error text, which would carry it into the
  // returned error and the log if it were copied unchanged.
  server_->Register(
      token,
      Json{{"auth", Json::array({Json{{"status", 200},
                                      {"body", testutil::bootstrapFor(
                                                   "snap-r", testutil::localAccess(store_))}}})},
           {"complete",
            Json{{"status", 502}, {"body", "{\"error\":\"token " + token + " unknown\"}"}}}});
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetSinkForTesting([&](std::string_view line) {
    // Log lines may come from more than one thread, so appending to the list is locked.
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  auto out = RunRecoveryWithTokenContext(
      Context::Background(), RecoveryConfig{token, server_->url(), "", "", {}}, options_);
  // Refused by the server at once: its message names the token too.
  const std::string refused = "tok-refused-" + token;
  // This second token ends with the first one, so the single search for `token` over the log lines
  // covers both runs.
  server_->Register(
      refused,
      Json{{"auth", Json::array({Json{{"status", 403},
                                      {"body", "{\"error\":\"" + refused + " expired\"}"}}})}});
  auto early = RunRecoveryWithTokenContext(
      Context::Background(), RecoveryConfig{refused, server_->url(), "", "", {}}, options_);
  // The sink refers to the local list and mutex. It is removed before the first ASSERT, which
  // could return from the test and leave the sink pointing at dead objects.
  log::SetSinkForTesting(nullptr);

  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->Status, "completed");
  // The restore succeeded, so err speaks only of the report, and Status stays "completed" next to
  // it.
  EXPECT_EQ(out.err.message(),
            "failed to report BMR completion: bmr: completion failed: token [redacted] unknown");
  // Without a successful authentication there is no session: no result is returned and no
  // completion is sent.
  EXPECT_FALSE(early.result);
  EXPECT_EQ(early.err.message(), "bmr: authenticate failed: [redacted] expired");
  EXPECT_TRUE(server_->RequestsTo(refused, "/complete").empty());
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST(RecoveryArguments, RefusedBeforeAnyRequest) {
  struct Case {
    RecoveryConfig cfg;
    const char* want = "";
  } cases[] = {
      {{" ", "http://127.0.0.1:1", "", "", {}}, "bmr: recoveryToken is required"},
      {{"t", "\t ", "", "", {}}, "bmr: serverUrl is required"},
  };
  for (const auto& c : cases) {
    // Values made only of blanks or tabs count as missing. Each row is refused for its argument
    // and not for a failed connection, so the check comes before the request.
    auto out = RunRecoveryWithTokenContext(Context::Background(), c.cfg);
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.err.message(), c.want);
  }
  storage::LocalProvider p("/nonexistent");
  // The config is empty too, yet the message names the provider, so the provider is checked before
  // the snapshot id.
  EXPECT_EQ(RunRecoveryContext(Context::Background(), nullptr, {}).err.message(),
            "bmr: backup provider is required");
  // The store's folder does not exist, but the missing snapshot id is reported first, before that
  // could matter.
  EXPECT_EQ(RunRecoveryContext(Context::Background(), &p, {}).err.message(),
            "bmr: snapshotId is required");
}

}  // namespace
}  // namespace orvane::bmr
