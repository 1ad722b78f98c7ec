#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/localpath.h"
#include "log/log.h"
#include "platform/platform.h"
#include "testutil/env.h"
#include "testutil/files.h"

namespace orvane::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Variables the tests set; each test starts with all of them unset.
const char* const kEnvVars[] = {"ProgramData",
                                "ORVANE_BACKUP_ENABLED",
                                "ORVANE_IPC_PRE_SESSION_KEY",
                                "ORVANE_WATCHDOG.ENABLED",
                                "ORVANE_WATCHDOG_ENABLED",
                                "ORVANE_HEARTBEAT_INTERVAL_SECONDS",
                                "ORVANE_AUTH_TOKEN",
                                "ORVANE_ENABLED_COLLECTORS"};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary ProgramData folder and current directory, a clean environment,
// a fresh shared reader and captured log lines.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnvVars) env_.Unset(name);
    root_ = platform::uniqueTempName(fs::temp_directory_path(), "orvane-config-test-*");
    programData_ = root_ / "ProgramData";
    cwd_ = root_ / "cwd";
    fs::create_directories(programData_ / "Orvane");
    fs::create_directories(cwd_);
    env_.Set("ProgramData", programData_.string());
    oldCwd_ = fs::current_path();
    fs::current_path(cwd_);
    resetReaderForTesting();
    log::SetSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }

  void TearDown() override {
    log::SetSinkForTesting(nullptr);
    resetReaderForTesting();
    fs::current_path(oldCwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path orvaneDir() const { return programData_ / "Orvane"; }

  static void write(const fs::path& p, const std::string& text) { testutil::writeFile(p, text); }

  // Writes agent.yaml in the configuration folder and loads it.
  Result<Config> loadYaml(const std::string& text) {
    write(orvaneDir() / "agent.yaml", text);
    return Load("");
  }

  fs::path root_, programData_, cwd_, oldCwd_;
  testutil::ScopedEnv env_;
  std::vector<std::string> lines_;
};

TEST_F(ConfigFiles, LocationsFollowProgramData) {
  // Written with "/"; the local separator on the platform at hand.
  auto local = [](std::string p) {
    std::replace(p.begin(), p.end(), '/', kLocalSeparator);
    return p;
  };
  const std::string pd = programData_.string();
  EXPECT_EQ(configDir(), pd + local("/Orvane"));
  EXPECT_EQ(GetDataDir(), pd + local("/Orvane/data"));
  EXPECT_EQ(defaultLogFile(), pd + local("/Orvane/logs/agent.log"));
  EXPECT_EQ(Default().LogFile, pd + local("/Orvane/logs/agent.log"));
  EXPECT_EQ(secretsFilePathFor(""), pd + local("/Orvane/secrets.yaml"));
  EXPECT_EQ(secretsFilePathFor("/cfg/agent.yaml"), local("/cfg/secrets.yaml"));
  EXPECT_EQ(secretsFilePathFor("agent.yaml"), "secrets.yaml");

  platform::unsetEnv("ProgramData");
  EXPECT_EQ(configDir(), "Orvane");
  EXPECT_EQ(GetDataDir(), local("Orvane/data"));
  EXPECT_EQ(defaultLogFile(), local("Orvane/logs/agent.log"));
  EXPECT_EQ(secretsFilePathFor(""), local("Orvane/secrets.yaml"));
}

TEST_F(ConfigFiles, NoFileAnywhereGivesDefaultsAndSecretsFromConfigFolder) {
  write(orvaneDir() / "secrets.yaml", "auth_token: from-secrets\n");
  auto cfg = Load("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(configFileInUse(), "");
  Config want = Default();
  EXPECT_EQ(cfg->HeartbeatIntervalSeconds, want.HeartbeatIntervalSeconds);
  EXPECT_EQ(cfg->EnabledCollectors, want.EnabledCollectors);
  EXPECT_EQ(cfg->AuthToken, "from-secrets");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ConfigFiles, SearchPrefersConfigFolderThenCurrentDirectory) {
  write(cwd_ / "agent.yaml", "site_id: from-cwd\n");
  auto cfg = Load("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->SiteID, "from-cwd");
  EXPECT_EQ(fs::path(configFileInUse()), fs::absolute(cwd_ / "agent.yaml"));

  write(orvaneDir() / "agent.yaml", "site_id: from-programdata\n");
  cfg = Load("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->SiteID, "from-programdata");
  EXPECT_EQ(fs::path(configFileInUse()), orvaneDir() / "agent.yaml");

  // The secrets file sits beside the file in use.
  write(orvaneDir() / "secrets.yaml", "auth_token: beside\n");
  write(cwd_ / "secrets.yaml", "auth_token: elsewhere\n");
  cfg = Load("");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->AuthToken, "beside");
}

TEST_F(ConfigFiles, ExplicitAndBrokenFiles) {
  fs::path named = root_ / "custom" / "my.yaml";
  write(named, "org_id: org-1\n");
  auto cfg = Load(named.string());
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->OrgID, "org-1");
  EXPECT_EQ(configFileInUse(), named.string());

  auto missing = Load((root_ / "nope.yaml").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + (root_ / "nope.yaml").string() + ": no such file or directory");

  auto malformed = loadYaml("agent_id: [unterminated\n");
  ASSERT_FALSE(malformed.ok());
  EXPECT_NE(malformed.error().message().find("parsing config file"), std::string::npos)
      << malformed.error().message();

  auto notAMap = loadYaml("- a\n- b\n");
  EXPECT_FALSE(notAMap.ok());
}

TEST_F(ConfigFiles, LenientConversionAndCaseInsensitiveKeys) {
  struct Case {
    const char* yaml;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"backup_enabled: \"1\"\n", [](const Config& c) { EXPECT_TRUE(c.BackupEnabled); }},
      {"auto_update: \"false\"\n", [](const Config& c) { EXPECT_FALSE(c.AutoUpdate); }},
      {"Backup_Enabled: true\n", [](const Config& c) { EXPECT_TRUE(c.BackupEnabled); }},
      {"heartbeat_interval_seconds: \"120\"\n",
       [](const Config& c) { EXPECT_EQ(c.HeartbeatIntervalSeconds, 120); }},
      {"patch_min_disk_space_gb: 3\n",
       [](const Config& c) { EXPECT_EQ(c.PatchMinDiskSpaceGB, 3.0); }},
      {"enabled_collectors: hardware,disks\n",
       [](const Config& c) {
         EXPECT_EQ(c.EnabledCollectors, (std::vector<std::string>{"hardware", "disks"}));
       }},
      {"backup_paths: ['C:\\Data', 'D:\\x']\n",
       [](const Config& c) {
         EXPECT_EQ(c.BackupPaths, (std::vector<std::string>{"C:\\Data", "D:\\x"}));
       }},
      {"backup_paths: []\nenabled_collectors: [metrics]\n",
       [](const Config& c) {
         EXPECT_TRUE(c.BackupPaths.empty());
         EXPECT_EQ(c.EnabledCollectors, std::vector<std::string>{"metrics"});
       }},
      {"agent_id:\nlog_level: ~\n",  // nulls keep the defaults
       [](const Config& c) {
         EXPECT_EQ(c.AgentID, "");
         EXPECT_EQ(c.LogLevel, "info");
       }},
      {"WATCHDOG:\n  Enabled: false\n  recovery_cooldown: 1h30m\n  standby_timeout: 2500000000\n"
       "  process_check_interval: 1.5s\n",
       [](const Config& c) {
         EXPECT_FALSE(c.Watchdog.Enabled);
         EXPECT_EQ(c.Watchdog.RecoveryCooldown, minutes(90));
         EXPECT_EQ(c.Watchdog.StandbyTimeout, nanoseconds(2'500'000'000));
         EXPECT_EQ(c.Watchdog.ProcessCheckInterval, nanoseconds(1'500'000'000));
         EXPECT_EQ(c.Watchdog.IPCProbeInterval, seconds(30));  // absent: default
       }},
      {"policy_registry_state_probes:\n  - Registry_Path: HKLM\\X\n    value_name: V\n",
       [](const Config& c) {
         ASSERT_EQ(c.PolicyRegistryStateProbes.size(), 1u);
         EXPECT_EQ(c.PolicyRegistryStateProbes[0].RegistryPath, "HKLM\\X");
         EXPECT_EQ(c.PolicyRegistryStateProbes[0].ValueName, "V");
       }},
      {"no_such_key: 1\nis_service: true\n", [](const Config& c) { EXPECT_FALSE(c.IsService); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    auto cfg = loadYaml(tc.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    tc.check(*cfg);
  }

  for (const char* bad : {"heartbeat_interval_seconds: abc\n", "backup_enabled: maybe\n",
                          "watchdog: 5\n", "watchdog:\n  standby_timeout: 5 minutes\n",
                          "agent_id: [a, b]\n", "policy_config_state_probes: x\n"}) {
    SCOPED_TRACE(bad);
    auto cfg = loadYaml(bad);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message().rfind("decoding config: ", 0), 0u) << cfg.error().message();
  }
}

TEST_F(ConfigFiles, EnvironmentOverridesOnlyKeysInTheFile) {
  platform::setEnv("ORVANE_BACKUP_ENABLED", "false");
  platform::setEnv("ORVANE_HEARTBEAT_INTERVAL_SECONDS", "90");
  auto cfg = loadYaml("backup_enabled: true\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->BackupEnabled);
  EXPECT_EQ(cfg->HeartbeatIntervalSeconds, 60) << "key absent from the file";

  cfg = loadYaml("site_id: s\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->BackupEnabled);

  platform::setEnv("ORVANE_BACKUP_ENABLED", "");  // empty values are not seen
  cfg = loadYaml("backup_enabled: true\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->BackupEnabled);

  platform::setEnv("ORVANE_ENABLED_COLLECTORS", "hardware,events");
  cfg = loadYaml("enabled_collectors: [metrics]\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->EnabledCollectors, (std::vector<std::string>{"hardware", "events"}));
}

TEST_F(ConfigFiles, WatchdogEnvironmentNames) {
  platform::setEnv("ORVANE_WATCHDOG_ENABLED", "false");
  auto cfg = loadYaml("watchdog:\n  enabled: true\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->Watchdog.Enabled);

  platform::setEnv("ORVANE_WATCHDOG.ENABLED", "true");  // the dotted name goes first
  cfg = loadYaml("watchdog:\n  enabled: false\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->Watchdog.Enabled);
}

TEST_F(ConfigFiles, SecretsOverlay) {
  write(orvaneDir() / "secrets.yaml",
        "auth_token: secret-token\nmtls_key_pem: ''\nserver_url: ftp://ignored\n");
  platform::setEnv("ORVANE_AUTH_TOKEN", "from-env");  // secrets are never overridden
  auto cfg = loadYaml("auth_token: file-token\nmtls_key_pem: file-key\nserver_url: https://h\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->AuthToken, "secret-token");
  EXPECT_EQ(cfg->MtlsKeyPEM, "file-key");
  EXPECT_EQ(cfg->ServerURL, "https://h");

  write(orvaneDir() / "secrets.yaml", "auth_token: [\n");
  cfg = Load("");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message().rfind("reading secrets file: ", 0), 0u) << cfg.error().message();
}

TEST_F(ConfigFiles, ValidationIsLoggedAndFatalsFailTheLoad) {
  auto cfg = loadYaml("heartbeat_interval_seconds: 2\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->HeartbeatIntervalSeconds, 5);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("level=WARN msg=\"config validation\" component=config "
                           "error=\"heartbeat_interval_seconds 2 is below minimum 5, "
                           "clamped to 5\""),
            std::string::npos)
      << lines_[0];

  lines_.clear();
  cfg = loadYaml("agent_id: '{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}'\nlog_format: TEXT\n");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "config has fatal validation errors: agent_id "
            "\"{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}\" is not a valid UUID or hex identifier");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("level=WARN msg=\"config validation\""), std::string::npos);
  EXPECT_NE(lines_[1].find("level=ERROR msg=\"config validation fatal\" component=config"),
            std::string::npos)
      << lines_[1];
}

TEST_F(ConfigFiles, SetAndPersistRewritesTheFileInUse) {
  const fs::path file = orvaneDir() / "agent.yaml";
  write(orvaneDir() / "secrets.yaml", "auth_token: top-secret\n");
  platform::setEnv("ORVANE_BACKUP_ENABLED", "true");
  write(file,
        "# a comment that is not kept\n"
        "backup_enabled: false\n"
        "Site_ID: s1\n"
        "enabled_collectors: [hardware, disks]\n"
        "watchdog:\n  recovery_cooldown: 10m\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(Load("").ok());

  ASSERT_FALSE(SetAndPersist("vault_enabled", true));
  ASSERT_FALSE(SetAndPersist("Vault_Path", "E:\\vault"));
  ASSERT_FALSE(SetAndPersist("vault_retention_count", 7));
  ASSERT_FALSE(SetAndPersist("watchdog.enabled", false));

  const std::string text = slurp(file);
  EXPECT_EQ(text,
            "backup_enabled: \"true\"\n"
            "enabled_collectors:\n  - hardware\n  - disks\n"
            "site_id: s1\n"
            "vault_enabled: true\n"
            "vault_path: E:\\vault\n"
            "vault_retention_count: 7\n"
            "watchdog:\n  enabled: false\n  recovery_cooldown: 10m\n");
#ifndef _WIN32  // Windows files have no mode bits
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(orvaneDir())) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 2u) << "no temporary file is left behind";

  // The set values also win over the environment in later loads.
  platform::setEnv("ORVANE_VAULT_ENABLED", "false");
  auto cfg = Load(configFileInUse());
  platform::unsetEnv("ORVANE_VAULT_ENABLED");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_TRUE(cfg->VaultEnabled);
  EXPECT_EQ(cfg->VaultPath, "E:\\vault");
  EXPECT_EQ(cfg->VaultRetentionCount, 7);
  EXPECT_FALSE(cfg->Watchdog.Enabled);
  EXPECT_EQ(cfg->AuthToken, "top-secret");
}

TEST_F(ConfigFiles, SetAndPersistWithoutAnyFileFailsAndCreatesNothing) {
  ASSERT_TRUE(Load("").ok());
  Error err = SetAndPersist("vault_enabled", true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(err, kErrConfigFileNotFound)) << err.message();
  EXPECT_TRUE(fs::is_empty(orvaneDir()));
  EXPECT_TRUE(fs::is_empty(cwd_));
}

TEST_F(ConfigFiles, PreSessionKey) {
  auto key = preSessionKey(Default());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, "orvane-backup-pre-session-key-v1");

  const std::string fromEnv(64, 'a');
  const std::string fromFile(64, 'b');
  platform::setEnv("ORVANE_IPC_PRE_SESSION_KEY", fromEnv);
  auto cfg = loadYaml("site_id: s\n");  // the file lacks the key
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->IPCPreSessionKey, fromEnv);
  cfg = loadYaml("ipc_pre_session_key: " + fromFile + "\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->IPCPreSessionKey, fromEnv);
  EXPECT_EQ(*preSessionKey(*cfg), std::string(32, '\xaa'));

  platform::unsetEnv("ORVANE_IPC_PRE_SESSION_KEY");
  cfg = loadYaml("ipc_pre_session_key: " + fromFile + "\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->IPCPreSessionKey, fromFile);

  // Malformed keys load (they are not a validation check) but cannot be used,
  // and the message does not repeat the secret.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(62, 'a') + "zz", std::string(66, 'a'), std::string()}) {
    Config c = Default();
    c.IPCPreSessionKey = bad;
    auto k = preSessionKey(c);
    ASSERT_FALSE(k.ok()) << bad;
    EXPECT_EQ(k.error().message(), "ipc_pre_session_key must be 64 hexadecimal digits (32 bytes)");
  }
}

}  // namespace
}  // namespace orvane::config
