// The helper's main line: start-up, authentication with the agent, the
// capability announcement and the command loop.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/dispatch.h"
#include "core/context.h"
#include "core/error.h"
#include "ipc/conn.h"
#include "ipc/messages.h"

namespace orvane::app {

inline constexpr const char* kVersion = "0.62.25";
inline constexpr std::chrono::minutes kIdleTimeout{30};
inline constexpr std::chrono::seconds kPollInterval{1};

struct HelperOptions {
  std::string socket_path;  // empty: the platform's default
};

// Runs a whole session; returns the process exit status.
int runBackupHelper(const HelperOptions& opts);

// The authentication request for this process.
ipc::AuthRequest buildAuthRequest();

// Sends the request, reads the answer and installs the session key.
Error authenticate(ipc::Conn& conn);

// What the helper announces after authentication.
ipc::BackupCapabilities buildCapabilities(bool vault_configured);

struct LoopTiming {
  Clock::duration idle_timeout = kIdleTimeout;
  Clock::duration poll_interval = kPollInterval;
};

// Receives envelopes until shutdown, idle timeout, cancellation of `root` or
// a receive error. Starts one task per backup command.
void commandLoop(const Context& root, const CommandEnv& env, LoopTiming timing = {});

}  // namespace orvane::app
