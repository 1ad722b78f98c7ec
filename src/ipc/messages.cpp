/*
 * Converts the agent channel's records to JSON and back. The toJson overloads build a Json value,
 * while encodeBackupCommandRequest writes its text by hand because the payload is already JSON.
 * Going the other way, a decoder parses the text into an object, copies fields into a fresh record
 * through typed getters, and returns either that record or the first error. Nothing is shared
 * between calls. Key strings are spelled out separately on the two sides, so a renamed key must
 * change in both.
 */
#include "ipc/messages.h"

#include "core/decode.h"

namespace orvane::ipc {

namespace {

// Runs the field decoders in order; the first error wins.
Error firstError(std::initializer_list<Error> errs) {
  // An Error tests true when it holds a failure. The callers' braced lists are evaluated in full,
  // left to right, before this loop starts, so a bad field does not stop later getters from
  // running; it only decides which error is reported.
  for (const auto& e : errs) {
    if (e) return e;
  }
  return Error();
}

}  // namespace

Json toJson(const AuthRequest& r) {
  Json j;
  j["protocolVersion"] = r.protocolVersion;
  j["uid"] = r.uid;
  // An empty sid leaves the key out altogether, whereas an empty username is still sent as "".
  if (!r.sid.empty()) j["sid"] = r.sid;
  j["username"] = r.username;
  j["sessionId"] = r.sessionId;
  j["displayEnv"] = r.displayEnv;
  j["pid"] = r.pid;
  j["binaryHash"] = r.binaryHash;
  if (r.winSessionId != 0) j["winSessionId"] = r.winSessionId;
  if (!r.helperRole.empty()) j["helperRole"] = r.helperRole;
  if (!r.binaryKind.empty()) j["binaryKind"] = r.binaryKind;
  if (!r.desktopContext.empty()) j["desktopContext"] = r.desktopContext;
  return j;
}

// Only "accepted" is written unconditionally. A refusal with just a reason of "busy" becomes
// {"accepted":false,"reason":"busy"}.
Json toJson(const AuthResponse& r) {
  Json j;
  j["accepted"] = r.accepted;
  if (!r.sessionKey.empty()) j["sessionKey"] = r.sessionKey;
  if (!r.agentId.empty()) j["agentId"] = r.agentId;
  if (!r.allowedScopes.empty()) j["allowedScopes"] = r.allowedScopes;
  if (!r.reason.empty()) j["reason"] = r.reason;
  if (r.permanent) j["permanent"] = true;
  return j;
}

// stdoutTrimmed is deliberately not written here; a caller that wants the shorter text sent has to
// put it into stdoutText first.
Json toJson(const BackupCommandResult& r) {
  Json j;
  j["commandId"] = r.commandId;
  j["success"] = r.success;
  j["stdout"] = r.stdoutText;
  j["stderr"] = r.stderrText;
  j["durationMs"] = r.durationMs;
  return j;
}

Json toJson(const BackupProgress& r) {
  Json j;
  j["commandId"] = r.commandId;
  j["phase"] = r.phase;
  // Zero counts are sent too, so 0 of 0 still reaches the reader as two numbers.
  j["current"] = r.current;
  j["total"] = r.total;
  if (!r.message.empty()) j["message"] = r.message;
  return j;
}

Json toJson(const BackupCapabilities& r) {
  // False flags and an empty provider list are written out, unlike the optional keys of the auth
  // records.
  Json j;
  j["supportsVss"] = r.supportsVss;
  j["supportsMssql"] = r.supportsMssql;
  j["supportsHyperv"] = r.supportsHyperv;
  j["supportsSystemState"] = r.supportsSystemState;
  j["supportsVault"] = r.supportsVault;
  j["providers"] = r.providers;
  return j;
}

std::string encodeBackupCommandRequest(const BackupCommandRequest& r) {
  std::string out = "{\"commandId\":" + dumpJson(Json(r.commandId));
  out += ",\"commandType\":" + dumpJson(Json(r.commandType));
  // The payload goes in unescaped, so it must itself be one complete JSON value or the whole
  // message stops being JSON. An empty payload becomes null: id "a1", type "x" and timeout 5000
  // give {"commandId":"a1","commandType":"x","payload":null,"timeoutMs":5000}.
  out += ",\"payload\":" + (r.payload.empty() ? std::string("null") : r.payload);
  out += ",\"timeoutMs\":" + std::to_string(r.timeoutMs) + "}";
  return out;
}

Result<AuthRequest> decodeAuthRequest(std::string_view text) {
  auto d = ObjectDecoder::Parse(text, "AuthRequest");
  if (!d.ok()) return d.error();
  AuthRequest r;
  // The getters write straight into r. On an error r is dropped, so the caller does not see a
  // half-filled record.
  if (auto err = firstError(
          {d->Int64("protocolVersion", r.protocolVersion), d->Uint32("uid", r.uid),
           d->String("sid", r.sid), d->String("username", r.username),
           d->String("sessionId", r.sessionId), d->String("displayEnv", r.displayEnv),
           d->Int64("pid", r.pid), d->String("binaryHash", r.binaryHash),
           d->Uint32("winSessionId", r.winSessionId), d->String("helperRole", r.helperRole),
           d->String("binaryKind", r.binaryKind), d->String("desktopContext", r.desktopContext)})) {
    return err;
  }
  return r;
}

Result<AuthResponse> decodeAuthResponse(std::string_view text) {
  auto d = ObjectDecoder::Parse(text, "AuthResponse");
  if (!d.ok()) return d.error();
  AuthResponse r;
  if (auto err = firstError({d->Bool("accepted", r.accepted), d->String("sessionKey", r.sessionKey),
                             d->String("agentId", r.agentId),
                             d->StringList("allowedScopes", r.allowedScopes),
                             d->String("reason", r.reason), d->Bool("permanent", r.permanent)})) {
    return err;
  }
  return r;
}

Result<BackupCommandRequest> decodeBackupCommandRequest(std::string_view text) {
  auto d = ObjectDecoder::Parse(text, "BackupCommandRequest");
  if (!d.ok()) return d.error();
  BackupCommandRequest r;
  // Raw takes the payload as JSON text rather than decoding it, which leaves its shape to whoever
  // handles commandType.
  if (auto err =
          firstError({d->String("commandId", r.commandId), d->String("commandType", r.commandType),
                      d->Raw("payload", r.payload), d->Int64("timeoutMs", r.timeoutMs)})) {
    return err;
  }
  return r;
}

Result<BackupCommandResult> decodeBackupCommandResult(std::string_view text) {
  auto d = ObjectDecoder::Parse(text, "BackupCommandResult");
  if (!d.ok()) return d.error();
  BackupCommandResult r;
  if (auto err = firstError({d->String("commandId", r.commandId), d->Bool("success", r.success),
                             d->String("stdout", r.stdoutText), d->String("stderr", r.stderrText),
                             d->Int64("durationMs", r.durationMs)})) {
    return err;
  }
  return r;
}

Result<BackupProgress> decodeBackupProgress(std::string_view text) {
  auto d = ObjectDecoder::Parse(text, "BackupProgress");
  if (!d.ok()) return d.error();
  BackupProgress r;
  if (auto err = firstError({d->String("commandId", r.commandId), d->String("phase", r.phase),
                             d->Int64("current", r.current), d->Int64("total", r.total),
                             d->String("message", r.message)})) {
    return err;
  }
  return r;
}

Result<BackupCapabilities> decodeBackupCapabilities(std::string_view text) {
  auto d = ObjectDecoder::Parse(text, "BackupCapabilities");
  if (!d.ok()) return d.error();
  BackupCapabilities r;
  if (auto err = firstError(
          {d->Bool("supportsVss", r.supportsVss), d->Bool("supportsMssql", r.supportsMssql),
           d->Bool("supportsHyperv", r.supportsHyperv),
           d->Bool("supportsSystemState", r.supportsSystemState),
           d->Bool("supportsVault", r.supportsVault), d->StringList("providers", r.providers)})) {
    return err;
  }
  return r;
}

}  // namespace orvane::ipc
