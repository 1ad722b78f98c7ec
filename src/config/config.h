// The agent's configuration record: defaults, fixed locations, loading from
// agent.yaml + ORVANE_* environment variables + secrets.yaml, write-back of
// single keys, and two-tier validation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace orvane::config {

// The ASCII bytes of "orvane-backup-pre-session-key-v1" in hexadecimal.
inline constexpr const char* kDefaultPreSessionKeyHex =
    "6f7276616e652d6261636b75702d7072652d73657373696f6e2d6b65792d7631";

// Where a recovery's network check connects unless configured otherwise.
inline constexpr const char* kDefaultBmrNetworkCheckHost = "www.microsoft.com:443";

struct PolicyRegistryStateProbe {
  std::string RegistryPath;  // registry_path
  std::string ValueName;     // value_name
};

struct PolicyConfigStateProbe {
  std::string FilePath;   // file_path
  std::string ConfigKey;  // config_key
};

// Section "watchdog". The helper carries it and never acts on it.
struct WatchdogConfig {
  bool Enabled = true;
  std::chrono::nanoseconds ProcessCheckInterval = std::chrono::seconds(5);
  std::chrono::nanoseconds IPCProbeInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds HeartbeatStaleThreshold = std::chrono::minutes(3);
  int64_t MaxRecoveryAttempts = 3;
  std::chrono::nanoseconds RecoveryCooldown = std::chrono::minutes(10);
  std::chrono::nanoseconds StandbyTimeout = std::chrono::minutes(30);
  std::chrono::nanoseconds FailoverPollInterval = std::chrono::seconds(30);
  int64_t HealthJournalMaxSizeMB = 10;
  int64_t HealthJournalMaxFiles = 3;
};

// Fatal errors and warnings of ValidateTiered, each in the order the checks
// ran.
struct ValidationResult {
  std::vector<Error> Fatals;
  std::vector<Error> Warnings;

  bool HasFatals() const { return !Fatals.empty(); }
  // The fatal errors followed by the warnings.
  std::vector<Error> AllErrors() const;
};

// The configuration record. Member initialisers are the defaults except
// LogFile, which Default() fills from the default log location.
struct Config {
  std::string AgentID;    // agent_id
  std::string ServerURL;  // server_url
  std::string AuthToken;  // auth_token (may come from the secrets file)
  std::string OrgID;      // org_id
  std::string SiteID;     // site_id
  int64_t HeartbeatIntervalSeconds = 60;
  int64_t MetricsIntervalSeconds = 30;
  std::vector<std::string> EnabledCollectors{"hardware", "software", "metrics", "network"};

  bool BackupEnabled = false;
  std::vector<std::string> BackupPaths;
  std::string BackupSchedule;  // a duration text such as "24h"
  int64_t BackupRetention = 0;
  std::string BackupProvider;
  std::string BackupLocalPath;
  std::string BackupS3Bucket;
  std::string BackupS3Region;
  std::string BackupS3AccessKey;
  // backup_s3_secret_key: a storage secret (see Load for its sources). Never
  // log it.
  std::string BackupS3SecretKey;
  // backup_s3_endpoint: the URL of an S3-compatible store, addressed
  // path-style; empty means the service's own endpoint for the region.
  std::string BackupS3Endpoint;
  // backup_provider "azure": the storage account, its shared key (a storage
  // secret), the container and optionally the blob service URL (empty: the
  // account's endpoint in the public cloud).
  std::string BackupAzureAccount;
  std::string BackupAzureKey;
  std::string BackupAzureContainer;
  std::string BackupAzureEndpoint;
  // backup_provider "gcs": the bucket, a service-account key file (empty:
  // the default credentials named by GOOGLE_APPLICATION_CREDENTIALS) and
  // optionally the JSON API's base URL.
  std::string BackupGCSBucket;
  std::string BackupGCSCredentialsFile;
  std::string BackupGCSEndpoint;
  // backup_provider "b2": the application key ID, the application key (a
  // storage secret), the bucket and optionally the authorisation URL.
  std::string BackupB2KeyID;
  std::string BackupB2AppKey;
  std::string BackupB2Bucket;
  std::string BackupB2Endpoint;
  // backup_tls_ca_file: a CA bundle trusted for TLS to storage in addition
  // to the system's; empty for none.
  std::string BackupTLSCAFile;
  bool BackupVSSEnabled = false;
  bool BackupSystemStateEnabled = false;
  std::string BackupBinaryPath;
  std::string BackupStagingDir;
  // backup_tool_timeout: how long one system-state tool may run (a duration
  // such as "30m"); empty or invalid means 30 minutes.
  std::string BackupToolTimeout;
  // backup_upload_concurrency: how many files a backup stores at once, 1 to
  // 64. Cloud stores take it as given; the local folder takes at most one
  // per hardware thread. 1 stores the files one after the other.
  int64_t BackupUploadConcurrency = 8;

