/*
 * Builds the agent's settings in layers and writes single values back. Load starts from Default(),
 * decodes the main file and its environment variables over it, fills chosen keys from variables of
 * their own, lays secrets.yaml on top and validates the result last, so a later layer replaces an
 * earlier one. The main file's state lives in a reader reached through SharedReader, which
 * SetAndPersist, configFileInUse and preSessionKeyAfterFailedLoad use again after Load has pointed
 * it at a file. Secrets from secrets.yaml go through a separate reader and reach only the returned
 * record.
 */
#include "config/config.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

#include "config/reader.h"
#include "core/ascii.h"
#include "core/hex.h"
#include "log/log.h"
#include "platform/platform.h"

namespace orvane::config {

namespace fs = std::filesystem;

namespace {

// The key names are constants because decode and the later isSet checks must use the same
// spelling; with two spellings, a value from the file would look absent and the variable would
// replace it.
constexpr const char* kPreSessionKeyKey = "ipc_pre_session_key";
constexpr const char* kPreSessionKeyEnv = "ORVANE_IPC_PRE_SESSION_KEY";
constexpr const char* kNetworkCheckHostKey = "bmr_network_check_host";
constexpr const char* kNetworkCheckHostEnv = "ORVANE_BMR_NETWORK_CHECK_HOST";

// Secrets of the storage providers. Each is read from agent.yaml, from its
// ORVANE_ variable whether or not agent.yaml holds the key, and from
// secrets.yaml, in that order (see Load).
struct StorageSecret {
  const char* key;
  const char* env;
  // A pointer to member lets one table serve both Load, for the variables, and overlaySecrets, for
  // the file. A new storage secret needs a row here and a field line in decode.
  std::string Config::*field;
};
constexpr StorageSecret kStorageSecrets[] = {
    {"backup_s3_secret_key", "ORVANE_BACKUP_S3_SECRET_KEY", &Config::BackupS3SecretKey},
    {"backup_azure_key", "ORVANE_BACKUP_AZURE_KEY", &Config::BackupAzureKey},
    {"backup_b2_app_key", "ORVANE_BACKUP_B2_APP_KEY", &Config::BackupB2AppKey},
};

// Created on first use rather than during static initialisation, whose order across source files
// is not fixed.
const log::Logger& configLog() {
  static const log::Logger logger = log::L("config");
  return logger;
}

// Normalising works on the text alone, so the path need not exist. An empty base gives a relative
// path: without ProgramData, configDir() is just "Orvane", below the current directory.
std::string join(const std::string& base, std::initializer_list<const char*> parts) {
  fs::path p = toPath(base);
  for (const char* part : parts) p /= part;
  return fromPath(p.lexically_normal());
}

std::string programData() { return platform::getEnv("ProgramData").value_or(""); }

// ---- filling the record from the reader's settings --------------------------------

Result<std::string> convert(const Node& n, std::string*) { return asText(n); }
// The second parameter is only a tag: its type selects the overload, and the null pointer passed
// for it is never read. A field of a new type needs an overload here.
Result<int64_t> convert(const Node& n, int64_t*) { return asInt(n); }
Result<bool> convert(const Node& n, bool*) { return asBool(n); }
Result<double> convert(const Node& n, double*) { return asReal(n); }
Result<std::vector<std::string>> convert(const Node& n, std::vector<std::string>*) {
  return asTextList(n);
}
Result<std::chrono::nanoseconds> convert(const Node& n, std::chrono::nanoseconds*) {
  return asDuration(n);
}

// Fills fields from one map of settings; keys absent or null keep the
// record's current value. Collects every conversion failure.
class Decoder {
 public:
  Decoder(const Node& map, std::string prefix, std::vector<std::string>& errors)
      : map_(map), prefix_(std::move(prefix)), errors_(errors) {}

  // A failed conversion leaves `out` as it was and adds a message, so decoding goes on and one run
  // reports every bad key.
  template <typename T>
  void field(const char* key, T& out) {
    const Node* n = map_.get(key);
    if (n == nullptr || n->kind == Node::Kind::Null) return;
    auto v = convert(*n, static_cast<T*>(nullptr));
    if (!v) {
      fail(key, v.error().message());
      return;
    }
    out = std::move(*v);
  }

  // A list of records with two text members, such as the policy probes.
  template <typename P>
  void records(const char* key, std::vector<P>& out, const char* k1, std::string P::*m1,
               const char* k2, std::string P::*m2) {
    const Node* n = map_.get(key);
    if (n == nullptr || n->kind == Node::Kind::Null) return;
    if (n->kind != Node::Kind::List) {
      fail(key, std::string("expected a list of maps, got ") + kindName(*n));
      return;
    }
    // Built aside and moved into `out` at the end, so an item that is not a map leaves the
    // previous list whole. A bad text inside a record only adds an error; the list is still
    // replaced.
    std::vector<P> list;
    for (size_t i = 0; i < n->items.size(); ++i) {
      const Node& item = n->items[i];
      P rec;
      // A null item is kept as a record with its default members, so positions in the list match
      // those in the file.
      if (item.kind != Node::Kind::Null) {
        if (item.kind != Node::Kind::Map) {
          fail(fmt::format("{}[{}]", key, i), std::string("expected a map, got ") + kindName(item));
          return;
        }
        // The nested decoder needs the full path as its prefix, whereas fail() adds `prefix_`
        // itself. A bad first probe is thus reported as
        // "policy_registry_state_probes[0].registry_path: ...".
        Decoder d(item, fmt::format("{}{}[{}].", prefix_, key, i), errors_);
        d.field(k1, rec.*m1);
        d.field(k2, rec.*m2);
      }
      list.push_back(std::move(rec));
    }
    out = std::move(list);
  }

  // `fill` runs only when the section is a map; otherwise the nested record keeps its defaults.
  // The prefix grows by the key and a dot, as in "watchdog.enabled".
  template <typename F>
  void section(const char* key, F fill) {
    const Node* n = map_.get(key);
    if (n == nullptr || n->kind == Node::Kind::Null) return;
    if (n->kind != Node::Kind::Map) {
      fail(key, std::string("expected a map, got ") + kindName(*n));
      return;
    }
    Decoder d(*n, prefix_ + key + ".", errors_);
    fill(d);
  }

 private:
  void fail(const std::string& key, const std::string& why) {
    errors_.push_back(prefix_ + key + ": " + why);
  }

