#include "snapshot/manager.h"

#include <filesystem>
#include <set>

#include "core/duration.h"
#include "core/quote.h"
#include "log/log.h"
#include "snapshot/shadow_step.h"
#include "snapshot/store.h"
#include "storage/azure/azure_provider.h"
#include "storage/b2/b2_provider.h"
#include "storage/gcs/credentials.h"
#include "storage/gcs/gcs_provider.h"
#include "storage/local_provider.h"
#include "storage/s3/s3_provider.h"

namespace orvane::snapshot {

void DoneSignal::Fire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

void DoneSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool BackupManager::beginJob(Context& job_ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (job_running_) return false;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  job_ctx = ctx;
  job_running_ = true;
  job_cancel_ = cancel;
  job_done_ = std::make_shared<DoneSignal>();
  return true;
}

void BackupManager::endJob() {
  std::function<void()> cancel;
  std::shared_ptr<DoneSignal> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel = std::move(job_cancel_);
    done = std::move(job_done_);
    job_cancel_ = nullptr;
    job_done_ = nullptr;
    job_running_ = false;
  }
  if (cancel) cancel();
  if (done) done->Fire();
}

bool BackupManager::Stop() {
  std::function<void()> cancel;
  std::shared_ptr<DoneSignal> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!job_running_) return false;
    cancel = job_cancel_;
    done = job_done_;
  }
  log::Line("[backup] stopping backup manager");
  if (cancel) cancel();
  if (done) done->Wait();
  log::Line("[backup] backup manager stopped");
  return true;
}

