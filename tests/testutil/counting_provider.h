// A provider that counts the calls reaching it, for tests that check that
// refused input never reaches storage.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "storage/provider.h"

namespace orvane::testutil {

class CountingProvider : public storage::BackupProvider {
 public:
  explicit CountingProvider(storage::ProviderPtr inner) : inner_(std::move(inner)) {}
  Error Delete(const std::string& k) override { return ++calls, inner_->Delete(k); }
  Error Download(const std::string& k, const std::string& local) override {
    return ++calls, inner_->Download(k, local);
  }
  Result<std::vector<std::string>> List(const std::string& p) override {
    return ++calls, inner_->List(p);
  }
  Error Upload(const std::string& local, const std::string& k) override {
    return ++calls, inner_->Upload(local, k);
  }
  int calls = 0;

 protected:
  storage::ProviderPtr inner_;
};

// The same over a provider that lists with sizes, passing that on, and
// counting downloads apart.
class SizedCountingProvider : public CountingProvider, public storage::SizedLister {
 public:
  using CountingProvider::CountingProvider;
  Error Download(const std::string& k, const std::string& local) override {
    ++downloads;
    return CountingProvider::Download(k, local);
  }
  Result<std::vector<storage::ListedObject>> ListSizes(const std::string& p) override {
    ++calls;
    return storage::capabilityOf<storage::SizedLister>(*inner_)->ListSizes(p);
  }
  int downloads = 0;
};

}  // namespace orvane::testutil