  // The map and the error list are held by reference and must outlive the decoder. Nested decoders
  // append to the same list, which is how decode sees failures from all levels.
  const Node& map_;
  std::string prefix_;
  std::vector<std::string>& errors_;
};

// Writes straight into `c`, so on failure the record is partly filled and must be dropped, as Load
// does by returning the error. A setting without a line here never reaches the record from the
// main file.
Error decode(const Node& settings, Config& c) {
  std::vector<std::string> errors;
  Decoder d(settings, "", errors);
  d.field("agent_id", c.AgentID);
  d.field("server_url", c.ServerURL);
  d.field("auth_token", c.AuthToken);
  d.field("org_id", c.OrgID);
  d.field("site_id", c.SiteID);
  d.field("heartbeat_interval_seconds", c.HeartbeatIntervalSeconds);
  d.field("metrics_interval_seconds", c.MetricsIntervalSeconds);
  d.field("enabled_collectors", c.EnabledCollectors);
  d.field("backup_enabled", c.BackupEnabled);
  d.field("backup_paths", c.BackupPaths);
  d.field("backup_schedule", c.BackupSchedule);
  d.field("backup_retention", c.BackupRetention);
  d.field("backup_provider", c.BackupProvider);
  d.field("backup_local_path", c.BackupLocalPath);
  d.field("backup_s3_bucket", c.BackupS3Bucket);
  d.field("backup_s3_region", c.BackupS3Region);
  d.field("backup_s3_access_key", c.BackupS3AccessKey);
  d.field("backup_s3_secret_key", c.BackupS3SecretKey);
  d.field("backup_s3_endpoint", c.BackupS3Endpoint);
  d.field("backup_azure_account", c.BackupAzureAccount);
  d.field("backup_azure_key", c.BackupAzureKey);
  d.field("backup_azure_container", c.BackupAzureContainer);
  d.field("backup_azure_endpoint", c.BackupAzureEndpoint);
  d.field("backup_gcs_bucket", c.BackupGCSBucket);
  d.field("backup_gcs_credentials_file", c.BackupGCSCredentialsFile);
  d.field("backup_gcs_endpoint", c.BackupGCSEndpoint);
  d.field("backup_b2_key_id", c.BackupB2KeyID);
  d.field("backup_b2_app_key", c.BackupB2AppKey);
  d.field("backup_b2_bucket", c.BackupB2Bucket);
  d.field("backup_b2_endpoint", c.BackupB2Endpoint);
  d.field("backup_tls_ca_file", c.BackupTLSCAFile);
  d.field("backup_vss_enabled", c.BackupVSSEnabled);
  d.field("backup_system_state_enabled", c.BackupSystemStateEnabled);
  d.field("backup_binary_path", c.BackupBinaryPath);
  d.field("backup_staging_dir", c.BackupStagingDir);
  d.field("backup_tool_timeout", c.BackupToolTimeout);
  d.field("backup_upload_concurrency", c.BackupUploadConcurrency);
  d.field(kNetworkCheckHostKey, c.BmrNetworkCheckHost);
  d.field("vault_enabled", c.VaultEnabled);
  d.field("vault_path", c.VaultPath);
  d.field("vault_retention_count", c.VaultRetentionCount);
  d.field("log_level", c.LogLevel);
  d.field("log_format", c.LogFormat);
  d.field("log_file", c.LogFile);
  d.field("log_max_size_mb", c.LogMaxSizeMB);
  d.field("log_max_backups", c.LogMaxBackups);
  d.field("log_shipping_level", c.LogShippingLevel);
  d.field("desktop_debug", c.DesktopDebug);
  d.field("max_concurrent_commands", c.MaxConcurrentCommands);
  d.field("command_queue_size", c.CommandQueueSize);
  d.field("audit_enabled", c.AuditEnabled);
  d.field("audit_max_size_mb", c.AuditMaxSizeMB);
  d.field("audit_max_backups", c.AuditMaxBackups);
  d.field("user_helper_enabled", c.UserHelperEnabled);
  d.field("ipc_socket_path", c.IPCSocketPath);
  d.field(kPreSessionKeyKey, c.IPCPreSessionKey);
  d.field("patch_exclude_drivers", c.PatchExcludeDrivers);
  d.field("patch_exclude_feature_updates", c.PatchExcludeFeatureUpdates);
  d.field("patch_min_disk_space_gb", c.PatchMinDiskSpaceGB);
  d.field("patch_require_ac_power", c.PatchRequireACPower);
  d.field("patch_maintenance_start", c.PatchMaintenanceStart);
  d.field("patch_maintenance_end", c.PatchMaintenanceEnd);
  d.field("patch_maintenance_days", c.PatchMaintenanceDays);
  d.field("patch_reboot_max_per_day", c.PatchRebootMaxPerDay);
  d.field("patch_auto_accept_eula", c.PatchAutoAcceptEula);
  d.records("policy_registry_state_probes", c.PolicyRegistryStateProbes, "registry_path",
            &PolicyRegistryStateProbe::RegistryPath, "value_name",
            &PolicyRegistryStateProbe::ValueName);
  d.records("policy_config_state_probes", c.PolicyConfigStateProbes, "file_path",
            &PolicyConfigStateProbe::FilePath, "config_key", &PolicyConfigStateProbe::ConfigKey);
  d.field("auto_update", c.AutoUpdate);
  d.field("mtls_cert_pem", c.MtlsCertPEM);
  d.field("mtls_key_pem", c.MtlsKeyPEM);
  d.field("mtls_cert_expires", c.MtlsCertExpires);
  d.section("watchdog", [&](Decoder& w) {
    WatchdogConfig& wd = c.Watchdog;
    w.field("enabled", wd.Enabled);
    w.field("process_check_interval", wd.ProcessCheckInterval);
    w.field("ipc_probe_interval", wd.IPCProbeInterval);
    w.field("heartbeat_stale_threshold", wd.HeartbeatStaleThreshold);
    w.field("max_recovery_attempts", wd.MaxRecoveryAttempts);
    w.field("recovery_cooldown", wd.RecoveryCooldown);
    w.field("standby_timeout", wd.StandbyTimeout);
    w.field("failover_poll_interval", wd.FailoverPollInterval);
    w.field("health_journal_max_size_mb", wd.HealthJournalMaxSizeMB);
    w.field("health_journal_max_files", wd.HealthJournalMaxFiles);
  });
  if (errors.empty()) return Error();
  // All failures are joined into one message: two bad keys read "decoding config: a: why; b: why".
  std::string text = "decoding config: ";
  for (size_t i = 0; i < errors.size(); ++i) text += (i ? "; " : "") + errors[i];
  return Error::New(text);
}

// The keys of the secrets file that overlay the record.
Error overlaySecrets(const std::string& path, Config& c) {
  // A reader of its own, not the shared one: values read here would otherwise be among those
  // SetAndPersist writes to the main file.
  Reader secrets;
  secrets.setConfigFile(path);
  if (Error e = secrets.readInConfig()) return wrap("reading secrets file", e);
  struct Key {
    const char* key;
    std::string Config::*field;
  };
  static const Key kKeys[] = {{"auth_token", &Config::AuthToken},
                              {"mtls_cert_pem", &Config::MtlsCertPEM},
                              {"mtls_key_pem", &Config::MtlsKeyPEM},
                              {"mtls_cert_expires", &Config::MtlsCertExpires}};
  auto overlay = [&](const char* key, std::string Config::*field) {
    auto v = secrets.get(key);
    // Absent, null, empty and non-scalar entries are passed over, so a blank line in the secrets
    // file cannot erase a value an earlier layer supplied.
    if (!v || !v->isScalar() || v->kind == Node::Kind::Null || v->text.empty()) return;
    c.*field = v->text;
  };
  for (const auto& k : kKeys) overlay(k.key, k.field);
  for (const auto& s : kStorageSecrets) overlay(s.key, s.field);
  return Error();
}

// Keeps the kind of the value, so a number or a flag is not stored as text. An alternative added
// to Setting needs its own overload here.
Node toNode(const Setting& s) {
  struct Visitor {
    Node operator()(bool b) const { return Node::Bool(b); }
    Node operator()(int64_t i) const { return Node::Int(i); }
    Node operator()(double d) const { return Node::Float(d); }
    Node operator()(const std::string& t) const { return Node::Text(t); }
    Node operator()(const std::vector<std::string>& l) const {
      std::vector<Node> items;
      for (const auto& t : l) items.push_back(Node::Text(t));
      return Node::List(std::move(items));
    }
  };
  return std::visit(Visitor{}, s.value());
}

}  // namespace

Config Default() {
  Config c;
  // Set here because it depends on the environment at run time; the other defaults come with the
  // Config record itself.
  c.LogFile = defaultLogFile();
  return c;
}

std::string configDir() { return join(programData(), {"Orvane"}); }

std::string GetDataDir() { return join(programData(), {"Orvane", "data"}); }

std::string defaultLogFile() { return join(programData(), {"Orvane", "logs", "agent.log"}); }

// The secrets file is looked for beside the main file: "conf/agent.yaml" leads to
// "conf/secrets.yaml" in native form. A bare "agent.yaml" has an empty parent, which gives
// "secrets.yaml" in the current directory.
std::string secretsFilePathFor(const std::string& configFile) {
  if (configFile.empty()) return join(configDir(), {"secrets.yaml"});
  return join(fromPath(toPath(configFile).parent_path()), {"secrets.yaml"});
}

Result<Config> Load(const std::string& explicitPath) {
  SharedReader r;

  Config cfg = Default();
  if (!explicitPath.empty()) {
    r->setConfigFile(explicitPath);
  } else {
    r->setConfigName("agent");
    r->setConfigType("yaml");
    r->setConfigPaths({configDir(), "."});
  }
  r->setEnvPrefix("ORVANE");
  r->automaticEnv();

  // Only a file that was not found is tolerated, and loading then goes on with defaults and
  // variables. A file that is there but cannot be read or parsed ends the load, so broken settings
  // do not silently turn into defaults.
  if (Error e = r->readInConfig(); e && !is(e, kErrConfigFileNotFound)) return e;
  if (Error e = decode(r->allSettings(), cfg)) return e;
  // Unlike other keys, the pre-session key's variable applies even when the
  // file lacks the key; a value set in this process still wins.
  if (!r->isSet(kPreSessionKeyKey)) applyPreSessionKeyEnv(cfg);
  // So do the storage secrets' variables: a deployment may keep them out of
  // every file. The reader never holds such a value, so SetAndPersist cannot
  // write it.
  for (const auto& s : kStorageSecrets) {
    // A key the reader holds has already been settled by decode; only the others are looked up
    // here.
    if (r->isSet(s.key)) continue;
    auto v = platform::getEnv(s.env);
    // An empty variable counts as unset. The expression reads as cfg.*(s.field), since plain
    // member access binds tighter than the pointer-to-member operator.
    if (v && !v->empty()) cfg.*s.field = *v;
  }

  // A recovery may run on a machine whose agent.yaml never names the host.
  if (!r->isSet(kNetworkCheckHostKey)) {
    auto v = platform::getEnv(kNetworkCheckHostEnv);
    if (v && !v->empty()) cfg.BmrNetworkCheckHost = *v;
  }

  // Asked only after reading, when the reader knows its file. With no file in use the path falls
  // back to configDir().
  std::string secrets = secretsFilePathFor(r->configFileUsed());
  std::error_code ec;
  // The error_code form does not throw; a failed lookup counts as no secrets file. As this layer
  // comes after the variables, a non-empty backup_b2_app_key in secrets.yaml replaces the one from
  // ORVANE_BACKUP_B2_APP_KEY.
  if (fs::exists(toPath(secrets), ec)) {
    if (Error e = overlaySecrets(secrets, cfg)) return e;
  }

  // Validation waits until every layer is in, so it judges the values the caller will get. All
  // findings are logged, but the returned error carries only the first fatal one.
  ValidationResult vr = cfg.ValidateTiered();
  for (const auto& w : vr.Warnings) configLog().Warn("config validation", {{"error", w}});
  for (const auto& f : vr.Fatals) configLog().Error("config validation fatal", {{"error", f}});
  if (vr.HasFatals())
    return errorf("config has fatal validation errors: {}", vr.Fatals[0].message());
  return cfg;
}

std::string configFileInUse() {
  SharedReader r;
  return r->configFileUsed();
}

// Changes the shared reader and the file, not any Config already loaded; such a record sees the
// value only through another Load.
Error SetAndPersist(const std::string& key, const Setting& value) {
  SharedReader r;
  // A value that could not be persisted is not kept either: it would come
  // back with the next reload although the caller was told it failed, and
  // vanish again with the next start.
  Node before = r->setValues();
  // The value must be set before writing, because writeConfig takes what it writes from the
  // reader. On failure the whole earlier set of values is put back, which also brings back a
  // previous value of the same key.
  r->set(key, toNode(value));
  Error err = r->writeConfig();
  if (err) r->restoreSetValues(std::move(before));
  return err;
}

bool isSecretKey(std::string_view key) {
  // The secret keys known today, then the words and endings that mark a
  // secret in a key's name, so that a key added later (an account or
  // application key, credentials, a recovery token) is kept out of the file
  // without anyone having to list it here. mtls_cert_pem is public.
  static constexpr std::string_view kSecretKeys[] = {"auth_token",       "backup_s3_secret_key",
                                                     "backup_azure_key", "backup_b2_app_key",
                                                     kPreSessionKeyKey,  "mtls_key_pem"};
  static constexpr std::string_view kSecretWords[] = {"secret", "token", "password", "credential",
                                                      "private"};
  // The tables below are in lower case, so the comparison needs a lower-case copy; "Auth_Token" is
  // matched as well.
  const std::string k = asciiLower(key);
  for (std::string_view known : kSecretKeys) {
    if (k == known) return true;
  }
  for (std::string_view word : kSecretWords) {
    if (k.find(word) != std::string::npos) return true;
  }
  // The endings catch names such as "backup_s3_access_key", while "backup_b2_key_id" passes as
  // public because "_key" is not at its end. The word test above is broader:
  // "backup_gcs_credentials_file" counts as secret although it names a file.
  return k.ends_with("_key") || k.ends_with("_key_pem");
}

// Turns the configured text into 32 raw bytes. The result may contain zero bytes, so callers must
// go by its size and not treat it as a C string. An unset key is an error too, as its length is 0.
Result<std::string> preSessionKey(const Config& cfg) {
  // The value is a secret: the message never repeats it.
  auto bad = [] {
    return Error::New("ipc_pre_session_key must be 64 hexadecimal digits (32 bytes)");
  };
  // Two digits make one byte, so 64 digits give 32 bytes. With the length settled here, decoding
  // only has to reject characters that are not hexadecimal.
  if (cfg.IPCPreSessionKey.size() != 64) return bad();
  auto raw = hexDecode(cfg.IPCPreSessionKey);
  if (!raw) return bad();
  return std::move(*raw);
}

// Replaces whatever key the record has whenever the variable is non-empty; the caller decides on
// precedence first, as Load does with isSet.
void applyPreSessionKeyEnv(Config& cfg) {
  auto v = platform::getEnv(kPreSessionKeyEnv);
  if (v && !v->empty()) cfg.IPCPreSessionKey = *v;
}

namespace {

std::string_view trimBlanks(std::string_view s) {
  // The carriage return is in the set because lines are split at the newline alone, and a file
  // with Windows line ends would otherwise leave one on the value.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The value of a top-level "key: value" line of a YAML text that the YAML
// parser refused; quotes and a trailing comment are removed.
std::optional<std::string> scanTopLevelValue(const std::string& text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    // Moves past the newline before any `continue`, so each pass advances. For a last line without
    // a newline this lands beyond the text and ends the loop.
    pos = end + 1;
    // The key must start in the first column, which leaves out indented, nested keys. Only the
    // line is lowered, so `key` has to be passed in lower case.
    if (line.size() <= key.size() || asciiLower(line.substr(0, key.size())) != key) continue;
    std::string_view rest = line.substr(key.size());
    size_t i = rest.find_first_not_of(" \t");
    // Demanding the colon next rejects longer names with the same beginning: for
    // "ipc_pre_session_key_old: x" the rest starts with "_", not ":".
    if (i == std::string_view::npos || rest[i] != ':') continue;
    rest.remove_prefix(i + 1);
    rest = trimBlanks(rest);
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      // The value ends at the next quote of the same sort, and escapes are not interpreted. For
      // 'abc' # note, `close` is 4 and the three characters from position 1 are returned. An
      // unclosed quote ends the search with no value.
      size_t close = rest.find(rest.front(), 1);
      if (close == std::string_view::npos) return std::nullopt;
      return std::string(rest.substr(1, close - 1));
    }
    // A "#" starts a comment only after a blank: "ab #c" gives "ab", while "ab#c" stays whole.
    if (size_t hash = rest.find(" #"); hash != std::string_view::npos) rest = rest.substr(0, hash);
    return std::string(trimBlanks(rest));
  }
  return std::nullopt;
}

}  // namespace

