// A Windows child program for the process-runner tests. Each argument is one
// step, run in order:
//   argv          print every later argument as CommandLineToArgvW splits
//                 the command line, one line of UTF-8 hex each, then stop
//   out:TEXT      write TEXT and a line feed to standard output
//   err:TEXT      the same on standard error
//   bigout:N      write N bytes to standard output ("bigerr:N": standard error)
//   env:NAME      print the variable's value, or <unset>
//   cwd           print the current folder
//   sleep:MS      sleep
//   signals       print "ready", wait up to 30 s for a console shutdown
//                 signal, print "signal:NAME" and exit 0 (3 without one)
//   exit:N        exit with status N
// Output goes through WriteFile, so no line ends are translated.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace {

void write(DWORD std_id, const std::string& s) {
  HANDLE h = GetStdHandle(std_id);
  size_t done = 0;
  while (done < s.size()) {
    DWORD n = 0;
    if (!WriteFile(h, s.data() + done, static_cast<DWORD>(s.size() - done), &n, nullptr)) return;
    done += n;
  }
}

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

int printArgv(int from) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  for (int i = from; i < argc; ++i) write(STD_OUTPUT_HANDLE, hex(utf8(argv[i])) + "\n");
  LocalFree(argv);
  return 0;
}

int waitForSignal() {
  std::mutex mu;
  std::condition_variable cv;
  std::string name;
  orvane::platform::notifyShutdownSignals([&](const std::string& n) {
    std::lock_guard<std::mutex> lock(mu);
    name = n;
    cv.notify_all();
  });
  write(STD_OUTPUT_HANDLE, "ready\n");
  std::unique_lock<std::mutex> lock(mu);
  if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return !name.empty(); })) return 3;
  write(STD_OUTPUT_HANDLE, "signal:" + name + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    auto colon = step.find(':');
    std::string op = step.substr(0, colon);
    std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (op == "argv") return printArgv(i + 1);
    if (op == "out") write(STD_OUTPUT_HANDLE, arg + "\n");
    if (op == "err") write(STD_ERROR_HANDLE, arg + "\n");
    if (op == "bigout") write(STD_OUTPUT_HANDLE, std::string(std::stoul(arg), 'o'));
    if (op == "bigerr") write(STD_ERROR_HANDLE, std::string(std::stoul(arg), 'e'));
    if (op == "env")
      write(STD_OUTPUT_HANDLE, orvane::platform::getEnv(arg).value_or("<unset>") + "\n");
    if (op == "cwd") {
      wchar_t buf[MAX_PATH * 4];
      DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buf);
      buf[n < MAX_PATH * 4 ? n : 0] = L'\0';
      write(STD_OUTPUT_HANDLE, utf8(buf) + "\n");
    }
    if (op == "sleep") Sleep(static_cast<DWORD>(std::stoul(arg)));
    if (op == "signals") return waitForSignal();
    if (op == "exit") return std::stoi(arg);
  }
  return 0;
}
