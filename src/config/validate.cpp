// Two-tier validation of a loaded record: fatal errors for identity and
// server settings that cannot be used safely, warnings (mostly repaired in
// place) for values out of range or unknown.
#include <cmath>
#include <string_view>

#include "config/config.h"
#include "config/url.h"
#include "core/ascii.h"
#include "core/quote.h"

namespace orvane::config {

namespace {

constexpr std::string_view kKnownCollectors[] = {"hardware", "software", "metrics", "network",
                                                 "disks",    "patches",  "events",  "reliability"};
constexpr std::string_view kKnownLogLevels[] = {"debug", "info", "warn", "warning", "error"};

bool allHex(std::string_view s) {
  for (char c : s) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

// 8-4-4-4-12 hexadecimal digits, either letter case.
bool isUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHexDigit(s[i])) return false;
  }
  return true;
}

bool isHexIdentifier(std::string_view s) { return s.size() >= 32 && s.size() <= 128 && allHex(s); }

template <size_t N>
bool contains(const std::string_view (&set)[N], std::string_view s) {
  for (auto v : set) {
    if (v == s) return true;
  }
  return false;
}

// C0 and C1 control characters (U+0000-U+001F, U+007F-U+009F). Bytes that
// are not valid UTF-8 are not control characters.
bool hasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    bool valid = true;
    char32_t r = decodeUtf8(s, i, valid);
    if (valid && (r <= 0x1F || (r >= 0x7F && r <= 0x9F))) return true;
  }
  return false;
}

// H:MM or HH:MM, hour 0-23, minute 00-59, nothing else.
bool isTimeOfDay(std::string_view s) {
  size_t colon = s.find(':');
  if (colon != 1 && colon != 2) return false;
  if (s.size() != colon + 3) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != colon && (s[i] < '0' || s[i] > '9')) return false;
  }
  int hour = 0;
  for (size_t i = 0; i < colon; ++i) hour = hour * 10 + (s[i] - '0');
  return hour <= 23 && s[colon + 1] <= '5';
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Removes white space (Unicode) from both ends.
std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    bool valid = true;
    char32_t r = decodeUtf8(s, next, valid);
    if (!valid || !isUnicodeSpace(r)) break;
    start = next;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    bool valid = true;
    char32_t r = decodeUtf8(s, i, valid);
    if (!valid || !isUnicodeSpace(r)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

// %.1f, with the spellings of infinities and NaN that go with it.
std::string oneDecimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.1f}", d);
}

// The host of a URL's "host:port" or "[v6]:port" part, without the port.
std::string_view hostName(std::string_view hostPort) {
  if (!hostPort.empty() && hostPort[0] == '[') return hostPort.substr(0, hostPort.rfind(']') + 1);
  return hostPort.substr(0, hostPort.rfind(':'));
}

// A non-empty `value` must parse as a URL whose scheme is http or https (in
// any letter case); with `needHost` it must also name a host, as a URL that
// requests are sent to must.
void checkHttpUrl(std::vector<Error>& fatals, const char* key, const std::string& value,
                  bool needHost) {
  if (value.empty()) return;
  auto u = parseUrl(value);
  if (!u) {
    fatals.push_back(
        wrapf(u.error(), "{} {} is not a valid URL: {}", key, quote(value), u.error().message()));
  } else if (u->scheme != "http" && u->scheme != "https") {
    fatals.push_back(errorf("{} scheme must be http or https, got {}", key, quote(u->scheme)));
  } else if (needHost && hostName(u->host).empty()) {
    fatals.push_back(errorf("{} {} has no host", key, quote(value)));
  }
}

void clampInt(std::vector<Error>& warnings, const char* key, int64_t& v, int64_t lo, int64_t hi) {
  if (v < lo) {
    warnings.push_back(errorf("{} {} is below minimum {}, clamped to {}", key, v, lo, lo));
    v = lo;
  } else if (v > hi) {
    warnings.push_back(errorf("{} {} exceeds maximum {}, clamped to {}", key, v, hi, hi));
    v = hi;
  }
}

void checkTimeOfDay(std::vector<Error>& warnings, const char* key, std::string& v) {
  if (!v.empty() && !isTimeOfDay(v)) {
    warnings.push_back(errorf("{} {} is not valid HH:MM, cleared", key, quote(v)));
    v.clear();
  }
}

