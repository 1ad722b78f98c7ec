// Shadow copies: point-in-time copies of volumes that a backup reads instead
// of the live file system, and the writers of the shadow-copy service.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "platform/vss_service.h"

namespace orvane::vss {

struct Config {
  bool Enabled = true;
  int64_t TimeoutSeconds = 600;  // each wait on the service; 0 or less means 600
  bool RetryOnFailure = true;
};

struct WriterStatus {
  std::string Name;
  std::string ID;
  std::string State;
  std::string LastError;  // left out when empty
};
Json toJson(const WriterStatus& w);
Json toJson(const std::vector<WriterStatus>& writers);

struct VSSSession {
  std::string ID;  // the first volume's shadow-copy GUID whose device path was obtained
  std::vector<std::string> Volumes;
  std::map<std::string, std::string> ShadowPaths;  // volume as requested -> device path
  std::vector<WriterStatus> Writers;
  std::vector<std::string> Warnings;  // left out when empty
  SysTime CreatedAt{};
  // The backup-components object that made the copy, kept until release:
  // the service deletes a backup's shadow copies when that object goes.
  std::shared_ptr<platform::vss::Components> components;
};
Json toJson(const VSSSession& s);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, no braces.
std::string guidToString(const platform::vss::Guid& g);

// The volume text the service takes for a designator as the job collects
// it: "C:" becomes "C:\", "\\server\share" becomes "\\server\share\".
std::string serviceVolumeName(const std::string& volume);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<VSSSession> CreateShadowCopy(const Context& ctx,
                                              const std::vector<std::string>& volumes) = 0;
  virtual Result<std::string> GetShadowPath(const VSSSession* session,
                                            const std::string& volume) = 0;
  // The writers; nullopt when the service could not count them.
  virtual Result<std::optional<std::vector<WriterStatus>>> ListWriters(const Context& ctx) = 0;
  // Tells the service the backup is over and lets the copies go. Never
  // fails the backup: problems are logged; returns only the error of
  // initialising COM.
  virtual Error ReleaseShadowCopy(VSSSession* session) = 0;
};

// Waits `delay` unless `ctx` ends first; true when it ended.
using Sleeper = std::function<bool(const Context& ctx, Clock::duration delay)>;

// Polls `op` until it reports a final status, with delays of 50, 100, 250
// and 500 ms, then 1 s, until `ctx` or `timeout` ends. `op` is released on
// every exit. Errors name the operation: "vss: NAME timed out: vss:
// operation timed out", "vss: NAME async failed HRESULT 0x...".
Error waitForAsync(const Context& ctx, platform::vss::AsyncPtr op, const std::string& name,
                   Clock::duration timeout, const Sleeper& sleep = Sleeper());

// The provider over a shadow-copy service. One service operation at a time.
class ServiceProvider final : public Provider {
 public:
  ServiceProvider(Config config, std::shared_ptr<platform::vss::Service> service)
      : config_(config), service_(std::move(service)) {}

  Result<VSSSession> CreateShadowCopy(const Context& ctx,
                                      const std::vector<std::string>& volumes) override;
  Result<std::string> GetShadowPath(const VSSSession* session, const std::string& volume) override;
  Result<std::optional<std::vector<WriterStatus>>> ListWriters(const Context& ctx) override;
  Error ReleaseShadowCopy(VSSSession* session) override;

  // For tests: how the waits sleep, and the limit of the release's wait.
  void setSleeper(Sleeper s) { sleep_ = std::move(s); }
  void setReleaseTimeout(Clock::duration d) { release_timeout_ = d; }

 private:
  Clock::duration waitTimeout() const;
  Result<VSSSession> create(const Context& ctx, const std::vector<std::string>& volumes);
  Result<std::optional<std::vector<WriterStatus>>> writers(const Context& ctx);
  void release(VSSSession& session);

  Config config_;
  std::shared_ptr<platform::vss::Service> service_;
  Sleeper sleep_;
  Clock::duration release_timeout_ = std::chrono::seconds(30);
  std::mutex mu_;
};

// The provider where there is no shadow-copy service: every operation
// answers "not supported on this platform".
class UnsupportedProvider final : public Provider {
 public:
  Result<VSSSession> CreateShadowCopy(const Context&, const std::vector<std::string>&) override {
    return kErrNotSupported;
  }
  Result<std::string> GetShadowPath(const VSSSession*, const std::string&) override {
    return kErrNotSupported;
  }
  Result<std::optional<std::vector<WriterStatus>>> ListWriters(const Context&) override {
    return kErrNotSupported;
  }
  Error ReleaseShadowCopy(VSSSession*) override { return kErrNotSupported; }
};

// The machine's provider: over the system's service, or UnsupportedProvider.
std::unique_ptr<Provider> newProvider(Config config = Config());

// The answer of "vss_status" or "vss_writer_list" from `provider`, its
// writers listed within 30 seconds.
Result<Json> execVSS(Provider& provider, const std::string& commandType);

}  // namespace orvane::vss
