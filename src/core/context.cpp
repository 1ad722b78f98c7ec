#include "core/context.h"

namespace orvane {

const Error kErrCanceled = Error::New("context canceled");
const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::function<void()>> on_cancel;
  std::vector<std::weak_ptr<State>> children;
  bool root = false;

  // Marks the state done with `e` (first reason wins) and propagates.
  void finish(const Error& e) {
    std::vector<std::function<void()>> callbacks;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = e;
      callbacks.swap(on_cancel);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->finish(e);
    }
    for (auto& fn : callbacks) fn();
  }

  // Checks the deadline; returns the error if done.
  Error check() {
    Error current;
    {
      std::lock_guard<std::mutex> lock(mu);
      current = err;
    }
    if (current) return current;
    if (deadline && Clock::now() >= *deadline) {
      finish(kErrDeadlineExceeded);
      std::lock_guard<std::mutex> lock(mu);
      return err;
    }
    return Error();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->root = true;
    return s;
  }();
  return Context(root);
}

std::pair<Context, std::function<void()>> Context::make(const Context& parent,
                                                        std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  auto pd = parent.deadline();
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  Error perr;
  if (!parent.state_->root) {
    std::lock_guard<std::mutex> lock(parent.state_->mu);
    perr = parent.state_->err;
    if (!perr) {
      auto& kids = parent.state_->children;
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(s);
    }
  }
  if (perr) s->finish(perr);
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->finish(kErrCanceled);
          }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                Clock::time_point deadline) {
  return make(parent, deadline);
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  return make(parent, std::nullopt);
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Error Context::err() const { return state_->check(); }

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    auto limit = state_->deadline && *state_->deadline < until ? *state_->deadline : until;
    state_->cv.wait_until(lock, limit, [&] { return static_cast<bool>(state_->err); });
    if (state_->err) return true;
  }
  return done();
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

void Context::OnCancel(std::function<void()> fn) const {
  Error current = state_->check();
  if (!current) {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->err) {
      state_->on_cancel.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace orvane
