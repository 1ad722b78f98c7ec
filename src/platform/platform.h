// Small operating-system facilities. Only src/platform/posix and
// src/platform/windows include OS headers; everything else goes through here.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace orvane::platform {

// "windows" or "linux" (the platform the binary was built for).
const char* platformName();

// Offset of local time from UTC at instant `t`, in seconds.
int localUtcOffsetSeconds(std::time_t t);

int64_t processId();

// Path of the running executable with links resolved.
Result<std::filesystem::path> executablePath();

struct Account {
  std::string sid;       // S-1-... on Windows; empty where there is none
  std::string username;  // DOMAIN\user on Windows; the user name elsewhere
};
// The account the process runs under; fields stay empty when lookups fail.
Account currentAccount();

// Environment access (UTF-8 on every platform).
std::optional<std::string> getEnv(const std::string& name);
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// Console shutdown signals (interrupt and termination; on Windows Ctrl+C,
// Ctrl+Break, close, log-off, shutdown). The first signal after this call
// runs `on_signal` once on a task of its own with the signal's name; later
// signals are absorbed. Call once per process.
void notifyShutdownSignals(std::function<void(const std::string& signal_name)> on_signal);

// A unique name in `dir` from `pattern`, whose last "*" is replaced by a
// random string (appended when there is none). An empty `dir` means the
// system's temporary folder. Creates nothing.
// Lets the allocator keep freed memory of worker threads for reuse instead
// of handing it back to the system after every large free (each hand-back
// costs a system call and new page faults). Idempotent.
void keepFreedMemoryForReuse();

std::filesystem::path uniqueTempName(const std::filesystem::path& dir, const std::string& pattern);

}  // namespace orvane::platform