  // bmr_network_check_host: host:port of a well-known public host that a
  // recovery connects to as its network check.
  // ORVANE_BMR_NETWORK_CHECK_HOST overrides it even when the file lacks the
  // key.
  std::string BmrNetworkCheckHost = kDefaultBmrNetworkCheckHost;

  bool VaultEnabled = false;
  std::string VaultPath;
  int64_t VaultRetentionCount = 0;

  std::string LogLevel = "info";
  std::string LogFormat = "text";
  std::string LogFile;
  int64_t LogMaxSizeMB = 50;
  int64_t LogMaxBackups = 3;
  std::string LogShippingLevel = "warn";
  bool DesktopDebug = false;

  int64_t MaxConcurrentCommands = 10;
  int64_t CommandQueueSize = 100;

  bool AuditEnabled = true;
  int64_t AuditMaxSizeMB = 50;
  int64_t AuditMaxBackups = 3;

  bool UserHelperEnabled = false;
  std::string IPCSocketPath;
  // ipc_pre_session_key: 64 hexadecimal digits, the key of the frames before
  // the session key exists. ORVANE_IPC_PRE_SESSION_KEY overrides it even when
  // the file lacks the key. A secret: never log it.
  std::string IPCPreSessionKey = kDefaultPreSessionKeyHex;

  bool PatchExcludeDrivers = false;
  bool PatchExcludeFeatureUpdates = true;
  double PatchMinDiskSpaceGB = 2.0;
  bool PatchRequireACPower = true;
  std::string PatchMaintenanceStart;  // HH:MM
  std::string PatchMaintenanceEnd;    // HH:MM
  std::vector<std::string> PatchMaintenanceDays;
  int64_t PatchRebootMaxPerDay = 3;
  bool PatchAutoAcceptEula = false;

  std::vector<PolicyRegistryStateProbe> PolicyRegistryStateProbes;
  std::vector<PolicyConfigStateProbe> PolicyConfigStateProbes;

  bool AutoUpdate = true;

  std::string MtlsCertPEM;      // mtls_cert_pem (may come from the secrets file)
  std::string MtlsKeyPEM;       // mtls_key_pem (may come from the secrets file)
  std::string MtlsCertExpires;  // mtls_cert_expires (may come from the secrets file)

  WatchdogConfig Watchdog;

  // Run-time flags, never read from a file; the helper leaves them false.
  bool IsService = false;
  bool IsHeadless = false;

  // Runs the validation checks in order, clamping, clearing and dropping
  // values in place where a check repairs them.
  ValidationResult ValidateTiered();
};

// A record holding exactly the defaults.
Config Default();

// Fixed locations under the ProgramData environment variable; relative
// ("Orvane", "Orvane/data", ...) when it is unset.
std::string configDir();
std::string GetDataDir();
std::string defaultLogFile();
// secrets.yaml beside `configFile`, or in configDir() when it is empty.
std::string secretsFilePathFor(const std::string& configFile);

