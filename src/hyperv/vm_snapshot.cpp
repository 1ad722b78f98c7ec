/*
 * Stores a Hyper-V export as a snapshot and imports a VM from one. A backup works in a temporary
 * folder: ExportVM fills it, uploadTree sends the files and collects an entry for each, and the
 * manifest built from those entries goes up last, after every file has been stored. A restore
 * fetches the manifest first, checks its paths against a new staging folder, downloads the files
 * there and lets hypervImportRoot pick the folder for ImportVM. The manifest is what ties the two
 * directions together, so writer and reader must agree on its keys and relative paths.
 */
#include "hyperv/vm_snapshot.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/localpath.h"
#include "core/names.h"
#include "core/quote.h"
#include "core/winpath.h"
#include "hyperv/psjson.h"
#include "log/log.h"
#include "platform/confined.h"
#include "platform/crypto.h"
#include "platform/dirs.h"
#include "platform/durable.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "snapshot/fileops.h"
#include "snapshot/restore.h"
#include "snapshot/snapshot.h"
#include "snapshot/store.h"

namespace orvane::hyperv {

namespace fs = std::filesystem;
using snapshot::fileops::readWholeFile;
using snapshot::fileops::removeQuietly;
using snapshot::fileops::utf8;

namespace {

// The tick of system_clock differs between platforms, so the cast brings it to the nanoseconds of
// SysTime.
SysTime nowUTC() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

SysTime toSysTime(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

// A new folder with a unique name from `pattern` in `parent` (empty: the
// temporary folder), readable by its owner alone on POSIX.
Result<std::string> makeTempDir(const std::string& parent, const std::string& pattern) {
  // uniqueTempName only proposes a name. When a folder of that name already exists,
  // create_directory returns false and leaves ec clear, and only then is another name tried, up to
  // 16 in all. A real error ends the loop at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path p =
        platform::uniqueTempName(parent.empty() ? fs::path() : platform::fsPath(parent), pattern);
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
      return utf8(p);
    }
    if (ec) return errorf("mkdir {}: {}", utf8(p), ec.message());
  }
  return errorf("mkdir {}: no unused name found", joinLocalPath({parent, pattern}));
}

// Removes a command's work folder on every way out.
class FolderGuard {
 public:
  FolderGuard(std::string path, const char* warning) : path_(std::move(path)), warning_(warning) {}
  // Not copyable, since two guards on one path would both try to remove it.
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard() {
    // A destructor has no way to return an error, so a failed removal is logged and the command's
    // own result stands.
    if (Error e = platform::removeAll(path_)) log::Warn(warning_, {{"dir", path_}, {"error", e}});
  }

 private:
  std::string path_;
  // Not owned: the text must outlive the guard, as the string literals passed here do.
  const char* warning_;
};

// Passed by reference through the whole recursion of uploadTree, so the list and the total cover
// the full tree and not one folder.
struct UploadState {
  storage::BackupProvider& provider;
  // Must end in "/", because the relative path is appended without a separator.
  std::string filesPrefix;  // snapshots/<id>/files/
  std::vector<SnapshotManifestFile> files;
  int64_t total = 0;
};

// Uploads every file below `dir` (whose path relative to the staging folder
// is `rel`), folder entries in lexical order.
Error uploadTree(const std::string& dir, const std::string& rel, UploadState& st) {
  auto entries = platform::readDir(dir);
  if (!entries.ok()) return entries.error();
  for (const auto& e : *entries) {
    const std::string path = joinLocalPath({dir, e.name});
    // At the top `rel` is empty and the entry "VM1" stays "VM1"; inside it, "a.vhdx" becomes
    // "VM1/a.vhdx". The "/" is fixed on every platform because this text is stored as the source
    // path and also ends the storage key.
    const std::string relPath = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_link) {
      // An export holds no links; one planted here is not followed.
      log::Warn("skipping link in Hyper-V export", {{"path", path}});
      continue;
    }
    // Folders get no entry of their own. An empty one therefore leaves no trace in the manifest,
    // and a restore does not create it.
    if (e.is_dir) {
      if (Error err = uploadTree(path, relPath, st)) return err;
      continue;
    }
    SnapshotManifestFile f;
    f.SourcePath = relPath;
    f.BackupPath = st.filesPrefix + relPath;
    // A failed stat does not stop the backup. The entry keeps size 0 and the zero time, adds
    // nothing to the total, and the upload below decides whether the file can be stored.
    auto info = platform::statNoFollow(path);
    if (info.ok() && info->kind != platform::EntryInfo::Kind::Missing) {
      f.Size = info->size;
      f.ModTime = toSysTime(info->modTime);
    } else {
      // A missing file is a successful stat with the kind Missing and so carries no error; one is
      // made here for the log.
      Error why = info.ok() ? errorf("stat {}: no such file or directory", path) : info.error();
      log::Warn("failed to stat file during backup upload, size will be approximate",
                {{"path", path}, {"error", why}});
    }
    st.total += f.Size;
    // The entry is added before its upload. A failed upload ends the whole walk, and the caller
    // then writes no manifest, so no entry without a stored file is published.
    st.files.push_back(f);
    if (Error err = st.provider.Upload(path, f.BackupPath)) return err;
  }
  return Error();
}

