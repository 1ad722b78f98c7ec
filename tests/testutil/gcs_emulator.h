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
#include <system_error>
#include <vector>

#include "core/json.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "storage/http/client.h"

namespace orvane::testutil {

class GCSEmulator {
 public:
  static constexpr const char* kBucket = "orvane-test";

  explicit GCSEmulator(const std::string& bucket = kBucket) : bucket_(bucket) { start(); }
  ~GCSEmulator() { stop(); }
  GCSEmulator(const GCSEmulator&) = delete;
  GCSEmulator& operator=(const GCSEmulator&) = delete;

  static GCSEmulator& shared() {
    static GCSEmulator instance;
    return instance;
  }

  // False on Windows hosts (no POSIX shell, no node); tests then skip.
  // Elsewhere a fake that did not start (node missing included) leaves
  // available() but not running(), problem() says why, and tests fail.
  bool available() const { return available_; }
  bool running() const { return !endpoint_.empty(); }
  const std::string& problem() const { return problem_; }

  const std::string& endpoint() const { return endpoint_; }  // http://127.0.0.1:PORT
  const std::string& bucket() const { return bucket_; }
  // The service-account key file the fake accepts, and one it refuses.
  const std::string& credentialsJSON() const { return credentials_; }
  const std::string& wrongKeyJSON() const { return wrongKey_; }
  std::filesystem::path credentialsFile() const { return dir_ / "service-account.json"; }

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
    req.url = endpoint_ + path;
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

  static std::string findScript() {
    namespace fs = std::filesystem;
    const fs::path rel = fs::path("scripts") / "emulators.sh";
    std::error_code ec;
    std::vector<fs::path> starts;
    if (auto exe = platform::executablePath()) starts.push_back(exe->parent_path());
    starts.push_back(fs::current_path(ec));
    for (fs::path dir : starts) {
      for (; !dir.empty(); dir = dir.parent_path()) {
        if (fs::is_regular_file(dir / rel, ec)) return (dir / rel).string();
        if (dir == dir.parent_path()) break;
      }
    }
    return {};
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void start() {
    if (std::string(platform::platformName()) == "windows") {
      problem_ = "the GCS fake runs on POSIX hosts only";
      return;
    }
    script_ = findScript();
    if (script_.empty()) {
      problem_ = "scripts/emulators.sh not found above the test binary";
      return;
    }
    auto bash = platform::lookPath("bash");
    if (!bash) {
      problem_ = bash.error().message();
      return;
    }
    std::error_code ec;
    dir_ = platform::uniqueTempName({}, "orvane-gcsfake-*");
    std::filesystem::create_directories(dir_, ec);
    platform::ProcessOptions opts;
    opts.env.emplace_back("EMULATOR_OWNER_PID", std::to_string(platform::processId()));
    auto r = platform::runProcess({*bash, script_, "start", "gcs", dir_.string(), bucket_}, opts);
    if (!r) {
      problem_ = r.error().message();
      return;
    }
    // The fake needs nothing but node, which every POSIX test host has: a
    // missing one fails the tests rather than skipping them unnoticed.
    available_ = true;
    if (r->exit_code == 3) {
      problem_ = "the GCS fake cannot run: " + r->err;
      return;
    }
    const std::string tag = "GCS_ENDPOINT=";
    size_t at = r->out.find(tag);
    if (r->exit_code != 0 || at == std::string::npos) {
      problem_ = "scripts/emulators.sh start gcs failed (exit " + std::to_string(r->exit_code) +
                 "): " + r->out + r->err;
      return;
    }
    size_t end = r->out.find_first_of("\r\n", at);
    credentials_ = slurp(dir_ / "service-account.json");
    wrongKey_ = slurp(dir_ / "wrong-key.json");
    if (credentials_.empty() || wrongKey_.empty()) {
      problem_ = "the GCS fake wrote no key files";
      return;
    }
    endpoint_ =
        r->out.substr(at + tag.size(), end == std::string::npos ? end : end - at - tag.size());
  }

  void stop() {
    if (dir_.empty()) return;
    if (available_) {
      platform::ProcessOptions opts;
      opts.stdout_mode = platform::Output::Null;
      opts.stderr_mode = platform::Output::Null;
      (void)platform::runProcess({"bash", script_, "stop", dir_.string()}, opts);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string bucket_;
  std::string script_;
  std::filesystem::path dir_;
  bool available_ = false;
  std::string endpoint_;
  std::string credentials_;
  std::string wrongKey_;
  std::string problem_;
};

}  // namespace orvane::testutil

// Skips the test when the fake cannot run here and fails it when it should
// have started but did not.
#define ORVANE_REQUIRE_GCS_EMULATOR(emu)                     \
  do {                                                       \
    if (!(emu).available()) GTEST_SKIP() << (emu).problem(); \
    ASSERT_TRUE((emu).running()) << (emu).problem();         \
  } while (false)
