#include "snapshot/listing.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <system_error>

#include "core/json.h"
#include "core/names.h"
#include "log/log.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "snapshot/fileops.h"
#include "snapshot/manifest_reader.h"

namespace orvane::snapshot {

namespace {

// The snapshot folder named by a manifest key "snapshots/ID/manifest.json",
// when ID is a valid snapshot ID; empty otherwise.
std::string folderIDOf(const std::string& key) {
  constexpr std::string_view head = "snapshots/";
  constexpr std::string_view tail = "/manifest.json";
  if (key.size() <= head.size() + tail.size() || !key.starts_with(head) || !key.ends_with(tail)) {
    return {};
  }
  std::string id = key.substr(head.size(), key.size() - head.size() - tail.size());
  if (validateSnapshotID(id)) return {};
  return id;
}

// dumpJson(toJson(snapshot)) for the manifest in `file`, handed to `emit`
// piece by piece, one entry at a time (writeManifest's text without its
// final line break).
Error writeListingText(const ManifestFile& file,
                       const std::function<void(std::string_view)>& emit) {
  const ManifestHeader& h = file.header();
  Json head;
  head["id"] = h.ID;
  head["timestamp"] = formatManifestTimeUTC(h.Timestamp);
  std::string text = dumpJson(head);
  text.pop_back();  // the closing brace
  text += ",\"files\":";
  emit(text);
  if (h.FileCount == 0) {
    emit("null");
  } else {
    emit("[");
    bool first = true;
    Error err = file.forEach([&](SnapshotFile&& f) {
      if (!first) emit(",");
      first = false;
      emit(dumpJson(toJson(f)));
      return Error();
    });
    if (err) return err;
    emit("]");
  }
  Json tail;
  tail["size"] = h.Size;
  if (!h.BaseSnapshotID.empty()) tail["baseSnapshotId"] = h.BaseSnapshotID;
  emit(",");
  emit(dumpJson(tail).substr(1));
  return Error();
}

// Where fetchManifestSummary puts the listing text.
enum class TextTo { Nowhere, Memory, File };

struct FetchedSummary {
  SnapshotSummary summary;
  std::string text;
  std::unique_ptr<fileops::RemoveOnExit> textFile;  // TextTo::File
  int64_t bytes = -1;                               // the downloaded file's size
};

// Downloads and decodes one manifest as ListSnapshots does (same errors,
// same log lines); the listing text only `withText`.
Result<FetchedSummary> fetchManifestSummary(storage::BackupProvider& provider,
                                            const std::string& key, TextTo textTo) {
  std::string tmp = fileops::utf8(
      platform::uniqueTempName(platform::fsPath(fileops::tempDir()), "snapshot-manifest-*.json"));
  if (Error e = fileops::createEmptyFile(tmp)) {
    Error err = wrapf(e, "failed to create temp manifest: {}", e.message());
    log::Printf("[backup] snapshot manifest temp file failed: {}", err.message());
    return err;
  }
  fileops::RemoveOnExit remover(tmp);

  if (Error derr = provider.Download(key, tmp)) {
    Error err = wrapf(derr, "failed to download manifest {}: {}", key, derr.message());
    log::Printf("[backup] snapshot manifest download failed: {}: {}", key, err.message());
    return err;
  }
  auto decodeFailed = [&](const Error& e) {
    Error err = wrapf(e, "failed to decode manifest {}: {}", key, e.message());
    log::Printf("[backup] snapshot manifest decode failed: {}: {}", key, err.message());
    return err;
  };
  auto file = ManifestFile::Open(tmp);
  if (!file.ok()) return decodeFailed(file.error());
  FetchedSummary out;
  const ManifestHeader& h = file->header();
  out.summary = {h.ID, h.Timestamp, h.Size, h.BaseSnapshotID, h.FileCount, 0, 0};
  // A record without files is short, and the trimmed answer gives it whole.
  if (textTo == TextTo::Memory || h.FileCount == 0) {
    if (Error e = writeListingText(*file, [&](std::string_view t) { out.text += t; })) {
      return decodeFailed(e);
    }
    out.summary.TextBytes = static_cast<int64_t>(out.text.size());
    out.summary.EscapedBytes = escapedJsonLength(out.text);
  } else if (textTo == TextTo::File) {
    // A large snapshot's text goes to a file of its own, a piece at a time.
    std::string textPath = fileops::utf8(
        platform::uniqueTempName(platform::fsPath(fileops::tempDir()), "snapshot-listing-*.json"));
    errno = 0;
    std::ofstream text(platform::fsPath(textPath), std::ios::binary | std::ios::trunc);
    if (!text.is_open()) return decodeFailed(fileops::streamError("open", textPath));
    out.textFile = std::make_unique<fileops::RemoveOnExit>(textPath);
    int64_t bytes = 0;
    int64_t escaped = 0;
    Error err = writeListingText(*file, [&](std::string_view t) {
      text.write(t.data(), static_cast<std::streamsize>(t.size()));
      bytes += static_cast<int64_t>(t.size());
      escaped += escapedJsonLength(t);
    });
    if (err) return decodeFailed(err);
    errno = 0;
    text.close();
    if (text.fail()) return decodeFailed(fileops::streamError("write", textPath));
    out.summary.TextBytes = bytes;
    out.summary.EscapedBytes = escaped;
  }
  std::error_code ec;
  auto n = std::filesystem::file_size(platform::fsPath(tmp), ec);
  if (!ec) out.bytes = static_cast<int64_t>(n);
  return out;
}

// Every object below `prefix` with its size where the store tells it.
Result<std::vector<storage::ListedObject>> listObjects(storage::BackupProvider& provider,
                                                       const std::string& prefix, bool wantSizes) {
  if (wantSizes) {
    if (auto* sized = storage::capabilityOf<storage::SizedLister>(provider)) {
      // Only manifests matter here: a store's millions of file objects are
      // passed over as they are listed, never held.
      auto objects =
          sized->ListSizesWhere(prefix, [](const std::string& k) { return isManifestPath(k); });
      if (objects.ok()) return objects;
    }
  }
  auto keys = provider.List(prefix);
  if (!keys.ok()) return keys.error();
  std::vector<storage::ListedObject> out;
  out.reserve(keys->size());
  for (auto& k : *keys) out.push_back({std::move(k), -1});
  return out;
}

// Snapshots keep their stored files below "snapshots/ID/files/"; a listing
// that stops there finds the manifests without going through every file.
// What lies there is a snapshot's files, never a manifest, even a key that
// climbs back out ("snapshots/ID/files/../manifest.json"), which a full
// listing would clean up into one.
constexpr std::string_view kFilesDelimiter = "/files/";

// The snapshot whose stored files a common prefix stands for: ID for
// "snapshots/ID/files/", or for "snapshots/ID/" (a store that gives the
// common prefix only up to the delimiter's first character) when ID's
// manifest was listed beside it, which shows that the store did stop at
// the whole delimiter. Empty for any other prefix.
std::string filesFolderOf(const std::string& common, const std::set<std::string>& withManifest) {
  constexpr std::string_view head = "snapshots/";
  if (!common.starts_with(head) || !common.ends_with('/')) return {};
  std::string rest = common.substr(head.size(), common.size() - head.size() - 1);
  if (rest.ends_with(kFilesDelimiter.substr(0, kFilesDelimiter.size() - 1))) {
    std::string id = rest.substr(0, rest.size() - (kFilesDelimiter.size() - 1));
    return validateSnapshotID(id) ? std::string() : id;
  }
  if (validateSnapshotID(rest) || !withManifest.count(rest)) return {};
  return rest;
}

// The objects below "snapshots" that may be manifests, in the store's
// listing order: every object of a full listing, less those below a
// snapshot's "files" folder when the store can leave them out. Any other
// common prefix (whose keys could still clean up to a manifest's key) is
// listed in full, in its place.
Result<std::vector<storage::ListedObject>> listManifestCandidates(storage::BackupProvider& provider,
                                                                  bool wantSizes) {
  if (auto* delimited = storage::capabilityOf<storage::DelimitedLister>(provider)) {
    auto listed = delimited->ListDelimited("snapshots", std::string(kFilesDelimiter));
    if (listed.ok()) {
      std::set<std::string> withManifest;
      for (const auto& e : *listed) {
        if (!e.CommonPrefix) {
          if (auto id = folderIDOf(e.Key); !id.empty()) withManifest.insert(id);
        }
      }
      std::vector<storage::ListedObject> out;
      std::set<std::string> listedWhole;  // the common prefixes listed in full
      std::set<std::string> given;        // from the first of them on, every key taken
      bool whole = true;
      for (auto& e : *listed) {
        if (!e.CommonPrefix) {
          out.push_back({e.Key, e.Size});
          continue;
        }
        if (!filesFolderOf(e.Key, withManifest).empty()) continue;
        // A prefix given again (on the next page) was listed already.
        if (!listedWhole.insert(e.Key).second) continue;
        auto more = listObjects(provider, e.Key, wantSizes);
        if (!more.ok()) {
          whole = false;
          break;
        }
        // Only keys not given yet: a store that cuts its common prefixes
        // short gives some that also cover keys it gave as objects, or keys
        // of another such prefix.
        if (listedWhole.size() == 1) {
          for (const auto& g : *listed) {
            if (!g.CommonPrefix) given.insert(g.Key);
          }
        }
        for (auto& o : *more) {
          if (given.insert(o.Key).second) out.push_back(std::move(o));
        }
      }
      // A store that stumbled gets the full listing, whose error is the one
      // to report.
      if (whole) return out;
    }
  }
  return listObjects(provider, "snapshots", wantSizes);
}

}  // namespace

SummaryListOutcome ListSnapshotSummaries(const storage::ProviderPtr& provider, ManifestCache* cache,
                                         size_t keepTextWithin) {
  if (!provider) return {{}, Error::New("backup provider is required")};
  auto objects = listManifestCandidates(*provider, cache != nullptr);
  if (!objects.ok()) return {{}, objects.error()};
  auto* metadata = cache ? storage::capabilityOf<storage::MetadataReader>(*provider) : nullptr;

  std::vector<ListedSnapshot> snapshots;
  std::vector<Error> errs;
  std::set<std::string> listedIDs;
  // The listing's escaped length so far ("[", "]" and a comma per record
  // escape to themselves); once over the budget, the answer is trimmed and
  // needs no file list, so none is kept any longer.
  int64_t escaped = 1;
  bool keepText = keepTextWithin > 0;
  auto added = [&](const ListedSnapshot& s) {
    escaped += s.summary.EscapedBytes + 1;
    if (keepText && escaped > static_cast<int64_t>(keepTextWithin)) {
      keepText = false;
      for (auto& kept : snapshots) {
        // A record without files is given whole in the trimmed form too.
        if (kept.summary.FileCount > 0) std::string().swap(kept.text);
      }
    }
  };
  for (auto& object : *objects) {
    if (!isManifestPath(object.Key)) continue;
    ListedSnapshot s;
    s.key = std::move(object.Key);
    s.objectSize = object.Size;
    if (cache) s.folderID = folderIDOf(s.key);
    const bool cacheable = !s.folderID.empty();
    if (cacheable) {
      listedIDs.insert(s.folderID);
      if (s.objectSize < 0 && metadata) {
        if (auto md = metadata->GetObjectMetadata(s.key); md.ok()) s.objectSize = md->Size;
      }
    }
    if (cacheable && s.objectSize >= 0) {
      if (auto hit = cache->Load(s.folderID, s.objectSize)) {
        s.summary = std::move(*hit);
        s.cached = true;
        snapshots.push_back(std::move(s));
        added(snapshots.back());
        continue;
      }
    }
    const bool store = cacheable && s.objectSize >= 0;
    TextTo textTo = keepText ? TextTo::Memory : store ? TextTo::File : TextTo::Nowhere;
    auto fetched = fetchManifestSummary(*provider, s.key, textTo);
    if (!fetched.ok()) {
      errs.push_back(fetched.error());
      continue;
    }
    s.summary = std::move(fetched->summary);
    // Cached only when what was read is the object whose size was listed.
    if (store && fetched->bytes == s.objectSize) {
      if (fetched->textFile) {
        cache->StoreFile(s.folderID, s.objectSize, s.summary, fetched->textFile->path());
      } else {
        cache->Store(s.folderID, s.objectSize, s.summary, fetched->text);
      }
    }
    if (keepText || s.summary.FileCount == 0) s.text = std::move(fetched->text);
    snapshots.push_back(std::move(s));
    added(snapshots.back());
  }
  if (cache) cache->Retain(listedIDs);
  // Stable, so equal time stamps keep the listing order.
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const ListedSnapshot& a, const ListedSnapshot& b) {
                     return a.summary.Timestamp < b.summary.Timestamp;
                   });
  return {std::move(snapshots), joinErrors(errs)};
}