// An absent or null value leaves `out` as the caller set it; a value of another type, or text that
// does not parse, is an error.
Error getTime(const Json& obj, const char* record, const char* key, SysTime& out) {
  const Json* v = psjson::member(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_string())
    return errorf("json: cannot unmarshal into field {}.{} of type time", record, key);
  const auto text = v->get<std::string>();
  // A 64-bit count of nanoseconds reaches only about 292 years either side of 1970, so the year 1
  // cannot be held. Its text is caught before parsing and mapped to the default SysTime, which
  // stands for an unknown time.
  if (text == "0001-01-01T00:00:00Z") {
    out = SysTime{};
    return Error();
  }
  auto t = parseRFC3339(text);
  if (!t.ok()) return t.error();
  out = *t;
  return Error();
}

bool isSep(char c) { return c == '/' || c == '\\'; }

// `rel` with both separators as the local one.
std::string localSeparators(std::string rel) {
  // Backslashes count as separators on POSIX too: "VM1\a.vhdx" becomes "VM1/a.vhdx" there. This
  // also lets stagedPath see the ".." in "..\x" as a path element.
  for (char& c : rel) {
    if (isSep(c)) c = kLocalSeparator;
  }
  return rel;
}

// The local path of a manifest file below the staging folder, or an error
// when its source path is absolute or climbs out.
Result<std::string> stagedPath(const std::string& stagingFolder, const std::string& sourcePath) {
  // Each refusal gives the same message, with the path as it stood in the manifest and not in its
  // converted form.
  auto invalid = [&] { return errorf("invalid export path {}", quote(sourcePath)); };
  if (checkPathText("source path", sourcePath)) return invalid();
  // Absolute and drive paths are refused as such on every platform: joined
  // to the folder they would otherwise still look contained here.
  if (sourcePath.empty() || isSep(sourcePath.front()) || !winpath::volumeName(sourcePath).empty() ||
      sourcePath.find(':') != std::string::npos) {
    return invalid();
  }
  // Both paths are cleaned before they are compared, so ".." is resolved first. With the folder
  // /s, "a/../b" becomes /s/b and passes, while "../x" becomes /x and is refused.
  std::string root = cleanLocalPath(stagingFolder);
  std::string target = cleanLocalPath(joinLocalPath({root, localSeparators(sourcePath)}));
  // A path such as "." cleans to the staging folder itself, which is neither a file to write nor a
  // folder below it, so equality is refused as well.
  if (target == root || !snapshot::isWithinRoot(root, target)) return invalid();
  return target;
}

// Downloads one object into a fresh file at `target` below `root`, neither
// the download nor the folders it needs going through a link.
Error downloadBelow(storage::BackupProvider& provider, const std::string& key,
                    const std::string& root, const std::string& target) {
  auto slot = platform::openParentBelow(root, target, true);
  if (!slot.ok()) return slot.error();
  return snapshot::fileops::downloadInto(provider, key, root, *slot);
}

}  // namespace

