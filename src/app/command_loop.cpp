/*
 * Reads envelopes from one connection until the root context ends, the session idles out, a
 * receive fails or a shutdown arrives. Commands run on detached threads sharing the connection and
 * the canceller, so pings and shutdown are still handled while a command runs.
 */
#include <atomic>
#include <thread>

#include "app/helper.h"
#include "log/log.h"

namespace orvane::app {

void commandLoop(const Context& root, const CommandEnv& base_env, LoopTiming timing) {
  CommandEnv env = base_env;
  if (!env.canceller) env.canceller = std::make_shared<ActiveCommandCanceller>();
  // Shared ownership, because a detached thread may still decrement the counter after the loop has
  // returned.
  auto in_flight = std::make_shared<std::atomic<int64_t>>(0);
  auto idle_deadline = Clock::now() + timing.idle_timeout;

  for (;;) {
    if (root.done()) return;
    if (Clock::now() >= idle_deadline) {
      // Background work (instant boot's downloads) keeps the session alive
      // as a running command does.
      bool background = env.background && env.background->Running() > 0;
      if (in_flight->load() < 1 && !background) {
        log::Info("idle timeout reached, shutting down");
        return;
      }
      idle_deadline = Clock::now() + timing.idle_timeout;
      continue;
    }

    // Bounds the wait, so that cancellation and the idle deadline are looked at even when no
    // message comes.
    env.conn->SetReadDeadline(Clock::now() + timing.poll_interval);
    auto got = env.conn->Recv();
    if (!got.ok()) {
      if (is(got.error(), kErrTimeout)) continue;
      log::Error("IPC recv error", {{"error", got.error()}});
      return;
    }
    idle_deadline = Clock::now() + timing.idle_timeout;

    const ipc::Envelope& e = *got;
    if (e.type == ipc::kTypePing) {
      if (auto err = env.conn->SendTyped(e.id, ipc::kTypePong, Json(nullptr))) {
        log::Error("IPC pong send failed, connection likely dead", {{"error", err}});
        return;
      }
    } else if (e.type == ipc::kTypeBackupCommand) {
      // Counted before the thread starts; otherwise the idle check could miss a command not yet
      // scheduled.
      in_flight->fetch_add(1);
      std::thread([env, envelope = e, in_flight] {
        struct Done {
          std::atomic<int64_t>& n;
          ~Done() { n.fetch_sub(1); }
        } done{*in_flight};
        handleBackupCommand(env, envelope);
      }).detach();
    } else if (e.type == ipc::kTypeBackupShutdown) {
      log::Info("received shutdown command");
      return;
    }
  }
}

}  // namespace orvane::app
