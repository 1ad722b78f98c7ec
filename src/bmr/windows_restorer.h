// Imports a staged system state into the running Windows installation with
// the Windows tools: registry hives, boot configuration, certificate-services
// database, firewall policy and driver packages. The staging folder holds
// the files under the names the capture stored them: registry_SYSTEM,
// registry_SOFTWARE, registry_SAM, registry_SECURITY, boot_bcd,
// certificates/, firewall.wfw and drivers/.
#pragma once

#include <string>

#include "core/error.h"
#include "systemstate/systemstate.h"

namespace orvane::bmr {

class windowsRestorer {
 public:
  // Each tool runs within the runner's time limit and is ended when its
  // context is cancelled.
  explicit windowsRestorer(systemstate::ToolRunner tools = systemstate::ToolRunner())
      : tools_(std::move(tools)) {}

  // Runs the four imports one after another, each whatever happened to the
  // ones before it; their failures are logged, never returned. The one
  // error is the context's once it is cancelled: the imports not yet
  // started are then left out.
  Error RestoreSystemState(const std::string& stagingDir) const;

  struct DriverOutcome {
    int packages = 0;  // found below the folder, whether or not the tool succeeded
    Error err;         // the driver tool's
  };
  // Installs every driver package below `driverDir` with pnputil.
  DriverOutcome InjectDrivers(const std::string& driverDir) const;

  // Restores the four hives; a hive that fails is logged and the others
  // still run, so this never fails.
  Error importRegistryHives(const std::string& stagingDir) const;
  Error restoreBootConfig(const std::string& stagingDir) const;
  Error restoreCertificates(const std::string& stagingDir) const;
  Error restoreFirewall(const std::string& stagingDir) const;

 private:
  systemstate::ToolRunner tools_;
};

// The driver packages below `driverDir`: the ".inf" files (any case) in its
// sub-folders one level down, or, when there are none, directly in it.
// Links are not followed.
int countDriverPackages(const std::string& driverDir);

}  // namespace orvane::bmr
