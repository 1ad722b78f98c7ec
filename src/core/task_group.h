// Work that outlives the command that started it, owned by the process:
// each task runs on a thread of its own under a context that Shutdown
// cancels, and Shutdown waits a while for the tasks to end.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace orvane {

class TaskGroup {
 public:
  using Body = std::function<void(const Context& ctx)>;
  // Told the description of an exception that escaped a task's body.
  using FaultHandler = std::function<void(const std::string& description)>;

  explicit TaskGroup(FaultHandler onFault = nullptr);
  // Cancels the tasks; does not wait for them.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `body` on a new thread. An exception escaping it ends only the
  // task. Fails once Shutdown has begun.
  Error Start(Body body);

  // Cancels every task and refuses new ones, then waits up to `grace` for
  // the running ones to end; true when none is left.
  bool Shutdown(Clock::duration grace);

  // Waits up to `timeout` until no task runs; true when none does.
  bool WaitIdle(Clock::duration timeout) const;

  int Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane
