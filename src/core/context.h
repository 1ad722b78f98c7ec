// Cancellation and deadlines, passed down to every engine. A Context is a
// cheap handle; copies share state. Cancelling a parent cancels its children.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"

namespace orvane {

extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The empty root: never cancelled, no deadline.
  static Context Background();

  // A child with its own cancel function.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or earlier when the parent does).
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Clock::duration timeout);

  // Absent while live; kErrCanceled or kErrDeadlineExceeded once done.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }

  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context is done or `timeout` passes; true when done.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done (forever for Background()).
  void Wait() const;

  // Runs `fn` once when the context is cancelled (or at once if it already
  // is). Deadlines are noticed lazily by err()/Wait*, not by a timer, so a
  // callback fires on expiry only once someone looks.
  void OnCancel(std::function<void()> fn) const;

 private:
  struct State;
  static std::pair<Context, std::function<void()>> make(const Context& parent,
                                                        std::optional<Clock::time_point> deadline);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvane
