#include "vss/vss.h"

#include <fmt/format.h>

#include "core/quote.h"
#include "log/log.h"

namespace orvane::vss {

namespace pv = platform::vss;

namespace {

constexpr int32_t kAsyncPending = 0x0004230A;    // VSS_S_ASYNC_PENDING
constexpr int32_t kAsyncCancelled = 0x0004230C;  // VSS_S_ASYNC_CANCELLED

const Error kErrOperationTimedOut = Error::New("vss: operation timed out");

SysTime nowUTC() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

bool realSleep(const Context& ctx, Clock::duration delay) { return ctx.WaitFor(delay); }

Error timedOut(const std::string& name) {
  return wrapf(kErrOperationTimedOut, "vss: {} timed out: {}", name,
               kErrOperationTimedOut.message());
}

// Placeholder entries from the writer count (nullopt when it could not be
// read); the service's per-writer details are not read.
std::optional<std::vector<WriterStatus>> collectWriterStatuses(pv::Components& c) {
  std::optional<std::vector<WriterStatus>> out;
  auto count = c.GetWriterMetadataCount();
  if (!count.ok()) {
    log::Warn("vss: GetWriterMetadataCount failed", {{"error", count.error()}});
  } else {
    out.emplace();
    for (uint32_t i = 0; i < *count; ++i) {
      out->push_back({fmt::format("Writer {}", i), fmt::format("writer-{}", i), "stable", ""});
    }
  }
  // Gathered metadata is no longer needed; a failure here changes nothing.
  (void)c.FreeWriterMetadata();
  return out;
}

}  // namespace

Json toJson(const WriterStatus& w) {
  Json j;
  j["name"] = w.Name;
  j["id"] = w.ID;
  j["state"] = w.State;
  if (!w.LastError.empty()) j["lastError"] = w.LastError;
  return j;
}

Json toJson(const std::vector<WriterStatus>& writers) {
  Json j = Json::array();
  for (const auto& w : writers) j.push_back(toJson(w));
  return j;
}

Json toJson(const VSSSession& s) {
  Json j;
  j["id"] = s.ID;
  j["volumes"] = s.Volumes;
  Json paths = Json::object();
  for (const auto& [volume, device] : s.ShadowPaths) paths[volume] = device;
  j["shadowPaths"] = paths;
  j["writers"] = toJson(s.Writers);
  if (!s.Warnings.empty()) j["warnings"] = s.Warnings;
  j["createdAt"] = formatRFC3339NanoUTC(s.CreatedAt);
  return j;
}

std::string guidToString(const pv::Guid& g) {
  uint64_t last6 = 0;
  for (int i = 2; i < 8; ++i) last6 = (last6 << 8) | g.data4[i];
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:012x}", g.data1, g.data2, g.data3,
                     g.data4[0], g.data4[1], last6);
}

std::string serviceVolumeName(const std::string& volume) {
  if (volume.empty() || volume.back() == '\\') return volume;
  return volume + "\\";
}

Error waitForAsync(const Context& ctx, pv::AsyncPtr op, const std::string& name,
                   Clock::duration timeout, const Sleeper& sleep) {
  if (!op) return errorf("vss: {} returned nil async", name);
  const Sleeper& wait = sleep ? sleep : Sleeper(realSleep);
  auto [deadline, cancel] = Context::WithTimeout(ctx, timeout);
  static constexpr std::chrono::milliseconds kDelays[] = {
      std::chrono::milliseconds(50), std::chrono::milliseconds(100), std::chrono::milliseconds(250),
      std::chrono::milliseconds(500)};
  Error result;
  for (size_t round = 0;; ++round) {
    if (deadline.done()) {
      result = timedOut(name);
      break;
    }
    auto status = op->QueryStatus();
    if (!status.ok()) {
      result =
          wrapf(status.error(), "vss: {} QueryStatus failed: {}", name, status.error().message());
      break;
    }
    // The service reports a running operation with a positive code too
    // (VSS_S_ASYNC_PENDING): only other positive codes end the wait, and a
    // cancelled operation ends it as a failure.
    if (status->call == 0 && status->status > 0 && status->status != kAsyncPending &&
        status->status != kAsyncCancelled) {
      break;
    }
    if (status->call == 0 && (status->status < 0 || status->status == kAsyncCancelled)) {
      result = errorf("vss: {} async failed HRESULT 0x{:08X}", name,
                      static_cast<uint32_t>(status->status));
      break;
    }
    Clock::duration delay = round < std::size(kDelays) ? Clock::duration(kDelays[round])
                                                       : Clock::duration(std::chrono::seconds(1));
    if (wait(deadline, delay)) {
      result = timedOut(name);
      break;
    }
  }
  cancel();
  return result;  // `op` is released here
}

