/*
 * Runs PowerShell scripts as child processes and prepares the values spliced into them. Callers
 * first check a value, then escape it, then place it between single quotes.
 */
#include "hyperv/powershell.h"

#include "core/names.h"
#include "core/quote.h"
#include "platform/process.h"

namespace orvane::hyperv {

const Error kErrPowerShellFailed = Error::New("hyperv: powershell command failed");

Result<std::string> runPS(const std::string& script) {
  platform::ProcessOptions opts;
  // PowerShell's error text joins the normal output, so the failure message below can show it.
  // Successful output may contain such text too.
  opts.combine_output = true;
  auto run = platform::runProcess(
      {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", script}, opts);
  if (!run.ok()) {
    return wrapf(run.error(), "powershell failed: {}: ", run.error().message());
  }
  if (run->exit_code != 0) {
    Error status = errorf("exit status {}", run->exit_code);
    return wrapf(status, "powershell failed: {}: {}", status.message(), run->out);
  }
  return std::move(run->out);
}

// PowerShell also accepts curly single quotes as string delimiters, so those are doubled like the
// plain one: O'Brien becomes O''Brien. The result has no surrounding quotes; the template supplies
// them.
std::string escapePSString(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < value.size() &&
        static_cast<unsigned char>(value[i + 1]) == 0x80) {
      auto third = static_cast<unsigned char>(value[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        std::string_view quoteChar = value.substr(i, 3);
        out += quoteChar;
        out += quoteChar;
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

Error checkScriptValue(std::string_view what, std::string_view value) {
  return checkPathText(what, value);
}

Error checkSelectorName(std::string_view what, std::string_view value) {
  if (Error e = checkScriptValue(what, value)) return e;
  // -Name parameters expand wildcards, so "web*" could select several VMs.
  if (value.find_first_of("*?[]") != std::string_view::npos) {
    return errorf("{} {} holds a wildcard character (*, ?, [ or ])", what, quote(value));
  }
  return Error();
}

}  // namespace orvane::hyperv
