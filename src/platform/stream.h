// A local byte stream between the helper and the agent: a Unix socket on
// POSIX, a named pipe on Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace orvane::platform {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte, at most `n`. End of stream gives kErrEOF; a
  // passed read deadline gives an error for which is(err, kErrTimeout) holds,
  // with nothing consumed.
  virtual Result<size_t> Read(void* buf, size_t n) = 0;

  // Writes all `n` bytes or fails.
  virtual Error Write(const void* buf, size_t n) = 0;

  // An absent time clears the deadline. Applies to reads in progress too.
  virtual void SetReadDeadline(std::optional<Clock::time_point> t) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> t) = 0;

  // Closes the stream; a blocked Read or Write returns an error.
  virtual void Close() = 0;

  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // Waits for the next client until `deadline` (none: forever).
  virtual Result<std::unique_ptr<Stream>> Accept(std::optional<Clock::time_point> deadline) = 0;
  virtual void Close() = 0;
  virtual const std::string& Path() const = 0;
};

// "/run/orvane/agent-ipc.sock" on POSIX, "\\.\pipe\orvane-agent-ipc" on Windows.
std::string defaultSocketPath();

// Connects within `timeout`. Failure: "dial pipe %s: %w" with the path.
Result<std::unique_ptr<Stream>> dialStream(const std::string& path,
                                           std::chrono::milliseconds timeout);

// Serves `path` (removing a stale socket file first on POSIX).
Result<std::unique_ptr<StreamListener>> listenStream(const std::string& path);

}  // namespace orvane::platform
