#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/posix/posix_util.h"

namespace orvane::platform {

namespace posix {

namespace {
// strerror_r is the GNU variant (returns char*) on glibc, the POSIX one
// (returns int) elsewhere; these overloads take either.
[[maybe_unused]] const char* pickStrerror(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* pickStrerror(const char* text, const char*) { return text; }
}  // namespace

std::chrono::system_clock::time_point fromTimespec(const struct timespec& ts) {
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

TimeSpecPair modTimeOnly(std::chrono::system_clock::time_point t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  TimeSpecPair p{};
  p.times[0].tv_sec = 0;
  p.times[0].tv_nsec = UTIME_OMIT;
  p.times[1].tv_sec = static_cast<time_t>(secs);
  p.times[1].tv_nsec = static_cast<long>(rem);
  return p;
}

std::string errnoText(int err) {
  char buf[256] = {0};
  const char* text = pickStrerror(strerror_r(err, buf, sizeof buf), buf);
  std::string s = text ? text : "errno " + std::to_string(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::mutex& envMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace posix

const char* platformName() { return "linux"; }

int localUtcOffsetSeconds(std::time_t t) {
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

int64_t processId() { return static_cast<int64_t>(getpid()); }

Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return Error::New("executable path: " + posix::errnoText(ec.value()));
  return p;
}

Account currentAccount() {
  Account account;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->pw_name != nullptr) account.username = found->pw_name;
    return account;
  }
}

std::optional<std::string> getEnv(const std::string& name) {
  std::lock_guard<std::mutex> lock(posix::envMutex());
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void setEnv(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(posix::envMutex());
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnv(const std::string& name) {
  std::lock_guard<std::mutex> lock(posix::envMutex());
  ::unsetenv(name.c_str());
}

namespace {

// Write end of the self-pipe the signal handler reports to.
int g_signal_pipe_w = -1;

extern "C" void onShutdownSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe only drops signals that would be absorbed anyway.
  ssize_t r = write(g_signal_pipe_w, &b, 1);
  (void)r;
  errno = saved;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return "signal";
  }
}

}  // namespace

void notifyShutdownSignals(std::function<void(const std::string& signal_name)> on_signal) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Writes to a closed peer must fail with EPIPE, not end the process.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    int fl = fcntl(fds[1], F_GETFL);
    fcntl(fds[1], F_SETFL, fl | O_NONBLOCK);
    g_signal_pipe_w = fds[1];

    std::thread([read_fd = fds[0], cb = std::move(on_signal)] {
      unsigned char b = 0;
      ssize_t n;
      do {
        n = read(read_fd, &b, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 1 && cb) {
        try {
          cb(signalName(b));
        } catch (...) {
        }
      }
      // Later signals are absorbed: keep the pipe drained.
      for (;;) {
        n = read(read_fd, &b, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
      }
    }).detach();

    struct sigaction sa {};
    sa.sa_handler = onShutdownSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  });
}

void keepFreedMemoryForReuse() {
#ifdef __GLIBC__
  // Fixed thresholds (no adaptive ones): blocks of 1 MiB and more still
  // come from and go back to the system at once; below that, up to 8 MiB
  // free at the top of a heap is kept.
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
  });
#endif
}

}  // namespace orvane::platform
