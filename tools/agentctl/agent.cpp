#include "agentctl/agent.h"

#include "config/config.h"
#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/platform.h"

namespace orvane::agentctl {

Result<std::string> resolvePreSessionKey(const std::string& override_hex) {
  config::Config cfg = config::Default();
  config::applyPreSessionKeyEnv(cfg);
  if (!override_hex.empty()) cfg.IPCPreSessionKey = override_hex;
  return config::preSessionKey(cfg);
}

Result<std::unique_ptr<AgentSession>> AgentSession::Handshake(
    std::unique_ptr<platform::Stream> stream, const std::string& pre_session_key,
    const HandshakeOptions& opts) {
  auto s = std::unique_ptr<AgentSession>(new AgentSession());
  s->conn_ = std::make_unique<ipc::Conn>(std::move(stream), pre_session_key);
  auto deadline = Clock::now() + opts.timeout;

  s->conn_->SetReadDeadline(deadline);
  auto first = s->conn_->Recv();
  if (!first.ok()) return wrap("read auth request", first.error());
  if (first->type != ipc::kTypeAuthRequest || first->id != "auth" || first->seq != 1) {
    return errorf("unexpected first message: type {} id {} seq {}", first->type, first->id,
                  first->seq);
  }
  auto auth = ipc::decodeAuthRequest(first->payload.empty() ? "null" : first->payload);
  if (!auth.ok()) return wrap("decode auth request", auth.error());
  s->auth_ = std::move(*auth);
  s->handshake_.push_back(*first);

  ipc::AuthResponse resp;
  resp.accepted = opts.accept;
  std::string key;
  if (opts.accept) {
    if (opts.session_key) {
      key = *opts.session_key;
    } else {
      auto random = platform::randomBytes(32);
      if (!random.ok()) return wrap("session key", random.error());
      key.assign(random->begin(), random->end());
    }
    resp.sessionKey = hexEncode(key);
    if (opts.uppercase_key) {
      for (auto& c : resp.sessionKey) c = static_cast<char>(std::toupper(c));
    }
    resp.agentId = "agentctl";
  } else {
    resp.reason = opts.reason;
  }
  if (auto err = s->conn_->SendTyped("auth", ipc::kTypeAuthResponse, ipc::toJson(resp))) {
    return wrap("send auth response", err);
  }
  if (!opts.accept) return Error::New("helper rejected as asked");
  s->conn_->SetSessionKey(key);

  auto ready = s->conn_->Recv();
  if (!ready.ok()) return wrap("read capabilities", ready.error());
  if (ready->type != ipc::kTypeBackupReady) {
    return errorf("expected backup_ready, got {}", ready->type);
  }
  auto caps = ipc::decodeBackupCapabilities(ready->payload.empty() ? "null" : ready->payload);
  if (!caps.ok()) return wrap("decode capabilities", caps.error());
  s->caps_ = std::move(*caps);
  s->handshake_.push_back(*ready);
  s->conn_->SetReadDeadline(std::nullopt);
  return s;
}

Result<std::string> AgentSession::SendCommand(const std::string& command_type,
                                              const std::string& payload, std::string envelope_id,
                                              std::string command_id) {
  ++next_id_;
  if (envelope_id.empty()) envelope_id = "env-" + std::to_string(next_id_);
  if (command_id.empty()) command_id = "cmd-" + std::to_string(next_id_);
  ipc::BackupCommandRequest req;
  req.commandId = command_id;
  req.commandType = command_type;
  req.payload = payload;
  if (auto err = conn_->SendRaw(envelope_id, ipc::kTypeBackupCommand,
                                ipc::encodeBackupCommandRequest(req))) {
    return err;
  }
  return envelope_id;
}

Result<ipc::Envelope> AgentSession::WaitFor(const std::function<bool(const ipc::Envelope&)>& match,
                                            Clock::duration timeout,
                                            const std::function<void(const ipc::Envelope&)>& seen) {
  for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
    if (match(*it)) {
      ipc::Envelope env = std::move(*it);
      backlog_.erase(it);
      return env;
    }
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    conn_->SetReadDeadline(deadline);
    auto env = conn_->Recv();
    if (!env.ok()) return env.error();
    if (match(*env)) return env;
    if (seen) seen(*env);
    backlog_.push_back(std::move(*env));
  }
}

Result<ipc::BackupCommandResult> AgentSession::RunCommand(
    const std::string& command_type, const std::string& payload, Clock::duration timeout,
    const std::function<void(const ipc::Envelope&)>& seen) {
  auto id = SendCommand(command_type, payload);
  if (!id.ok()) return id.error();
  auto env = WaitFor(
      [&](const ipc::Envelope& e) { return e.type == ipc::kTypeBackupResult && e.id == *id; },
      timeout, seen);
  if (!env.ok()) return env.error();
  return ipc::decodeBackupCommandResult(env->payload.empty() ? "null" : env->payload);
}

Result<ipc::Envelope> AgentSession::Ping(Clock::duration timeout) {
  std::string id = "ping-" + std::to_string(++next_id_);
  if (auto err = conn_->SendTyped(id, ipc::kTypePing, Json(nullptr))) return err;
  return WaitFor([&](const ipc::Envelope& e) { return e.type == ipc::kTypePong && e.id == id; },
                 timeout);
}

Error AgentSession::Shutdown() {
  return conn_->SendTyped("shutdown-" + std::to_string(++next_id_), ipc::kTypeBackupShutdown,
                          Json(nullptr));
}

std::string describeEnvelope(const ipc::Envelope& env) {
  std::string out = "{\"id\":" + dumpJson(Json(env.id));
  out += ",\"seq\":" + std::to_string(env.seq);
  out += ",\"type\":" + dumpJson(Json(env.type));
  out += ",\"payload\":" + (env.payload.empty() ? std::string("null") : env.payload);
  out += "}";
  return out;
}

}  // namespace orvane::agentctl