namespace {

struct Setting {
  const char* key;
  const std::string& value;
};

// Names every empty setting that backup_provider `kind` needs.
Error requireSettings(const std::string& kind, std::initializer_list<Setting> settings) {
  std::string missing;
  for (const auto& s : settings) {
    if (!s.value.empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += s.key;
  }
  if (missing.empty()) return Error();
  return errorf("backup_provider {} needs {}", quote(kind), missing);
}

}  // namespace

Result<storage::ProviderPtr> backupProviderFor(const config::Config& cfg) {
  const std::string& kind = cfg.BackupProvider;
  if (kind.empty() || kind == "local") {
    return storage::ProviderPtr(
        std::make_shared<storage::LocalProvider>(storage::localBackupPath(cfg.BackupLocalPath)));
  }
  http::ClientOptions options;
  options.caFile = cfg.BackupTLSCAFile;
  if (kind == "s3") {
    auto s3 = std::make_shared<s3::S3Provider>(cfg.BackupS3Bucket, cfg.BackupS3Region,
                                               cfg.BackupS3Endpoint, cfg.BackupS3AccessKey,
                                               cfg.BackupS3SecretKey);
    s3->setClientOptions(options);
    return storage::ProviderPtr(s3);
  }
  if (kind == "b2") {
    if (Error err = requireSettings(kind, {{"backup_b2_key_id", cfg.BackupB2KeyID},
                                           {"backup_b2_app_key", cfg.BackupB2AppKey},
                                           {"backup_b2_bucket", cfg.BackupB2Bucket}})) {
      return err;
    }
    auto b2 = std::make_shared<b2::B2Provider>(cfg.BackupB2Bucket, cfg.BackupB2KeyID,
                                               cfg.BackupB2AppKey, cfg.BackupB2Endpoint);
    b2->setClientOptions(options);
    return storage::ProviderPtr(b2);
  }
  if (kind == "azure") {
    if (Error err = requireSettings(kind, {{"backup_azure_account", cfg.BackupAzureAccount},
                                           {"backup_azure_key", cfg.BackupAzureKey},
                                           {"backup_azure_container", cfg.BackupAzureContainer}})) {
      return err;
    }
    auto az =
        std::make_shared<azure::AzureProvider>(cfg.BackupAzureContainer, cfg.BackupAzureAccount,
                                               cfg.BackupAzureKey, cfg.BackupAzureEndpoint);
    az->setClientOptions(options);
    return storage::ProviderPtr(az);
  }
  if (kind == "gcs") {
    if (Error err = requireSettings(kind, {{"backup_gcs_bucket", cfg.BackupGCSBucket}})) return err;
    // Without a key file the provider takes the default credentials
    // (GOOGLE_APPLICATION_CREDENTIALS).
    std::string json;
    if (!cfg.BackupGCSCredentialsFile.empty()) {
      auto text =
          gcs::readCredentialsFile(cfg.BackupGCSCredentialsFile, "backup_gcs_credentials_file");
      if (!text.ok()) return text.error();
      json = std::move(*text);
    }
    auto g = std::make_shared<gcs::GCSProvider>(cfg.BackupGCSBucket, std::move(json),
                                                cfg.BackupGCSEndpoint);
    g->setClientOptions(options);
    return storage::ProviderPtr(g);
  }
  return errorf("unknown backup_provider {}: expected local, s3, azure, gcs or b2", quote(kind));
}

namespace {

// What tells one configured store from another, for the manifest cache:
// the provider and every setting that picks its bucket or folder.
std::string storeIdentity(const config::Config& cfg) {
  std::string out;
  for (const std::string* v :
       {&cfg.BackupProvider, &cfg.BackupLocalPath, &cfg.BackupS3Bucket, &cfg.BackupS3Region,
        &cfg.BackupS3Endpoint, &cfg.BackupAzureAccount, &cfg.BackupAzureContainer,
        &cfg.BackupAzureEndpoint, &cfg.BackupGCSBucket, &cfg.BackupGCSEndpoint, &cfg.BackupB2Bucket,
        &cfg.BackupB2Endpoint}) {
    out += std::to_string(v->size()) + ":" + *v + ";";
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<BackupManager>> initBackupManager(const config::Config& cfg) {
  if (!cfg.BackupEnabled || cfg.BackupPaths.empty()) return std::shared_ptr<BackupManager>();

  BackupConfig bc;
  auto provider = backupProviderFor(cfg);
  if (!provider.ok()) return provider.error();
  bc.Provider = *provider;
  bc.ListingCache = dataDirManifestCache(storeIdentity(cfg));
  bc.Paths = cfg.BackupPaths;

  bc.Schedule = std::chrono::hours(24);
  if (auto d = parseDuration(cfg.BackupSchedule); d.ok() && d->count() > 0) bc.Schedule = *d;
  bc.Retention = cfg.BackupRetention > 0 ? cfg.BackupRetention : 7;
  bc.UploadConcurrency = cfg.BackupUploadConcurrency;
  bc.VSSEnabled = cfg.BackupVSSEnabled;
  bc.SystemStateEnabled = cfg.BackupSystemStateEnabled;
  if (auto d = parseDuration(cfg.BackupToolTimeout); d.ok() && d->count() > 0) bc.ToolTimeout = *d;

  if (!cfg.BackupStagingDir.empty()) {
    // Folders made here are private to the helper's account; an existing
    // folder keeps the permissions its owner gave it.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dir(cfg.BackupStagingDir);
    fs::path first_new;
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      first_new = p;
      if (p == p.parent_path()) break;
    }
    fs::create_directories(dir, ec);
    if (!ec && !first_new.empty()) {
      for (fs::path p = dir;; p = p.parent_path()) {
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec || p == first_new) break;
      }
    }
    if (ec) {
      log::Error("configured backup staging dir cannot be created, falling back to OS temp dir",
                 {{"dir", cfg.BackupStagingDir}, {"error", Error::New(ec.message())}});
    } else {
      bc.StagingDir = cfg.BackupStagingDir;
    }
  }
  return std::make_shared<BackupManager>(std::move(bc));
}

}  // namespace orvane::snapshot

namespace orvane::snapshot {

namespace {

// Runs `fn` when the scope ends.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

SysTime nowUTC() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The files that were listed but are missing from the stored manifest:
// those that failed, unless the same source was stored under another path.
Error unstoredFiles(const BackupFileList& listed, const std::vector<size_t>& failed) {
  if (failed.empty()) return Error();
  std::set<std::string> missing;
  for (size_t i : failed) missing.insert(listed.at(i).sourcePath);
  size_t next = 0;
  for (size_t i = 0; i < listed.size() && !missing.empty(); ++i) {
    if (next < failed.size() && failed[next] == i) {
      ++next;
      continue;
    }
    missing.erase(listed.at(i).sourcePath);
  }
  std::vector<Error> errs;
  for (size_t i : failed) {
    std::string path = listed.at(i).sourcePath;
    if (missing.count(path)) errs.push_back(errorf("file not stored: {}", path));
  }
  return joinErrors(errs);
}

}  // namespace

JobOutcome BackupManager::RunBackup(JobFiles files) {
  if (!config_.Provider) return {std::nullopt, Error::New("backup provider is required")};
  if (config_.Paths.empty()) return {std::nullopt, Error::New("backup paths are required")};

  Context ctx = Context::Background();
  if (!beginJob(ctx)) return {std::nullopt, Error::New("backup already running")};
  Defer end_job([this] { endJob(); });

  BackupJob job;
  job.ID = newID("job");
  job.StartedAt = nowUTC();
  job.Status = "running";
  auto stopped = [&job]() -> JobOutcome {
    job.Status = "stopped";
    job.CompletedAt = nowUTC();
    return {job, kErrBackupStopped};
  };

  std::vector<std::string> paths = config_.Paths;
  // Undone in reverse order when the job ends: the capture folder is
  // removed, then the shadow copy released.
  ShadowCopyStep shadow;
  SystemStateStep state;

  if (config_.VSSEnabled) {
    if (ctx.done()) return stopped();
    auto made = createShadowCopy(ctx, config_.Paths);
    if (!made.ok()) {
      log::Printf("[backup] VSS shadow copy failed, proceeding without VSS: {}",
                  made.error().message());
    } else {
      shadow = std::move(*made);
      job.VSSMetadata = shadow.metadata;
      paths = rewritePathsForVSS(paths, shadow.shadowPaths);
    }
  }
  if (config_.SystemStateEnabled) {
    if (ctx.done()) return stopped();
    auto got = collectSystemState(systemstate::ToolRunner(ctx, config_.ToolTimeout));
    if (!got.ok()) {
      log::Printf("[backup] system state collection failed, proceeding without: {}",
                  got.error().message());
    } else {
      state = std::move(*got);
      job.SystemStateManifest = systemstate::toJson(state.manifest);
      paths.push_back(state.stagingDir);
    }
  }

  if (ctx.done()) return stopped();
  // With a shadow copy the files are as they were when it was taken.
  SysTime scan_start = shadow.takenAt ? *shadow.takenAt : nowUTC();
  bool full = chain_length_ == 0 || chain_length_ >= config_.Retention;
  SysTime since = full ? SysTime{} : watermark_;
  std::string base = full ? "" : chain_tip_;

  ScanListOutcome scan = scanBackupFiles(ctx, paths, since);
  if (is(scan.err, kErrBackupStopped)) return stopped();
  if (scan.err)
    log::Printf("[backup] backup file scan completed with errors: {}", scan.err.message());
  scan.files->readThroughShadow(shadow.shadowPaths);

  if (scan.files->size() == 0) {
    if (ctx.done()) return stopped();
    // Nothing was stored, so the chain and its watermark stay as they were:
    // a file this scan could not read is either in the chain already or
    // newer than the watermark, and so taken by the next run.
    job.Status = "skipped";
    job.CompletedAt = nowUTC();
    job.Err = scan.err;
    return {job, scan.err};
  }

  StoreOptions options;
  options.concurrency = uploadConcurrencyFor(*config_.Provider, config_.UploadConcurrency);
  options.keepFiles = files == JobFiles::Listed;
  StoreOutcome created = storeSnapshotFiles(ctx, config_.Provider, *scan.files, base, options);
  if (is(created.err, kErrBackupStopped)) return stopped();
  job.CompletedAt = nowUTC();
  job.SnapshotRecord = created.snapshot;
  job.Manifest = created.manifest;
  if (created.snapshot) {
    job.FilesBackedUp = static_cast<int64_t>(scan.files->size() - created.failed.size());
    job.BytesBackedUp = created.snapshot->Size;
  }

  // Without a manifest the snapshot does not exist: the chain stays as it was
  // and the next run takes this run's files again. With one, the snapshot is
  // complete in storage and the chain builds on it, even when the job is
  // stopped during retention below.
  Error unstored;
  if (created.snapshot && !created.err) {
    if (manifestCache() != nullptr && created.manifest) {
      cacheStoredManifest(*manifestCache(), *created.snapshot, *created.manifest);
    }
    unstored = unstoredFiles(*scan.files, created.failed);
    chain_tip_ = created.snapshot->ID;
    chain_length_ = full ? 1 : chain_length_ + 1;
    // After a run without losses the chain holds every file modified before
    // the scan started, give or take the time-stamp margin. After one with
    // losses it holds only what an earlier run of the chain guaranteed: the
    // next run looks again from this run's own starting point, zero when
    // this run began a new chain.
    watermark_ = !unstored && !scan.err ? scan_start - kWatermarkMargin : since;
  }

  Error state_err;
  if (created.snapshot && !created.err && !state.stagingDir.empty()) {
    state_err = storeSystemStateArea(ctx, *config_.Provider, created.snapshot->ID, state);
    if (is(state_err, kErrBackupStopped)) return stopped();
    if (state_err) log::Printf("[backup] failed to store system state: {}", state_err.message());
  }

  if (ctx.done()) return stopped();
  Error retention_err;
  if (created.snapshot && config_.Retention > 0) {
    Error err = DeleteSnapshotContext(ctx, config_.Provider, config_.Retention, manifestCache());
    if (is(err, kErrBackupStopped)) return stopped();
    if (err) {
      log::Printf("[backup] failed to enforce snapshot retention: {}", err.message());
      retention_err = err;
    }
  }

  if (created.err) {
    job.Status = "failed";
    job.Err = joinErrors({scan.err, created.err});
    return {job, job.Err};
  }

  job.Status = "completed";
  job.Err = joinErrors({scan.err, unstored, state_err, retention_err});
  return {job, Error()};
}

}  // namespace orvane::snapshot
