// A local Azure Blob service (azurite, started by scripts/emulators.sh)
// with one container, for tests of the Azure provider. Starting it takes a
// few seconds, so a test binary shares one through AzureEmulator::shared().
//
//   auto& az = testutil::AzureEmulator::shared();
//   ORVANE_REQUIRE_AZURE_EMULATOR(az);
//   ... az.endpoint(), az.container(), AzureEmulator::kAccount, kAccountKey ...
//
// The server checks Shared Key signatures exactly; its endpoint is
// path-style (http://127.0.0.1:PORT/devstoreaccount1).
#pragma once

#include <filesystem>
#include <string>

#include "testutil/emulator.h"

namespace orvane::testutil {

class AzureEmulator : public ScriptedServer {
 public:
  // The emulator's development account and its key: public, well-known
  // values that the emulator documents (and accepts only these).
  static constexpr const char* kAccount = "devstoreaccount1";
  static constexpr const char* kAccountKey =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  static constexpr const char* kContainer = "orvane-test";

  // Skipped where node or the modules are missing, except on CI runs.
  explicit AzureEmulator(const std::string& container = kContainer)
      : ScriptedServer("azure", {container}, "AZURE_ENDPOINT", Missing::SkipUnlessCI),
        container_(container) {}

  // The one server of this test binary, started on first use and stopped
  // when the binary exits.
  static AzureEmulator& shared() {
    static AzureEmulator instance;
    return instance;
  }

  // http://127.0.0.1:PORT/devstoreaccount1
  std::string endpoint() const { return value("AZURE_ENDPOINT"); }
  const std::string& container() const { return container_; }
  // The same service behind a proxy that fails requests on demand
  // (tests/fakes/azurite/fault_proxy.js; rules go to PUT /__faults).
  std::string faultEndpoint() const { return value("AZURE_FAULT_ENDPOINT"); }
  // The folder of the independent client (tests/fakes/azurite/blob_tool.js).
  std::filesystem::path toolDir() const {
    return std::filesystem::path(script()).parent_path().parent_path() / "tests" / "fakes" /
           "azurite";
  }

 private:
  std::string container_;
};

}  // namespace orvane::testutil

#define ORVANE_REQUIRE_AZURE_EMULATOR(emu) ORVANE_REQUIRE_EMULATOR(emu)