// Recovers this one key when Load returned an error and there is no Config to take it from. The
// text comes back unchecked and may be empty; its form is tested by preSessionKey.
std::string preSessionKeyAfterFailedLoad() {
  SharedReader r;
  std::string key;
  // The reader still has the key when the file was parsed and loading failed later, for example on
  // another key's type. The raw text is scanned only when it has no usable value.
  if (auto v = r->get(kPreSessionKeyKey); v && v->isScalar() && v->kind != Node::Kind::Null) {
    key = v->text;
  } else if (!r->configFileUsed().empty()) {
    // A file that cannot be opened reads as empty text, so the scan finds nothing and the key
    // stays empty unless the variable supplies it.
    std::ifstream in(toPath(r->configFileUsed()), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto found = scanTopLevelValue(text, kPreSessionKeyKey)) key = *found;
  }
  // The same precedence as in Load: the variable applies only when the reader lacks the key. It
  // therefore replaces a value found by the raw scan, which never enters the reader.
  if (!r->isSet(kPreSessionKeyKey)) {
    auto env = platform::getEnv(kPreSessionKeyEnv);
    if (env && !env->empty()) key = *env;
  }
  return key;
}

// The reader outlives single calls, so without a reset one test's file and set values would carry
// over into the next.
void resetReaderForTesting() {
  SharedReader r;
  r->reset();
}

}  // namespace orvane::config
