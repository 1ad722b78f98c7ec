// Unix-domain stream sockets. Every descriptor is non-blocking and waits
// happen in poll(), together with an eventfd that deadline changes and Close
// signal, so a blocked call notices both at once.
#include "platform/stream.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/guarded.h"
#include "platform/posix/posix_util.h"

namespace orvane::platform {

namespace {

Error sysError(const std::string& op, int err) {
  return Error::New(op + ": " + posix::errnoText(err));
}

// Milliseconds for poll(): -1 without a deadline, rounded up so that a wait
// never ends before the deadline.
int pollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // poll() takes an int, so a very long wait is cut to INT_MAX. Read, Write and Accept work out
  // the time left again each round, so for them a shortened wait only costs another turn.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool passed(std::optional<Clock::time_point> deadline) {
  return deadline && Clock::now() >= *deadline;
}

// An eventfd used to wake a poll() in another thread.
class Waker {
 public:
  // Non-blocking, so that drain() on a zero counter returns at once instead of hanging.
  Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Adds one to the counter, which stays readable until drained, so a notify that comes just
  // before the poll() still wakes it. Several notifies add up, and one drain() clears them
  // together.
  void notify() {
    uint64_t one = 1;
    ssize_t r = ::write(fd_, &one, sizeof one);
    (void)r;
  }
  void drain() {
    uint64_t v;
    ssize_t r = ::read(fd_, &v, sizeof v);
    (void)r;
  }

 private:
  int fd_;
};

// Socket descriptors for Guarded: Close shuts the socket down, which wakes
// calls blocked on it.
struct FdOps {
  using Handle = int;
  static int invalid() { return -1; }
  static void close(int fd) { ::close(fd); }
  // shutdown() ends the traffic but keeps the descriptor number taken, so a call still blocked on
  // it cannot end up on an unrelated, newly opened file.
  static void interrupt(int fd) { ::shutdown(fd, SHUT_RDWR); }
};
using GuardedFd = Guarded<FdOps>;
using FdUse = GuardedUse<FdOps>;

// Each direction has its own waker and deadline, so a blocked reader and a blocked writer cannot
// swallow each other's wake-ups.
class UnixStream final : public Stream {
 public:
  UnixStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~UnixStream() override { Close(); }

  // The constructor cannot return an error, so makeStream asks here whether both eventfds were
  // created before it hands the stream out.
  bool ready() const { return read_wake_.ok() && write_wake_.ok(); }

  Result<size_t> Read(void* buf, size_t n) override {
    FdUse use(fd_);
    if (!use) return opError("read", kErrClosed);
    // Without this, recv() with a zero length would return 0 and be taken for the end of the
    // stream.
    if (n == 0) return size_t{0};
    for (;;) {
      // Fetched anew each round, so a deadline set while poll() waits counts after the wake-up. An
      // expired deadline wins even when data is already there.
      auto deadline = readDeadline();
      if (passed(deadline)) return opError("read", kErrTimeout);
      struct pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {read_wake_.fd(), POLLIN, 0}};
      int r = ::poll(fds, 2, pollTimeout(deadline));
      // Comes before the poll() result is used, because Close shuts the socket down and that would
      // otherwise look like the peer hanging up.
      if (fd_.closed()) return opError("read", kErrClosed);
      if (r < 0) {
        if (errno == EINTR) continue;
        return opError("read", sysError("poll", errno));
      }
      // An undrained eventfd stays readable, and each later poll() would return at once and spin.
      if (fds[1].revents != 0) read_wake_.drain();
      // A poll() timeout and a bare wake-up both land here; the top of the loop decides whether
      // the deadline has passed. A hang-up or socket error does set revents, and recv() below then
      // reports it.
      if (fds[0].revents == 0) continue;
      ssize_t got = ::recv(fd_.get(), buf, n, MSG_DONTWAIT);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return fd_.closed() ? opError("read", kErrClosed) : kErrEOF;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return opError("read", Error::New(posix::errnoText(errno)));
    }
  }

