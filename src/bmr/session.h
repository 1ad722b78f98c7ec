// The helper's side of a recovery session with the management server: the
// recovery token is exchanged for a bootstrap (which snapshot to recover and
// how to reach its storage), and the outcome is reported at the end. The
// token is the only credential of both calls; it travels in the request
// bodies and is never logged or shown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/url.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/http/client.h"

namespace orvane::bmr {

inline constexpr const char* kAuthenticatePath = "/api/v1/backup/bmr/recover/authenticate";
inline constexpr const char* kCompletePath = "/api/v1/backup/bmr/recover/complete";

struct AuthenticatedDevice {
  std::string ID;        // "id"
  std::string Hostname;  // "hostname"
  std::string OSType;    // "osType"
};

struct AuthenticatedSnapshot {
  std::string ID;            // "id": the server's record
  std::string SnapshotID;    // "snapshotId": the folder name in storage
  int64_t Size = 0;          // "size"
  int64_t FileCount = 0;     // "fileCount"
  Json HardwareProfile;      // "hardwareProfile", kept as received
  Json SystemStateManifest;  // "systemStateManifest", kept as received
};

struct AuthenticatedProviderConfig {
  std::string ID;                        // "id"
  std::string Provider;                  // "provider": the provider type
  Json ProviderConfig = Json::object();  // "providerConfig"
};

struct AuthenticatedDownloadDescriptor {
  std::string Type;                  // "type"
  std::string Method;                // "method" (downloads always GET)
  std::string URL;                   // "url"
  std::string TokenQueryParam;       // "tokenQueryParam"; "token" when empty
  std::string PathQueryParam;        // "pathQueryParam"; "path" when empty
  bool RequiresAuthSession = false;  // "requiresAuthentication"
  std::string PathPrefix;            // "pathPrefix"
  std::string ExpiresAt;             // "expiresAt"
};

struct BootstrapResponse {
  int64_t Version = 0;                                      // "version"
  std::string MinHelperVersion;                             // "minHelperVersion"
  std::string TokenID;                                      // "tokenId"
  std::string DeviceID;                                     // "deviceId"
  std::string SnapshotID;                                   // "snapshotId"
  std::string RestoreType;                                  // "restoreType"
  Json TargetConfig = Json::object();                       // "targetConfig"
  std::optional<AuthenticatedDevice> Device;                // "device"
  std::optional<AuthenticatedSnapshot> Snapshot;            // "snapshot"
  std::optional<AuthenticatedProviderConfig> BackupConfig;  // "backupConfig"
  std::optional<AuthenticatedDownloadDescriptor> Download;  // "download"
  std::string AuthenticatedAt;                              // "authenticatedAt"
};

// The outcome of a recovery, as reported to the server and to the caller.
struct RecoveryResult {
  std::string Status = "failed";  // "completed", "partial" or "failed"
  int64_t FilesRestored = 0;
  int64_t BytesRestored = 0;
  bool StateApplied = false;
  int64_t DriversInjected = 0;
  bool Validated = false;
  std::vector<std::string> Warnings;  // left out when empty
  std::string Error;                  // left out when empty
};
Json toJson(const RecoveryResult& r);

// The request URL for `apiPath` below the server's base URL.
std::string buildBMRURL(const std::string& serverURL, const std::string& apiPath);

// `u` as text with its path and query replaced.
std::string formatURL(const config::Url& u, const std::string& path, const std::string& rawQuery);

// Makes the HTTP client of one session call. Replaceable (tests); the
// default gives a new client per call with a 30-second limit per request
// and no retries.
using HTTPClientFactory = std::function<std::shared_ptr<http::Client>()>;
HTTPClientFactory& bmrHTTPClientFactory();
std::shared_ptr<http::Client> defaultBMRHTTPClient();

// The token exchange, under `ctx`.
Result<BootstrapResponse> authenticateRecoverySessionContext(const Context& ctx,
                                                             const std::string& serverURL,
                                                             const std::string& token);

// A 2xx answer of the token exchange, in either of its shapes, validated.
Result<BootstrapResponse> decodeBootstrapResponse(std::string_view body);
Error validateBootstrapResponse(const BootstrapResponse& b);

// Reports `result` to the server; runs under a context that is never
// cancelled, so that a cancelled recovery is still reported.
Error reportRecoveryCompletion(const std::string& serverURL, const std::string& token,
                               const RecoveryResult& result);

// `text` with every occurrence of `secret` replaced by "[redacted]".
std::string withoutSecret(std::string text, const std::string& secret);

}  // namespace orvane::bmr
