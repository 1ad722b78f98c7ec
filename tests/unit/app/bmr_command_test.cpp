/*
 * Drives the recovery command through its two entry points, executeCommand with a JSON payload and
 * execBMRRecover with flags and streams, and checks the parsing of path overrides. No real
 * recovery runs: a FakeRecovery placed in a shared hook records the config and options it is
 * handed and returns a fixed outcome. Each recovery test therefore creates its fake before calling
 * a command, then compares the reply with that outcome and the recorded config with the input.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app/bmr_command.h"
#include "app/dispatch.h"
#include "core/quote.h"
#include "testutil/env.h"

namespace orvane::app {
namespace {

// Blank entries are dropped, both sides are trimmed, and a repeated source keeps its last target:
// C:\data is given D:\restore\data first and ends as F:\later.
TEST(ParseTargetPathOverrides, TrimsAndRefusesHalfValues) {
  auto ok = parseTargetPathOverrides(
      {"C:\\data=D:\\restore\\data", "  C:\\b  =  E:\\b ", "", "   ", "C:\\data=F:\\later"});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok,
            (std::map<std::string, std::string>{{"C:\\data", "F:\\later"}, {"C:\\b", "E:\\b"}}));
  EXPECT_TRUE(parseTargetPathOverrides({}).value().empty());
  for (const char* bad : {" no-equals ", "=D:\\x", "C:\\x=  ", " = "}) {
    auto r = parseTargetPathOverrides({bad});
    ASSERT_FALSE(r.ok()) << bad;
    std::string value = bad;
    // Rebuilds the trimmed value that the message quotes: " = " becomes "=", and "C:\x=  " becomes
    // "C:\x=". Each bad value holds a non-space character, so both searches find a position.
    value = value.substr(value.find_first_not_of(' '));
    value = value.substr(0, value.find_last_not_of(' ') + 1);
    EXPECT_EQ(r.error().message(),
              "invalid --target-path value " + quote(value) + ", expected source=target");
  }
}

// Replaces the recovery for one test and records what it was asked.
class FakeRecovery {
 public:
  // The hook keeps a pointer to this object, which is why copying is deleted and the fake must
  // outlive every command it serves. The answer is captured by value, so each call gets the same
  // outcome.
  explicit FakeRecovery(bmr::RecoveryOutcome answer) {
    bmr::recoveryWithTokenFn() = [this, answer](const Context&, const bmr::RecoveryConfig& c,
                                                const bmr::RecoveryOptions& o) {
      calls.push_back(c);
      options = o;
      return answer;
    };
  }
  // Puts the real recovery back rather than whatever the hook held before, so two fakes must not
  // overlap.
  ~FakeRecovery() { bmr::recoveryWithTokenFn() = bmr::RunRecoveryWithTokenContext; }
  FakeRecovery(const FakeRecovery&) = delete;
  FakeRecovery& operator=(const FakeRecovery&) = delete;
  std::vector<bmr::RecoveryConfig> calls;
  bmr::RecoveryOptions options;
};

bmr::RecoveryOutcome completed() {
  bmr::RecoveryResult r;
  r.Status = "completed";
  r.FilesRestored = 3;
  return {r, Error()};
}

CommandEnv noManager() {
  CommandEnv env;
  env.vault = std::make_shared<VaultManagerRef>();
  env.canceller = std::make_shared<ActiveCommandCanceller>();
  return env;
}

// A missing field or a null payload is refused before the recovery, while a server URL of spaces
// counts as present and is passed on.
TEST(BMRRecoverCommand, PayloadChecksAndResult) {
  FakeRecovery fake(completed());
  testutil::ScopedEnv env;
  env.Set("ORVANE_BMR_NETWORK_CHECK_HOST", "127.0.0.1:4433");
  struct Case {
    const char* payload;
    const char* wantErr;  // "" for success
  } cases[] = {
      {R"({"recoveryToken":"t","serverUrl":"http://s","targetPaths":{"C:\\a":"D:\\a"}})", ""},
      {R"({"recoveryToken":"t","serverUrl":"   "})", ""},  // left to the recovery
      {R"({"recoveryToken":"t"})", "bmr recovery requires recoveryToken and serverUrl"},
      {"null", "bmr recovery requires recoveryToken and serverUrl"},
      {R"({"recoveryToken":5,"serverUrl":"http://s"})",
       "invalid BMR config: json: cannot unmarshal number into field RecoveryConfig.recoveryToken "
       "of type string"},
  };
  for (const auto& c : cases) {
    auto r = executeCommand("cmd-1", "bmr_recover", c.payload, 0, noManager());
    if (*c.wantErr == '\0') {
      EXPECT_TRUE(r.success) << c.payload << ": " << r.stderrText;
      EXPECT_EQ(r.stdoutText,
                R"({"status":"completed","filesRestored":3,"bytesRestored":0,"stateApplied":false,)"
                R"("driversInjected":0,"validated":false})");
    } else {
      EXPECT_FALSE(r.success) << c.payload;
      EXPECT_EQ(r.stderrText, c.wantErr) << c.payload;
    }
  }
  // Two of the five payloads reach the fake, the first and the one with the blank URL, so index 0
  // is the one with targetPaths.
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0].TargetPaths.at("C:\\a"), "D:\\a");
  EXPECT_EQ(fake.options.NetworkCheckHost, "127.0.0.1:4433");

  // A broken payload's message does not quote what it last read.
  auto broken =
      executeCommand("cmd-2", "bmr_recover", R"({"recoveryToken":"secret-tok)", 0, noManager());
  // rfind with position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(broken.stderrText.rfind("invalid BMR config: ", 0), 0u);
  EXPECT_EQ(broken.stderrText.find("secret-tok"), std::string::npos) << broken.stderrText;
}

// The error decides the outcome even though the result beside it says "completed".
TEST(BMRRecoverCommand, ErrorsFailTheCommand) {
  FakeRecovery fake({completed().result, Error::New("failed to report BMR completion: x")});
  auto r = executeCommand("cmd-3", "bmr_recover", R"({"recoveryToken":"t","serverUrl":"http://s"})",
                          0, noManager());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.stderrText, "failed to report BMR completion: x");
}

TEST(BMRRecoverSubcommand, TokenSourcesAndOutput) {
  FakeRecovery fake(completed());
  testutil::ScopedEnv env;
  // Stays set for the whole loop. An empty flag falls back to it, but "-" with blank input is
  // refused, which shows that choosing stdin rules the variable out.
  env.Set(kTokenEnv, " env-token \n");
  struct Case {
    const char* token;
    const char* stdinText;
    const char* want;  // token seen; "" when refused
  } cases[] = {
      {"flag-token", "", "flag-token"},
      {"-", "  stdin-token\r\n", "stdin-token"},
      {"", "", "env-token"},
      {"-", " \n", ""},
  };
  for (const auto& c : cases) {
    BMRRecoverFlags flags{c.token, " http://server/ ", {" C:\\a = D:\\a "}};
    std::istringstream in(c.stdinText);
    std::ostringstream out;
    std::ostringstream err;
    int status = execBMRRecover(flags, in, out, err);
    if (*c.want == '\0') {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(out.str().empty());
      EXPECT_NE(err.str().find("a recovery token is required"), std::string::npos) << err.str();
      continue;
    }
    EXPECT_EQ(status, 0) << err.str();
    // The newest entry belongs to this round, because a refused round has already moved on without
    // adding one.
    EXPECT_EQ(fake.calls.back().RecoveryToken, c.want);
    EXPECT_EQ(fake.calls.back().ServerURL, "http://server/");
    EXPECT_EQ(fake.calls.back().TargetPaths.at("C:\\a"), "D:\\a");
    EXPECT_EQ(out.str(),
              "{\n  \"status\": \"completed\",\n  \"filesRestored\": 3,\n  \"bytesRestored\": 0,\n"
              "  \"stateApplied\": false,\n  \"driversInjected\": 0,\n  \"validated\": false\n}\n");
  }
  // A bad override ends the command before any recovery.
  size_t before = fake.calls.size();
  BMRRecoverFlags bad{"t", "http://s", {"nothing"}};
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(execBMRRecover(bad, in, out, err), 1);
  EXPECT_EQ(fake.calls.size(), before);
  EXPECT_NE(err.str().find("invalid --target-path value \"nothing\""), std::string::npos);
}

// The files may already be restored when reporting fails, so the result still goes to the output
// stream while the error text and exit status 1 tell of the failure.
TEST(BMRRecoverSubcommand, ResultPrintedAlsoWithAnError) {
  FakeRecovery fake({completed().result, Error::New("failed to report BMR completion: down")});
  BMRRecoverFlags flags{"t", "http://s", {}};
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(execBMRRecover(flags, in, out, err), 1);
  EXPECT_NE(out.str().find("\"status\": \"completed\""), std::string::npos);
  EXPECT_NE(err.str().find("failed to report BMR completion: down"), std::string::npos);
}

}  // namespace
}  // namespace orvane::app