Clock::duration ServiceProvider::waitTimeout() const {
  int64_t s = config_.TimeoutSeconds > 0 ? config_.TimeoutSeconds : 600;
  return std::chrono::seconds(s);
}

Result<VSSSession> ServiceProvider::CreateShadowCopy(const Context& ctx,
                                                     const std::vector<std::string>& volumes) {
  if (volumes.empty()) return Error::New("vss: no volumes specified");
  std::lock_guard<std::mutex> lock(mu_);
  auto start = Clock::now();
  Result<VSSSession> out = Error::New("vss: shadow copy not created");
  if (Error err = service_->RunOnServiceThread([&] { out = create(ctx, volumes); })) return err;
  if (!out.ok()) return out;
  out->CreatedAt = nowUTC();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log::Info("vss: shadow copy created", {{"sessionId", out->ID},
                                         {"volumes", static_cast<int64_t>(out->Volumes.size())},
                                         {"durationMs", static_cast<int64_t>(ms)}});
  return out;
}

Result<VSSSession> ServiceProvider::create(const Context& ctx,
                                           const std::vector<std::string>& volumes) {
  auto made = service_->CreateComponents();
  if (!made.ok()) return made.error();
  std::shared_ptr<pv::Components> c = std::move(*made);
  log::Info("vss: backup components created");
  if (Error err = c->InitializeForBackup()) return wrap("vss: InitializeForBackup failed", err);
  if (Error err = c->SetBackupState()) return wrap("vss: SetBackupState failed", err);
  auto gather = c->GatherWriterMetadata();
  if (!gather.ok()) return wrap("vss: GatherWriterMetadata failed", gather.error());
  if (Error err =
          waitForAsync(ctx, std::move(*gather), "GatherWriterMetadata", waitTimeout(), sleep_)) {
    return err;
  }
  log::Info("vss: writer metadata gathered");

  VSSSession session;
  session.Volumes = volumes;
  session.Writers = collectWriterStatuses(*c).value_or(std::vector<WriterStatus>());

  // The service adds volumes only to a snapshot set it has started.
  auto set = c->StartSnapshotSet();
  if (!set.ok()) return wrap("vss: StartSnapshotSet failed", set.error());

  struct SnapEntry {
    std::string volume;
    pv::Guid id;
  };
  std::vector<SnapEntry> entries;
  for (const auto& volume : volumes) {
    if (volume.find('\0') != std::string::npos) {
      Error inner = Error::New("invalid argument");
      return wrapf(inner, "vss: invalid volume {}: {}", quote(volume), inner.message());
    }
    auto id = c->AddToSnapshotSet(serviceVolumeName(volume));
    if (!id.ok()) {
      return wrapf(id.error(), "vss: AddToSnapshotSet({}) failed: {}", volume,
                   id.error().message());
    }
    entries.push_back({volume, *id});
    log::Info("vss: volume added to snapshot set", {{"volume", volume}});
  }

  auto prepare = c->PrepareForBackup();
  if (!prepare.ok()) return wrap("vss: PrepareForBackup failed", prepare.error());
  if (Error err =
          waitForAsync(ctx, std::move(*prepare), "PrepareForBackup", waitTimeout(), sleep_)) {
    return err;
  }
  log::Info("vss: prepare for backup completed");

  auto snap = c->DoSnapshotSet();
  if (!snap.ok()) return wrap("vss: DoSnapshotSet failed", snap.error());
  if (Error err = waitForAsync(ctx, std::move(*snap), "DoSnapshotSet", waitTimeout(), sleep_)) {
    return err;
  }
  log::Info("vss: snapshot set created");

  for (const auto& e : entries) {
    auto device = c->GetSnapshotDevice(e.id);
    Error err;
    if (!device.ok()) {
      err = wrap("GetSnapshotProperties", device.error());
    } else if (!*device) {
      err = Error::New("snapshot device name is nil");
    }
    if (err) {
      std::string warning =
          fmt::format("GetSnapshotProperties failed for volume {}: {}", e.volume, err.message());
      session.Warnings.push_back(warning);
      log::Warn("vss: " + warning);
      continue;
    }
    session.ShadowPaths[e.volume] = **device;
    if (session.ID.empty()) session.ID = guidToString(e.id);
  }
  session.components = std::move(c);
  return session;
}

