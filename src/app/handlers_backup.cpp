/*
 * Carries out the backup commands by calling the snapshot code and packing what comes back into a
 * BackupCommandResult. Restore, verify and test restore first resolve a provider from the manager
 * and the vault, then decode the payload, then do the work, so a device without a provider hears
 * that before any payload error. A run's result is assembled as text, because its file list stays
 * in the manifest and is spliced in, and that same text then starts the automatic vault copy. The
 * listing also arrives as text already fitted to one message. Cleanup needs just a path and picks
 * the remover by the kind of folder.
 */
#include "app/handlers.h"

#include <sstream>

#include "app/dispatch.h"
#include "core/decode.h"
#include "ipc/conn.h"
#include "log/log.h"
#include "snapshot/listing.h"
#include "snapshot/store.h"
#include "snapshot/verify.h"
#include "systemstate/systemstate.h"

namespace orvane::app {

// Restore and verification results drop their per-file lists once these
// hold more than one message could carry.
static_assert(snapshot::kResultListBudget >= ipc::kMaxMessageSize);

namespace {

// Stands in for the snapshot while the rest of the job is encoded.
constexpr std::string_view kSnapshotMark = "\"Snapshot\":\"orvane-snapshot-placeholder\"";

}  // namespace

// Gives the whole text plus a trimmed spare when the whole fits the budget, and the trimmed text
// by itself when it does not. A job without a snapshot, with its files already in memory or
// without a manifest is dumped directly, and the spare is then left unset.
Result<BackupRunText> backupRunResultText(const snapshot::BackupJob& job, size_t budget) {
  BackupRunText out;
  const auto& snap = job.SnapshotRecord;
  if (!snap || !snap->Files.empty() || !job.Manifest) {
    out.text = dumpJson(snapshot::toJson(job));
    return out;
  }

  // The job's JSON with the snapshot's text spliced in from the manifest,
  // which holds exactly dumpJson(toJson(snapshot)).
  Json tree = snapshot::toJson(job);
  // A copy, because the unmarked tree is still needed below for the trimmed form.
  Json marked = tree;
  marked["Snapshot"] = "orvane-snapshot-placeholder";
  std::string frame = dumpJson(marked);
  // The mark has no space after its colon, so this search depends on dumpJson writing compact
  // JSON. The placeholder text here and in kSnapshotMark must stay identical.
  size_t at = frame.find(kSnapshotMark);
  if (at == std::string::npos) return Error::New("snapshot placeholder not found");
  // The 11 is two quotes, the eight letters of Snapshot and the colon, so head ends where the
  // value begins and tail starts right after the placeholder. Both are views into frame, which
  // must stay alive and unchanged until they are written out.
  std::string_view head = std::string_view(frame).substr(0, at + 11);  // through "Snapshot":
  std::string_view tail = std::string_view(frame).substr(at + kSnapshotMark.size());
  // Asking for the length first lets an oversized result be turned down before the manifest's text
  // is copied into memory.
  auto length = job.Manifest->jsonLength();
  if (!length.ok()) return length.error();

  // The form fitResultToFrame gives: the files list left out, its length
  // under "filesOmitted".
  tree["Snapshot"]["files"] = Json::array();
  omitPerFileLists(tree);
  // The files array in the tree is empty, so the real count has to come from the manifest. It is
  // set after the lists are dropped so that this value is the one that stands.
  tree["Snapshot"]["filesOmitted"] = job.Manifest->fileCount();
  std::string trimmed = dumpJson(tree);

  // A text of exactly the budget still goes whole: a head of 200, a manifest of 700 and a tail of
  // 100 pass a budget of 1000 but not one of 999.
  if (head.size() + *length + tail.size() > budget) {
    out.text = std::move(trimmed);
    return out;
  }
  std::ostringstream text;
  text << head;
  // A copy that fails midway returns the error, and the half-written text is dropped with the
  // stream.
  if (Error err = job.Manifest->copyJsonTo(text)) return err;
  text << tail;
  out.text = std::move(text).str();
  out.trimmed = std::move(trimmed);
  return out;
}

// The run is told to leave its file records in the manifest, which is what lets
// backupRunResultText splice them in. An error takes precedence over a job, and a run with neither
// is answered with JSON null.
ipc::BackupCommandResult handleBackupRun(const CommandCall& call) {
  auto outcome = call.env.manager->RunBackup(snapshot::JobFiles::InManifest);
  if (outcome.err) return marshalResult(Json(), outcome.err);
  ipc::BackupCommandResult result;
  if (!outcome.job) {
    result = marshalResult(Json(nullptr), Error());
  } else {
    // A result over one message could never be sent whole, so its long
    // form is not built at all.
    auto text = backupRunResultText(*outcome.job, ipc::kMaxMessageSize);
    if (!text.ok()) return failure("failed to marshal result: " + text.error().message());
    result.success = true;
    result.stdoutText = std::move(text->text);
    result.stdoutTrimmed = std::move(text->trimmed);
  }
  // The vault copy reads the snapshot's id back out of this text, so it has to start after
  // stdoutText is filled in.
  if (result.success) startVaultAutoSync(result.stdoutText, call.env.vault, call.env.conn);
  return result;
}

ipc::BackupCommandResult handleBackupList(const CommandCall& call) {
  // Built as text: a listing too large for one message comes out trimmed
  // as the result would be, without its file lists ever being read.
  auto text = snapshot::listingResultText(call.env.manager->provider(),
                                          call.env.manager->manifestCache(), ipc::kMaxMessageSize);
  if (!text.ok()) return marshalResult(Json(), text.error());
  ipc::BackupCommandResult r;
  r.success = true;
  r.stdoutText = std::move(*text);
  return r;
}

// Separates three cases: an error, no result at all (a successful "null"), and a result whose own
// status decides success.
ipc::BackupCommandResult marshalRestoreResult(const std::optional<snapshot::RestoreResult>& result,
                                              const Error& err) {
  if (err) return marshalResult(Json(), err);
  if (!result) {
    ipc::BackupCommandResult r;
    r.success = true;
    r.stdoutText = "null";
    return r;
  }
  auto r = marshalResult(snapshot::toJson(*result), Error());
  if (!r.success) {
    r.stderrText = "failed to marshal restore result: " + r.stderrText;
    return r;
  }
  // The JSON stays in stdoutText even though success is withdrawn, so the caller can still see
  // what was restored. "partial" gets its own message; a status other than "completed" or
  // "partial" reads as failed.
  if (result->Status != "completed") {
    r.success = false;
    r.stderrText = result->Status == "partial" ? "restore completed partially" : "restore failed";
  }
  return r;
}

ipc::BackupCommandResult handleBackupRestore(const CommandCall& call) {
  auto provider = resolveRestoreProvider(call.env.manager, call.env.vault.get());
  if (!provider) return failure(notConfiguredText(call.env));

  auto d = ObjectDecoder::Parse(call.payload, "restorePayload");
  std::string payload_command_id, snapshot_id, target_path;
  std::vector<std::string> selected;
  Error perr = d.ok() ? Error() : d.error();
  if (!perr) {
    // The braced list runs the four decodes from left to right before the loop starts, and the
    // loop keeps the first error. The guard above matters because d may be dereferenced only after
    // a successful parse.
    for (const auto& e :
         {d->String("commandId", payload_command_id), d->String("snapshotId", snapshot_id),
          d->String("targetPath", target_path), d->StringList("selectedPaths", selected)}) {
      if (e && !perr) perr = e;
    }
  }
  if (perr) return failure("invalid restore payload: " + perr.message());

  // The command's own id wins; the one in the payload is used when the command has none.
  std::string progress_id = call.commandId.empty() ? payload_command_id : call.commandId;
  auto conn = call.env.conn;
  // The callback holds its own copies of the connection and the id. A progress message that cannot
  // be sent is logged and the restore goes on.
  snapshot::RestoreProgress progress = [conn, progress_id](const std::string& phase,
                                                           int64_t current, int64_t total,
                                                           const std::string& message) {
    ipc::BackupProgress p{progress_id, phase, current, total, message};
    if (auto err = conn->SendTyped("", ipc::kTypeBackupProgress, ipc::toJson(p))) {
      log::Warn("failed to send restore progress", {{"error", err}});
    }
  };
  auto outcome = snapshot::RestoreFromSnapshotContext(call.ctx, provider, progress, snapshot_id,
                                                      target_path, selected);
  return marshalRestoreResult(outcome.result, outcome.err);
}

namespace {

// Shared by verify and test restore, which each put their own prefix before the error.
Result<std::string> snapshotIdOf(const std::string& payload) {
  auto d = ObjectDecoder::Parse(payload, "verifyPayload");
  if (!d.ok()) return d.error();
  std::string id;
  if (auto err = d->String("snapshotId", id)) return err;
  return id;
}

}  // namespace

ipc::BackupCommandResult handleBackupVerify(const CommandCall& call) {
  auto provider = resolveRestoreProvider(call.env.manager, call.env.vault.get());
  if (!provider) return failure(notConfiguredText(call.env));
  auto id = snapshotIdOf(call.payload);
  if (!id.ok()) return failure("invalid verify payload: " + id.error().message());
  // What the check finds travels inside the JSON; no separate error is passed along.
  return marshalResult(snapshot::toJson(snapshot::VerifyIntegrity(provider, *id)), Error());
}

ipc::BackupCommandResult handleBackupTestRestore(const CommandCall& call) {
  auto provider = resolveRestoreProvider(call.env.manager, call.env.vault.get());
  if (!provider) return failure(notConfiguredText(call.env));
  auto id = snapshotIdOf(call.payload);
  if (!id.ok()) return failure("invalid test restore payload: " + id.error().message());
  return marshalResult(snapshot::toJson(snapshot::TestRestore(provider, *id, nullptr)), Error());
}

ipc::BackupCommandResult handleBackupCleanup(const CommandCall& call) {
  auto d = ObjectDecoder::Parse(call.payload, "cleanupPayload");
  std::string path;
  Error perr = d.ok() ? d->String("restorePath", path) : d.error();
  if (perr) return failure("invalid cleanup payload: " + perr.message());
  // A capture folder that "system_state_collect" left for the agent (it
  // holds hive copies) may go too; every other path must be a restore folder.
  Error err = systemstate::isStagingDir(path) ? systemstate::CleanupStagingDir(path)
                                              : snapshot::CleanupRestoreDir(path);
  if (err) return failure(err.message());
  ipc::BackupCommandResult r;
  r.success = true;
  r.stdoutText = "{\"cleaned\":true}";
  return r;
}

}  // namespace orvane::app
