#include "systemstate/systemstate.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/duration.h"
#include "core/localpath.h"
#include "core/names.h"
#include "log/log.h"
#include "platform/dirs.h"
#include "platform/durable.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "platform/sysinfo.h"

namespace fs = std::filesystem;

namespace orvane::systemstate {

namespace {

constexpr const char* kStagingPrefix = "orvane-systemstate-";
constexpr int kStepCount = 9;

std::string fsText(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// The step's own sub-folder, owner-only like the staging folder.
Error makeSubDir(const std::string& path) {
  std::error_code ec;
  if (fs::symlink_status(platform::fsPath(path), ec).type() == fs::file_type::directory) {
    return Error();
  }
  return platform::makePrivateDir(path);
}

Artifact artifactFromFile(const std::string& name, const std::string& category,
                          const std::string& file, const std::string& stagingDir) {
  Artifact a{name, category, "", 0};
  std::string rel =
      fsText(fs::path(platform::fsPath(file)).lexically_relative(platform::fsPath(stagingDir)));
  std::replace(rel.begin(), rel.end(), '\\', '/');
  a.Path = rel;
  std::error_code ec;
  auto size = fs::file_size(platform::fsPath(file), ec);
  if (!ec) a.SizeBytes = static_cast<int64_t>(size);
  return a;
}

// One artifact per regular file below `dir`, in lexical order, links
// skipped.
void collectArtifactsInDir(const std::string& category, const std::string& dir,
                           const std::string& stagingDir, std::vector<Artifact>& out) {
  auto entries = platform::readDir(dir);
  if (!entries.ok()) return;
  for (const auto& e : *entries) {
    if (e.is_link) continue;
    std::string path = joinLocalPath({dir, e.name});
    if (e.is_dir) {
      collectArtifactsInDir(category, path, stagingDir, out);
      continue;
    }
    std::error_code ec;
    auto st = fs::symlink_status(platform::fsPath(path), ec);
    if (ec || st.type() != fs::file_type::regular) continue;
    auto size = fs::file_size(platform::fsPath(path), ec);
    if (ec) continue;
    Artifact a = artifactFromFile(e.name, category, path, stagingDir);
    a.SizeBytes = static_cast<int64_t>(size);
    out.push_back(std::move(a));
  }
}

// Runs a tool whose standard output is the artifact and writes it to `file`
// byte for byte.
Error saveOutput(const ToolRunner& tools, const std::vector<std::string>& argv,
                 const std::string& file) {
  std::string out;
  if (Error err = tools.run(argv, false, out)) return err;
  return platform::writeNewFile(file, out);
}

}  // namespace

Json toJson(const Artifact& a) {
  Json j;
  j["name"] = a.Name;
  j["category"] = a.Category;
  j["path"] = a.Path;
  j["sizeBytes"] = a.SizeBytes;
  return j;
}

Json toJson(const SystemStateManifest& m) {
  Json j;
  j["platform"] = m.Platform;
  j["osVersion"] = m.OSVersion;
  j["hostname"] = m.Hostname;
  j["collectedAt"] = formatRFC3339NanoUTC(m.CollectedAt);
  Json arts = Json::array();
  for (const auto& a : m.Artifacts) arts.push_back(toJson(a));
  j["artifacts"] = arts;
  if (m.Hardware) j["hardwareProfile"] = toJson(*m.Hardware);
  return j;
}

namespace {

// The text member `key` of `j` into `out`; absent or null leaves it as is.
Error readText(const Json& j, const char* record, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string()) return errorf("{}.{}: not a string", record, key);
  out = it->get<std::string>();
  return Error();
}

Result<Artifact> parseArtifact(const Json& j) {
  if (!j.is_object()) return Error::New("artifacts: an entry is not an object");
  Artifact a;
  for (auto [key, field] : {std::pair{"name", &a.Name}, std::pair{"category", &a.Category},
                            std::pair{"path", &a.Path}}) {
    if (Error err = readText(j, "Artifact", key, *field)) return err;
  }
  if (auto it = j.find("sizeBytes"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
      return Error::New("Artifact.sizeBytes: not a 64-bit integer");
    }
    a.SizeBytes = it->get<int64_t>();
  }
  return a;
}

}  // namespace

Result<SystemStateManifest> parseSystemStateManifest(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return Error::New("SystemStateManifest: not an object");
  SystemStateManifest m;
  for (auto [key, field] :
       {std::pair{"platform", &m.Platform}, std::pair{"osVersion", &m.OSVersion},
        std::pair{"hostname", &m.Hostname}}) {
    if (Error err = readText(*doc, "SystemStateManifest", key, *field)) return err;
  }
  std::string collected;
  if (Error err = readText(*doc, "SystemStateManifest", "collectedAt", collected)) return err;
  if (!collected.empty()) {
    auto t = parseRFC3339(collected);
    if (!t.ok()) return wrap("SystemStateManifest.collectedAt", t.error());
    m.CollectedAt = *t;
  }
  auto arts = doc->find("artifacts");
  if (arts == doc->end() || arts->is_null()) return m;
  if (!arts->is_array()) return Error::New("SystemStateManifest.artifacts: not an array");
  m.Artifacts.reserve(arts->size());
  for (const auto& entry : *arts) {
    auto a = parseArtifact(entry);
    if (!a.ok()) return a.error();
    m.Artifacts.push_back(std::move(*a));
  }
  return m;
}

Error ToolRunner::run(const std::vector<std::string>& argv, bool combined,
                      std::string& output) const {
  platform::ProcessOptions opts;
  opts.stdout_mode = platform::Output::Capture;
  opts.stderr_mode = combined ? platform::Output::Capture : platform::Output::Null;
  opts.combine_output = combined;
  auto [limited, cancel] = Context::WithTimeout(ctx_, timeout_);
  auto r = platform::runProcess(argv, opts, limited);
  bool timedOut = limited.done() && !ctx_.done();
  cancel();
  if (!r.ok()) {
    if (timedOut) {
      return wrapf(r.error(), "{} did not finish within {}: {}", argv[0],
                   formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout_)),
                   r.error().message());
    }
    return r.error();
  }
  output = std::move(r->out);
  if (r->exit_code != 0) return errorf("exit status {}", r->exit_code);
  return Error();
}

