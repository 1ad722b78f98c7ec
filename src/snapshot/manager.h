// The backup manager: the device's file-backup settings and the single
// backup job that may run at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "snapshot/backup_job.h"
#include "snapshot/manifest_cache.h"
#include "snapshot/snapshot.h"
#include "storage/provider.h"

namespace orvane::snapshot {

struct BackupConfig {
  storage::ProviderPtr Provider;
  std::vector<std::string> Paths;
  std::chrono::nanoseconds Schedule{};  // carried; nothing schedules jobs
  int64_t Retention = 0;
  bool VSSEnabled = false;
  bool SystemStateEnabled = false;
  std::string StagingDir;  // empty: the operating system's temporary folder
  // How long each system-state tool may run before it is ended.
  std::chrono::nanoseconds ToolTimeout{std::chrono::minutes(30)};
  // backup_upload_concurrency, as uploadConcurrencyFor takes it
  // (initBackupManager copies the setting; built by hand, one at a time).
  int64_t UploadConcurrency = 1;
  // Listing and retention read manifests through it when set.
  std::shared_ptr<ManifestCache> ListingCache;
};

// What a job's record keeps of the snapshot's files.
enum class JobFiles {
  Listed,      // every file in SnapshotRecord->Files
  InManifest,  // only in the record's Manifest file, so the run's memory
               // does not grow with the number of files
};

// How long before a scan's start the next incremental run begins to look.
// File systems record modification times coarser than the clock (FAT in
// 2-second steps, others a timer tick behind), so a file written just after
// the scan passed it may carry a time slightly before the scan's start; the
// margin lets the next run take it. Files modified within the margin before a
// scan are stored by that scan and again by the next run.
inline constexpr std::chrono::seconds kWatermarkMargin{5};

// A one-shot completion signal shared between a job and Stop().
class DoneSignal {
 public:
  void Fire();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

class BackupManager {
 public:
  explicit BackupManager(BackupConfig config) : config_(std::move(config)) {}

  const BackupConfig& config() const { return config_; }
  const storage::ProviderPtr& provider() const { return config_.Provider; }
  const std::string& GetStagingDir() const { return config_.StagingDir; }
  snapshot::ManifestCache* manifestCache() const { return config_.ListingCache.get(); }

  // Runs one backup job on the caller's task: scan, store a snapshot, prune.
  // Fails at once with "backup already running" while another job runs.
  JobOutcome RunBackup(JobFiles files = JobFiles::Listed);

  // Cancels the running job and waits until it has ended; false when no job
  // was running.
  bool Stop();

 protected:
  // Registers a new job; false when one is already running. The job's
  // context is independent of any command's context.
  bool beginJob(Context& job_ctx);
  // Cancels the job context, fires its completion and clears the job state.
  void endJob();

 private:
  BackupConfig config_;
  std::mutex mu_;
  bool job_running_ = false;
  std::function<void()> job_cancel_;
  std::shared_ptr<DoneSignal> job_done_;

  // Incremental state, touched only by the running job. Each snapshot of a
  // chain holds the files changed since the scan of the one before it; a
  // chain restarts with a full snapshot once it is `Retention` long, so that
  // retention can drop whole old chains.
  //
  // The watermark is where the next incremental run starts looking: every
  // file last modified at or before it is stored in the chain ending at
  // `chain_tip_`. A run without losses moves it to its scan start less
  // kWatermarkMargin; a run that missed files sets it to the point that run
  // itself started from (zero for a full run), so the next one takes them.
  SysTime watermark_{};
  std::string chain_tip_;  // ID of the newest snapshot of the chain
  int64_t chain_length_ = 0;
};

// The store backups go to, from backup_provider and its settings: empty or
// "local" for the local folder, "s3" for S3, "azure" for Azure Blob
// Storage, "gcs" for Google Cloud Storage, "b2" for Backblaze B2 (each
// cloud store but S3 needs all of its settings; the error names those
// missing). Any other value is an error
// naming it, so that a mistyped name never keeps backups somewhere the
// operator did not choose.
Result<storage::ProviderPtr> backupProviderFor(const config::Config& cfg);

// The manager for `cfg`; nullptr when backups are not configured (disabled,
// no paths); an error when the configured provider cannot be built.
Result<std::shared_ptr<BackupManager>> initBackupManager(const config::Config& cfg);

}  // namespace orvane::snapshot
