// Bare-metal recovery: the agent's "bmr_recover" command and the
// `bmr-recover` sub-command.
#include <istream>
#include <iterator>
#include <ostream>

#include "app/bmr_command.h"
#include "app/handlers.h"
#include "config/config.h"
#include "core/duration.h"
#include "core/quote.h"
#include "log/log.h"
#include "platform/platform.h"

namespace orvane::app {

namespace {

// Returns a copy without blanks at either end, and "" for text that is empty or all blanks. For "
// a b " the first kept index is 1 and the last is 3, so 3 characters from index 1 give "a b".
std::string trimmed(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// A decoder's message without the text it last read, which may be part of
// the token.
std::string withoutLastRead(std::string text) {
  // Cuts from the marker to the end; a message without the marker comes back unchanged.
  if (size_t at = text.find("; last read:"); at != std::string::npos) text.resize(at);
  return text;
}

}  // namespace

// A config that cannot be loaded does not stop a recovery: defaults take its place, and on that
// path the network check host may come from the environment instead.
bmr::RecoveryOptions recoveryOptionsFromConfig() {
  config::Config cfg;
  if (auto loaded = config::Load(""); loaded.ok()) {
    cfg = std::move(*loaded);
  } else {
    log::Warn("failed to load config, using defaults", {{"error", loaded.error()}});
    cfg = config::Default();
    auto host = platform::getEnv("ORVANE_BMR_NETWORK_CHECK_HOST");
    if (host && !host->empty()) cfg.BmrNetworkCheckHost = *host;
  }
  bmr::RecoveryOptions o;
  // A blank host leaves the option at its built-in value.
  if (!trimmed(cfg.BmrNetworkCheckHost).empty())
    o.NetworkCheckHost = trimmed(cfg.BmrNetworkCheckHost);
  // A timeout that does not parse, or is zero or negative, likewise keeps the built-in limit.
  if (auto d = parseDuration(cfg.BackupToolTimeout); d.ok() && d->count() > 0) {
    o.ToolTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }
  o.CAFile = cfg.BackupTLSCAFile;
  return o;
}

// Decoder errors pass through withoutLastRead so that no piece of the token reaches the reply.
// Token and server are both required before recovery is started.
ipc::BackupCommandResult handleBMRRecover(const CommandCall& call) {
  auto cfg = bmr::decodeRecoveryConfig(call.payload);
  if (!cfg.ok()) return failure("invalid BMR config: " + withoutLastRead(cfg.error().message()));
  if (cfg->RecoveryToken.empty() || cfg->ServerURL.empty()) {
    return failure("bmr recovery requires recoveryToken and serverUrl");
  }
  auto out = bmr::recoveryWithTokenFn()(call.ctx, *cfg, recoveryOptionsFromConfig());
  if (out.err) return failure(out.err.message());
  if (!out.result) return marshalResult(Json(nullptr), Error());
  return marshalResult(bmr::toJson(*out.result), Error());
}

// Builds the source-to-target map from repeated flag values. Blank values are skipped, one
// malformed value rejects the whole list, and a source given twice keeps its last target.
Result<std::map<std::string, std::string>> parseTargetPathOverrides(
    const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& raw : values) {
    std::string value = trimmed(raw);
    if (value.empty()) continue;
    // Splitting at the first "=" lets a target contain one: "C:\a = D:\b=c" gives source "C:\a"
    // and target "D:\b=c". Without any "=" both halves are empty, so the check below also catches
    // that case.
    size_t eq = value.find('=');
    std::string source = eq == std::string::npos ? "" : trimmed(value.substr(0, eq));
    std::string target = eq == std::string::npos ? "" : trimmed(value.substr(eq + 1));
    if (source.empty() || target.empty()) {
      return errorf("invalid --target-path value {}, expected source=target", quote(value));
    }
    out[source] = target;
  }
  return out;
}

// Returns 0 on success and 1 on any reported error. The token comes from the flag, from standard
// input for "-", or from the environment when the flag is empty.
int execBMRRecover(const BMRRecoverFlags& flags, std::istream& in, std::ostream& out,
                   std::ostream& err) {
  // Standard output carries the result alone.
  log::SetLinesToStderr(true);
  std::string token = flags.token;
  if (token == "-") {
    // Reads to the end of input; the trim below removes the newline that usually follows a piped
    // token.
    token.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else if (token.empty()) {
    token = platform::getEnv(kTokenEnv).value_or("");
  }
  token = trimmed(token);
  if (token.empty()) {
    err << "Error: a recovery token is required: --token TOKEN, --token - (read from standard "
           "input) or the "
        << kTokenEnv << " variable\n";
    return 1;
  }
  auto mapping = parseTargetPathOverrides(flags.targetPaths);
  if (!mapping.ok()) {
    err << "Error: " << mapping.error().message() << "\n";
    return 1;
  }
  bmr::RecoveryConfig cfg;
  cfg.RecoveryToken = token;
  cfg.ServerURL = trimmed(flags.server);
  cfg.TargetPaths = std::move(*mapping);
  auto outcome =
      bmr::recoveryWithTokenFn()(Context::Background(), cfg, recoveryOptionsFromConfig());
  // A result and an error can come together, so the result is printed first and the error then
  // decides the exit code.
  if (outcome.result) {
    try {
      // The replace handler turns invalid UTF-8 into a replacement character, where the default
      // handler would throw and lose the whole result.
      out << bmr::toJson(*outcome.result).dump(2, ' ', false, Json::error_handler_t::replace)
          << "\n";
      out.flush();
    } catch (const std::exception& e) {
      err << "Error: failed to marshal recovery result: " << e.what() << "\n";
      return 1;
    }
  }
  if (outcome.err) {
    err << "Error: " << outcome.err.message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace orvane::app