// Keeps the entries whose two texts are present after trimming, stored
// trimmed; warns about each dropped entry by its position as read.
template <typename P>
void filterRecords(std::vector<Error>& warnings, const char* key, std::vector<P>& list,
                   std::string P::*a, std::string P::*b, const char* names) {
  std::vector<P> kept;
  for (size_t i = 0; i < list.size(); ++i) {
    P rec = list[i];
    rec.*a = trimSpace(rec.*a);
    rec.*b = trimSpace(rec.*b);
    if ((rec.*a).empty() || (rec.*b).empty()) {
      warnings.push_back(errorf("{}[{}] must include {}; entry ignored", key, i, names));
      continue;
    }
    kept.push_back(std::move(rec));
  }
  list = std::move(kept);
}

}  // namespace

std::vector<Error> ValidationResult::AllErrors() const {
  std::vector<Error> all = Fatals;
  all.insert(all.end(), Warnings.begin(), Warnings.end());
  return all;
}

ValidationResult Config::ValidateTiered() {
  ValidationResult r;
  auto& fatals = r.Fatals;
  auto& warnings = r.Warnings;

  // 1-3: identity and server settings.
  if (!AgentID.empty() && !isUuid(AgentID) && !isHexIdentifier(AgentID)) {
    fatals.push_back(errorf("agent_id {} is not a valid UUID or hex identifier", quote(AgentID)));
  }
  checkHttpUrl(fatals, "server_url", ServerURL, false);
  if (!AuthToken.empty() && hasControlCharacter(AuthToken)) {
    fatals.push_back(Error::New("auth_token contains control characters"));
  }
  checkHttpUrl(fatals, "backup_s3_endpoint", BackupS3Endpoint, true);
  checkHttpUrl(fatals, "backup_azure_endpoint", BackupAzureEndpoint, true);
  checkHttpUrl(fatals, "backup_gcs_endpoint", BackupGCSEndpoint, true);
  checkHttpUrl(fatals, "backup_b2_endpoint", BackupB2Endpoint, true);

  // 4-12: ranges.
  clampInt(warnings, "heartbeat_interval_seconds", HeartbeatIntervalSeconds, 5, 3600);
  clampInt(warnings, "metrics_interval_seconds", MetricsIntervalSeconds, 5, 3600);
  for (const auto& c : EnabledCollectors) {
    if (!contains(kKnownCollectors, asciiLower(c))) {
      warnings.push_back(errorf("unknown collector {}", quote(c)));
    }
  }
  if (!LogLevel.empty() && !contains(kKnownLogLevels, asciiLower(LogLevel))) {
    warnings.push_back(
        errorf("log_level {} is not valid (use debug, info, warn, error)", quote(LogLevel)));
  }
  if (!LogFormat.empty() && LogFormat != "text" && LogFormat != "json") {
    warnings.push_back(errorf("log_format {} is not valid (use text or json)", quote(LogFormat)));
  }
  clampInt(warnings, "max_concurrent_commands", MaxConcurrentCommands, 1, 100);
  clampInt(warnings, "command_queue_size", CommandQueueSize, 1, 10000);
  clampInt(warnings, "backup_upload_concurrency", BackupUploadConcurrency, 1, 64);
  if (PatchMinDiskSpaceGB != 0) {
    if (PatchMinDiskSpaceGB < 0.5) {
      warnings.push_back(errorf("patch_min_disk_space_gb {} is below minimum 0.5, clamped to 0.5",
                                oneDecimal(PatchMinDiskSpaceGB)));
      PatchMinDiskSpaceGB = 0.5;
    } else if (PatchMinDiskSpaceGB > 50) {
      warnings.push_back(errorf("patch_min_disk_space_gb {} exceeds maximum 50, clamped to 50",
                                oneDecimal(PatchMinDiskSpaceGB)));
      PatchMinDiskSpaceGB = 50;
    }
  }
  if (PatchRebootMaxPerDay != 0) {
    clampInt(warnings, "patch_reboot_max_per_day", PatchRebootMaxPerDay, 1, 10);
  }

  // 13-16: formats and lists of records.
  checkTimeOfDay(warnings, "patch_maintenance_start", PatchMaintenanceStart);
  checkTimeOfDay(warnings, "patch_maintenance_end", PatchMaintenanceEnd);
  filterRecords(warnings, "policy_registry_state_probes", PolicyRegistryStateProbes,
                &PolicyRegistryStateProbe::RegistryPath, &PolicyRegistryStateProbe::ValueName,
                "registry_path and value_name");
  filterRecords(warnings, "policy_config_state_probes", PolicyConfigStateProbes,
                &PolicyConfigStateProbe::FilePath, &PolicyConfigStateProbe::ConfigKey,
                "file_path and config_key");
  return r;
}

}  // namespace orvane::config
