// A local S3-compatible server (s3rver, started by scripts/emulators.sh) with
// one bucket, for tests of the S3 provider. Starting it takes about a
// second, so a test binary shares one through S3Emulator::shared().
//
//   auto& s3 = testutil::S3Emulator::shared();
//   ORVANE_REQUIRE_S3_EMULATOR(s3);
//   ... s3.endpoint(), s3.bucket(), S3Emulator::kAccessKey ...
//
// The server takes the access key S3RVER only and does not check
// signatures.
#pragma once

#include <string>

#include "testutil/emulator.h"

namespace orvane::testutil {

class S3Emulator : public ScriptedServer {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  static constexpr const char* kRegion = "us-east-1";
  static constexpr const char* kBucket = "orvane-test";

  // Skipped where node or the module is missing, except on CI runs.
  explicit S3Emulator(const std::string& bucket = kBucket)
      : ScriptedServer("s3", {bucket}, "S3_ENDPOINT", Missing::SkipUnlessCI), bucket_(bucket) {}

  // The one server of this test binary, started on first use and stopped
  // when the binary exits.
  static S3Emulator& shared() {
    static S3Emulator instance;
    return instance;
  }

  std::string endpoint() const { return value("S3_ENDPOINT"); }  // http://127.0.0.1:PORT
  const std::string& bucket() const { return bucket_; }

 private:
  std::string bucket_;
};

}  // namespace orvane::testutil

#define ORVANE_REQUIRE_S3_EMULATOR(emu) ORVANE_REQUIRE_EMULATOR(emu)
