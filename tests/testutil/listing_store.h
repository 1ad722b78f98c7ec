// A store laid out for listing tests: snapshots with stored files beside
// their manifests (one whose ID is the files folder's name, a system-state
// area with a files folder of its own, a snapshot whose manifest never
// came), and the answers a listing must give for it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/json.h"
#include "snapshot/listing.h"
#include "snapshot/store.h"
#include "storage/provider.h"

namespace orvane::testutil {

// A manifest of one file for snapshot `id`, taken at `seconds` past
// 2026-01-01T00:00:00Z (below a minute).
inline std::string listingManifest(const std::string& id, int seconds) {
  return R"({"id":")" + id + R"(","timestamp":"2026-01-01T00:00:)" + std::to_string(seconds) +
         R"(Z","files":[{"sourcePath":"/d/f","backupPath":"snapshots/)" + id +
         R"(/files/f.gz","size":1,"modTime":"2026-01-01T00:00:00Z"}],"size":1})";
}

// Puts the store through `put(key, content)`; without `withFilesID`, the
// snapshot named "files" is left out.
inline void putListingStore(const std::function<void(const std::string&, const std::string&)>& put,
                            bool withFilesID = true) {
  put("snapshots/snapshot-a/manifest.json", listingManifest("snapshot-a", 10));
  if (withFilesID) put("snapshots/files/manifest.json", listingManifest("files", 10));
  put("snapshots/snapshot-b/manifest.json", listingManifest("snapshot-b", 20));
  for (const char* f : {"snapshot-a/files/f.gz", "snapshot-a/files/d/g.gz", "snapshot-b/files/f.gz",
                        "snapshot-b/system-state/files/r.gz", "snapshot-z/files/f.gz"}) {
    put(std::string("snapshots/") + f, "x");
  }
  if (withFilesID) put("snapshots/files/files/f.gz", "x");
}

// The objects of a delimited listing, by key, with their sizes.
inline std::map<std::string, int64_t> listedObjects(const storage::DelimitedListing& listed) {
  std::map<std::string, int64_t> objects;
  for (const auto& e : listed) {
    if (!e.CommonPrefix) objects[e.Key] = e.Size;
  }
  return objects;
}

// What listedObjects must give for the store listed up to "/files/": the
// two manifests, no stored file.
inline std::map<std::string, int64_t> storeManifests() {
  return {{"snapshots/snapshot-a/manifest.json",
           static_cast<int64_t>(listingManifest("snapshot-a", 10).size())},
          {"snapshots/snapshot-b/manifest.json",
           static_cast<int64_t>(listingManifest("snapshot-b", 20).size())}};
}

// backup_list's answer as the listing without a cache builds it, which must
// hold `count` snapshots.
inline std::string uncachedListing(const storage::ProviderPtr& p, size_t count) {
  auto listed = snapshot::ListSnapshots(p);
  EXPECT_FALSE(listed.err) << listed.err.message();
  EXPECT_EQ(listed.snapshots.size(), count);
  Json out = Json::array();
  for (const auto& s : listed.snapshots) out.push_back(snapshot::toJson(s));
  return dumpJson(out);
}

// backup_list's answer through `cache`.
inline std::string cachedListing(const storage::ProviderPtr& p, snapshot::ManifestCache& cache) {
  auto text = snapshot::listingResultText(p, &cache, size_t{1} << 30);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : "";
}

}  // namespace orvane::testutil
