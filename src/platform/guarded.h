// An OS handle that Close may close while calls on other threads still use
// it. The handle is released only after the last such call ends, so its
// number cannot be reused under a blocked call.
#pragma once

#include <mutex>

namespace orvane::platform {

// Ops supplies: using Handle; static Handle invalid(); static void close(Handle);
// static void interrupt(Handle) (wakes calls blocked on the handle).
template <typename Ops>
class Guarded {
 public:
  using Handle = typename Ops::Handle;

  explicit Guarded(Handle h) : h_(h) {}
  ~Guarded() {
    if (h_ != Ops::invalid()) Ops::close(h_);
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Registers a call; false once closed.
  bool acquire() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    ++users_;
    return true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--users_ == 0 && closed_) closeLocked();
  }
  // Marks the handle closed and interrupts calls on it; true the first time.
  bool close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    closed_ = true;
    Ops::interrupt(h_);
    if (users_ == 0) closeLocked();
    return true;
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Valid between acquire() and release().
  Handle get() const { return h_; }

 private:
  void closeLocked() {
    if (h_ != Ops::invalid()) Ops::close(h_);
    h_ = Ops::invalid();
  }
  mutable std::mutex mu_;
  Handle h_;
  int users_ = 0;
  bool closed_ = false;
};

// One call's registration on a Guarded handle; false when it was closed.
template <typename Ops>
class GuardedUse {
 public:
  explicit GuardedUse(Guarded<Ops>& g) : g_(g), ok_(g.acquire()) {}
  ~GuardedUse() {
    if (ok_) g_.release();
  }
  GuardedUse(const GuardedUse&) = delete;
  GuardedUse& operator=(const GuardedUse&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  Guarded<Ops>& g_;
  bool ok_;
};

}  // namespace orvane::platform
