// A token-driven recovery of a machine: the token is exchanged for a
// bootstrap, the snapshot's manifest is read, its system state applied and
// its files put back (at their original paths or overridden targets), the
// machine checked, and the outcome reported to the server.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bmr/session.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "snapshot/manifest_reader.h"
#include "storage/provider.h"
#include "systemstate/systemstate.h"

namespace orvane::bmr {

// The input of a recovery and the payload of "bmr_recover".
struct RecoveryConfig {
  std::string RecoveryToken;                       // "recoveryToken"
  std::string ServerURL;                           // "serverUrl"
  std::string SnapshotID;                          // "snapshotId"
  std::string DeviceID;                            // "deviceId"
  std::map<std::string, std::string> TargetPaths;  // "targetPaths": source -> target
};
Result<RecoveryConfig> decodeRecoveryConfig(std::string_view payload);

// The public host:port the network check connects to.
inline constexpr const char* kDefaultNetworkCheckHost = "www.microsoft.com:443";

// Settings of this machine that shape a recovery.
struct RecoveryOptions {
  std::string NetworkCheckHost = kDefaultNetworkCheckHost;
  std::chrono::milliseconds NetworkCheckTimeout{5000};
  std::chrono::milliseconds ToolTimeout{systemstate::kDefaultToolTimeout};
  std::string CAFile;  // extra CA bundle for cloud stores; empty for none
};

struct ValidationResult {
  bool Passed = true;
  bool ServicesRunning = false;
  bool NetworkUp = false;
  bool CriticalFiles = false;
  std::vector<std::string> Failures;  // left out when empty
};
Json toJson(const ValidationResult& v);

// A result (absent when the recovery never started) and an error.
struct RecoveryOutcome {
  std::optional<RecoveryResult> result;
  Error err;
};

RecoveryOutcome RunRecoveryWithTokenContext(const Context& ctx, const RecoveryConfig& cfg,
                                            const RecoveryOptions& options = {});
RecoveryOutcome RunRecoveryContext(const Context& ctx, storage::BackupProvider* provider,
                                   const RecoveryConfig& cfg, const RecoveryOptions& options = {});

// The entry points the commands call; replaceable as a whole (tests).
using RecoveryWithTokenFn =
    std::function<RecoveryOutcome(const Context&, const RecoveryConfig&, const RecoveryOptions&)>;
RecoveryWithTokenFn& recoveryWithTokenFn();
using RecoveryRunFn = std::function<RecoveryOutcome(const Context&, storage::BackupProvider*,
                                                    const RecoveryConfig&, const RecoveryOptions&)>;
RecoveryRunFn& recoveryRunFn();

// A snapshot's manifest in a temporary file that is removed with this.
class DownloadedManifest {
 public:
  DownloadedManifest(std::string path, snapshot::ManifestFile manifest)
      : path_(std::move(path)), manifest_(std::move(manifest)) {}
  ~DownloadedManifest();
  DownloadedManifest(const DownloadedManifest&) = delete;
  DownloadedManifest& operator=(const DownloadedManifest&) = delete;
  const snapshot::ManifestFile& manifest() const { return manifest_; }

 private:
  std::string path_;
  snapshot::ManifestFile manifest_;
};
Result<std::unique_ptr<DownloadedManifest>> downloadManifest(const std::string& snapshotID,
                                                             storage::BackupProvider& provider);

struct FileRestoreOutcome {
  int64_t files = 0;
  int64_t bytes = 0;
  std::vector<std::string> warnings;
  Error err;
};
FileRestoreOutcome restoreFiles(const Context& ctx, const snapshot::ManifestFile& manifest,
                                storage::BackupProvider& provider, const RecoveryConfig& cfg);

ValidationResult Validate(const RecoveryOptions& options);
bool checkNetwork(const std::string& hostPort, std::chrono::milliseconds timeout);
bool checkCriticalFiles();

}  // namespace orvane::bmr
