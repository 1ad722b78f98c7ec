// The agent side of the wire protocol: serves the helper's connection, runs
// the handshake and exchanges messages. Used by orvane-agentctl and by the
// integration tests.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "ipc/conn.h"
#include "ipc/messages.h"
#include "platform/stream.h"

namespace orvane::agentctl {

// The 64-hex-digit key from ORVANE_IPC_PRE_SESSION_KEY or the built-in default,
// decoded; `override_hex` wins when not empty.
Result<std::string> resolvePreSessionKey(const std::string& override_hex);

struct HandshakeOptions {
  bool accept = true;
  std::string reason;                      // sent when rejecting
  std::optional<std::string> session_key;  // raw bytes; random 32 bytes when absent
  bool uppercase_key = false;              // send the key in upper-case hex
  Clock::duration timeout = std::chrono::seconds(20);
};

class AgentSession {
 public:
  // Reads the helper's auth_request, answers it and, when accepted, waits
  // for backup_ready.
  static Result<std::unique_ptr<AgentSession>> Handshake(std::unique_ptr<platform::Stream> stream,
                                                         const std::string& pre_session_key,
                                                         const HandshakeOptions& opts);

  const ipc::AuthRequest& authRequest() const { return auth_; }
  const ipc::BackupCapabilities& capabilities() const { return caps_; }
  ipc::Conn& conn() { return *conn_; }
  // The auth_request and backup_ready envelopes as received.
  const std::vector<ipc::Envelope>& handshakeEnvelopes() const { return handshake_; }

  // Sends a command; returns the envelope id used (generated when empty).
  Result<std::string> SendCommand(const std::string& command_type, const std::string& payload,
                                  std::string envelope_id = "", std::string command_id = "");

  // Reads until an envelope satisfies `match` or `timeout` passes. Envelopes
  // that do not match are kept for later calls and passed to `seen`.
  Result<ipc::Envelope> WaitFor(const std::function<bool(const ipc::Envelope&)>& match,
                                Clock::duration timeout,
                                const std::function<void(const ipc::Envelope&)>& seen = {});

  // Sends a command and waits for its result; progress and other messages
  // go to `seen`.
  Result<ipc::BackupCommandResult> RunCommand(
      const std::string& command_type, const std::string& payload, Clock::duration timeout,
      const std::function<void(const ipc::Envelope&)>& seen = {});

  // Sends a ping and waits for the pong with the same id.
  Result<ipc::Envelope> Ping(Clock::duration timeout);

  Error Shutdown();

 private:
  std::unique_ptr<ipc::Conn> conn_;
  ipc::AuthRequest auth_;
  ipc::BackupCapabilities caps_;
  std::vector<ipc::Envelope> handshake_;
  std::deque<ipc::Envelope> backlog_;
  uint64_t next_id_ = 0;
};

// One JSON line describing a received envelope, as orvane-agentctl prints it:
// {"id":..,"type":..,"payload":{..}} with the payload embedded as JSON.
std::string describeEnvelope(const ipc::Envelope& env);

}  // namespace orvane::agentctl
