// Child processes through posix_spawn: no shell, no inherited descriptors
// beyond 0-2 (everything else here is opened with O_CLOEXEC), signal
// dispositions and mask reset to defaults in the child.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/posix/posix_util.h"

extern char** environ;

namespace orvane::platform {

const Error kErrExecNotFound = Error::New("executable file not found in $PATH");

namespace {

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Blocks until `pid` has exited and reaps it.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exitCodeOf(status);
}

// Reaps `pid` if it has exited.
std::optional<int> tryReap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return exitCodeOf(status);
  if (r < 0) return -1;  // not our child any more; nothing to wait for
  return std::nullopt;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The inherited environment with the options' changes applied.
std::vector<std::string> childEnvironment(const ProcessOptions& opts) {
  std::vector<std::string> env;
  {
    std::lock_guard<std::mutex> lock(posix::envMutex());
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  auto drop = [&env](const std::string& name) {
    std::erase_if(env, [&](const std::string& kv) {
      return kv.size() > name.size() && kv[name.size()] == '=' &&
             kv.compare(0, name.size(), name) == 0;
    });
  };
  for (const auto& name : opts.unset_env) drop(name);
  for (const auto& [name, value] : opts.env) {
    drop(name);
    env.push_back(std::string(name).append("=").append(value));
  }
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  int r = -1;
  int w = -1;
  void closeRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

struct Started {
  pid_t pid = -1;
  int out = -1;  // read end of the stdout capture (also stderr when combined)
  int err = -1;  // read end of the stderr capture
};

// Owns the spawn attribute objects for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    out.closeRead();
    out.closeWrite();
    err.closeRead();
    err.closeWrite();
  }
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  Pipe out;
  Pipe err;
};

Error setupOutput(SpawnSetup& s, int target, Output mode, const std::string& path, Pipe& pipe) {
  switch (mode) {
    case Output::File:
      if (path.empty()) return Error::New("exec: output file not named");
      posix_spawn_file_actions_addopen(&s.actions, target, path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      return Error();
    case Output::Inherit: return Error();
    case Output::Null:
      posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", O_WRONLY, 0);
      return Error();
    case Output::ToStderr:
      if (target != STDERR_FILENO)
        posix_spawn_file_actions_adddup2(&s.actions, STDERR_FILENO, target);
      return Error();
    case Output::Capture: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return Error::New("pipe: " + posix::errnoText(errno));
      pipe.r = fds[0];
      pipe.w = fds[1];
      posix_spawn_file_actions_adddup2(&s.actions, pipe.w, target);
      return Error();
    }
  }
  return Error();
}

Result<Started> start(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty() || argv[0].empty()) return Error::New("exec: no command");
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = lookPath(program);
    if (!found.ok()) return found.error();
    program = *found;
  }
  if (!opts.workdir.empty()) {
    struct stat st {};
    if (::stat(opts.workdir.c_str(), &st) != 0) {
      return Error::New("chdir " + opts.workdir + ": " + posix::errnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Error::New("chdir " + opts.workdir + ": not a directory");
  }

  SpawnSetup s;
  // The child reads nothing from us.
  posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (auto e = setupOutput(s, STDOUT_FILENO, opts.stdout_mode, opts.stdout_path, s.out)) return e;
  if (opts.combine_output) {
    posix_spawn_file_actions_adddup2(&s.actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (auto e = setupOutput(s, STDERR_FILENO, opts.stderr_mode, opts.stderr_path, s.err)) {
    return e;
  }
  if (!opts.workdir.empty()) {
    posix_spawn_file_actions_addchdir_np(&s.actions, opts.workdir.c_str());
  }
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  // Descriptors without O_CLOEXEC (inherited ones, or opened by libraries
  // such as iostreams) must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
#endif

  // Ignored signals (SIGPIPE here) would stay ignored across exec; the child
  // starts with default dispositions and nothing blocked.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(opts);
  auto c_args = cStrings(args);
  auto c_env = cStrings(env);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, c_args.data(), c_env.data());
  if (rc != 0) return Error::New("fork/exec " + program + ": " + posix::errnoText(rc));

  Started st;
  st.pid = pid;
  st.out = std::exchange(s.out.r, -1);
  st.err = std::exchange(s.err.r, -1);
  return st;  // the write ends close with `s`
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Kills and reaps a child whose context ended.
Error cancelChild(pid_t pid, const std::string& name, const Context& ctx) {
  ::kill(pid, SIGKILL);
  reap(pid);
  return wrap("run " + name, ctx.err());
}

// Slice for noticing a cancelled context while a child runs.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  ~PosixChild() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) {
      // Nobody waits any more; reap in the background so no zombie stays.
      std::thread([pid = pid_] { reap(pid); }).detach();
    }
  }

  int64_t Pid() const override { return pid_; }

  Result<int> Wait() override {
    // Wait without reaping, so that Kill (which reaps nothing) never signals
    // a recycled pid: the pid stays ours until reaped under the lock.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) {
      code_ = reap(pid_);
      reaped_ = true;
    }
    return code_;
  }

  std::optional<int> WaitFor(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!reaped_) {
          if (auto code = tryReap(pid_)) {
            code_ = *code;
            reaped_ = true;
          }
        }
        if (reaped_) return code_;
      }
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return std::nullopt;
      std::this_thread::sleep_for(std::min<Clock::duration>(left, pause));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

  Error Interrupt() override { return signal(SIGINT); }
  Error Kill() override { return signal(SIGKILL); }

 private:
  Error signal(int sig) {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return Error::New("os: process already finished");
    if (::kill(pid_, sig) != 0) return Error::New("kill: " + posix::errnoText(errno));
    return Error();
  }

  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
  int code_ = -1;
};

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  auto notFound = [&] {
    return wrapf(kErrExecNotFound, "exec: \"{}\": {}", name, kErrExecNotFound.message());
  };
  if (name.empty()) return notFound();
  std::string path;
  {
    std::lock_guard<std::mutex> lock(posix::envMutex());
    const char* p = ::getenv("PATH");
    if (p != nullptr) path = p;
  }
  size_t begin = 0;
  for (;;) {
    size_t end = path.find(':', begin);
    std::string dir =
        path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (dir.empty()) dir = ".";  // an empty entry names the current directory
    std::string candidate = std::string(dir).append("/").append(name);
    if (isExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return notFound();
}

Result<RunResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts,
                             const Context& ctx) {
  const std::string name = argv.empty() ? std::string() : argv[0];
  if (auto e = ctx.err()) return wrap("run " + name, e);
  auto started = start(argv, opts);
  if (!started.ok()) return started.error();
  Started st = *started;

  RunResult result;
  for (int fd : {st.out, st.err}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // Drain both pipes together so that a child filling one never blocks on it
  // while we wait on the other.
  char buf[64 * 1024];
  while (st.out >= 0 || st.err >= 0) {
    if (ctx.done()) {
      closeFd(st.out);
      closeFd(st.err);
      return cancelChild(st.pid, name, ctx);
    }
    struct pollfd fds[2];
    std::string* sinks[2];
    int* owners[2];
    nfds_t n = 0;
    if (st.out >= 0) {
      fds[n] = {st.out, POLLIN, 0};
      sinks[n] = &result.out;
      owners[n++] = &st.out;
    }
    if (st.err >= 0) {
      fds[n] = {st.err, POLLIN, 0};
      sinks[n] = &result.err;
      owners[n++] = &st.err;
    }
    int r = ::poll(fds, n, static_cast<int>(kCancelPoll.count()));
    if (r <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      for (;;) {
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          sinks[i]->append(buf, static_cast<size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        closeFd(*owners[i]);  // end of output (or a read error, which ends it too)
        break;
      }
    }
  }

  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto code = tryReap(st.pid)) {
      result.exit_code = *code;
      return result;
    }
    if (ctx.done()) return cancelChild(st.pid, name, ctx);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kCancelPoll);
  }
}

Result<std::unique_ptr<ChildProcess>> spawnProcess(const std::vector<std::string>& argv,
                                                   const ProcessOptions& opts) {
  if (opts.stdout_mode == Output::Capture ||
      (!opts.combine_output && opts.stderr_mode == Output::Capture)) {
    return Error::New("spawn: output capture is only available from runProcess");
  }
  auto started = start(argv, opts);
  if (!started.ok()) return started.error();
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(started->pid));
}

}  // namespace orvane::platform