Json toJson(const SnapshotManifestFile& f) {
  Json j;
  // decodeSnapshotManifest reads these keys back by name. Renaming one needs a change there too,
  // and manifests already stored keep the old name.
  j["sourcePath"] = f.SourcePath;
  j["backupPath"] = f.BackupPath;
  j["size"] = f.Size;
  j["modTime"] = snapshot::formatManifestTimeUTC(f.ModTime);
  return j;
}

Json toJson(const SnapshotManifest& m) {
  Json j;
  j["id"] = m.ID;
  j["vmName"] = m.VMName;
  j["timestamp"] = snapshot::formatManifestTimeUTC(m.Timestamp);
  if (!m.ConsistencyType.empty()) j["consistencyType"] = m.ConsistencyType;
  j["exportRoot"] = m.ExportRoot;
  if (m.Files.empty()) {
    // An empty list is written as null, not as []. The decoder treats null, [] and a missing key
    // alike.
    j["files"] = nullptr;
  } else {
    Json files = Json::array();
    for (const auto& f : m.Files) files.push_back(toJson(f));
    j["files"] = std::move(files);
  }
  j["size"] = m.Size;
  return j;
}

std::string encodeSnapshotManifest(const SnapshotManifest& m) { return dumpJson(toJson(m)) + "\n"; }

Result<SnapshotManifest> decodeSnapshotManifest(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc.ok()) return doc.error();
  SnapshotManifest m;
  // The text "null" gives an empty manifest and no error; downloadHypervSnapshotManifest then
  // fills in the ID.
  if (doc->is_null()) return m;
  if (!doc->is_object()) return psjson::typeError(*doc, "hypervSnapshotManifest");
  const char* r = "hypervSnapshotManifest";
  // The braced list runs all the readers, in the order written, before the loop looks at the first
  // result. With several bad fields the error of the earliest in the list is returned, and the
  // partly filled manifest is dropped.
  for (const Error& e :
       {psjson::text(*doc, r, "id", m.ID), psjson::text(*doc, r, "vmName", m.VMName),
        getTime(*doc, r, "timestamp", m.Timestamp),
        psjson::text(*doc, r, "consistencyType", m.ConsistencyType),
        psjson::text(*doc, r, "exportRoot", m.ExportRoot),
        psjson::integer(*doc, r, "size", m.Size)}) {
    if (e) return e;
  }
  const Json* files = psjson::member(*doc, "files");
  if (files && !files->is_null()) {
    if (!files->is_array()) return psjson::typeError(*files, "[]hypervSnapshotManifestFile");
    const char* fr = "hypervSnapshotManifestFile";
    for (const auto& jf : *files) {
      SnapshotManifestFile f;
      // A null element still becomes an entry, with default fields. Its empty source path makes
      // stagedPath refuse it when the snapshot is restored.
      if (!jf.is_null()) {
        if (!jf.is_object()) return psjson::typeError(jf, fr);
        for (const Error& e :
             {psjson::text(jf, fr, "sourcePath", f.SourcePath),
              psjson::text(jf, fr, "backupPath", f.BackupPath),
              psjson::integer(jf, fr, "size", f.Size), getTime(jf, fr, "modTime", f.ModTime)}) {
          if (e) return e;
        }
      }
      m.Files.push_back(std::move(f));
    }
  }
  return m;
}