  Error Write(const void* buf, size_t n) override {
    FdUse use(fd_);
    if (!use) return opError("write", kErrClosed);
    const char* p = static_cast<const char*>(buf);
    // Sends first and polls only when the socket buffer is full. Success means all n bytes were
    // accepted by the socket; after an error some may already have gone out, and the caller is not
    // told how many.
    while (n > 0) {
      auto deadline = writeDeadline();
      if (passed(deadline)) return opError("write", kErrTimeout);
      // With MSG_NOSIGNAL a vanished peer gives EPIPE here instead of a SIGPIPE, which by default
      // ends the process.
      ssize_t w = ::send(fd_.get(), p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        p += w;
        n -= static_cast<size_t>(w);
        continue;
      }
      if (fd_.closed()) return opError("write", kErrClosed);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return opError("write", Error::New(posix::errnoText(errno)));
      }
      struct pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {write_wake_.fd(), POLLIN, 0}};
      int r = ::poll(fds, 2, pollTimeout(deadline));
      if (r < 0 && errno != EINTR) return opError("write", sysError("poll", errno));
      if (r > 0 && fds[1].revents != 0) write_wake_.drain();
    }
    return Error();
  }

  void SetReadDeadline(std::optional<Clock::time_point> t) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      read_deadline_ = t;
    }
    // Must follow the store: a reader woken earlier could fetch the old deadline and go back to
    // sleep. With no reader waiting, the signal stays pending and costs the next Read at most an
    // extra round.
    read_wake_.notify();
  }

  void SetWriteDeadline(std::optional<Clock::time_point> t) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      write_deadline_ = t;
    }
    write_wake_.notify();
  }

  void Close() override {
    // The descriptor is closed before the wake-ups, so that a woken call finds closed() true and
    // returns kErrClosed.
    if (fd_.close()) {
      read_wake_.notify();
      write_wake_.notify();
    }
  }

  // dialStream does not bind its own end to a name, so the listener's path stands for both
  // addresses.
  std::string LocalAddr() const override { return path_; }
  std::string RemoteAddr() const override { return path_; }

 private:
  std::optional<Clock::time_point> readDeadline() {
    std::lock_guard<std::mutex> lock(mu_);
    return read_deadline_;
  }
  std::optional<Clock::time_point> writeDeadline() {
    std::lock_guard<std::mutex> lock(mu_);
    return write_deadline_;
  }
  // "read unix /path: i/o timeout", keeping `inner` reachable.
  Error opError(const char* op, const Error& inner) const {
    return wrapf(inner, "{} unix {}: {}", op, path_, inner.message());
  }

  GuardedFd fd_;
  std::string path_;
  Waker read_wake_;
  Waker write_wake_;
  // Guards the two deadlines only; it is not held during poll(), so a deadline can be changed
  // while a call is blocked.
  std::mutex mu_;
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
};

