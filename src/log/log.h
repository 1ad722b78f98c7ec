// The process log sink: one whole key=value line per record on standard
// output, minimum level Info.
//
//   time=2026-12-15T03:43:41.512+01:00 level=INFO msg="orvane-backup starting" version=0.62.25
//
// Component loggers add component=NAME right after msg. Classic one-line
// messages ("[backup] ...") become Info records.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace orvane::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute value: text, integer, real, truth value, error or duration.
class Value {
 public:
  Value(std::string s) : v_(std::move(s)) {}                // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : v_(std::string(s)) {}         // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(std::string(s)) {}              // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}                                  // NOLINT(google-explicit-constructor)
  Value(int i) : v_(static_cast<int64_t>(i)) {}             // NOLINT(google-explicit-constructor)
  Value(long i) : v_(static_cast<int64_t>(i)) {}            // NOLINT(google-explicit-constructor)
  Value(long long i) : v_(static_cast<int64_t>(i)) {}       // NOLINT(google-explicit-constructor)
  Value(unsigned i) : v_(static_cast<uint64_t>(i)) {}       // NOLINT(google-explicit-constructor)
  Value(unsigned long i) : v_(static_cast<uint64_t>(i)) {}  // NOLINT(google-explicit-constructor)
  Value(unsigned long long i)
      : v_(static_cast<uint64_t>(i)) {}     // NOLINT(google-explicit-constructor)
  Value(double d) : v_(d) {}                // NOLINT(google-explicit-constructor)
  Value(const orvane::Error& e) : v_(e) {}  // NOLINT(google-explicit-constructor)
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  // The value as it appears after "name=" (quoted where needed).
  std::string render() const;

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool, orvane::Error,
               std::chrono::nanoseconds>
      v_;
};

struct Attr {
  std::string key;
  Value value;
};
using Attrs = std::initializer_list<Attr>;

// Text written bare unless empty or holding a space, "=", a quotation mark or
// a non-printing character; then quoted with backslash escapes.
std::string renderText(std::string_view s);

class Logger {
 public:
  Logger() = default;
  explicit Logger(std::string component) : component_(std::move(component)) {}

  void Debug(std::string_view msg, Attrs attrs = {}) const { write(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { write(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { write(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { write(Level::Error, msg, attrs); }
  void write(Level level, std::string_view msg, Attrs attrs) const;

  const std::string& component() const { return component_; }

 private:
  std::string component_;
};

// The process logger (no component).
const Logger& Default();

// A logger that adds component=NAME.
Logger L(std::string name);

inline void Debug(std::string_view msg, Attrs attrs = {}) { Default().Debug(msg, attrs); }
inline void Info(std::string_view msg, Attrs attrs = {}) { Default().Info(msg, attrs); }
inline void Warn(std::string_view msg, Attrs attrs = {}) { Default().Warn(msg, attrs); }
inline void Error(std::string_view msg, Attrs attrs = {}) { Default().Error(msg, attrs); }

// A classic one-line message; the final line break, if any, is dropped.
void Line(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Formats one record as it is written (without the final line break).
std::string formatRecord(std::chrono::system_clock::time_point t, int offset_seconds, Level level,
                         std::string_view component, std::string_view msg, Attrs attrs);

// Sends the lines to standard error instead of standard output (for a
// command whose standard output carries its result).
void SetLinesToStderr(bool on);

// Redirects the sink (tests); an empty function restores standard output.
void SetSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace orvane::log
