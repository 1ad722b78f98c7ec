/*
 * Restores a machine from a backup snapshot and tells the server how it went.
 * RunRecoveryWithTokenContext() trades the token for a bootstrap, picks a storage provider and
 * calls RunRecoveryContext() through a replaceable function. That one downloads the manifest,
 * applies system state, restores files and validates, testing for cancellation between steps. One
 * RecoveryResult gathers counts, warnings and errors along the way, and the token is removed from
 * its texts before it is reported and returned.
 */
#include "bmr/recovery.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "bmr/state_restore.h"
#include "bmr/storage_access.h"
#include "core/decode.h"
#include "core/localpath.h"
#include "core/names.h"
#include "core/quote.h"
#include "core/winpath.h"
#include "log/log.h"
#include "platform/confined.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "snapshot/fileops.h"
#include "snapshot/restore.h"
#include "snapshot/snapshot.h"
#include "storage/http/client.h"

namespace orvane::bmr {

namespace fs = std::filesystem;

namespace {

// Files whose absence means the restored Windows installation cannot boot.
constexpr const char* kCriticalFiles[] = {
    "C:\\Windows\\System32\\config\\SYSTEM",
    "C:\\Windows\\System32\\config\\SOFTWARE",
    "C:\\Windows\\System32\\ntoskrnl.exe",
    "C:\\Windows\\System32\\drivers\\etc\\hosts",
};

void removeQuietly(const std::string& path) {
  // The error_code overload doesn't throw on file system errors, which matters because destructors
  // call this. A file that is already gone is no problem.
  std::error_code ec;
  fs::remove(platform::fsPath(path), ec);
}

// The status of a run that stopped early or had errors.
std::string partialOrFailed(const RecoveryResult& r) {
  // Anything achieved counts: no files but an applied system state is "partial", nothing at all is
  // "failed".
  return (r.FilesRestored > 0 || r.StateApplied) ? "partial" : "failed";
}

// True (with the result marked) when the run must stop here.
bool checkpoint(const Context& ctx, RecoveryResult& r, Error& err) {
  // Status is worked out from the counters in r, so callers must copy a step's results into r
  // before calling this. On true, both r and err are ready to return.
  Error e = ctx.err();
  if (!e) return false;
  r.Error = "operation cancelled: " + e.message();
  r.Status = partialOrFailed(r);
  err = e;
  return true;
}

// The folder below which a destination's folders are entered without
// following links: its volume's root.
std::string volumeRoot(const std::string& dest) {
  // On Windows "C:\data\a.txt" gives "C:\"; elsewhere there is a single root.
  if (kLocalSeparator == '/') return "/";
  return winpath::volumeName(dest) + "\\";
}

// Why `dest` cannot be written on this system; empty when it can.
std::string unusableDestination(const std::string& dest) {
  if (kLocalSeparator == '/') {
    // Tested before the general check, so that "C:\data" on a system with "/" paths gets the hint
    // about an override and not just "not an absolute path".
    if (!winpath::volumeName(dest).empty()) {
      return "a Windows path cannot be restored on this system without a target override";
    }
    if (dest.empty() || dest.front() != '/') return "not an absolute path";
    return "";
  }
  if (!winpath::isAbs(dest)) return "not an absolute path";
  return "";
}

}  // namespace

Result<RecoveryConfig> decodeRecoveryConfig(std::string_view payload) {
  auto d = ObjectDecoder::Parse(payload, "RecoveryConfig");
  if (!d.ok()) return d.error();
  RecoveryConfig c;
  std::string raw;
  // The braced list runs all five reads before the loop looks at any of them; the first error in
  // this order is the one returned.
  for (Error e : {d->String("recoveryToken", c.RecoveryToken), d->String("serverUrl", c.ServerURL),
                  d->String("snapshotId", c.SnapshotID), d->String("deviceId", c.DeviceID),
                  d->Raw("targetPaths", raw)}) {
    if (e) return e;
  }
  // A missing or null targetPaths means no overrides and leaves the map empty.
  if (!raw.empty() && raw != "null") {
    auto doc = parseJson(raw);
    if (!doc.ok()) return doc.error();
    if (!doc->is_object()) {
      return Error::New("json: cannot unmarshal targetPaths: expected an object of texts");
    }
    for (const auto& [source, target] : doc->items()) {
      // A null target is the same as no entry: that source keeps its original path.
      if (target.is_null()) continue;
      if (!target.is_string()) {
        return errorf("json: cannot unmarshal targetPaths[{}]: expected a text", quote(source));
      }
      c.TargetPaths[source] = target.get<std::string>();
    }
  }
  return c;
}

Json toJson(const ValidationResult& v) {
  Json j = Json::object();
  j["passed"] = v.Passed;
  j["servicesRunning"] = v.ServicesRunning;
  j["networkUp"] = v.NetworkUp;
  j["criticalFiles"] = v.CriticalFiles;
  if (!v.Failures.empty()) j["failures"] = v.Failures;
  return j;
}

RecoveryWithTokenFn& recoveryWithTokenFn() {
  // Callers get a reference to the one shared function object, so assigning to it changes what
  // later calls run. Nothing here locks it; replace it only while no recovery is using it.
  static RecoveryWithTokenFn fn = RunRecoveryWithTokenContext;
  return fn;
}

RecoveryRunFn& recoveryRunFn() {
  static RecoveryRunFn fn = RunRecoveryContext;
  return fn;
}

DownloadedManifest::~DownloadedManifest() { removeQuietly(path_); }

Result<std::unique_ptr<DownloadedManifest>> downloadManifest(const std::string& snapshotID,
                                                             storage::BackupProvider& provider) {
  std::string path = platform::uniqueTempName("", "bmr-manifest-*.json").string();
  // Removed on every way out, also when nothing was written.
  struct Remover {
    std::string path;
    bool keep = false;
    ~Remover() {
      if (!keep) removeQuietly(path);
    }
  } remover{path};
  // For snapshot "snap-1" this fetches "snapshots/snap-1/manifest.json".
  if (Error e = provider.Download(slashJoin({"snapshots", snapshotID, "manifest.json"}), path)) {
    return wrap("bmr: download manifest", e);
  }
  auto manifest = snapshot::ManifestFile::Open(path);
  if (!manifest.ok()) return wrap("bmr: decode manifest", manifest.error());
  // From here the DownloadedManifest owns the temporary file and deletes it in its destructor;
  // until now the remover did.
  remover.keep = true;
  return std::make_unique<DownloadedManifest>(path, std::move(*manifest));
}

FileRestoreOutcome restoreFiles(const Context& ctx, const snapshot::ManifestFile& manifest,
                                storage::BackupProvider& provider, const RecoveryConfig& cfg) {
  FileRestoreOutcome out;
  int64_t total = 0;
  int64_t failed = 0;
  bool stopped = false;
  // Records one file's failure and returns an empty error, which lets the walk go on to the next
  // file.
  auto fail = [&](std::string warning) {
    ++failed;
    out.warnings.push_back(std::move(warning));
    return Error();
  };
  Error walk = manifest.forEach([&](snapshot::SnapshotFile&& f) -> Error {
    // The stopped flag tells a cancellation apart from a manifest that can't be read, since both
    // end the walk with an error.
    if (ctx.done()) {
      stopped = true;
      if (out.files > 0) return Error::New("stop");
      return Error::New("bmr: recovery cancelled");
    }
    ++total;
    // Overrides match a complete source path: an entry for "/data" does not move "/data/a.txt".
    auto mapped = cfg.TargetPaths.find(f.SourcePath);
    std::string dest = mapped != cfg.TargetPaths.end() ? mapped->second : f.SourcePath;
    if (Error e = checkPathText("destination", dest)) {
      return fail(fmt::format("restore failed for {}: {}", f.SourcePath, e.message()));
    }
    if (std::string why = unusableDestination(dest); !why.empty()) {
      return fail(fmt::format("skipped {}: {}", f.SourcePath, why));
    }
    // Cleaned only after it is known to be absolute; the volume root, the parent folder and the
    // name in the warning are all taken from this form.
    dest = cleanLocalPath(dest);
    auto parent = platform::openParentBelow(volumeRoot(dest), dest, true);
    if (!parent.ok()) {
      return fail(fmt::format("mkdir failed for {}: {}",
                              dest.substr(0, dest.rfind(kLocalSeparator)),
                              parent.error().message()));
    }
    // Beside the destination, so that what is there now stays until the
    // new content is whole.
    Error placed = snapshot::fileops::placeDownload(provider, f, parent->dir, parent->name, &ctx);
    // Being stopped midway is a cancellation, not a failed file, so it adds no warning and doesn't
    // raise the failure count.
    if (placed.same(snapshot::fileops::kErrPlacementStopped)) {
      stopped = true;
      return Error::New("stop");
    }
    if (placed) {
      return fail(fmt::format("restore failed for {}: {}", f.SourcePath, placed.message()));
    }
    ++out.files;
    // Adds the size recorded in the manifest, not a count of bytes written.
    out.bytes += f.Size;
    return Error();
  });
  // The manifest broke off partway. Files restored before that stay counted in the outcome.
  if (walk && !stopped) {
    out.err = wrap("bmr: read manifest", walk);
    return out;
  }
  if (stopped) {
    // With some files already restored no error is set here; the caller's checkpoint() sees the
    // cancelled context and reports it.
    if (out.files == 0) out.err = Error::New("bmr: recovery cancelled");
    return out;
  }
  // With 10 files, 10 failures give "all 10 files failed" and 3 give "3 of 10 files failed". An
  // empty manifest is no error.
  if (total > 0 && out.files == 0) {
    out.err = errorf("bmr: all {} files failed to restore", total);
  } else if (failed > 0) {
    out.err = errorf("bmr: {} of {} files failed to restore", failed, total);
  }
  return out;
}

bool checkNetwork(const std::string& hostPort, std::chrono::milliseconds timeout) {
  if (Error e = http::probeTCP(hostPort, timeout)) {
    log::Warn("bmr: network check failed", {{"error", e}});
    return false;
  }
  return true;
}

bool checkCriticalFiles() {
  // Goes through the whole list even after a miss, so that each missing file is logged.
  bool all = true;
  for (const char* path : kCriticalFiles) {
    std::error_code ec;
    auto st = fs::status(platform::fsPath(path), ec);
    // Only "not there" counts; an access error says nothing.
    if (st.type() == fs::file_type::not_found) {
      log::Warn("bmr: critical file missing", {{"path", path}});
      all = false;
    }
  }
  return all;
}

ValidationResult Validate(const RecoveryOptions& options) {
  ValidationResult v;
  std::string host =
      options.NetworkCheckHost.empty() ? kDefaultNetworkCheckHost : options.NetworkCheckHost;
  // Both checks run whatever the first one finds, so Failures can name both problems.
  v.NetworkUp = checkNetwork(host, options.NetworkCheckTimeout);
  if (!v.NetworkUp) {
    v.Passed = false;
    v.Failures.emplace_back("network connectivity check failed");
  }
  v.CriticalFiles = checkCriticalFiles();
  if (!v.CriticalFiles) {
    v.Passed = false;
    v.Failures.emplace_back("one or more critical system files are missing");
  }
  v.ServicesRunning = true;
  log::Info("bmr: validation complete", {{"passed", v.Passed},
                                         {"networkUp", v.NetworkUp},
                                         {"criticalFiles", v.CriticalFiles},
                                         {"servicesRunning", v.ServicesRunning},
                                         {"failures", v.Failures.size()}});
  return v;
}

RecoveryOutcome RunRecoveryContext(const Context& ctx, storage::BackupProvider* provider,
                                   const RecoveryConfig& cfg, const RecoveryOptions& options) {
  // These early returns carry no result, which tells the caller that the recovery never started.
  // Later ones return what was gathered so far.
  if (provider == nullptr) return {std::nullopt, Error::New("bmr: backup provider is required")};
  if (cfg.SnapshotID.empty()) return {std::nullopt, Error::New("bmr: snapshotId is required")};
  // The id becomes part of a storage path in downloadManifest(), so it is checked before any use.
  if (Error e = validateSnapshotID(cfg.SnapshotID)) return {std::nullopt, wrap("bmr", e)};
  RecoveryResult r;
  Error err;
  log::Info("bmr: starting recovery", {{"snapshotId", cfg.SnapshotID}, {"deviceId", cfg.DeviceID}});
  if (checkpoint(ctx, r, err)) return {r, err};

  auto manifest = downloadManifest(cfg.SnapshotID, *provider);
  if (!manifest.ok()) {
    r.Error = "failed to download manifest: " + manifest.error().message();
    return {r, manifest.error()};
  }
  const auto& header = (*manifest)->manifest().header();
  log::Info("bmr: manifest downloaded",
            {{"files", header.FileCount}, {"snapshotSize", header.Size}});
  if (checkpoint(ctx, r, err)) return {r, err};

  StateRestoreInput stateIn;
  stateIn.SnapshotID = cfg.SnapshotID;
  stateIn.ToolTimeout = options.ToolTimeout;
  // An error in this step doesn't end the run: files are still restored, and the error counts
  // again when Status is chosen.
  StateRestoreOutcome state = applySystemState(ctx, *provider, stateIn);
  r.StateApplied = state.Applied;
  r.DriversInjected = state.DriversProcessed;
  r.Warnings.insert(r.Warnings.end(), state.Warnings.begin(), state.Warnings.end());
  if (state.Err) log::Warn("bmr: system state restore had errors", {{"error", state.Err}});
  if (checkpoint(ctx, r, err)) return {r, err};

  FileRestoreOutcome files = restoreFiles(ctx, (*manifest)->manifest(), *provider, cfg);
  // Copied before the checkpoint, so that a cancelled run with files already in place is marked
  // "partial" and not "failed".
  r.FilesRestored = files.files;
  r.BytesRestored = files.bytes;
  r.Warnings.insert(r.Warnings.end(), files.warnings.begin(), files.warnings.end());
  if (files.err) r.Error = "file restore errors: " + files.err.message();
  if (checkpoint(ctx, r, err)) return {r, err};

  ValidationResult v = Validate(options);
  r.Validated = v.Passed;
  // A failed validation adds warnings and leaves Validated false, but has no influence on Status.
  if (!v.Passed) r.Warnings.insert(r.Warnings.end(), v.Failures.begin(), v.Failures.end());

  // Clean state and files give "completed". If 3 of 10 files failed it is "partial"; if the state
  // was not applied and no file came back, "failed". The returned error is empty in each case, so
  // callers must read Status.
  r.Status = (!state.Err && !files.err) ? "completed" : partialOrFailed(r);
  log::Info("bmr: recovery complete", {{"status", r.Status},
                                       {"filesRestored", r.FilesRestored},
                                       {"bytesRestored", r.BytesRestored},
                                       {"stateApplied", r.StateApplied},
                                       {"validated", r.Validated}});
  return {r, Error()};
}

RecoveryOutcome RunRecoveryWithTokenContext(const Context& ctx, const RecoveryConfig& cfg,
                                            const RecoveryOptions& options) {
  std::string token(cfg.RecoveryToken);
  std::string server(cfg.ServerURL);
  // Only wholly blank values are refused; spaces around a real value are passed on unchanged.
  auto isBlank = [](const std::string& s) {
    return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  };
  if (isBlank(token)) return {std::nullopt, Error::New("bmr: recoveryToken is required")};
  if (isBlank(server)) return {std::nullopt, Error::New("bmr: serverUrl is required")};

  // A failure up to this point returns without a report to the server. After it, a completion
  // report is attempted whether the recovery worked or not.
  auto bootstrap = authenticateRecoverySessionContext(ctx, server, token);
  if (!bootstrap.ok()) return {std::nullopt, bootstrap.error()};

  RecoveryResult r;
  Error err;
  storage::ProviderPtr provider;
  if (bootstrap->Download) {
    provider = std::make_shared<RecoveryDownloadProvider>(ctx, server, token, *bootstrap->Download);
  } else {
    auto built =
        providerFromAuthenticatedConfig(providerSettingsFromBootstrap(*bootstrap), options.CAFile);
    // The provider stays null, so the run below is skipped, but the reason still goes into the
    // report.
    if (!built.ok()) {
      r.Error = "failed to configure backup provider: " + built.error().message();
      err = built.error();
    } else {
      provider = *built;
    }
  }

  if (provider) {
    RecoveryConfig effective;
    effective.RecoveryToken = token;
    effective.ServerURL = server;
    // The server's device id wins and the caller's is only a fallback; the snapshot id comes from
    // the bootstrap alone.
    effective.DeviceID = bootstrap->DeviceID.empty() ? cfg.DeviceID : bootstrap->DeviceID;
    effective.SnapshotID = bootstrap->Snapshot->SnapshotID;
    // The caller's overrides replace the server's as a whole. The two sets are not merged: a
    // single override from the caller drops all of the server's.
    effective.TargetPaths =
        !cfg.TargetPaths.empty() ? cfg.TargetPaths : targetPathsFromConfig(bootstrap->TargetConfig);
    auto run = recoveryRunFn()(ctx, provider.get(), effective, options);
    // A run that was refused at the start has no result; r then keeps its defaults and err holds
    // the reason.
    if (run.result) r = std::move(*run.result);
    err = run.err;
  }

  // The token must not leave in any text the caller shows or logs.
  r.Error = withoutSecret(r.Error, token);
  for (auto& w : r.Warnings) w = withoutSecret(w, token);
  // Gives the report a reason when the run returned only an error.
  if (r.Error.empty() && err) r.Error = withoutSecret(err.message(), token);
  // An error whose text doesn't contain the token is passed through untouched; otherwise it is
  // wrapped under the cleaned text, with the original kept as its cause.
  auto scrub = [&](const Error& e) {
    std::string text = withoutSecret(e.message(), token);
    return text == e.message() ? e : Error::Wrapped(text, {e});
  };

  // Must come after the cleaning above, since r is sent as it stands.
  Error report = reportRecoveryCompletion(server, token, r);
  if (report) {
    // Both problems go into one message, the recovery's first, and both stay attached as causes.
    if (err) {
      return {r, Error::Wrapped(scrub(err).message() +
                                    "; failed to report completion: " + scrub(report).message(),
                                {err, report})};
    }
    // A recovery that worked still returns an error when the server couldn't be told; the result
    // goes with it, so the caller can see what was restored.
    return {
        r, Error::Wrapped("failed to report BMR completion: " + scrub(report).message(), {report})};
  }
  return {r, err ? scrub(err) : Error()};
}

}  // namespace orvane::bmr