// Loads the record: defaults, then agent.yaml (explicitPath, or searched for
// in configDir() and the current directory; none found is not an error),
// ORVANE_* variables for keys present in the file, values set by
// SetAndPersist, the secrets file, then ValidateTiered. Validation messages
// are logged on component "config"; a fatal one fails the load.
//
// Storage secrets (backup_s3_secret_key, backup_azure_key,
// backup_b2_app_key) are taken, each source replacing
// the one before: agent.yaml, then the key's ORVANE_ variable (for example
// ORVANE_BACKUP_S3_SECRET_KEY) even when agent.yaml lacks the key, unless
// SetAndPersist set the key in this process, then a non-empty value in
// secrets.yaml. auth_token and the mtls_* keys also take a non-empty
// secrets.yaml value over the other sources, but their variables apply only
// to keys present in agent.yaml.
Result<Config> Load(const std::string& explicitPath);

// The configuration file the shared reader uses; empty when none was found.
std::string configFileInUse();

// Wrapped by the error for "no configuration file in the search folders".
extern const Error kErrConfigFileNotFound;

// A value for SetAndPersist.
class Setting {
 public:
  using Value = std::variant<bool, int64_t, double, std::string, std::vector<std::string>>;

  Setting(bool b) : v_(b) {}                                 // NOLINT(google-explicit-constructor)
  Setting(int i) : v_(static_cast<int64_t>(i)) {}            // NOLINT(google-explicit-constructor)
  Setting(long i) : v_(static_cast<int64_t>(i)) {}           // NOLINT(google-explicit-constructor)
  Setting(long long i) : v_(static_cast<int64_t>(i)) {}      // NOLINT(google-explicit-constructor)
  Setting(double d) : v_(d) {}                               // NOLINT(google-explicit-constructor)
  Setting(const char* s) : v_(std::string(s)) {}             // NOLINT(google-explicit-constructor)
  Setting(std::string s) : v_(std::move(s)) {}               // NOLINT(google-explicit-constructor)
  Setting(std::vector<std::string> l) : v_(std::move(l)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Whether `key` (any letter case; dotted for a section member) names a
// secret: the known secret keys and any key whose name marks it as one (it
// contains "secret", "token", "password", "credential" or "private", or ends
// in "_key" or "_key_pem").
bool isSecretKey(std::string_view key);

// Sets `key` (case-insensitive; "watchdog.enabled" for a section member) for
// the rest of the process and rewrites the configuration file in use (or the
// one the search finds) from the reader's current settings, environment
// overrides included, except that a secret key (isSecretKey) is written with
// the value set in this process or the file's own value, never one that came
// only from the environment. The file is replaced atomically and durably and
// is readable by its owner alone. With no file anywhere it fails with an
// error wrapping kErrConfigFileNotFound and creates nothing. Secrets-file
// values are never written. When the file cannot be written the value is
// not kept in force either.
Error SetAndPersist(const std::string& key, const Setting& value);

// The 32 raw bytes of cfg.IPCPreSessionKey; an error when it is not 64
// hexadecimal digits.
Result<std::string> preSessionKey(const Config& cfg);

// Replaces cfg.IPCPreSessionKey by ORVANE_IPC_PRE_SESSION_KEY when that
// variable is set and not empty (for callers that fall back to Default()).
void applyPreSessionKeyEnv(Config& cfg);

// The pre-session key for a caller that falls back to Default() after Load
// failed: a deployment's own key must survive an unrelated configuration
// error. The value Load would have used when the file was parsed; when the
// file could be read but not parsed, the value of its top-level
// "ipc_pre_session_key:" line; the environment variable as Load applies it.
// Empty when none of these holds one.
std::string preSessionKeyAfterFailedLoad();

// Forgets the shared reader's file, search folders and set values (tests).
void resetReaderForTesting();

}  // namespace orvane::config
