// The fake management server of the recovery tests (tests/fakes/bmr_server.py)
// and small snapshot stores for it to hand out.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "storage/http/client.h"
#include "testutil/fake_server.h"
#include "testutil/files.h"

namespace orvane::testutil {

class BMRServer {
 public:
  // Null (with `why` set) when the server cannot run here.
  static std::unique_ptr<BMRServer> Start(const std::filesystem::path& dir, std::string* why) {
    auto server = FakeServer::Start("bmr_server.py", {}, dir, why);
    if (!server) return nullptr;
    return std::unique_ptr<BMRServer>(new BMRServer(std::move(server)));
  }

  std::string url() const { return server_->url(); }
  int port() const { return server_->port; }

  // Registers `token` with its scenario (see the script).
  void Register(const std::string& token, const Json& scenario) const {
    Json body = Json::object();
    body[token] = scenario;
    call("POST", "/_control/tokens", dumpJson(body));
  }

  // The requests made with `token`, oldest first.
  Json Requests(const std::string& token) const {
    auto text = call("GET", "/_control/log?token=" + token, "");
    auto doc = parseJson(text);
    return doc.ok() ? *doc : Json::array();
  }

  // The requests made with `token` to paths ending in `suffix`.
  Json RequestsTo(const std::string& token, const std::string& suffix) const {
    Json out = Json::array();
    for (const auto& r : Requests(token)) {
      std::string path = r["path"].get<std::string>();
      if (path.size() >= suffix.size() &&
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }

 private:
  explicit BMRServer(std::unique_ptr<FakeServer> s) : server_(std::move(s)) {}

  std::string call(const std::string& method, const std::string& path,
                   const std::string& body) const {
    http::Request req;
    req.method = method;
    req.url = url() + path;
    if (!body.empty()) req.body = http::Body::Bytes(body);
    auto resp = client_.Do(Context::Background(), req);
    return resp.ok() ? resp->body : "";
  }

  std::unique_ptr<FakeServer> server_;
  http::Client client_;
};

struct SnapshotEntry {
  std::string sourcePath;  // where the file came from
  std::string content;
};

// A snapshot `id` in the store folder `store`: its manifest and one object
// per entry (files/0, files/1, ...), stored uncompressed.
inline void writeSnapshot(const std::filesystem::path& store, const std::string& id,
                          const std::vector<SnapshotEntry>& entries) {
  Json files = Json::array();
  int64_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string key = "snapshots/" + id + "/files/" + std::to_string(i);
    writeFile(store / key, entries[i].content);
    Json f = Json::object();
    f["sourcePath"] = entries[i].sourcePath;
    f["backupPath"] = key;
    f["size"] = entries[i].content.size();
    files.push_back(f);
    total += static_cast<int64_t>(entries[i].content.size());
  }
  Json m = Json::object();
  m["id"] = id;
  m["timestamp"] = "2026-12-01T10:00:00Z";
  m["files"] = files;
  m["size"] = total;
  writeFile(store / "snapshots" / id / "manifest.json", dumpJson(m));
}

// A bootstrap (canonical shape) for snapshot `id`; `access` is merged in
// ("backupConfig", "download", "targetConfig").
inline std::string bootstrapFor(const std::string& id, const Json& access) {
  Json b = Json::object();
  b["version"] = 2;
  b["deviceId"] = "dev-1";
  b["snapshot"] = Json{{"id", "rec-1"}, {"snapshotId", id}};
  for (const auto& [k, v] : access.items()) b[k] = v;
  Json env = Json::object();
  env["bootstrap"] = b;
  return dumpJson(env);
}

// Direct access to a local store folder.
inline Json localAccess(const std::filesystem::path& store) {
  return Json{{"backupConfig", Json{{"id", "cfg-1"},
                                    {"provider", "local"},
                                    {"providerConfig", Json{{"path", store.string()}}}}}};
}

// Access through the server's download endpoint, limited to `prefix`.
inline Json downloadAccess(const std::string& serverURL, const std::string& prefix) {
  return Json{{"download", Json{{"type", "server"},
                                {"method", "GET"},
                                {"url", serverURL + "/api/v1/backup/bmr/download"},
                                {"pathPrefix", prefix}}}};
}

}  // namespace orvane::testutil
