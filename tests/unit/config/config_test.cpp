/*
 * Tests how the agent's configuration is put together and how single settings are written back to
 * its file. Load starts from defaults and applies agent.yaml, then environment variables, then
 * values set in this process; for secret keys a non-empty value in secrets.yaml comes last. Load
 * also decides which file is in use, and SetAndPersist rewrites that file, so a test calls Load
 * before it persists. Both work on a reader shared by the whole process, which is why the fixture
 * resets it and gives each test its own folders, current directory and unset variables.
 */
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
#include <thread>
#include <vector>

#include "config/reader.h"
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
                                "ORVANE_ENABLED_COLLECTORS",
                                "ORVANE_BACKUP_S3_SECRET_KEY",
                                "ORVANE_BACKUP_AZURE_KEY",
                                "ORVANE_BACKUP_B2_APP_KEY",
                                "ORVANE_BACKUP_S3_BUCKET",
                                "ORVANE_BACKUP_S3_ENDPOINT",
                                "ORVANE_BACKUP_TLS_CA_FILE",
                                "ORVANE_MTLS_CERT_PEM",
                                "ORVANE_AZURE_ACCOUNT_KEY"};

// Binary mode keeps the line endings as they are on disk, since callers compare the text exactly.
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
    // Each test gets its own root, so files left by one cannot be found by the search of another.
    root_ = platform::uniqueTempName(fs::temp_directory_path(), "orvane-config-test-*");
    programData_ = root_ / "ProgramData";
    cwd_ = root_ / "cwd";
    fs::create_directories(programData_ / "Orvane");
    fs::create_directories(cwd_);
    env_.Set("ProgramData", programData_.string());
    // Remembered before the change below, so that TearDown can go back. The current directory
    // belongs to the process, not to the test.
    oldCwd_ = fs::current_path();
    fs::current_path(cwd_);
    // Done once the environment and the current directory are in place, so nothing a previous test
    // loaded or set remains.
    resetReaderForTesting();
    // The sink writes into this object, so it must be removed before the fixture is destroyed;
    // TearDown does that first.
    log::SetSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }

  void TearDown() override {
    log::SetSinkForTesting(nullptr);
    resetReaderForTesting();
    // Leaves the temporary tree before deleting it, because Windows does not remove a folder that
    // is some process's current directory.
    fs::current_path(oldCwd_);
    std::error_code ec;
    // With an error code the call does not throw, so a failed cleanup does not fail the test.
    fs::remove_all(root_, ec);
  }

  fs::path orvaneDir() const { return programData_ / "Orvane"; }

  // The names in the configuration folder, temporary files included.
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(orvaneDir())) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to be comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  static void write(const fs::path& p, const std::string& text) { testutil::writeFile(p, text); }

  // Writes agent.yaml in the configuration folder and loads it.
  Result<Config> loadYaml(const std::string& text) {
    write(orvaneDir() / "agent.yaml", text);
    // The empty name starts the search, and the configuration folder is searched first, so the
    // file just written is the one found.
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
  // With an explicit configuration file the secrets file is looked for in the same folder; a bare
  // file name, as in the next check, gives a bare name.
  EXPECT_EQ(secretsFilePathFor("/cfg/agent.yaml"), local("/cfg/secrets.yaml"));
  EXPECT_EQ(secretsFilePathFor("agent.yaml"), "secrets.yaml");

  // The locations are worked out on each call, so removing the variable in mid-test takes effect
  // at once and leaves paths relative to the current directory.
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
  // An empty name means that no configuration file was found, which is not an error and, as the
  // last check shows, logs nothing.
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
  // The file is found relative to the current directory but reported with its absolute path.
  // Comparing as paths rather than as text tolerates different separators.
  EXPECT_EQ(fs::path(configFileInUse()), fs::absolute(cwd_ / "agent.yaml"));

  // The file in the current directory is still there. The second load searches again instead of
  // staying with the file found before, and the configuration folder wins.
  write(orvaneDir() / "agent.yaml", "site_id: from-programdata\n");
  cfg = Load("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->SiteID, "from-programdata");
  EXPECT_EQ(fs::path(configFileInUse()), orvaneDir() / "agent.yaml");

  // The secrets file sits beside the file in use.
  write(orvaneDir() / "secrets.yaml", "auth_token: beside\n");
  // A decoy: the current directory also has a secrets file, but the configuration in use now lives
  // in the other folder.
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
  // An explicitly named file is reported exactly as it was passed in.
  EXPECT_EQ(configFileInUse(), named.string());

  // A named file that is missing is an error, unlike a search that finds nothing.
  auto missing = Load((root_ / "nope.yaml").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + (root_ / "nope.yaml").string() + ": no such file or directory");

  auto malformed = loadYaml("agent_id: [unterminated\n");
  ASSERT_FALSE(malformed.ok());
  EXPECT_NE(malformed.error().message().find("parsing config file"), std::string::npos)
      << malformed.error().message();

  // Valid YAML, but a list at the top level has no keys to read settings from.
  auto notAMap = loadYaml("- a\n- b\n");
  EXPECT_FALSE(notAMap.ok());
}

// Each case is one small file and a check on the loaded result. Texts are converted to the type of
// the field, so "1" becomes true and "120" becomes 120. An unknown key is ignored, and is_service
// in the file does not reach the field of that name.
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
         // Plain text for a list field is split at the commas.
         EXPECT_EQ(c.EnabledCollectors, (std::vector<std::string>{"hardware", "disks"}));
       }},
      {"backup_paths: ['C:\\Data', 'D:\\x']\n",
       [](const Config& c) {
         EXPECT_EQ(c.BackupPaths, (std::vector<std::string>{"C:\\Data", "D:\\x"}));
       }},
      {"backup_paths: []\nenabled_collectors: [metrics]\n",
       [](const Config& c) {
         EXPECT_TRUE(c.BackupPaths.empty());
         // A list in the file replaces the default list as a whole; nothing is merged.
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
         // Durations may combine units: 1h30m is 60 + 30 = 90 minutes.
         EXPECT_EQ(c.Watchdog.RecoveryCooldown, minutes(90));
         // A bare number counts as nanoseconds, so 2500000000 is 2.5 seconds.
         EXPECT_EQ(c.Watchdog.StandbyTimeout, nanoseconds(2'500'000'000));
         EXPECT_EQ(c.Watchdog.ProcessCheckInterval, nanoseconds(1'500'000'000));
         EXPECT_EQ(c.Watchdog.IPCProbeInterval, seconds(30));  // absent: default
       }},
      {"policy_registry_state_probes:\n  - Registry_Path: HKLM\\X\n    value_name: V\n",
       [](const Config& c) {
         ASSERT_EQ(c.PolicyRegistryStateProbes.size(), 1u);
         // Key case is ignored inside list items too: the file says Registry_Path.
         EXPECT_EQ(c.PolicyRegistryStateProbes[0].RegistryPath, "HKLM\\X");
         EXPECT_EQ(c.PolicyRegistryStateProbes[0].ValueName, "V");
       }},
      {"no_such_key: 1\nis_service: true\n", [](const Config& c) { EXPECT_FALSE(c.IsService); }},
      {"backup_s3_endpoint: http://127.0.0.1:9000\nBackup_TLS_CA_File: /etc/ca.pem\n",
       [](const Config& c) {
         EXPECT_EQ(c.BackupS3Endpoint, "http://127.0.0.1:9000");
         EXPECT_EQ(c.BackupTLSCAFile, "/etc/ca.pem");
       }},
      {"backup_azure_account: acct\nbackup_azure_container: c\n"
       "backup_azure_endpoint: http://127.0.0.1:10000/acct\nbackup_gcs_bucket: g\n"
       "backup_gcs_credentials_file: /etc/sa.json\nbackup_gcs_endpoint: http://127.0.0.1:1\n"
       "backup_b2_key_id: kid\nbackup_b2_bucket: b\nbackup_b2_endpoint: http://127.0.0.1:2\n",
       [](const Config& c) {
         EXPECT_EQ(c.BackupAzureAccount, "acct");
         EXPECT_EQ(c.BackupAzureContainer, "c");
         EXPECT_EQ(c.BackupAzureEndpoint, "http://127.0.0.1:10000/acct");
         EXPECT_EQ(c.BackupGCSBucket, "g");
         EXPECT_EQ(c.BackupGCSCredentialsFile, "/etc/sa.json");
         EXPECT_EQ(c.BackupGCSEndpoint, "http://127.0.0.1:1");
         EXPECT_EQ(c.BackupB2KeyID, "kid");
         EXPECT_EQ(c.BackupB2Bucket, "b");
         EXPECT_EQ(c.BackupB2Endpoint, "http://127.0.0.1:2");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    // The reader is not reset between cases. Each call overwrites agent.yaml and reads it anew.
    auto cfg = loadYaml(tc.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    tc.check(*cfg);
  }

  // Values that cannot be converted fail the load instead of falling back to a default. "5
  // minutes" is not a duration in the accepted form, and a list does not fit a text field.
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
  // The variable's text "false" is converted just as text from the file would be.
  EXPECT_FALSE(cfg->BackupEnabled);
  // The variable says 90, but the file does not mention the key, so the default of 60 stays.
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
  // The variable replaces the list from the file and is split at the commas like plain text there.
  EXPECT_EQ(cfg->EnabledCollectors, (std::vector<std::string>{"hardware", "events"}));
}

TEST_F(ConfigFiles, WatchdogEnvironmentNames) {
  // For a key inside a section, the dot of watchdog.enabled becomes an underscore in this name.
  platform::setEnv("ORVANE_WATCHDOG_ENABLED", "false");
  auto cfg = loadYaml("watchdog:\n  enabled: true\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->Watchdog.Enabled);

  // Both names are set now and disagree, and the file says false as well, so true can only come
  // from the dotted name.
  platform::setEnv("ORVANE_WATCHDOG.ENABLED", "true");  // the dotted name goes first
  cfg = loadYaml("watchdog:\n  enabled: false\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->Watchdog.Enabled);
}

TEST_F(ConfigFiles, SecretsOverlay) {
  // The three entries take three different routes: the token replaces the file's value, the empty
  // key leaves the file's value alone, and server_url is ignored because it is not a secret.
  write(orvaneDir() / "secrets.yaml",
        "auth_token: secret-token\nmtls_key_pem: ''\nserver_url: ftp://ignored\n");
  platform::setEnv("ORVANE_AUTH_TOKEN", "from-env");  // secrets are never overridden
  auto cfg = loadYaml("auth_token: file-token\nmtls_key_pem: file-key\nserver_url: https://h\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->AuthToken, "secret-token");
  EXPECT_EQ(cfg->MtlsKeyPEM, "file-key");
  EXPECT_EQ(cfg->ServerURL, "https://h");

  // A secrets file that cannot be parsed fails the whole load, so the agent does not run on
  // without its secrets unnoticed.
  write(orvaneDir() / "secrets.yaml", "auth_token: [\n");
  cfg = Load("");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message().rfind("reading secrets file: ", 0), 0u) << cfg.error().message();
}

TEST_F(ConfigFiles, StorageEndpointAndCAFileFollowTheEnvironmentLikeOtherKeys) {
  EXPECT_EQ(Default().BackupS3Endpoint, "");
  EXPECT_EQ(Default().BackupTLSCAFile, "");
  platform::setEnv("ORVANE_BACKUP_S3_ENDPOINT", "https://s3.env.example");
  platform::setEnv("ORVANE_BACKUP_TLS_CA_FILE", "/env/ca.pem");
  auto cfg = loadYaml("backup_s3_endpoint: http://file:9000\nbackup_tls_ca_file: /file/ca.pem\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->BackupS3Endpoint, "https://s3.env.example");
  EXPECT_EQ(cfg->BackupTLSCAFile, "/env/ca.pem");

  cfg = loadYaml("site_id: s\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->BackupS3Endpoint, "") << "not a secret: the file must hold the key";
  EXPECT_EQ(cfg->BackupTLSCAFile, "");

  // With the variable still set, its valid URL would replace the value from the file and the check
  // below would not see it.
  platform::unsetEnv("ORVANE_BACKUP_S3_ENDPOINT");
  // Without "//" the part before the first colon is taken as the scheme, so this is scheme
  // "localhost", not a host with a port. The error is fatal and fails the load.
  cfg = loadYaml("backup_s3_endpoint: localhost:9000\n");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "config has fatal validation errors: backup_s3_endpoint scheme must be http or "
            "https, got \"localhost\"");
}

// The S3 secret key comes from agent.yaml, then ORVANE_BACKUP_S3_SECRET_KEY
// (even without the key in agent.yaml), then a non-empty secrets.yaml value.
TEST_F(ConfigFiles, StorageSecretSourcesAndTheirOrder) {
  struct Case {
    const char* name;
    const char* yaml;     // agent.yaml; nullptr: no configuration file at all
    const char* env;      // ORVANE_BACKUP_S3_SECRET_KEY; nullptr: unset
    const char* secrets;  // secrets.yaml; nullptr: none
    const char* want;
  };
  // The rows go from a single source to all three at once. Where several sources are set, their
  // values differ, so the result shows which one won.
  const Case cases[] = {
      {"file only", "backup_s3_secret_key: file-s\n", nullptr, nullptr, "file-s"},
      {"env without the key in the file", "site_id: s\n", "env-s", nullptr, "env-s"},
      {"env without any configuration file", nullptr, "env-s", nullptr, "env-s"},
      {"env over file", "backup_s3_secret_key: file-s\n", "env-s", nullptr, "env-s"},
      {"empty env is not seen", "backup_s3_secret_key: file-s\n", "", nullptr, "file-s"},
      {"secrets file without the key in the file", "site_id: s\n", nullptr,
       "backup_s3_secret_key: sec-s\n", "sec-s"},
      {"secrets file without any configuration file", nullptr, nullptr,
       "backup_s3_secret_key: sec-s\n", "sec-s"},
      {"secrets file over env and file", "backup_s3_secret_key: file-s\n", "env-s",
       "backup_s3_secret_key: sec-s\n", "sec-s"},
      {"empty secrets value keeps env", "backup_s3_secret_key: file-s\n", "env-s",
       "backup_s3_secret_key: ''\nauth_token: t\n", "env-s"},
      {"secrets file key in another case", "site_id: s\n", nullptr, "Backup_S3_Secret_Key: sec-s\n",
       "sec-s"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    // A missing file is no error here, so the removal also works for the first case and after rows
    // without a file.
    fs::remove(orvaneDir() / "agent.yaml", ec);
    fs::remove(orvaneDir() / "secrets.yaml", ec);
    // Declared inside the loop, so its lifetime ends with the case.
    testutil::ScopedEnv env;
    if (tc.env) env.Set("ORVANE_BACKUP_S3_SECRET_KEY", tc.env);
    if (tc.yaml) write(orvaneDir() / "agent.yaml", tc.yaml);
    if (tc.secrets) write(orvaneDir() / "secrets.yaml", tc.secrets);
    resetReaderForTesting();
    // The search is used rather than a path because some rows have no agent.yaml at all, and that
    // must still load.
    auto cfg = Load("");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->BackupS3SecretKey, tc.want);
  }

  // A value set in this process wins over the variable, as it does for
  // keys present in the file; the secrets file still has the last word.
  fs::remove(orvaneDir() / "secrets.yaml");
  testutil::ScopedEnv env;
  env.Set("ORVANE_BACKUP_S3_SECRET_KEY", "env-s");
  resetReaderForTesting();
  auto cfg = loadYaml("site_id: s\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // The call returns an Error, which is false on success, so this asserts that the value was
  // stored.
  ASSERT_FALSE(SetAndPersist("backup_s3_secret_key", "set-s"));
  cfg = Load("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->BackupS3SecretKey, "set-s");
  write(orvaneDir() / "secrets.yaml", "backup_s3_secret_key: sec-s\n");
  cfg = Load("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->BackupS3SecretKey, "sec-s");
}

// Every storage secret has the same sources as the S3 one, and none of
// them is ever written to agent.yaml.
TEST_F(ConfigFiles, EveryStorageSecretIsReadFromEnvAndSecretsFile) {
  struct Case {
    const char* key;
    const char* env;
    // A pointer to member lets each row name the field its key should fill; it is applied to the
    // loaded configuration further down.
    std::string Config::*field;
  } cases[] = {
      {"backup_azure_key", "ORVANE_BACKUP_AZURE_KEY", &Config::BackupAzureKey},
      {"backup_b2_app_key", "ORVANE_BACKUP_B2_APP_KEY", &Config::BackupB2AppKey},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    EXPECT_TRUE(isSecretKey(tc.key));
    std::error_code ec;
    fs::remove(orvaneDir() / "secrets.yaml", ec);
    testutil::ScopedEnv env;
    env.Set(tc.env, "env-value");
    auto cfg = loadYaml("site_id: s\n");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ((*cfg).*tc.field, "env-value");
    // The variable stays set while the secrets file is added, so the second load shows the file
    // winning over it.
    write(orvaneDir() / "secrets.yaml", std::string(tc.key) + ": sec-value\n");
    resetReaderForTesting();
    cfg = Load("");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ((*cfg).*tc.field, "sec-value");
  }
}

TEST_F(ConfigFiles, ValidationIsLoggedAndFatalsFailTheLoad) {
  // A value below the minimum is corrected, not refused: 2 becomes 5, the load succeeds and one
  // warning is logged.
  auto cfg = loadYaml("heartbeat_interval_seconds: 2\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->HeartbeatIntervalSeconds, 5);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("level=WARN msg=\"config validation\" component=config "
                           "error=\"heartbeat_interval_seconds 2 is below minimum 5, "
                           "clamped to 5\""),
            std::string::npos)
      << lines_[0];

  // Drops the warning from above, so that the count below covers the next load only.
  lines_.clear();
  // Two findings in one file: the braces make agent_id a fatal error, while log_format brings only
  // a warning. The warning is logged first, and the returned error names the fatal one alone.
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
  // Not a secret, so its value ends up in the rewritten file. It is quoted there because values
  // from the environment are text, not booleans.
  platform::setEnv("ORVANE_BACKUP_ENABLED", "true");
  write(file,
        "# a comment that is not kept\n"
        "backup_enabled: false\n"
        "Site_ID: s1\n"
        "enabled_collectors: [hardware, disks]\n"
        "watchdog:\n  recovery_cooldown: 10m\n");
  // Starts with owner-only access, so the check below shows that replacing the file does not widen
  // it.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(Load("").ok());

  // The four calls cover a boolean, a text, a number and a key inside a section. Each one rewrites
  // the whole file.
  ASSERT_FALSE(SetAndPersist("vault_enabled", true));
  ASSERT_FALSE(SetAndPersist("Vault_Path", "E:\\vault"));
  ASSERT_FALSE(SetAndPersist("vault_retention_count", 7));
  ASSERT_FALSE(SetAndPersist("watchdog.enabled", false));

  const std::string text = slurp(file);
  // Keys come out in lower case and sorted, whatever their spelling before, and the comment is
  // lost. The new watchdog entry joins the one already in that section. The token from
  // secrets.yaml does not appear.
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
  // The two entries are agent.yaml and secrets.yaml.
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

// Persisting any key rewrites the whole file from the values in force, and for an ordinary key
// that can be the one from the environment. For a secret the file must keep what it had, or stay
// without the key.
TEST_F(ConfigFiles, SetAndPersistNeverCopiesASecretFromTheEnvironment) {
  // Both keys are 64 hexadecimal digits and so have the valid form, and their different digits
  // tell them apart in the file.
  const std::string envKey(64, 'e');
  const std::string fileKey(64, 'f');
  struct Case {
    const char* name;
    std::string yaml;  // agent.yaml before the load
    const char* var;   // set to envValue
    std::string envValue;
    const char* key;  // the key looked at in the rewritten file
    // Empty for most rows: only an unrelated key is set then, and the row checks what the rewrite
    // does to its own key.
    std::optional<std::string> setValue;
    std::optional<std::string> want;  // its value in the file; nullopt: absent
  };
  const Case cases[] = {
      {"s3 secret in file and env",
       "backup_s3_secret_key: file-s3\n",
       "ORVANE_BACKUP_S3_SECRET_KEY",
       "env-s3",
       "backup_s3_secret_key",
       {},
       "file-s3"},
      // This variable applies even when the file lacks the key.
      {"s3 secret only in env",
       "site_id: s\n",
       "ORVANE_BACKUP_S3_SECRET_KEY",
       "env-s3",
       "backup_s3_secret_key",
       {},
       std::nullopt},
      {"token in file and env",
       "auth_token: file-token\n",
       "ORVANE_AUTH_TOKEN",
       "env-token",
       "auth_token",
       {},
       "file-token"},
      {"token only in env",
       "site_id: s\n",
       "ORVANE_AUTH_TOKEN",
       "env-token",
       "auth_token",
       {},
       std::nullopt},
      // This variable applies even when the file lacks the key.
      {"pre-session key only in env",
       "site_id: s\n",
       "ORVANE_IPC_PRE_SESSION_KEY",
       envKey,
       "ipc_pre_session_key",
       {},
       std::nullopt},
      {"pre-session key in file and env",
       "ipc_pre_session_key: " + fileKey + "\n",
       "ORVANE_IPC_PRE_SESSION_KEY",
       envKey,
       "ipc_pre_session_key",
       {},
       fileKey},
      {"key named like a secret",
       "azure_account_key: file-azure\n",
       "ORVANE_AZURE_ACCOUNT_KEY",
       "env-azure",
       "azure_account_key",
       {},
       "file-azure"},
      {"secret set in this process", "auth_token: file-token\n", "ORVANE_AUTH_TOKEN", "env-token",
       "auth_token", "set-token", "set-token"},
      {"ordinary key takes the env value",
       "backup_s3_bucket: file-bucket\n",
       "ORVANE_BACKUP_S3_BUCKET",
       "env-bucket",
       "backup_s3_bucket",
       {},
       "env-bucket"},
      {"certificate is not a secret",
       "mtls_cert_pem: file-cert\n",
       "ORVANE_MTLS_CERT_PEM",
       "env-cert",
       "mtls_cert_pem",
       {},
       "env-cert"},
  };
  const fs::path file = orvaneDir() / "agent.yaml";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testutil::ScopedEnv env;
    env.Set(tc.var, tc.envValue);
    resetReaderForTesting();
    auto cfg = loadYaml(tc.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    // Setting an unrelated key is what triggers the rewrite.
    ASSERT_FALSE(SetAndPersist("vault_enabled", true));
    if (tc.setValue) {
      // A secret set on purpose in this process is written, even though the same key also has a
      // variable.
      ASSERT_FALSE(SetAndPersist(tc.key, *tc.setValue));
    }

    const std::string text = slurp(file);
    // Parsing the result makes the check independent of quoting and key order.
    auto written = parseYamlMap(text);
    ASSERT_TRUE(written.ok()) << text;
    ASSERT_NE(written->get("vault_enabled"), nullptr) << text;
    // The lookup gives null for a key that is not in the file, which is what rows without a wanted
    // value expect.
    const Node* value = written->get(tc.key);
    if (tc.want) {
      ASSERT_NE(value, nullptr) << text;
      EXPECT_EQ(value->text, *tc.want);
    } else {
      EXPECT_EQ(value, nullptr) << text;
    }
    // Searches the whole text, so the secret is also noticed under another key. Ordinary keys are
    // left out because their rows expect the value from the environment.
    if (isSecretKey(tc.key)) {
      EXPECT_EQ(text.find(tc.envValue), std::string::npos) << text;
    }
  }
}

TEST(SecretKeys, KnownKeysAndNamesThatMarkASecret) {
  // Covers fixed names, another letter case, a key inside a section, and names that are recognised
  // only by a part such as "token" or "password".
  for (const char* key :
       {"auth_token", "backup_s3_secret_key", "ipc_pre_session_key", "mtls_key_pem", "Auth_Token",
        "azure_account_key", "b2_application_key", "gcs_credentials_json", "recovery_token",
        "proxy_password", "signing_private_pem", "backup_s3_access_key", "section.api_key"}) {
    EXPECT_TRUE(isSecretKey(key)) << key;
  }
  // Near misses: a certificate is public although it is PEM text, and "keyboard_layout" merely
  // begins with the letters "key".
  for (const char* key : {"mtls_cert_pem", "mtls_cert_expires", "vault_path", "backup_s3_bucket",
                          "keyboard_layout", "watchdog.enabled", "site_id"}) {
    EXPECT_FALSE(isSecretKey(key)) << key;
  }
}

TEST_F(ConfigFiles, SetAndPersistReplacesTheFileOwnerOnly) {
  const fs::path file = orvaneDir() / "agent.yaml";
  write(file, "site_id: s1\n");
  // Readable by everyone at first, so the owner-only result below must come from the rewrite.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  ASSERT_TRUE(Load("").ok());
  ASSERT_FALSE(SetAndPersist("vault_path", "E:\\vault"));
  EXPECT_EQ(slurp(file), "site_id: s1\nvault_path: E:\\vault\n");
#ifndef _WIN32  // Windows files have no mode bits
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // No temporary file may remain beside the result.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"agent.yaml"});
}

TEST_F(ConfigFiles, SetAndPersistWritesThroughALinkedFile) {
  const fs::path real = root_ / "real" / "agent.yaml";
  const fs::path link = orvaneDir() / "agent.yaml";
  write(real, "site_id: s1\n");
  std::error_code ec;
  // Creating links can need a special privilege, on Windows for example, so a failure skips the
  // test.
  fs::create_symlink(real, link, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  ASSERT_TRUE(Load("").ok());
  ASSERT_FALSE(SetAndPersist("vault_retention_count", 3));
  // Renaming a new file over the link would turn it into a regular file and leave the real one
  // unchanged, so the write has to go to the link's target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "site_id: s1\nvault_retention_count: 3\n");
#ifndef _WIN32
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"agent.yaml"});
  std::vector<std::string> realFolder;
  // The target's folder is checked as well, since a temporary file for the rename could be left
  // there.
  for (const auto& e : fs::directory_iterator(real.parent_path())) {
    realFolder.push_back(e.path().filename().string());
  }
  EXPECT_EQ(realFolder, std::vector<std::string>{"agent.yaml"});
}

TEST_F(ConfigFiles, FailedPersistLeavesTheOldFileAndNoTemporaryFile) {
  const fs::path file = orvaneDir() / "agent.yaml";

  // The rename fails: the file in use was replaced by a folder meanwhile.
  write(file, "site_id: s1\n");
  ASSERT_TRUE(Load("").ok());
  fs::remove(file);
  // Puts a folder that is not empty in the place of the file; a file cannot be renamed over it.
  write(file / "inside.txt", "kept");
  // True means that an Error came back, which is what is wanted here.
  EXPECT_TRUE(SetAndPersist("vault_enabled", true));
  EXPECT_EQ(slurp(file / "inside.txt"), "kept");
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"agent.yaml"});
  fs::remove_all(file);
  // Nor is the value that failed kept in force for the next load.
  write(file, "site_id: s1\n");
  auto reloaded = Load("");
  ASSERT_TRUE(reloaded.ok());
  // Had the failed value been kept in memory, it would win over the file in this load.
  EXPECT_FALSE(reloaded->VaultEnabled);

  // The temporary file cannot be created: the folder is read-only.
  resetReaderForTesting();
  const std::string old = "site_id: s1\n";
  write(file, old);
  ASSERT_TRUE(Load("").ok());
  // Kept so that the access can be restored; otherwise the fixture could not delete the folder's
  // contents.
  const auto before = fs::status(orvaneDir()).permissions();
  // Reading and passing through stay allowed, so files can still be opened, but new entries cannot
  // be created.
  fs::permissions(orvaneDir(), fs::perms::owner_read | fs::perms::owner_exec);
  // An administrator writes into a read-only folder anyway; nothing to see.
  const bool folderStopsWrites = !std::ofstream(orvaneDir() / "probe").is_open();
  std::error_code ec;
  // Where the probe could be created it has to go again, or the listing at the end would show it.
  fs::remove(orvaneDir() / "probe", ec);
  if (folderStopsWrites) {
    EXPECT_TRUE(SetAndPersist("vault_enabled", true));
    EXPECT_EQ(slurp(file), old);
  }
  fs::permissions(orvaneDir(), before);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"agent.yaml"});
  // The skip comes last, so the checks above have already run.
  if (!folderStopsWrites) GTEST_SKIP() << "a read-only folder does not stop this user's writes";
}

// Each call reads, changes and replaces the whole file. Without mutual exclusion two threads could
// start from the same state, and the later write would drop the other's key.
TEST_F(ConfigFiles, ConcurrentPersistsKeepEveryKey) {
  const fs::path file = orvaneDir() / "agent.yaml";
  write(file, "site_id: s1\n");
  ASSERT_TRUE(Load("").ok());
  constexpr int kThreads = 6;
  constexpr int kKeysEach = 8;
  std::vector<std::thread> threads;
  // One counter per thread: the threads write to different elements, so no lock is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kKeysEach; ++i) {
        const std::string key = "setting_" + std::to_string(t) + "_" + std::to_string(i);
        // The value identifies its key: thread 2 with i = 3 writes setting_2_3 with 203.
        if (SetAndPersist(key, t * 100 + i)) ++failures[t];
        // Reads the shared state while other threads are persisting; it must not look empty at any
        // point in between.
        if (configFileInUse().empty()) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

  auto written = parseYamlMap(slurp(file));
  ASSERT_TRUE(written.ok()) << written.error().message();
  // 6 threads with 8 keys each give 48, plus the original site_id: 49.
  EXPECT_EQ(written->fields.size(), static_cast<size_t>(kThreads * kKeysEach + 1));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeysEach; ++i) {
      const Node* n = written->get("setting_" + std::to_string(t) + "_" + std::to_string(i));
      ASSERT_NE(n, nullptr) << t << " " << i;
      EXPECT_EQ(n->integer, t * 100 + i);
    }
  }
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"agent.yaml"});
}

TEST_F(ConfigFiles, SetAndPersistWithoutAnyFileFailsAndCreatesNothing) {
  // Loading without a file succeeds on defaults, but it leaves no file in use for the next call to
  // rewrite.
  ASSERT_TRUE(Load("").ok());
  Error err = SetAndPersist("vault_enabled", true);
  ASSERT_TRUE(err);
  // Compares the kind of error, not its text, so callers can tell this case from a failed write.
  EXPECT_TRUE(is(err, kErrConfigFileNotFound)) << err.message();
  // Neither of the searched folders may gain a file.
  EXPECT_TRUE(fs::is_empty(orvaneDir()));
  EXPECT_TRUE(fs::is_empty(cwd_));
}

TEST_F(ConfigFiles, PreSessionKey) {
  auto key = preSessionKey(Default());
  ASSERT_TRUE(key.ok());
  // With no key configured the built-in text is used. It is 32 characters long, the same length as
  // a decoded key.
  EXPECT_EQ(*key, "orvane-backup-pre-session-key-v1");

  const std::string fromEnv(64, 'a');
  const std::string fromFile(64, 'b');
  platform::setEnv("ORVANE_IPC_PRE_SESSION_KEY", fromEnv);
  auto cfg = loadYaml("site_id: s\n");  // the file lacks the key
  ASSERT_TRUE(cfg.ok());
  // Unlike an ordinary key, this one is taken from the environment even though the file does not
  // mention it.
  EXPECT_EQ(cfg->IPCPreSessionKey, fromEnv);
  cfg = loadYaml("ipc_pre_session_key: " + fromFile + "\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->IPCPreSessionKey, fromEnv);
  // Two digits make one byte: 64 times "a" decodes to 32 bytes of 0xaa.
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
    // Set directly on the configuration, without Load, so only the decoding is tested. 63 digits
    // are one short, "zz" has the right length but is not hexadecimal, and 66 digits are too many.
    c.IPCPreSessionKey = bad;
    auto k = preSessionKey(c);
    ASSERT_FALSE(k.ok()) << bad;
    EXPECT_EQ(k.error().message(), "ipc_pre_session_key must be 64 hexadecimal digits (32 bytes)");
  }
}

}  // namespace
}  // namespace orvane::config
