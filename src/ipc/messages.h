// Payload records of the agent channel and their JSON forms. Keys marked
// "omitted when empty" are left out when their value is empty, zero or false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orvane::ipc {

// Message types.
inline constexpr const char* kTypeAuthRequest = "auth_request";
inline constexpr const char* kTypeAuthResponse = "auth_response";
inline constexpr const char* kTypeBackupReady = "backup_ready";
inline constexpr const char* kTypePing = "ping";
inline constexpr const char* kTypePong = "pong";
inline constexpr const char* kTypeBackupCommand = "backup_command";
inline constexpr const char* kTypeBackupResult = "backup_result";
inline constexpr const char* kTypeBackupProgress = "backup_progress";
inline constexpr const char* kTypeBackupShutdown = "backup_shutdown";

struct AuthRequest {
  int64_t protocolVersion = 0;
  uint32_t uid = 0;
  std::string sid;  // omitted when empty
  std::string username;
  std::string sessionId;
  std::string displayEnv;
  int64_t pid = 0;
  std::string binaryHash;
  uint32_t winSessionId = 0;   // omitted when zero
  std::string helperRole;      // omitted when empty
  std::string binaryKind;      // omitted when empty
  std::string desktopContext;  // omitted when empty
};

struct AuthResponse {
  bool accepted = false;
  std::string sessionKey;                  // hex; omitted when empty
  std::string agentId;                     // omitted when empty
  std::vector<std::string> allowedScopes;  // omitted when empty
  std::string reason;                      // omitted when empty
  bool permanent = false;                  // omitted when false
};

struct BackupCommandRequest {
  std::string commandId;
  std::string commandType;
  std::string payload;  // raw JSON text of the command's own payload; empty when absent
  int64_t timeoutMs = 0;
};

struct BackupCommandResult {
  std::string commandId;
  bool success = false;
  std::string stdoutText;  // "stdout"
  std::string stderrText;  // "stderr"
  int64_t durationMs = 0;
  // Not sent: stdoutText with its per-file lists already left out, from a
  // handler that had it at hand, for when the result must be trimmed.
  std::string stdoutTrimmed;
};

struct BackupProgress {
  std::string commandId;
  std::string phase;
  int64_t current = 0;
  int64_t total = 0;
  std::string message;  // omitted when empty
};

struct BackupCapabilities {
  bool supportsVss = false;
  bool supportsMssql = false;
  bool supportsHyperv = false;
  bool supportsSystemState = false;
  bool supportsVault = false;
  std::vector<std::string> providers;
};

Json toJson(const AuthRequest& r);
Json toJson(const AuthResponse& r);
Json toJson(const BackupCommandResult& r);
Json toJson(const BackupProgress& r);
Json toJson(const BackupCapabilities& r);
// The request's raw payload is embedded as it stands.
std::string encodeBackupCommandRequest(const BackupCommandRequest& r);

Result<AuthRequest> decodeAuthRequest(std::string_view text);
Result<AuthResponse> decodeAuthResponse(std::string_view text);
Result<BackupCommandRequest> decodeBackupCommandRequest(std::string_view text);
Result<BackupCommandResult> decodeBackupCommandResult(std::string_view text);
Result<BackupProgress> decodeBackupProgress(std::string_view text);
Result<BackupCapabilities> decodeBackupCapabilities(std::string_view text);

}  // namespace orvane::ipc
