/*
 * Turns log calls into single key=value lines and writes them to one process-wide destination.
 * Logger::write drops records below Info, formats the rest through formatRecord and Value::render,
 * then takes a mutex to hand the line to the override function or to stdout or stderr. The stream
 * choice, the mutex and the override live in function-local statics, so they exist from first use,
 * even during another file's static initialisation.
 */
#include "log/log.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/duration.h"
#include "core/quote.h"
#include "core/timefmt.h"
#include "platform/platform.h"

namespace orvane::log {

namespace {

std::atomic<bool>& linesToStderr() {
  static std::atomic<bool> on{false};
  return on;
}

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

// Read and replace this only with sinkMutex held. An empty function means no override.
std::function<void(std::string_view)>& sinkOverride() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string formatFloat(double d) {
  // Spelled out here because fmt would print "nan" and "inf".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", d);
}

}  // namespace

std::string renderText(std::string_view s) {
  if (s.empty()) return "\"\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // One such character quotes the whole text, not just the rest of it: a=b becomes "a=b".
    if (b == ' ' || b == '=' || b == '"') return quote(s);
    bool valid = true;
    // decodeUtf8 moves i past the character it read, which is what advances this loop.
    char32_t r = decodeUtf8(s, i, valid);
    if (!valid || !isPrintable(r)) return quote(s);
  }
  return std::string(s);
}

std::string Value::render() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return renderText(s); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return formatFloat(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const orvane::Error& e) const {
      // An Error holding no failure prints as a bare <nil>.
      return e ? renderText(e.message()) : "<nil>";
    }
    std::string operator()(std::chrono::nanoseconds d) const { return formatDuration(d); }
  };
  return std::visit(Visitor{}, v_);
}

std::string formatRecord(std::chrono::system_clock::time_point t, int offset_seconds, Level level,
                         std::string_view component, std::string_view msg, Attrs attrs) {
  std::string line = "time=";
  line += formatRFC3339Millis(std::chrono::time_point_cast<std::chrono::nanoseconds>(t),
                              offset_seconds);
  line += " level=";
  line += levelName(level);
  line += " msg=";
  line += renderText(msg);
  if (!component.empty()) {
    line += " component=";
    line += renderText(component);
  }
  for (const auto& a : attrs) {
    line += ' ';
    // Keys are written as given, without quoting, so they should hold no spaces or "=".
    line += a.key;
    line += '=';
    line += a.value.render();
  }
  return line;
}

void Logger::write(Level level, std::string_view msg, Attrs attrs) const {
  if (level < Level::Info) return;
  auto now = std::chrono::system_clock::now();
  // Formatting happens before the lock, so threads wait for one another only during output.
  std::string line =
      formatRecord(now, platform::localUtcOffsetSeconds(std::chrono::system_clock::to_time_t(now)),
                   level, component_, msg, attrs);
  line += '\n';
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (sinkOverride()) {
    // The sink runs with the mutex held, so it must not log or replace itself: the mutex is not
    // recursive.
    sinkOverride()(std::string_view(line).substr(0, line.size() - 1));
    return;
  }
  std::FILE* out = linesToStderr().load() ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void SetLinesToStderr(bool on) { linesToStderr().store(on); }

const Logger& Default() {
  static const Logger logger;
  return logger;
}

Logger L(std::string name) { return Logger(std::move(name)); }

void Line(std::string_view text) {
  // Only one line break goes. A second one stays in the text and makes renderText quote it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  Default().Info(text);
}

void SetSinkForTesting(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sinkOverride() = std::move(sink);
}

}  // namespace orvane::log
