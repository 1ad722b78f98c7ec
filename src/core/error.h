// Errors are values: a message, an optional chain of wrapped causes, and an
// identity that survives wrapping. No exception crosses a module boundary.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class Error {
 public:
  // An absent error ("no error").
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message);

  // An error whose text is `message` and whose causes stay reachable for
  // identity tests. The caller formats the full text ("x: " + inner).
  static Error Wrapped(std::string message, std::vector<Error> causes);

  explicit operator bool() const { return data_ != nullptr; }
  bool ok() const { return data_ == nullptr; }

  // The message; empty for an absent error.
  const std::string& message() const;

  // The directly wrapped causes (more than one for joined errors).
  const std::vector<Error>& causes() const;

  // True when both refer to the same error value (identity, not text).
  bool same(const Error& other) const { return data_ == other.data_; }

 private:
  struct Data {
    std::string message;
    std::vector<Error> causes;
  };
  std::shared_ptr<const Data> data_;
};

// "prefix: inner". Absent inner stays absent.
Error wrap(const std::string& prefix, const Error& inner);

// Formats with {} placeholders and wraps `inner`, whose message is expected
// to appear in the text (the %w of a format).
template <typename... Args>
Error wrapf(const Error& inner, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapped(fmt::format(f, std::forward<Args>(args)...), {inner});
}

template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// True when `target` is `err` or anywhere in its cause tree.
bool is(const Error& err, const Error& target);

// Joins present errors with line feeds; no present error gives no error.
Error joinErrors(const std::vector<Error>& errs);

// Shared sentinels.
extern const Error kErrTimeout;       // "i/o timeout": a read or write deadline passed
extern const Error kErrEOF;           // "EOF": the peer closed the stream
extern const Error kErrClosed;        // "use of closed connection"
extern const Error kErrNotSupported;  // "not supported on this platform"

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {     // NOLINT(google-explicit-constructor)
    if (!err_) err_ = Error::New("internal: Result built from an absent error");
  }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace orvane