// Takes over `fd` in every case: if the eventfds are missing, destroying the stream closes it, so
// callers must not close it again.
Result<std::unique_ptr<Stream>> makeStream(int fd, const std::string& path) {
  auto s = std::make_unique<UnixStream>(fd, path);
  if (!s->ready()) return sysError("eventfd", errno);
  return std::unique_ptr<Stream>(std::move(s));
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The path must leave room for the final NUL that memset provides: with a 108-byte sun_path, 107
  // characters fit and 108 do not. An empty path would leave a leading NUL, which on Linux does
  // not name a file.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// True when a socket file at `path` has no listener behind it.
bool staleSocket(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  // Only a refusal or a file that has vanished counts as stale. Other failures, such as EAGAIN
  // from a full backlog, may mean a live listener, so its file is left alone.
  return rc != 0 && (err == ECONNREFUSED || err == ENOENT);
}

// Only Close signals wake_, and Accept never drains it, so every blocked Accept sees the signal.
class UnixListener final : public StreamListener {
 public:
  UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~UnixListener() override { Close(); }

  bool ready() const { return wake_.ok(); }

  Result<std::unique_ptr<Stream>> Accept(std::optional<Clock::time_point> deadline) override {
    FdUse use(fd_);
    if (!use) return opError(kErrClosed);
    for (;;) {
      if (passed(deadline)) return opError(kErrTimeout);
      struct pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      int r = ::poll(fds, 2, pollTimeout(deadline));
      if (fd_.closed()) return opError(kErrClosed);
      if (r < 0) {
        if (errno == EINTR) continue;
        return opError(sysError("poll", errno));
      }
      if (r == 0 || fds[0].revents == 0) continue;
      // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so both flags
      // are asked for again.
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) return makeStream(c, path_);
      // The connection may have been dropped by the client or taken by another Accept; the
      // listener itself still works, so keep waiting.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return opError(Error::New(posix::errnoText(errno)));
    }
  }

  void Close() override {
    // The unlink depends on close() reporting true, so a repeated Close does not remove a file
    // that a newer listener may have bound at the same path.
    if (fd_.close()) {
      wake_.notify();
      ::unlink(path_.c_str());
    }
  }

  const std::string& Path() const override { return path_; }

 private:
  Error opError(const Error& inner) const {
    return wrapf(inner, "accept unix {}: {}", path_, inner.message());
  }

  GuardedFd fd_;
  std::string path_;
  Waker wake_;
};

}  // namespace

std::string defaultSocketPath() { return "/run/orvane/agent-ipc.sock"; }

Result<std::unique_ptr<Stream>> dialStream(const std::string& path,
                                           std::chrono::milliseconds timeout) {
  auto fail = [&](const Error& e) -> Error {
    return wrapf(e, "dial pipe {}: {}", path, e.message());
  };
  sockaddr_un addr{};
  if (!fillAddress(path, &addr)) return fail(Error::New("connect: invalid socket path"));
  // One deadline covers all attempts together, not each one. Even a zero timeout gets one
  // connect(), since the time is checked only afterwards.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(sysError("socket", errno));
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) err = errno;
    if (err == EINPROGRESS) {
      struct pollfd p = {fd, POLLOUT, 0};
      int r;
      do {
        r = ::poll(&p, 1, pollTimeout(deadline));
      } while (r < 0 && errno == EINTR);
      if (r == 0) {
        ::close(fd);
        return fail(kErrTimeout);
      }
      socklen_t len = sizeof err;
      // Writability only says that the connect has finished; SO_ERROR tells how, and leaves 0 in
      // err on success.
      if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) {
      auto s = makeStream(fd, path);
      if (!s.ok()) return fail(s.error());
      return s;
    }
    ::close(fd);
    if (err == EINTR) continue;
    if (err != EAGAIN) return fail(sysError("connect", err));
    // The listener's backlog is full: try again until the time is up.
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return fail(kErrTimeout);
    // Never sleeps past the deadline: with 4 ms left it waits 4 ms, not 10.
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(10)));
  }
}

Result<std::unique_ptr<StreamListener>> listenStream(const std::string& path) {
  auto fail = [&](const Error& e) -> Error {
    return wrapf(e, "listen unix {}: {}", path, e.message());
  };
  sockaddr_un addr{};
  if (!fillAddress(path, &addr)) return fail(Error::New("bind: invalid socket path"));

  struct stat st {};
  // Clears away only a socket file that nobody listens on. A regular file, a symlink or a live
  // socket stays, and bind() then fails.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && staleSocket(addr)) {
    ::unlink(path.c_str());
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(sysError("socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("bind", e));
  }
  // Only the owner may connect; nobody can before listen().
  const char* step = "chmod";
  bool ok = ::chmod(path.c_str(), 0600) == 0;
  if (ok) {
    step = "listen";
    ok = ::listen(fd, SOMAXCONN) == 0;
  }
  if (!ok) {
    // Saved first, because close() and unlink() may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(sysError(step, e));
  }
  auto l = std::make_unique<UnixListener>(fd, path);
  if (!l->ready()) return fail(sysError("eventfd", errno));
  return std::unique_ptr<StreamListener>(std::move(l));
}

}  // namespace orvane::platform
