// The local vault: a second copy of snapshots on local storage.
#pragma once

#include <memory>

#include "storage/provider.h"

namespace orvane::vault {

class VaultManager {
 public:
  explicit VaultManager(storage::ProviderPtr provider) : provider_(std::move(provider)) {}

  // Where the vault keeps its snapshots; absent when it has no store.
  const storage::ProviderPtr& VaultProvider() const { return provider_; }

 private:
  storage::ProviderPtr provider_;
};

}  // namespace orvane::vault