std::string newHypervSnapshotID(const std::string& vmName) {
  std::string_view trimmed = psjson::trimSpace(vmName);
  std::string name;
  // decodeUtf8 moves `i` past the character it reads, so the loop has no step of its own. One
  // character gives one output byte however long its encoding: "Büro 1" becomes "b-ro-1".
  for (size_t i = 0; i < trimmed.size();) {
    bool valid = false;
    char32_t r = decodeUtf8(trimmed, i, valid);
    // Lower-casing comes before the `keep` test, which accepts small letters only.
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    // The two letters outside ASCII whose lower case is an ASCII letter.
    if (r == 0x212A) r = 'k';  // KELVIN SIGN
    if (r == 0x0130) r = 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    bool keep = (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9');
    name += keep ? static_cast<char>(r) : '-';
  }
  // If nothing but "-" is left, `b` is npos and the name becomes empty, which the next step turns
  // into "vm". Otherwise the length spans the first to the last kept character: in "--a-b-" these
  // are at 2 and 4, giving 3 characters, "a-b".
  size_t b = name.find_first_not_of('-');
  name =
      b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of('-') - b + 1);
  if (name.empty()) name = "vm";
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto bytes = platform::randomBytes(4);
  // Without random bytes only the clock can tell two IDs of the same name apart, so nanoseconds
  // replace the seconds and the hex suffix is left out.
  if (!bytes.ok()) {
    return fmt::format("hyperv-{}-{}", name,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
  // Two digits per byte keep leading zeros: the bytes 10, 0, 255 and 1 give "0a00ff01".
  return fmt::format("hyperv-{}-{}-{:02x}{:02x}{:02x}{:02x}", name,
                     std::chrono::duration_cast<std::chrono::seconds>(now).count(), (*bytes)[0],
                     (*bytes)[1], (*bytes)[2], (*bytes)[3]);
}

Error uploadHypervSnapshotManifest(storage::BackupProvider& provider, const SnapshotManifest& m) {
  std::string tmp = utf8(platform::uniqueTempName(fs::path(), "hyperv-manifest-*.json"));
  // Upload takes a local path and not a buffer, so the manifest passes through a temporary file.
  if (Error e = platform::writeNewFile(tmp, encodeSnapshotManifest(m))) return e;
  Error err = provider.Upload(tmp, snapshot::manifestKey(m.ID));
  // The upload's error is held back until the temporary file is gone, so the file is removed on
  // success and failure alike.
  removeQuietly(tmp);
  return err;
}

Result<SnapshotManifest> downloadHypervSnapshotManifest(const std::string& id,
                                                        storage::BackupProvider& provider) {
  if (id.empty()) return Error::New("snapshotId is required");
  // The ID names a folder of the store.
  if (Error e = validateSnapshotID(id)) return e;
  std::string tmp = utf8(platform::uniqueTempName(fs::path(), "hyperv-manifest-*.json"));
  // Several returns follow, and this destructor covers them all. It is set up before the download
  // so that a partly written file is removed too.
  struct Remover {
    std::string path;
    ~Remover() { removeQuietly(path); }
  } remover{tmp};
  if (Error e = provider.Download(snapshot::manifestKey(id), tmp)) return e;
  auto text = readWholeFile(tmp);
  if (!text.ok()) return text.error();
  auto m = decodeSnapshotManifest(*text);
  if (!m.ok()) return m.error();
  // A manifest that carries no ID takes the one it was requested by.
  if (m->ID.empty()) m->ID = id;
  return m;
}

Error restoreHypervSnapshotFiles(storage::BackupProvider& provider,
                                 const SnapshotManifest* manifest,
                                 const std::string& stagingFolder) {
  if (!manifest) return Error::New("manifest is required");
  // Files are fetched one by one in manifest order, and the first failure stops the loop. Files
  // already fetched stay in the staging folder, whose removal is left to the caller.
  for (const auto& f : manifest->Files) {
    auto target = stagedPath(stagingFolder, f.SourcePath);
    if (!target.ok()) return target.error();
    if (Error e = checkPathText("backup path", f.BackupPath)) return e;
    // `target` was built from the cleaned staging path, so the root is passed in the same cleaned
    // form for the two to match.
    if (Error e = downloadBelow(provider, f.BackupPath, cleanLocalPath(stagingFolder), *target)) {
      return e;
    }
  }
  return Error();
}

Result<std::string> hypervImportRoot(const SnapshotManifest* manifest,
                                     const std::string& stagingFolder) {
  if (!manifest) return Error::New("manifest is required");
  // Outer blanks and "/" are cut, so " /VM1/ " gives "VM1"; stagedPath would refuse the leading
  // "/" as an absolute path.
  std::string_view root = psjson::trimSpace(manifest->ExportRoot);
  while (!root.empty() && root.front() == '/') root.remove_prefix(1);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  std::string chosen(root);
  if (chosen.empty() && !manifest->Files.empty()) {
    std::string first = winpath::toSlash(manifest->Files.front().SourcePath);
    // "VM1/disks/a.vhdx" gives "VM1". Without a "/", find returns npos and the whole text is kept,
    // so a file lying directly in the staging folder is chosen and then turned down by the folder
    // check below.
    chosen = first.substr(0, first.find('/'));
  }
  if (chosen.empty()) return Error::New("manifest export root is missing");
  // The root comes from storage: it must name a folder below the staging
  // folder, not one elsewhere on the machine.
  auto folder = stagedPath(stagingFolder, chosen);
  if (!folder.ok()) return errorf("invalid export root {}", quote(chosen));
  // The files must have been downloaded before this call, since the downloads create the folder
  // looked up here.
  auto st = platform::statNoFollow(*folder);
  if (!st.ok()) return st.error();
  if (st->kind == platform::EntryInfo::Kind::Missing) {
    return errorf("stat {}: no such file or directory", *folder);
  }
  if (st->kind != platform::EntryInfo::Kind::Dir) return errorf("{}: not a directory", *folder);
  return *folder;
}

void cleanupHypervSnapshot(storage::BackupProvider& provider, const std::string& id) {
  const std::string prefix = snapshot::snapshotPrefix(id);
  auto listed = provider.List(prefix);
  if (!listed.ok()) {
    log::Warn("failed to list Hyper-V snapshot for cleanup",
              {{"snapshotId", id}, {"error", listed.error()}});
    return;
  }
  // The prefix has no closing "/", so a plain prefix match for the ID "a-1" would also take in
  // keys of "a-10". Deletion therefore goes by what keysBelow picks from the listing.
  for (const auto& item : snapshot::keysBelow(*listed, prefix)) {
    // One failed delete is logged and the others still go ahead. No error is returned because the
    // caller is already reporting the failure that led here.
    if (Error e = provider.Delete(item)) {
      log::Warn("failed to delete Hyper-V snapshot item", {{"item", item}, {"error", e}});
    }
  }
}

Result<Json> BackupVMToSnapshot(const storage::ProviderPtr& provider, const std::string& stagingDir,
                                const std::string& vmName, const std::string& consistencyType,
                                const ScriptRunner& run) {
  auto staging = makeTempDir(stagingDir, "orvane-hyperv-*");
  if (!staging.ok()) {
    return wrapf(staging.error(), "failed to create staging dir: {}", staging.error().message());
  }
  // Set up before ExportVM runs, so a half-written export is removed as well.
  FolderGuard guard(*staging, "failed to clean up staging dir");

  auto exported = ExportVM(vmName, *staging, consistencyType, run);
  if (!exported.ok()) return exported.error();

  // The ID is made only once the export has succeeded; until then nothing has been written to
  // storage.
  const std::string id = newHypervSnapshotID(vmName);
  const std::string prefix = snapshot::snapshotPrefix(id);
  UploadState st{*provider, prefix + "/files/", {}, 0};
  if (Error e = uploadTree(*staging, "", st)) {
    return wrapf(e, "failed to upload Hyper-V export: {}", e.message());
  }

  SnapshotManifest m;
  m.ID = id;
  m.VMName = vmName;
  m.Timestamp = nowUTC();
  m.ConsistencyType = consistencyType;
  const std::string exportPath = cleanLocalPath(exported->ExportPath);
  // The last element of the path is the export's top folder: "/tmp/s/VM1" gives "VM1". Cleaning
  // first drops a trailing separator, which would leave an empty name. With no separator, rfind
  // gives npos, npos + 1 wraps to 0 and the whole text is kept.
  m.ExportRoot = winpath::toSlash(exportPath.substr(exportPath.rfind(kLocalSeparator) + 1));
  // `st.files` is moved from here, so the code below must read `m.Files`.
  m.Files = std::move(st.files);
  m.Size = st.total;
  if (Error e = uploadHypervSnapshotManifest(*provider, m)) {
    // Without a manifest nothing names the uploaded files, so they are deleted again before the
    // error is returned.
    cleanupHypervSnapshot(*provider, id);
    return wrapf(e, "failed to upload Hyper-V manifest: {}", e.message());
  }

  // Keys in lexicographic order at every level.
  Json files = Json(nullptr);
  if (!m.Files.empty()) {
    files = Json::array();
    for (const auto& f : m.Files) {
      // toJson adds the same four keys in another order, so the entry is built separately here.
      Json jf;
      jf["backupPath"] = f.BackupPath;
      jf["modTime"] = snapshot::formatManifestTimeUTC(f.ModTime);
      jf["size"] = f.Size;
      jf["sourcePath"] = f.SourcePath;
      files.push_back(std::move(jf));
    }
  }
  std::string warning;
  // Warnings are joined by line feeds with none at the ends: "a" and "b" give "a\nb". With no
  // warnings this text is empty, while `warnings` in the metadata is null.
  for (const auto& w : exported->Warnings) warning += (warning.empty() ? "" : "\n") + w;
  Json metadata;
  metadata["backupKind"] = "hyperv_export";
  metadata["consistencyType"] = exported->ConsistencyType;
  metadata["durationMs"] = exported->DurationMs;
  metadata["exportArtifactId"] = id;
  metadata["exportRoot"] = m.ExportRoot;
  metadata["storagePrefix"] = prefix;
  metadata["vmName"] = exported->VMName;
  metadata["warnings"] = exported->Warnings.empty() ? Json(nullptr) : Json(exported->Warnings);
  Json snap;
  snap["files"] = std::move(files);
  snap["id"] = id;
  snap["size"] = m.Size;
  snap["timestamp"] = formatRFC3339SecondsUTC(m.Timestamp);
  Json out;
  out["backupType"] = "application";
  out["bytesBackedUp"] = m.Size;
  out["filesBackedUp"] = static_cast<int64_t>(m.Files.size());
  out["metadata"] = std::move(metadata);
  out["snapshot"] = std::move(snap);
  out["snapshotId"] = id;
  out["warning"] = warning;
  return out;
}

Result<RestoreResult> RestoreVMFromSnapshot(const storage::ProviderPtr& provider,
                                            const std::string& stagingDir,
                                            const std::string& snapshotID,
                                            const std::string& vmName, bool generateNewID,
                                            const ScriptRunner& run) {
  // The manifest comes first, so an invalid or unknown snapshot ID fails before any staging folder
  // is made.
  auto manifest = downloadHypervSnapshotManifest(snapshotID, *provider);
  if (!manifest.ok()) {
    return wrapf(manifest.error(), "failed to download Hyper-V snapshot manifest: {}",
                 manifest.error().message());
  }
  auto staging = makeTempDir(stagingDir, "orvane-hyperv-restore-*");
  if (!staging.ok()) {
    return wrapf(staging.error(), "failed to create Hyper-V restore staging dir: {}",
                 staging.error().message());
  }
  FolderGuard guard(*staging, "failed to clean up Hyper-V restore staging dir");

  if (Error e = restoreHypervSnapshotFiles(*provider, &*manifest, *staging)) {
    return wrapf(e, "failed to restore Hyper-V snapshot files: {}", e.message());
  }
  auto root = hypervImportRoot(&*manifest, *staging);
  if (!root.ok()) {
    return wrapf(root.error(), "failed to locate Hyper-V import root: {}", root.error().message());
  }
  // The result is complete before the guard's destructor runs, so the downloaded files stay in
  // place for as long as ImportVM is working.
  return ImportVM(*root, vmName, generateNewID, run);
}

}  // namespace orvane::hyperv
