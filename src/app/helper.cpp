/*
 * Runs one helper session with the agent over a local stream. The pre-session key from the config
 * opens the connection, and authenticate() swaps it for the session key that the agent hands back.
 * Only then are the backup and vault managers built, the capabilities announced and commandLoop()
 * entered. CommandEnv carries the state shared with the commands: connection, managers, canceller
 * and background tasks. A failure before the loop gives exit status 1, except that a backup
 * manager that won't start is only recorded.
 */
#include "app/helper.h"

#include "app/handlers.h"

#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "core/hex.h"
#include "log/log.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/stream.h"

namespace orvane::app {

namespace {
constexpr std::chrono::seconds kDialTimeout{5};
// Upper limit on how long the exit waits for background tasks once they are told to stop.
constexpr std::chrono::seconds kBackgroundGrace{10};
}  // namespace

ipc::AuthRequest buildAuthRequest() {
  ipc::AuthRequest r;
  r.protocolVersion = 1;
  r.uid = 0;
  auto account = platform::currentAccount();
  r.sid = account.sid;
  r.username = account.username;
  r.pid = platform::processId();
  // Derived from the process id, so process 4242 announces itself as "backup-4242".
  r.sessionId = "backup-" + std::to_string(r.pid);
  // The hash is best effort: if the path or the digest can't be had, binaryHash stays unset and
  // the request still goes out.
  if (auto exe = platform::executablePath(); exe.ok()) {
    if (auto digest = platform::sha256File(exe->string()); digest.ok()) {
      r.binaryHash = hexEncode(*digest);
    }
  }
  r.helperRole = "backup";
  return r;
}

ipc::BackupCapabilities buildCapabilities(bool vault_configured) {
  ipc::BackupCapabilities c;
  c.supportsVss = true;
  c.supportsMssql = true;
  c.supportsHyperv = true;
  c.supportsSystemState = true;
  // The one capability that varies between runs; the caller passes whether a vault manager was
  // really set up.
  c.supportsVault = vault_configured;
  c.providers = {"local", "s3", "azure", "gcs", "b2"};
  return c;
}

Error authenticate(ipc::Conn& conn) {
  auto req = buildAuthRequest();
  if (auto err = conn.SendTyped("auth", ipc::kTypeAuthRequest, ipc::toJson(req))) {
    return wrap("send auth request", err);
  }
  conn.SetReadDeadline(std::nullopt);
  auto env = conn.Recv();
  if (!env.ok()) return wrap("recv auth response", env.error());
  if (env->type != ipc::kTypeAuthResponse) {
    return errorf("expected auth_response, got {}", env->type);
  }
  // An empty payload is decoded as JSON null, because an empty text is not valid JSON.
  auto resp = ipc::decodeAuthResponse(env->payload.empty() ? "null" : env->payload);
  if (!resp.ok()) return wrap("decode auth response", resp.error());
  if (!resp->accepted) return errorf("auth rejected: {}", resp->reason);
  // The key is installed last, after acceptance and a good hex decode, so an early return leaves
  // the connection on its pre-session key.
  auto key = hexDecode(resp->sessionKey);
  if (!key.ok()) return wrap("decode session key", key.error());
  conn.SetSessionKey(std::move(*key));
  log::Info("authenticated with agent", {{"sessionID", req.sessionId}});
  return Error();
}

int runBackupHelper(const HelperOptions& opts) {
  log::Info("orvane-backup starting", {{"version", kVersion},
                                       {"pid", platform::processId()},
                                       {"platform", platform::platformName()}});
  std::string socket_path =
      opts.socket_path.empty() ? platform::defaultSocketPath() : opts.socket_path;

  config::Config cfg;
  if (auto loaded = config::Load(""); loaded.ok()) {
    cfg = std::move(*loaded);
  } else {
    log::Warn("failed to load config, using defaults", {{"error", loaded.error()}});
    // Default() replaces the whole config, so the key field has to be filled in after it and
    // before preSessionKey() reads it below.
    cfg = config::Default();
    cfg.IPCPreSessionKey = config::preSessionKeyAfterFailedLoad();
  }

  auto key = config::preSessionKey(cfg);
  if (!key.ok()) {
    log::Error("invalid pre-session key", {{"error", key.error()}});
    return 1;
  }

  auto stream = platform::dialStream(socket_path, kDialTimeout);
  if (!stream.ok()) {
    log::Error("failed to connect to agent",
               {{"error", wrap("dial " + socket_path, stream.error())}});
    return 1;
  }
  auto conn = std::make_shared<ipc::Conn>(std::move(*stream), std::move(*key));

  if (auto err = authenticate(*conn)) {
    log::Error("authentication failed", {{"error", err}});
    conn->Close();
    return 1;
  }

  CommandEnv env;
  env.conn = conn;
  if (auto manager = snapshot::initBackupManager(cfg); manager.ok()) {
    env.manager = *manager;
  } else {
    // Not fatal: the session goes on without a manager, and managerProblem keeps the reason for
    // the commands.
    log::Error("backup manager not started", {{"error", manager.error()}});
    env.managerProblem = manager.error().message();
  }
  env.vault = std::make_shared<VaultManagerRef>();
  // Must follow the manager set-up, whose result it takes, and precede the capability message,
  // which reports vault support from Get().
  env.vault->Set(initVaultManager(cfg, env.manager));
  env.canceller = std::make_shared<ActiveCommandCanceller>();
  env.background = std::make_shared<TaskGroup>([](const std::string& description) {
    log::Error("background task failed", {{"error", description}});
  });

  if (auto err = conn->SendTyped("caps", ipc::kTypeBackupReady,
                                 ipc::toJson(buildCapabilities(env.vault->Get() != nullptr)))) {
    log::Error("failed to send capabilities", {{"error", err}});
    conn->Close();
    return 1;
  }

  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  // The handler holds its own copy of the cancel function; calling it cancels root, which is one
  // of the ways commandLoop() ends.
  platform::notifyShutdownSignals([cancel = cancel_root](const std::string&) {
    log::Info("received shutdown signal");
    cancel();
  });

  commandLoop(root, env);

  // The manager is stopped first, then the background tasks, and the connection is closed last, so
  // it stays open throughout the grace period.
  if (env.manager) env.manager->Stop();
  // Background work is cancelled and given a moment to finish its files and
  // write down where it stopped.
  if (!env.background->Shutdown(kBackgroundGrace)) {
    log::Warn("background tasks still running at exit", {{"tasks", env.background->Running()}});
  }
  log::Info("orvane-backup exiting");
  conn->Close();
  return 0;
}

}  // namespace orvane::app
