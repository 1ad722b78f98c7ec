/*
 * Routes storage operations over an ordered list of providers and answers with one common error
 * when that list is empty. Upload runs through UploadContext, so both share the same choice of
 * provider. Because uploads reach the first provider only, Download can succeed further down the
 * chain only when something else has put the object there.
 */
#include "storage/fallback_provider.h"

#include <fmt/format.h>

#include "log/log.h"

namespace orvane::storage {

namespace {

Error noProviders() { return Error::New("fallback provider has no configured providers"); }

}  // namespace

Error FallbackProvider::UploadContext(const Context& ctx, const std::string& localPath,
                                      const std::string& remotePath) {
  if (providers_.empty()) return noProviders();
  BackupProvider& first = *providers_.front();
  // Without this capability ctx has no influence on the transfer.
  if (auto* cu = capabilityOf<ContextUploader>(first)) {
    return cu->UploadContext(ctx, localPath, remotePath);
  }
  return first.Upload(localPath, remotePath);
}

Error FallbackProvider::Upload(const std::string& localPath, const std::string& remotePath) {
  return UploadContext(Context::Background(), localPath, remotePath);
}

Result<std::vector<std::string>> FallbackProvider::List(const std::string& prefix) {
  if (providers_.empty()) return noProviders();
  return providers_.front()->List(prefix);
}

Error FallbackProvider::Download(const std::string& remotePath, const std::string& localPath) {
  if (providers_.empty()) return noProviders();
  Error last;
  for (size_t i = 0; i < providers_.size(); ++i) {
    Error err = providers_[i]->Download(remotePath, localPath);
    if (!err) {
      // If provider 0 fails and provider 1 succeeds, the caller sees plain success; the failure
      // shows only in the log.
      if (i > 0) {
        log::Info("fallback download succeeded on secondary provider",
                  {{"providerIndex", i}, {"remotePath", remotePath}});
      }
      return {};
    }
    log::Debug("fallback download failed, trying next provider",
               {{"providerIndex", i}, {"error", err}});
    last = err;
  }
  // Only the last provider's error is wrapped; earlier ones are left to the debug log.
  return wrapf(last, "all {} providers failed to download {}: {}", providers_.size(), remotePath,
               last.message());
}

Error FallbackProvider::Delete(const std::string& remotePath) {
  if (providers_.empty()) return noProviders();
  std::vector<Error> errs;
  for (size_t i = 0; i < providers_.size(); ++i) {
    Error err = providers_[i]->Delete(remotePath);
    // An error result can therefore mean a partial delete, with the object gone from some
    // providers and kept on others.
    if (!err) continue;
    log::Warn("fallback delete failed on provider", {{"providerIndex", i}, {"error", err}});
    errs.push_back(wrapf(err, "provider {}: {}", i, err.message()));
  }
  return joinErrors(errs);
}

}  // namespace orvane::storage
