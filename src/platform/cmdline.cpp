#include "platform/cmdline.h"

#include <cctype>

#include "core/quote.h"

namespace orvane::platform {

namespace {

void appendArgument(std::string& out, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += arg;  // backslashes not followed by a quote are taken literally
    return;
  }
  out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // 2n backslashes and \" give n backslashes and a literal quote.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  // Backslashes before the closing quote must not escape it.
  out.append(slashes * 2, '\\');
  out += '"';
}

}  // namespace

Result<std::string> buildCommandLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::New("exec: no command");
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) {
      return errorf("exec: argument {} contains a NUL character", quote(a));
    }
  }
  const std::string& program = argv[0];
  if (program.find('"') != std::string::npos) {
    return errorf("exec: program name {} contains a double quote", quote(program));
  }
  std::string line;
  if (program.empty() || program.find_first_of(" \t") != std::string::npos) {
    line = "\"" + program + "\"";
  } else {
    line = program;
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    line += ' ';
    appendArgument(line, argv[i]);
  }
  return line;
}

bool isBatchFile(std::string_view program) {
  if (program.size() < 4) return false;
  std::string ext(program.substr(program.size() - 4));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".bat" || ext == ".cmd";
}

Error checkBatchArguments(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].find_first_of("\"%!^&|<>\r\n") != std::string::npos) {
      return errorf("exec: argument {} cannot be passed safely to a batch file", quote(argv[i]));
    }
  }
  return Error();
}

}  // namespace orvane::platform
