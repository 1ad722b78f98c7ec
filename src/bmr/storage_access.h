// How a recovery reaches the snapshot's storage: through the server's
// download endpoint (every object fetched with the recovery token, no
// storage credentials on the machine), or directly through a provider built
// from the settings the server hands out.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bmr/session.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/provider.h"

namespace orvane::bmr {

// The provider settings of a bootstrap: "provider" and "providerConfig" of
// its backup configuration, then every member of its target configuration
// on top.
Json providerSettingsFromBootstrap(const BootstrapResponse& b);

// The first of `keys` in `obj` holding a text with something besides white
// space, unchanged; empty when none does.
std::string firstString(const Json& obj, std::initializer_list<const char*> keys);

// Service-account credentials from "credentialsJson" or "credentials": an
// object (re-encoded compactly with sorted members), JSON text, or Base64
// of anything. None given: empty.
Result<std::string> bytesFromConfig(const Json& settings);

// Source path -> target path from "targetPaths" of the target
// configuration (or of its "providerConfig"); only non-empty texts count.
std::map<std::string, std::string> targetPathsFromConfig(const Json& targetConfig);

// A direct provider from the settings. `caFile` is an extra CA bundle for
// the cloud stores (empty for none).
Result<storage::ProviderPtr> providerFromAuthenticatedConfig(const Json& settings,
                                                             const std::string& caFile = "");

// A requested object path as the download endpoint sees it: Windows rules
// for cleaning, "/" separators, no leading "/", "." as empty.
std::string pathClean(std::string_view path);

// Objects fetched from the server's download endpoint with the recovery
// token. A refused download (401/403) exchanges the token again once and
// retries with the new descriptor. Only paths inside the descriptor's
// prefix are ever requested.
class RecoveryDownloadProvider : public storage::BackupProvider {
 public:
  RecoveryDownloadProvider(Context ctx, std::string serverURL, std::string token,
                           AuthenticatedDownloadDescriptor descriptor);

  Error Delete(const std::string& remotePath) override;
  // Written beside `localPath` and renamed into place once whole: a failed
  // download leaves what was there.
  Error Download(const std::string& remotePath, const std::string& localPath) override;
  Result<std::vector<std::string>> List(const std::string& prefix) override;
  Error Upload(const std::string& localPath, const std::string& remotePath) override;

  AuthenticatedDownloadDescriptor currentDescriptor() const;

 private:
  struct Attempt {
    Error err;
    int status = 0;  // the answer's status when one came
  };
  Attempt downloadOnce(const std::string& remotePath, const std::string& localPath) const;

  Context ctx_;
  std::string serverURL_;
  std::string token_;
  mutable std::shared_mutex mu_;
  AuthenticatedDownloadDescriptor descriptor_;
};

// Whether a refused download warrants a new token exchange.
bool shouldRefresh(int status);

}  // namespace orvane::bmr