Result<std::string> listingResultText(const storage::ProviderPtr& provider, ManifestCache* cache,
                                      size_t budget) {
  auto listed = ListSnapshotSummaries(provider, cache, budget);
  if (listed.err) return listed.err;
  if (listed.snapshots.empty()) return std::string("null");

  // "[", "]" and the commas between records escape to themselves.
  int64_t escaped = static_cast<int64_t>(listed.snapshots.size()) + 1;
  for (const auto& s : listed.snapshots) escaped += s.summary.EscapedBytes;

  std::string out = "[";
  for (size_t i = 0; i < listed.snapshots.size(); ++i) {
    ListedSnapshot& s = listed.snapshots[i];
    if (i > 0) out += ',';
    if (escaped > static_cast<int64_t>(budget) && s.summary.FileCount > 0) {
      // The record as a too-large result is trimmed: the list replaced by
      // its length, added last.
      Json j;
      j["id"] = s.summary.ID;
      j["timestamp"] = formatManifestTimeUTC(s.summary.Timestamp);
      j["size"] = s.summary.Size;
      if (!s.summary.BaseSnapshotID.empty()) j["baseSnapshotId"] = s.summary.BaseSnapshotID;
      j["filesOmitted"] = s.summary.FileCount;
      out += dumpJson(j);
      continue;
    }
    if (s.cached) {
      if (auto text = cache->LoadText(s.folderID, s.objectSize)) {
        out += *text;
        continue;
      }
      // The entry went in the meantime.
      auto fetched = fetchManifestSummary(*provider, s.key, TextTo::Memory);
      if (!fetched.ok()) return fetched.error();
      s.text = std::move(fetched->text);
    }
    out += s.text;
    std::string().swap(s.text);
  }
  out += ']';
  return out;
}

}  // namespace orvane::snapshot
