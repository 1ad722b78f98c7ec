// Helpers shared by the Windows implementation files; not part of the
// platform interface.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane::platform::win {

// UTF-8 <-> UTF-16. Invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The system's text for a Win32 error code, in the style of our own
// messages: lower-case first letter, no final full stop
// ("the system cannot find the file specified").
std::string errorText(DWORD code);
// errorText of GetLastError() after "op: ".
Error lastError(const std::string& op);

// The codes for "no such file" and "no such folder on the way".
inline bool isNotFound(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}
Error codeError(const std::string& op, DWORD code);

// Owns a kernel handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// FILETIME (100 ns ticks from 1601-01-01) and the system clock. toFileTime
// floors to whole ticks; it fails for times before 1601.
std::chrono::system_clock::time_point fromFileTime(const FILETIME& ft);
bool toFileTime(std::chrono::system_clock::time_point t, FILETIME& ft);

// A manual-reset event, for overlapped I/O and wake-ups.
Handle newEvent();

// The SID of the account the process runs under, in its S-1-... form; empty
// when the token cannot be read.
std::wstring currentUserSid();

}  // namespace orvane::platform::win
