// The local B2 stand-in (tests/fakes/b2, started by scripts/emulators.sh)
// with two buckets, for tests of the B2 provider. A test binary shares one
// through B2Emulator::shared().
//
//   auto& b2 = testutil::B2Emulator::shared();
//   ORVANE_REQUIRE_B2_EMULATOR(b2);
//   ... b2.endpoint(), b2.bucket(), b2.keyID(), b2.appKey() ...
//
// The server checks the application key, tokens and every SHA-1; control()
// injects failures and reads what it stored (see the server's own notes).
#pragma once

#include <string>

#include "core/json.h"
#include "storage/http/client.h"
#include "testutil/emulator.h"

namespace orvane::testutil {

class B2Emulator : public ScriptedServer {
 public:
  static constexpr const char* kBucket = "orvane-b2-test";
  // A second bucket the restricted key may not use.
  static constexpr const char* kOtherBucket = "orvane-b2-other";

  // On POSIX hosts python3 is a build dependency, so a server that does not
  // start fails the tests instead of skipping them.
  B2Emulator() : ScriptedServer("b2", {kBucket, kOtherBucket}, "B2_ENDPOINT", Missing::Fail) {}

  // The one server of this test binary, started on first use and stopped
  // when the binary exits.
  static B2Emulator& shared() {
    static B2Emulator instance;
    return instance;
  }

  std::string endpoint() const { return value("B2_ENDPOINT"); }  // http://127.0.0.1:PORT
  std::string bucket() const { return kBucket; }
  std::string keyID() const { return value("B2_KEY_ID"); }
  std::string appKey() const { return value("B2_APP_KEY"); }
  // A key that may use kBucket only.
  std::string restrictedKeyID() const { return value("B2_RESTRICTED_KEY_ID"); }
  std::string restrictedAppKey() const { return value("B2_RESTRICTED_APP_KEY"); }

  // POST (or GET without a body) to /_fake/<what>; the answer's JSON.
  Json control(const std::string& what, const Json& body = nullptr,
               const std::string& query = "") const {
    http::Client client;
    http::Request req;
    req.method = body.is_null() ? "GET" : "POST";
    req.url = endpoint() + "/_fake/" + what + (query.empty() ? "" : "?" + query);
    if (!body.is_null()) req.body = http::Body::Bytes(dumpJson(body));
    auto resp = client.Do(Context::Background(), req);
    if (!resp.ok() || resp->status != 200) return nullptr;
    auto j = parseJson(resp->body);
    return j.ok() ? *j : Json(nullptr);
  }
};

}  // namespace orvane::testutil

#define ORVANE_REQUIRE_B2_EMULATOR(emu) ORVANE_REQUIRE_EMULATOR(emu)
