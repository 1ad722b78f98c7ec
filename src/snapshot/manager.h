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
};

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

  // Runs one backup job on the caller's task: scan, store a snapshot, prune.
  // Fails at once with "backup already running" while another job runs.
  JobOutcome RunBackup();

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
  SysTime watermark_{};    // scan start of the newest complete snapshot
  std::string chain_tip_;  // ID of the newest snapshot of the chain
  int64_t chain_length_ = 0;
};

// The manager for `cfg`, or nullptr when backups are not configured
// (disabled, no paths) or the configured provider cannot be built.
std::shared_ptr<BackupManager> initBackupManager(const config::Config& cfg);

}  // namespace orvane::snapshot
