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

// The same over a provider with a delimited listing, passing that on too,
// and noting the prefix of every listing that goes through all objects
// below it.
class DelimitedCountingProvider : public SizedCountingProvider, public storage::DelimitedLister {
 public:
  using SizedCountingProvider::SizedCountingProvider;
  Result<std::vector<std::string>> List(const std::string& p) override {
    fullListings.push_back(p);
    return SizedCountingProvider::List(p);
  }
  Result<std::vector<storage::ListedObject>> ListSizes(const std::string& p) override {
    fullListings.push_back(p);
    return SizedCountingProvider::ListSizes(p);
  }
  Result<storage::DelimitedListing> ListDelimited(const std::string& p,
                                                  const std::string& delimiter) override {
    ++calls;
    return storage::capabilityOf<storage::DelimitedLister>(*inner_)->ListDelimited(p, delimiter);
  }
  std::vector<std::string> fullListings;
};

}  // namespace orvane::testutil
