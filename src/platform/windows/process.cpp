// Child processes through CreateProcessW: no shell, the argument vector
// joined by the quoting rules that CommandLineToArgvW undoes, and only the
// three standard handles inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST, with
// the handles made inheritable only while the process is created, under one
// lock). Captured output comes through overlapped named pipes that one loop
// drains together, so a child filling one pipe never blocks on it while we
// wait on the other.
//
// Children started by spawnProcess get a process group of their own
// (CREATE_NEW_PROCESS_GROUP): Interrupt sends Ctrl+Break to that group,
// since Windows delivers Ctrl+C only to a whole console. runProcess
// children stay in our group and end with us on a console's Ctrl+C.
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/cmdline.h"
#include "platform/crypto.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace orvane::platform {

const Error kErrExecNotFound = Error::New("executable file not found in %PATH%");

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isSeparator(char c) { return c == '\\' || c == '/' || c == ':'; }

bool isFile(const std::string& path) {
  DWORD a = ::GetFileAttributesW(fsPath(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Extensions from PATHEXT, lower case with the dot.
std::vector<std::string> executableExtensions() {
  std::string list = getEnv("PATHEXT").value_or("");
  if (list.empty()) list = ".com;.exe;.bat;.cmd";
  std::vector<std::string> exts;
  size_t begin = 0;
  for (;;) {
    size_t end = list.find(';', begin);
    std::string e = lower(list.substr(begin, end == std::string::npos ? end : end - begin));
    if (!e.empty()) exts.push_back(e[0] == '.' ? e : "." + e);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return exts;
}

// `file` itself when it ends in one of `exts`, else `file` plus the first
// extension that names a file.
std::optional<std::string> findExecutable(const std::string& file,
                                          const std::vector<std::string>& exts) {
  auto dot = file.find_last_of(".\\/:");
  if (dot != std::string::npos && file[dot] == '.') {
    std::string ext = lower(file.substr(dot));
    if (std::find(exts.begin(), exts.end(), ext) != exts.end() && isFile(file)) return file;
  }
  for (const auto& ext : exts) {
    if (isFile(file + ext)) return file + ext;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  auto notFound = [&] {
    return wrapf(kErrExecNotFound, "exec: \"{}\": {}", name, kErrExecNotFound.message());
  };
  if (name.empty()) return notFound();
  const auto exts = executableExtensions();
  if (std::any_of(name.begin(), name.end(), isSeparator)) {
    // A path: completed with an extension where one is missing, else left
    // for CreateProcess to report.
    return findExecutable(name, exts).value_or(name);
  }
  // The current folder is not searched: a file dropped there must not
  // shadow a system tool.
  std::string path = getEnv("PATH").value_or("");
  size_t begin = 0;
  for (;;) {
    size_t end = path.find(';', begin);
    std::string dir = path.substr(begin, end == std::string::npos ? end : end - begin);
    dir.erase(std::remove(dir.begin(), dir.end(), '"'), dir.end());
    if (!dir.empty()) {
      if (!isSeparator(dir.back())) dir += '\\';
      if (auto found = findExecutable(dir + name, exts)) return *found;
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return notFound();
}

namespace {

// Serialises the moments in which handles are inheritable.
std::mutex& spawnMutex() {
  static std::mutex mu;
  return mu;
}

Result<win::Handle> duplicate(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return win::Handle();
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return win::lastError("duplicate handle");
  }
  return win::Handle(dup);
}

Result<win::Handle> openNul(DWORD access) {
  win::Handle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) return win::lastError("open NUL");
  return h;
}

// The server end (ours, overlapped) and client end (the child's) of a pipe
// that carries one captured stream.
struct CapturePipe {
  win::Handle ours;
  win::Handle child;
};

Result<CapturePipe> newCapturePipe() {
  static std::atomic<uint64_t> counter{0};
  uint64_t nonce = 0;
  if (auto r = randomBytes(sizeof nonce); r.ok()) std::memcpy(&nonce, r->data(), sizeof nonce);
  std::wstring name = L"\\\\.\\pipe\\orvane-output-" + std::to_wstring(::GetCurrentProcessId()) +
                      L"-" + std::to_wstring(++counter) + L"-" + std::to_wstring(nonce);
  CapturePipe p;
  p.ours = win::Handle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024,
      64 * 1024, 0, nullptr));
  if (!p.ours.valid()) return win::lastError("pipe");
  p.child = win::Handle(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  if (!p.child.valid()) return win::lastError("pipe");
  return p;
}

// What the child gets for one output stream; `capture` is set for Capture.
Result<win::Handle> outputHandle(Output mode, const std::string& path, DWORD std_id,
                                 win::Handle* capture) {
  switch (mode) {
    case Output::Inherit: return duplicate(::GetStdHandle(std_id));
    case Output::ToStderr: return duplicate(::GetStdHandle(STD_ERROR_HANDLE));
    case Output::Null: return openNul(GENERIC_WRITE);
    case Output::File: {
      if (path.empty()) return Error::New("exec: output file not named");
      win::Handle h(::CreateFileW(fsPath(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!h.valid()) return win::lastError("open " + path);
      return h;
    }
    case Output::Capture: {
      auto p = newCapturePipe();
      if (!p.ok()) return p.error();
      *capture = std::move(p->ours);
      return std::move(p->child);
    }
  }
  return win::Handle();
}

// NAME=VALUE entries of the inherited environment with the options' changes,
// as a sorted UTF-16 block. Names compare without regard to case.
std::vector<wchar_t> environmentBlock(const ProcessOptions& opts) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(env);
  }
  // Entries such as "=C:=C:\dir" start with "=": their name runs to the second one.
  auto nameOf = [](const std::wstring& entry) { return entry.substr(0, entry.find(L'=', 1)); };
  auto same = [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  auto drop = [&](const std::wstring& name) {
    std::erase_if(entries, [&](const std::wstring& e) { return same(nameOf(e), name); });
  };
  for (const auto& name : opts.unset_env) drop(win::widen(name));
  for (const auto& [name, value] : opts.env) {
    drop(win::widen(name));
    entries.push_back(win::widen(name) + L"=" + win::widen(value));
  }
  std::stable_sort(
      entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
        std::wstring na = nameOf(a), nb = nameOf(b);
        return ::CompareStringOrdinal(na.c_str(), static_cast<int>(na.size()), nb.c_str(),
                                      static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::vector<wchar_t> block;
  for (const auto& e : entries) {
    block.insert(block.end(), e.begin(), e.end());
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct Started {
  win::Handle process;
  DWORD pid = 0;
  win::Handle out;  // our end of the stdout capture (also stderr when combined)
  win::Handle err;  // our end of the stderr capture
};

Result<Started> start(const std::vector<std::string>& argv, const ProcessOptions& opts,
                      bool new_group) {
  if (argv.empty() || argv[0].empty()) return Error::New("exec: no command");
  auto program = lookPath(argv[0]);
  if (!program.ok()) return program.error();
  if (isBatchFile(*program)) {
    if (auto err = checkBatchArguments(argv)) return err;
  }
  auto line = buildCommandLine(argv);
  if (!line.ok()) return line.error();
  std::wstring command_line = win::widen(*line);

  std::wstring workdir;
  if (!opts.workdir.empty()) {
    workdir = win::widen(opts.workdir);
    DWORD a = ::GetFileAttributesW(workdir.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return win::lastError("chdir " + opts.workdir);
    if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Error::New("chdir " + opts.workdir + ": not a directory");
    }
  }

  Started st;
  auto in = openNul(GENERIC_READ);  // the child reads nothing from us
  if (!in.ok()) return in.error();
  auto out = outputHandle(opts.stdout_mode, opts.stdout_path, STD_OUTPUT_HANDLE, &st.out);
  if (!out.ok()) return out.error();
  Result<win::Handle> err = win::Handle();
  if (!opts.combine_output) {
    err = outputHandle(opts.stderr_mode, opts.stderr_path, STD_ERROR_HANDLE, &st.err);
    if (!err.ok()) return err.error();
  }
  HANDLE std_in = in->get();
  HANDLE std_out = out->get();
  HANDLE std_err = opts.combine_output ? std_out : err->get();

  std::vector<HANDLE> inherited;
  for (HANDLE h : {std_in, std_out, std_err}) {
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_in;
  si.StartupInfo.hStdOutput = std_out;
  si.StartupInfo.hStdError = std_err;
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_buf(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buf.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    return win::lastError("fork/exec " + *program);
  }
  struct ListCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~ListCleanup() { ::DeleteProcThreadAttributeList(l); }
  } cleanup{list};
  if (!inherited.empty() &&
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return win::lastError("fork/exec " + *program);
  }
  si.lpAttributeList = list;

  std::vector<wchar_t> env;
  if (!opts.env.empty() || !opts.unset_env.empty()) env = environmentBlock(opts);

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (new_group) flags |= CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard<std::mutex> lock(spawnMutex());
    for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    BOOL ok = ::CreateProcessW(win::widen(*program).c_str(), command_line.data(), nullptr, nullptr,
                               inherited.empty() ? FALSE : TRUE, flags,
                               env.empty() ? nullptr : env.data(),
                               workdir.empty() ? nullptr : workdir.c_str(), &si.StartupInfo, &pi);
    DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
    for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (!ok) return win::codeError("fork/exec " + *program, code);
  }
  ::CloseHandle(pi.hThread);
  st.process = win::Handle(pi.hProcess);
  st.pid = pi.dwProcessId;
  return st;  // the child's ends close here, with `in`, `out` and `err`
}

// One captured stream, read through overlapped I/O. Not movable: the
// kernel writes into `ov` and `buf` while a read is pending.
class OutputReader {
 public:
  OutputReader(win::Handle h, std::string* sink)
      : h_(std::move(h)), event_(win::newEvent()), sink_(sink), buf_(64 * 1024) {
    done_ = !h_.valid() || !event_.valid();
  }
  ~OutputReader() { cancel(); }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  bool done() const { return done_; }
  HANDLE event() const { return event_.get(); }

  // Reads until a read is pending or the stream has ended.
  void pump() {
    while (!done_ && !pending_) {
      ov_ = OVERLAPPED{};
      ov_.hEvent = event_.get();
      if (::ReadFile(h_.get(), buf_.data(), static_cast<DWORD>(buf_.size()), nullptr, &ov_) ||
          ::GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
        if (!HasOverlappedIoCompleted(&ov_)) return;
      } else {
        done_ = true;  // end of output (or a read error, which ends it too)
        return;
      }
      collect();
    }
  }

  // Takes the result of a completed read.
  void collect() {
    DWORD n = 0;
    BOOL ok = ::GetOverlappedResult(h_.get(), &ov_, &n, TRUE);
    pending_ = false;
    sink_->append(buf_.data(), n);
    if (!ok && ::GetLastError() != ERROR_MORE_DATA) done_ = true;
  }

  void cancel() {
    if (pending_) {
      ::CancelIoEx(h_.get(), &ov_);
      DWORD n = 0;
      ::GetOverlappedResult(h_.get(), &ov_, &n, TRUE);
      pending_ = false;
    }
    done_ = true;
  }

 private:
  win::Handle h_;
  win::Handle event_;
  std::string* sink_;
  std::vector<char> buf_;
  OVERLAPPED ov_{};
  bool pending_ = false;
  bool done_ = false;
};

int exitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

// Slice for noticing a cancelled context while a child runs.
constexpr DWORD kCancelPollMs = 50;

Error cancelChild(HANDLE process, const std::string& name, const Context& ctx) {
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
  return wrap("run " + name, ctx.err());
}

class WinChild final : public ChildProcess {
 public:
  WinChild(win::Handle process, DWORD pid) : process_(std::move(process)), pid_(pid) {}

  int64_t Pid() const override { return static_cast<int64_t>(pid_); }

  Result<int> Wait() override {
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      return win::lastError("wait");
    }
    return code();
  }

  std::optional<int> WaitFor(std::chrono::milliseconds timeout) override {
    auto ms = std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1);
    if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    return code();
  }

  Error Interrupt() override {
    if (finished()) return Error::New("os: process already finished");
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_)) return win::lastError("interrupt");
    return Error();
  }

  Error Kill() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished()) return Error::New("os: process already finished");
    if (!::TerminateProcess(process_.get(), 1)) {
      if (finished()) return Error::New("os: process already finished");
      return win::lastError("kill");
    }
    killed_ = true;
    return Error();
  }

 private:
  bool finished() const { return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }
  int code() {
    std::lock_guard<std::mutex> lock(mu_);
    return killed_ ? -1 : exitCodeOf(process_.get());
  }

  win::Handle process_;  // held open, so the pid cannot be reused meanwhile
  const DWORD pid_;
  std::mutex mu_;
  bool killed_ = false;
};

}  // namespace

Result<RunResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts,
                             const Context& ctx) {
  const std::string name = argv.empty() ? std::string() : argv[0];
  if (auto e = ctx.err()) return wrap("run " + name, e);
  auto started = start(argv, opts, /*new_group=*/false);
  if (!started.ok()) return started.error();
  HANDLE process = started->process.get();

  RunResult result;
  OutputReader out(std::move(started->out), &result.out);
  OutputReader err(std::move(started->err), &result.err);
  while (!out.done() || !err.done()) {
    if (ctx.done()) {
      out.cancel();
      err.cancel();
      return cancelChild(process, name, ctx);
    }
    out.pump();
    err.pump();
    HANDLE waits[2];
    OutputReader* readers[2];
    DWORD n = 0;
    for (OutputReader* r : {&out, &err}) {
      if (!r->done()) {
        waits[n] = r->event();
        readers[n++] = r;
      }
    }
    if (n == 0) break;
    DWORD w = ::WaitForMultipleObjects(n, waits, FALSE, kCancelPollMs);
    if (w >= WAIT_OBJECT_0 && w < WAIT_OBJECT_0 + n) readers[w - WAIT_OBJECT_0]->collect();
  }

  for (;;) {
    DWORD w = ::WaitForSingleObject(process, kCancelPollMs);
    if (w == WAIT_OBJECT_0) break;
    if (w != WAIT_TIMEOUT) return win::lastError("wait");
    if (ctx.done()) return cancelChild(process, name, ctx);
  }
  result.exit_code = exitCodeOf(process);
  return result;
}

Result<std::unique_ptr<ChildProcess>> spawnProcess(const std::vector<std::string>& argv,
                                                   const ProcessOptions& opts) {
  if (opts.stdout_mode == Output::Capture ||
      (!opts.combine_output && opts.stderr_mode == Output::Capture)) {
    return Error::New("spawn: output capture is only available from runProcess");
  }
  auto started = start(argv, opts, /*new_group=*/true);
  if (!started.ok()) return started.error();
  return std::unique_ptr<ChildProcess>(
      std::make_unique<WinChild>(std::move(started->process), started->pid));
}

}  // namespace orvane::platform
