// Child processes, started directly from an argument vector (never through a
// shell). On Windows the vector becomes one command line by the quoting rules
// that CommandLineToArgvW undoes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace orvane::platform {

enum class Output {
  Inherit,   // the child writes to this process's stream
  Null,      // discarded
  Capture,   // collected into RunResult / read through ChildProcess
  ToStderr,  // the child's stream goes to this process's standard error
  File,      // written to a file (created or truncated), see ProcessOptions
};

struct ProcessOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
  std::vector<std::string> unset_env;                    // removed from the inherited environment
  std::string workdir;                                   // empty: the current one
  Output stdout_mode = Output::Capture;
  Output stderr_mode = Output::Capture;
  std::string stdout_path;      // for Output::File
  std::string stderr_path;      // for Output::File
  bool combine_output = false;  // stderr goes into the stdout capture, in order
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// "executable file not found in $PATH" (%PATH% on Windows).
extern const Error kErrExecNotFound;

// Finds a program on PATH the way the platform does (PATHEXT on Windows);
// names with a separator are returned as given. A miss is
// `exec: "name": executable file not found in $PATH`, wrapping
// kErrExecNotFound.
Result<std::string> lookPath(const std::string& name);

// Children read standard input from the null device; a program name
// without a separator is looked up with lookPath.

// Runs to completion and collects output; a non-zero exit is a result, not
// an error. Cancelling `ctx` kills the child
// and returns the context's error (wrapped).
Result<RunResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts,
                             const Context& ctx = Context::Background());

// A running child (output modes Inherit, Null or ToStderr; Capture is only
// for runProcess).
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int64_t Pid() const = 0;
  // Waits for exit; returns the exit code (-1 when killed by a signal).
  virtual Result<int> Wait() = 0;
  // Waits up to `timeout`; nullopt when still running.
  virtual std::optional<int> WaitFor(std::chrono::milliseconds timeout) = 0;
  // Asks the child to stop as a console interrupt would (SIGINT; on Windows
  // a Ctrl+C/Ctrl+Break event to its process group).
  virtual Error Interrupt() = 0;
  virtual Error Kill() = 0;
};

Result<std::unique_ptr<ChildProcess>> spawnProcess(const std::vector<std::string>& argv,
                                                   const ProcessOptions& opts);

}  // namespace orvane::platform