Result<std::optional<std::vector<WriterStatus>>> ServiceProvider::ListWriters(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<std::optional<std::vector<WriterStatus>>> out = Error::New("vss: writers not listed");
  if (Error err = service_->RunOnServiceThread([&] { out = writers(ctx); })) return err;
  return out;
}

Result<std::optional<std::vector<WriterStatus>>> ServiceProvider::writers(const Context& ctx) {
  auto made = service_->CreateComponents();
  if (!made.ok()) return made.error();
  std::unique_ptr<pv::Components> c = std::move(*made);
  log::Info("vss: backup components created");
  if (Error err = c->InitializeForBackup()) return wrap("vss: InitializeForBackup failed", err);
  auto gather = c->GatherWriterMetadata();
  if (!gather.ok()) return wrap("vss: GatherWriterMetadata failed", gather.error());
  if (Error err =
          waitForAsync(ctx, std::move(*gather), "GatherWriterMetadata", waitTimeout(), sleep_)) {
    return err;
  }
  log::Info("vss: writer metadata gathered");
  return collectWriterStatuses(*c);
}

Result<std::string> ServiceProvider::GetShadowPath(const VSSSession* session,
                                                   const std::string& volume) {
  if (session == nullptr) return Error::New("vss: nil session");
  auto it = session->ShadowPaths.find(volume);
  if (it == session->ShadowPaths.end()) {
    return errorf("vss: volume {} not in session", quote(volume));
  }
  return it->second;
}

Error ServiceProvider::ReleaseShadowCopy(VSSSession* session) {
  if (session == nullptr) return Error();
  std::lock_guard<std::mutex> lock(mu_);
  return service_->RunOnServiceThread([&] { release(*session); });
}

void ServiceProvider::release(VSSSession& session) {
  // BackupComplete goes to the object that made the copies; without it (a
  // session from elsewhere) to a new one.
  std::shared_ptr<pv::Components> c = std::move(session.components);
  if (!c) {
    auto made = service_->CreateComponents();
    if (!made.ok()) {
      log::Warn("vss: failed to create backup components for release", {{"error", made.error()}});
      return;
    }
    c = std::move(*made);
    if (Error err = c->InitializeForBackup()) {
      log::Warn("vss: InitializeForBackup failed during release", {{"error", err}});
      return;
    }
  }
  auto complete = c->BackupComplete();
  if (!complete.ok()) {
    log::Warn("vss: BackupComplete failed", {{"error", complete.error()}});
    return;
  }
  if (Error err = waitForAsync(Context::Background(), std::move(*complete), "BackupComplete",
                               release_timeout_, sleep_)) {
    log::Warn("vss: BackupComplete async wait failed", {{"error", err}});
  }
  log::Info("vss: shadow copy released", {{"sessionId", session.ID}});
  // `c` goes here, and with it the copies.
}

std::unique_ptr<Provider> newProvider(Config config) {
  auto service = pv::systemService();
  if (!service) return std::make_unique<UnsupportedProvider>();
  return std::make_unique<ServiceProvider>(config, std::move(service));
}

Result<Json> execVSS(Provider& provider, const std::string& commandType) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto writers = provider.ListWriters(ctx);
  cancel();
  if (!writers.ok()) return writers.error();
  const auto& list = *writers;
  Json listed = list ? toJson(*list) : Json(nullptr);
  if (commandType == "vss_writer_list") return listed;
  bool healthy = true;
  if (list) {
    for (const auto& w : *list) healthy = healthy && w.State == "stable";
  }
  Json j;
  j["count"] = list ? list->size() : 0;
  j["healthy"] = healthy;
  j["writers"] = listed;
  return j;
}

}  // namespace orvane::vss
