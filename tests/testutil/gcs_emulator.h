// The Google Cloud Storage fake (tests/fakes/gcs, started by
// scripts/emulators.sh) with one bucket and a throwaway service account,
// for tests of the GCS provider. A test binary shares one through
// GCSEmulator::shared(); tests keep to a prefix of their own.
//
//   auto& gcs = testutil::GCSEmulator::shared();
//   ORVANE_REQUIRE_GCS_EMULATOR(gcs);
//   gcs::GCSProvider p(gcs.bucket(), gcs.credentialsJSON(), gcs.endpoint());
//
// Control calls make the fake fail requests, expire tokens and report what
// it holds (see the fake's header for the modes).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json.h"
#include "storage/http/client.h"
#include "testutil/emulator.h"

namespace orvane::testutil {

class GCSEmulator : public ScriptedServer {
 public:
  static constexpr const char* kBucket = "orvane-test";

  // The fake needs nothing but node, which every POSIX test host has: a
  // missing one fails the tests rather than skipping them unnoticed.
  explicit GCSEmulator(const std::string& bucket = kBucket)
      : ScriptedServer("gcs", {bucket}, "GCS_ENDPOINT", Missing::Fail), bucket_(bucket) {
    if (!running()) return;
    credentials_ = slurp(dir() / "service-account.json");
    wrongKey_ = slurp(dir() / "wrong-key.json");
    if (credentials_.empty() || wrongKey_.empty()) markFailed("the GCS fake wrote no key files");
  }

  static GCSEmulator& shared() {
    static GCSEmulator instance;
    return instance;
  }

  std::string endpoint() const { return value("GCS_ENDPOINT"); }  // http://127.0.0.1:PORT
  const std::string& bucket() const { return bucket_; }
  // The service-account key file the fake accepts, and one it refuses.
  const std::string& credentialsJSON() const { return credentials_; }
  const std::string& wrongKeyJSON() const { return wrongKey_; }
  std::filesystem::path credentialsFile() const { return dir() / "service-account.json"; }

  // The next `count` requests whose "METHOD PATH?QUERY" contains `match`
  // fail in `mode` ("status", "cut", "partial") with `status`.
  void fail(const std::string& match, int status, int count = 1,
            const std::string& mode = "status") const {
    control("POST", "/_fake/fail",
            Json{{"match", match}, {"status", status}, {"count", count}, {"mode", mode}}.dump());
  }
  void expireTokens() const { control("POST", "/_fake/expire-tokens", "{}"); }
  void setTokenLifetime(int seconds) const {
    control("POST", "/_fake/token-lifetime", Json{{"seconds", seconds}}.dump());
  }
  Json stats() const { return parse(control("GET", "/_fake/stats", "")); }
  // {"size", "sha256"} of a stored object as the fake holds it, or null.
  Json object(const std::string& name) const {
    std::string path = "/_fake/object/" + bucket_ + "/";
    for (char c : name) {
      auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
        path += c;
      } else {
        path += fmt::format("%{:02X}", u);
      }
    }
    int status = 0;
    std::string body = control("GET", path, "", &status);
    return status == 200 ? parse(body) : Json();
  }

 private:
  static Json parse(const std::string& text) {
    auto j = parseJson(text);
    return j.ok() ? *j : Json();
  }

  std::string control(const std::string& method, const std::string& path, std::string body,
                      int* status = nullptr) const {
    http::ClientOptions opts;
    opts.retry.maxAttempts = 1;
    http::Client client(opts);
    http::Request req;
    req.method = method;
    req.url = endpoint() + path;
    if (method != "GET") {
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = http::Body::Bytes(std::move(body));
    }
    auto resp = client.Do(Context::Background(), req);
    if (status != nullptr) *status = resp.ok() ? resp->status : 0;
    if (!resp.ok()) {
      ADD_FAILURE() << "gcs fake control call failed: " << resp.error().message();
      return {};
    }
    return resp->body;
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string bucket_;
  std::string credentials_;
  std::string wrongKey_;
};

}  // namespace orvane::testutil

#define ORVANE_REQUIRE_GCS_EMULATOR(emu) ORVANE_REQUIRE_EMULATOR(emu)
