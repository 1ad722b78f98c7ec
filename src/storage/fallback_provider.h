// An ordered chain of providers presented as one: reads try each in order
// until one succeeds, writes and listings go to the first only, deletes go
// to all. The chain is fixed at construction.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"

namespace orvane::storage {

class FallbackProvider : public BackupProvider, public ContextUploader {
 public:
  explicit FallbackProvider(std::vector<ProviderPtr> providers)
      : providers_(std::move(providers)) {}

  const std::vector<ProviderPtr>& providers() const { return providers_; }

  // Every provider, in order, whatever the earlier ones returned; failures
  // are joined as "provider %d: %w".
  Error Delete(const std::string& remotePath) override;
  // The first provider that succeeds; a failed attempt may leave a partial
  // local file, which the next attempt overwrites.
  Error Download(const std::string& remotePath, const std::string& localPath) override;
  // The first provider's listing, unchanged.
  Result<std::vector<std::string>> List(const std::string& prefix) override;
  // UploadContext with a context that is never cancelled.
  Error Upload(const std::string& localPath, const std::string& remotePath) override;
  // The first provider's UploadContext, or its Upload when it has none.
  Error UploadContext(const Context& ctx, const std::string& localPath,
                      const std::string& remotePath) override;

 private:
  std::vector<ProviderPtr> providers_;
};

}  // namespace orvane::storage
