#include "core/task_group.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

namespace orvane {

struct TaskGroup::State {
  mutable std::mutex mu;
  mutable std::condition_variable idle;
  int running = 0;
  bool closed = false;
  Context ctx = Context::Background();
  std::function<void()> cancel;
  FaultHandler onFault;

  // Reports a fault without letting a second one escape the thread.
  void fault(const std::string& description) const noexcept {
    if (!onFault) return;
    try {
      onFault(description);
    } catch (...) {  // NOLINT(bugprone-empty-catch): nowhere left to report it
    }
  }
};

TaskGroup::TaskGroup(FaultHandler onFault) : state_(std::make_shared<State>()) {
  std::tie(state_->ctx, state_->cancel) = Context::WithCancel(Context::Background());
  state_->onFault = std::move(onFault);
}

TaskGroup::~TaskGroup() { state_->cancel(); }

Error TaskGroup::Start(Body body) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) return Error::New("shutting down: no new background task");
    ++state_->running;
  }
  try {
    std::thread([state = state_, body = std::move(body)] {
      try {
        body(state->ctx);
      } catch (const std::exception& e) {
        state->fault(e.what());
      } catch (...) {
        state->fault("unknown exception");
      }
      std::lock_guard<std::mutex> lock(state->mu);
      --state->running;
      state->idle.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(state_->mu);
    --state_->running;
    state_->idle.notify_all();
    return errorf("start background task: {}", e.what());
  }
  return Error();
}

bool TaskGroup::Shutdown(Clock::duration grace) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closed = true;
  }
  state_->cancel();
  return WaitIdle(grace);
}

bool TaskGroup::WaitIdle(Clock::duration timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->idle.wait_for(lock, timeout, [this] { return state_->running == 0; });
}

int TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

}  // namespace orvane