Result<std::vector<Artifact>> WindowsCollector::collectRegistry(const std::string& staging) const {
  std::string dir = joinLocalPath({staging, "registry"});
  if (Error err = makeSubDir(dir)) return err;
  std::vector<Artifact> out;
  for (const char* hive : {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"}) {
    std::string file = joinLocalPath({dir, hive});
    std::string output;
    Error err = tools_.run({"reg", "save", std::string("HKLM\\") + hive, file, "/y"}, true, output);
    if (err) {
      log::Warn("systemstate: reg save failed",
                {{"hive", hive}, {"error", err}, {"output", output}});
      continue;
    }
    out.push_back(artifactFromFile(std::string("registry_") + hive, "registry", file, staging));
  }
  return out;
}

Result<std::vector<Artifact>> WindowsCollector::collectBootConfig(
    const std::string& staging) const {
  std::string dir = joinLocalPath({staging, "boot"});
  if (Error err = makeSubDir(dir)) return err;
  std::string file = joinLocalPath({dir, "bcd_export"});
  std::string output;
  if (Error err = tools_.run({"bcdedit", "/export", file}, true, output)) {
    return wrapf(err, "bcdedit export: {}: {}", output, err.message());
  }
  return std::vector<Artifact>{artifactFromFile("bcd_export", "boot", file, staging)};
}

Result<std::vector<Artifact>> WindowsCollector::collectDrivers(const std::string& staging) const {
  std::string dir = joinLocalPath({staging, "drivers"});
  if (Error err = makeSubDir(dir)) return err;
  std::string file = joinLocalPath({dir, "inventory.csv"});
  if (Error err = saveOutput(tools_, {"driverquery", "/v", "/fo", "csv"}, file)) {
    return wrapf(err, "driverquery: {}", err.message());
  }
  std::vector<Artifact> out{artifactFromFile("driver_inventory", "drivers", file, staging)};
  // The installable driver packages, so that a recovery can put them back.
  // pnputil fails as a whole when one package cannot be exported; what it
  // did export is kept.
  std::string packages = joinLocalPath({dir, "packages"});
  if (Error err = makeSubDir(packages)) {
    log::Warn("systemstate: driver export failed", {{"error", err}});
    return out;
  }
  std::string output;
  if (Error err = tools_.run({"pnputil", "/export-driver", "*", packages}, true, output)) {
    log::Warn("systemstate: driver export failed", {{"error", err}, {"output", output}});
  }
  collectArtifactsInDir("drivers", packages, staging, out);
  return out;
}

Result<std::vector<Artifact>> WindowsCollector::collectCertificates(
    const std::string& staging) const {
  std::string dir = joinLocalPath({staging, "certs"});
  if (Error err = makeSubDir(dir)) return err;
  std::string output;
  if (Error err = tools_.run({"certutil", "-backupDB", dir}, true, output)) {
    return wrapf(err, "certutil backupDB: {}: {}", output, err.message());
  }
  std::vector<Artifact> out;
  collectArtifactsInDir("certs", dir, staging, out);
  return out;
}

Result<std::vector<Artifact>> WindowsCollector::collectServices(const std::string& staging) const {
  std::string dir = joinLocalPath({staging, "services"});
  if (Error err = makeSubDir(dir)) return err;
  std::string file = joinLocalPath({dir, "services.txt"});
  // sc takes an option's value as the argument after "name=": the single
  // argument "type=service" only makes it print its usage.
  if (Error err = saveOutput(tools_, {"sc", "query", "type=", "service", "state=", "all"}, file)) {
    return wrapf(err, "sc query: {}", err.message());
  }
  return std::vector<Artifact>{artifactFromFile("service_list", "services", file, staging)};
}

Result<std::vector<Artifact>> WindowsCollector::collectScheduledTasks(
    const std::string& staging) const {
  std::string dir = joinLocalPath({staging, "tasks"});
  if (Error err = makeSubDir(dir)) return err;
  std::string file = joinLocalPath({dir, "tasks.csv"});
  if (Error err = saveOutput(tools_, {"schtasks", "/query", "/fo", "csv", "/v"}, file)) {
    return wrapf(err, "schtasks: {}", err.message());
  }
  return std::vector<Artifact>{artifactFromFile("scheduled_tasks", "tasks", file, staging)};
}

Result<std::vector<Artifact>> WindowsCollector::collectFirewall(const std::string& staging) const {
  std::string dir = joinLocalPath({staging, "firewall"});
  if (Error err = makeSubDir(dir)) return err;
  std::string file = joinLocalPath({dir, "rules.wfw"});
  std::string output;
  if (Error err = tools_.run({"netsh", "advfirewall", "export", file}, true, output)) {
    return wrapf(err, "netsh advfirewall export: {}: {}", output, err.message());
  }
  return std::vector<Artifact>{artifactFromFile("firewall_rules", "firewall", file, staging)};
}

Result<std::vector<Artifact>> WindowsCollector::collectFeatures(const std::string& staging) const {
  std::string dir = joinLocalPath({staging, "features"});
  if (Error err = makeSubDir(dir)) return err;
  std::string file = joinLocalPath({dir, "features.txt"});
  if (Error err = saveOutput(tools_, {"dism", "/online", "/get-features", "/format:table"}, file)) {
    return wrapf(err, "dism get-features: {}", err.message());
  }
  return std::vector<Artifact>{artifactFromFile("windows_features", "features", file, staging)};
}

Result<std::vector<Artifact>> WindowsCollector::collectIIS(const std::string& staging) const {
  std::string appcmd =
      joinLocalPath({platform::getEnv("WINDIR").value_or(""), "system32", "inetsrv", "appcmd.exe"});
  std::error_code ec;
  if (!fs::exists(platform::fsPath(appcmd), ec) || ec) {
    log::Info("systemstate: IIS not installed, skipping");
    return std::vector<Artifact>{};
  }
  std::string dir = joinLocalPath({staging, "iis"});
  if (Error err = makeSubDir(dir)) return err;
  std::string file = joinLocalPath({dir, "config.xml"});
  if (Error err = saveOutput(tools_, {appcmd, "list", "config", "/xml"}, file)) {
    return wrapf(err, "appcmd list config: {}", err.message());
  }
  return std::vector<Artifact>{artifactFromFile("iis_config", "config", file, staging)};
}

std::string WindowsCollector::windowsVersion() const {
  std::string out;
  if (tools_.run({"cmd", "/c", "ver"}, false, out)) return "windows";
  const char* ws = " \t\r\n\v\f";
  size_t b = out.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(ws) - b + 1);
}

WindowsCollector::StateOutcome WindowsCollector::CollectState(const std::string& staging) const {
  StateOutcome result;
  SystemStateManifest& m = result.manifest;
  m.Hostname = platform::hostName();
  m.OSVersion = windowsVersion();
  m.CollectedAt =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());

  using Step = Result<std::vector<Artifact>> (WindowsCollector::*)(const std::string&) const;
  static const std::pair<const char*, Step> kSteps[kStepCount] = {
      {"registry", &WindowsCollector::collectRegistry},
      {"boot", &WindowsCollector::collectBootConfig},
      {"drivers", &WindowsCollector::collectDrivers},
      {"certs", &WindowsCollector::collectCertificates},
      {"services", &WindowsCollector::collectServices},
      {"tasks", &WindowsCollector::collectScheduledTasks},
      {"firewall", &WindowsCollector::collectFirewall},
      {"features", &WindowsCollector::collectFeatures},
      {"iis", &WindowsCollector::collectIIS},
  };
  for (const auto& [name, step] : kSteps) {
    auto artifacts = (this->*step)(staging);
    if (!artifacts.ok()) {
      log::Warn("systemstate: step failed", {{"step", name}, {"error", artifacts.error()}});
      continue;
    }
    for (auto& a : *artifacts) m.Artifacts.push_back(std::move(a));
  }
  if (m.Artifacts.empty()) {
    result.err = errorf("system state collection produced no artifacts \u2014 all {} steps failed",
                        kStepCount);
    return result;
  }
  m.Hardware = CollectHardwareProfile();
  return result;
}

Result<Collected> CollectSystemState(const ToolRunner& tools) {
  // Built in two steps: GCC 12 warns wrongly about string + literal here.
  std::string pattern = kStagingPrefix;
  pattern += '*';
  auto made = platform::makePrivateTempDir(pattern);
  if (!made.ok()) {
    return wrapf(made.error(), "systemstate: failed to create staging dir: {}",
                 made.error().message());
  }
  const std::string dir = *made;

  auto outcome = WindowsCollector(tools).CollectState(dir);
  if (outcome.err) {
    if (Error err = platform::removeAll(dir)) {
      log::Warn("systemstate: failed to clean up staging dir after error",
                {{"dir", dir}, {"error", err}});
    }
    return wrapf(outcome.err, "systemstate: collection failed: {}", outcome.err.message());
  }
  log::Info("systemstate: collection complete",
            {{"platform", outcome.manifest.Platform},
             {"artifacts", static_cast<int64_t>(outcome.manifest.Artifacts.size())},
             {"stagingDir", dir}});
  return Collected{std::move(outcome.manifest), dir};
}

HardwareProfile CollectHardwareOnly(const ToolRunner& tools) {
  return WindowsCollector(tools).CollectHardwareProfile();
}

bool isStagingDir(const std::string& path) {
  if (checkPathText("path", path)) return false;
  std::error_code ec;
  fs::path p = platform::fsPath(cleanLocalPath(path));
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return false;
  std::string name = fsText(p.filename());
  if (name.size() <= std::string_view(kStagingPrefix).size() || !name.starts_with(kStagingPrefix)) {
    return false;
  }
  if (fs::weakly_canonical(p.parent_path(), ec) != fs::weakly_canonical(tmp, ec) || ec) {
    return false;
  }
  return fs::symlink_status(p, ec).type() == fs::file_type::directory && !ec;
}

Error CleanupStagingDir(const std::string& path) {
  if (Error e = checkPathText("path", path)) return e;
  if (!isStagingDir(path)) return errorf("not a system state folder: {}", path);
  return platform::removeAll(cleanLocalPath(path));
}

}  // namespace orvane::systemstate
