// A provider wrapper that makes chosen uploads slow or failing and counts
// how many run at once, for tests of concurrent uploads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/provider.h"

namespace orvane::testutil {

class SlowProvider : public storage::BackupProvider, public storage::ContextUploader {
 public:
  // `cancellable`: whether an upload's wait ends when its context does (as
  // a provider with ContextUploader's does) or always runs to its end.
  SlowProvider(storage::ProviderPtr inner, bool cancellable)
      : inner_(std::move(inner)), cancellable_(cancellable) {}

  Error Delete(const std::string& k) override { return inner_->Delete(k); }
  Error Download(const std::string& k, const std::string& local) override {
    return inner_->Download(k, local);
  }
  Result<std::vector<std::string>> List(const std::string& p) override { return inner_->List(p); }
  Error Upload(const std::string& local, const std::string& k) override {
    return UploadContext(Context::Background(), local, k);
  }
  Error UploadContext(const Context& ctx, const std::string& local, const std::string& k) override {
    int now = ++inFlight_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      maxInFlight_ = std::max(maxInFlight_, now);
      started_.push_back(k);
    }
    if (onStart) onStart(k);
    std::chrono::milliseconds wait = delay ? delay(k) : std::chrono::milliseconds(0);
    if (cancellable_) {
      ctx.WaitFor(wait);
    } else {
      Context::Background().WaitFor(wait);
    }
    Error err;
    if (cancellable_ && ctx.done()) {
      err = ctx.err();
    } else if (fails && fails(k)) {
      err = Error::New("injected failure");
    } else {
      err = inner_->Upload(local, k);
    }
    --inFlight_;
    return err;
  }

  int maxInFlight() {
    std::lock_guard<std::mutex> lock(mu_);
    return maxInFlight_;
  }
  std::vector<std::string> started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }

  // Set before use; called from the uploading threads.
  std::function<std::chrono::milliseconds(const std::string&)> delay;
  std::function<bool(const std::string&)> fails;
  std::function<void(const std::string&)> onStart;

 private:
  storage::ProviderPtr inner_;
  bool cancellable_;
  std::atomic<int> inFlight_{0};
  std::mutex mu_;
  int maxInFlight_ = 0;
  std::vector<std::string> started_;
};

}  // namespace orvane::testutil
