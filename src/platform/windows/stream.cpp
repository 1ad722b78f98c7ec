// Named pipes. Every handle is opened for overlapped I/O; a blocked call
// waits on its operation's event together with an event that deadline
// changes and Close signal, so it notices both at once. A wait that ends
// early cancels its own operation with CancelIoEx and awaits the
// cancellation: bytes that arrived meanwhile are returned, never dropped,
// and a timed-out read has consumed nothing.
#include "platform/stream.h"

#include "platform/guarded.h"
// windows.h comes before the other Windows headers.
#include "platform/windows/win_util.h"

#include <sddl.h>

#include <climits>
#include <mutex>

namespace orvane::platform {

namespace {

constexpr DWORD kPipeBufferSize = 64 * 1024;

// Milliseconds to wait: INFINITE without a deadline, rounded up so that a
// wait never ends before the deadline.
DWORD waitMillis(std::optional<Clock::time_point> deadline) {
  if (!deadline) return INFINITE;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

bool passed(std::optional<Clock::time_point> deadline) {
  return deadline && Clock::now() >= *deadline;
}

// Pipe handles for Guarded: Close cancels the handle's pending I/O.
struct HandleOps {
  using Handle = HANDLE;
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { ::CloseHandle(h); }
  static void interrupt(HANDLE h) { ::CancelIoEx(h, nullptr); }
};
using GuardedHandle = Guarded<HandleOps>;
using HandleUse = GuardedUse<HandleOps>;

// How one overlapped operation ended.
struct IoOutcome {
  DWORD bytes = 0;
  DWORD error = ERROR_SUCCESS;  // of the operation itself
  bool timed_out = false;       // cancelled because the deadline passed
  bool closed = false;          // cancelled because the stream was closed
};

class PipeStream final : public Stream {
 public:
  PipeStream(HANDLE h, std::string path)
      : h_(h),
        path_(std::move(path)),
        read_event_(win::newEvent()),
        write_event_(win::newEvent()),
        read_wake_(win::newEvent()),
        write_wake_(win::newEvent()) {}
  ~PipeStream() override { Close(); }

  bool ready() const {
    return read_event_.valid() && write_event_.valid() && read_wake_.valid() && write_wake_.valid();
  }

  Result<size_t> Read(void* buf, size_t n) override {
    HandleUse use(h_);
    if (!use) return opError("read", kErrClosed);
    if (n == 0) return size_t{0};
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    for (;;) {
      if (passed(deadline(read_deadline_))) return opError("read", kErrTimeout);
      IoOutcome r = run(read_event_.get(), read_wake_.get(), read_deadline_, [&](OVERLAPPED* ov) {
        return ::ReadFile(h_.get(), buf, want, nullptr, ov);
      });
      if (r.bytes > 0) return static_cast<size_t>(r.bytes);
      if (r.closed || h_.closed()) return opError("read", kErrClosed);
      if (r.timed_out) return opError("read", kErrTimeout);
      switch (r.error) {
        case ERROR_SUCCESS:  // a zero-length write by the peer
        case ERROR_OPERATION_ABORTED: continue;
        case ERROR_MORE_DATA: return static_cast<size_t>(want);
        case ERROR_BROKEN_PIPE:
        case ERROR_PIPE_NOT_CONNECTED:
        case ERROR_NO_DATA: return kErrEOF;
        default: return opError("read", Error::New(win::errorText(r.error)));
      }
    }
  }

  Error Write(const void* buf, size_t n) override {
    HandleUse use(h_);
    if (!use) return opError("write", kErrClosed);
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      if (passed(deadline(write_deadline_))) return opError("write", kErrTimeout);
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
      IoOutcome r =
          run(write_event_.get(), write_wake_.get(), write_deadline_,
              [&](OVERLAPPED* ov) { return ::WriteFile(h_.get(), p, chunk, nullptr, ov); });
      p += r.bytes;
      n -= r.bytes;
      if (r.closed || h_.closed()) return opError("write", kErrClosed);
      if (r.timed_out) return opError("write", kErrTimeout);
      if (r.error != ERROR_SUCCESS && r.error != ERROR_OPERATION_ABORTED) {
        return opError("write", Error::New(win::errorText(r.error)));
      }
    }
    return Error();
  }

  void SetReadDeadline(std::optional<Clock::time_point> t) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      read_deadline_ = t;
    }
    ::SetEvent(read_wake_.get());
  }

  void SetWriteDeadline(std::optional<Clock::time_point> t) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      write_deadline_ = t;
    }
    ::SetEvent(write_wake_.get());
  }

  void Close() override {
    if (h_.close()) {
      ::SetEvent(read_wake_.get());
      ::SetEvent(write_wake_.get());
    }
  }

  std::string LocalAddr() const override { return path_; }
  std::string RemoteAddr() const override { return path_; }

 private:
  std::optional<Clock::time_point> deadline(const std::optional<Clock::time_point>& d) {
    std::lock_guard<std::mutex> lock(mu_);
    return d;
  }

  // Starts one overlapped operation and waits for it, for the deadline
  // `which` (re-read whenever `wake` is set) and for Close. An operation
  // cut short is cancelled and awaited before this returns, so its buffer
  // is free again and any bytes it moved are counted.
  template <typename Start>
  IoOutcome run(HANDLE event, HANDLE wake, const std::optional<Clock::time_point>& which,
                Start start) {
    IoOutcome out;
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(wake);
    if (h_.closed()) {  // Close signalled before the reset above
      out.closed = true;
      return out;
    }
    if (!start(&ov)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) {
        out.error = err;
        return out;
      }
      for (;;) {
        HANDLE waits[2] = {event, wake};
        DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, waitMillis(deadline(which)));
        if (w == WAIT_OBJECT_0) break;
        if (w == WAIT_OBJECT_0 + 1) {
          ::ResetEvent(wake);
          if (h_.closed()) {
            out.closed = true;
          } else if (!passed(deadline(which))) {
            continue;  // the deadline moved
          } else {
            out.timed_out = true;
          }
        } else {
          out.timed_out = true;  // WAIT_TIMEOUT (or a failed wait)
        }
        ::CancelIoEx(h_.get(), &ov);
        break;
      }
    }
    if (!::GetOverlappedResult(h_.get(), &ov, &out.bytes, TRUE)) out.error = ::GetLastError();
    return out;
  }

  // "read pipe \\.\pipe\x: i/o timeout", keeping `inner` reachable.
  Error opError(const char* op, const Error& inner) const {
    return wrapf(inner, "{} pipe {}: {}", op, path_, inner.message());
  }

  GuardedHandle h_;
  std::string path_;
  win::Handle read_event_;
  win::Handle write_event_;
  win::Handle read_wake_;
  win::Handle write_wake_;
  std::mutex mu_;
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
};

Result<std::unique_ptr<Stream>> makeStream(HANDLE h, const std::string& path) {
  auto s = std::make_unique<PipeStream>(h, path);
  if (!s->ready()) return win::lastError("create event");
  return std::unique_ptr<Stream>(std::move(s));
}

// Owns a security descriptor from ConvertStringSecurityDescriptorToSecurityDescriptorW.
class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  ~SecurityDescriptor() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

  // Full access for the current user, SYSTEM and the Administrators group,
  // nothing for anybody else (a protected DACL inherits no entries).
  Error init() {
    std::wstring sid = win::currentUserSid();
    if (sid.empty()) return win::lastError("read process token");
    std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + sid + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                                nullptr)) {
      return win::lastError("security descriptor");
    }
    attrs_.nLength = sizeof attrs_;
    attrs_.lpSecurityDescriptor = sd_;
    attrs_.bInheritHandle = FALSE;
    return Error();
  }
  SECURITY_ATTRIBUTES* attributes() { return &attrs_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
};

class PipeListener final : public StreamListener {
 public:
  explicit PipeListener(std::string path)
      : path_(std::move(path)),
        name_(win::widen(path_)),
        connect_event_(win::newEvent()),
        wake_(win::newEvent()) {}
  ~PipeListener() override {
    Close();
    std::lock_guard<std::mutex> lock(mu_);
    next_.reset();
  }

  // Creates the first instance; fails when another server owns the name.
  Error init() {
    if (!connect_event_.valid() || !wake_.valid()) return win::lastError("create event");
    if (auto err = security_.init()) return err;
    // FILE_FLAG_FIRST_PIPE_INSTANCE below is the guard; wine ignores it, so
    // an existing pipe (free or busy) is refused here as well.
    if (::WaitNamedPipeW(name_.c_str(), 1) || ::GetLastError() == ERROR_SEM_TIMEOUT) {
      return Error::New("pipe already in use");
    }
    auto first = newInstance(/*first=*/true);
    if (!first.ok()) return first.error();
    next_ = std::move(*first);
    return Error();
  }

  Result<std::unique_ptr<Stream>> Accept(std::optional<Clock::time_point> deadline) override {
    HANDLE h = beginAccept();
    if (h == nullptr) return opError(kErrClosed);
    Error err = connect(h, deadline);
    std::lock_guard<std::mutex> lock(mu_);
    accepting_ = false;
    if (err) {
      if (closed_) next_.reset();
      return opError(err);
    }
    // The connected instance becomes the stream; a fresh one keeps the name
    // alive for the next client (a failure here is retried by Accept).
    win::Handle connected = std::move(next_);
    if (!closed_) {
      auto again = newInstance(/*first=*/false);
      if (again.ok()) next_ = std::move(*again);
    }
    auto s = makeStream(connected.release(), path_);
    if (!s.ok()) return opError(s.error());
    return s;
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    ::SetEvent(wake_.get());
    if (!accepting_) next_.reset();
  }

  const std::string& Path() const override { return path_; }

 private:
  // The instance to connect, or null once closed.
  HANDLE beginAccept() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return nullptr;
    if (!next_.valid()) {
      auto created = newInstance(/*first=*/false);
      if (!created.ok()) return nullptr;
      next_ = std::move(*created);
    }
    accepting_ = true;
    ::ResetEvent(wake_.get());
    return next_.get();
  }

  bool isClosed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  // Waits for a client on instance `h`.
  Error connect(HANDLE h, std::optional<Clock::time_point> deadline) {
    for (;;) {
      if (isClosed()) return kErrClosed;
      if (passed(deadline)) return kErrTimeout;
      OVERLAPPED ov{};
      ov.hEvent = connect_event_.get();
      if (::ConnectNamedPipe(h, &ov)) return Error();
      DWORD err = ::GetLastError();
      if (err == ERROR_PIPE_CONNECTED) return Error();  // the client came first
      if (err == ERROR_NO_DATA) {                       // a client came and went already
        ::DisconnectNamedPipe(h);
        continue;
      }
      if (err != ERROR_IO_PENDING) return Error::New(win::errorText(err));
      HANDLE waits[2] = {connect_event_.get(), wake_.get()};
      DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, waitMillis(deadline));
      if (w != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
      DWORD ignored = 0;
      if (::GetOverlappedResult(h, &ov, &ignored, TRUE)) return Error();  // even if cancelled late
      err = ::GetLastError();
      if (err == ERROR_OPERATION_ABORTED) {
        if (isClosed()) return kErrClosed;
        return kErrTimeout;
      }
      if (err == ERROR_NO_DATA) {
        ::DisconnectNamedPipe(h);
        continue;
      }
      return Error::New(win::errorText(err));
    }
  }

  Result<win::Handle> newInstance(bool first) {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    win::Handle h(::CreateNamedPipeW(
        name_.c_str(), open_mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, security_.attributes()));
    if (!h.valid()) {
      DWORD err = ::GetLastError();
      if (first && err == ERROR_ACCESS_DENIED) return Error::New("pipe already in use");
      return Error::New(win::errorText(err));
    }
    return h;
  }

  Error opError(const Error& inner) const {
    return wrapf(inner, "accept pipe {}: {}", path_, inner.message());
  }

  const std::string path_;
  const std::wstring name_;
  SecurityDescriptor security_;
  win::Handle connect_event_;
  win::Handle wake_;
  std::mutex mu_;
  win::Handle next_;  // the instance a client connects to next
  bool accepting_ = false;
  bool closed_ = false;
};

}  // namespace

std::string defaultSocketPath() { return "\\\\.\\pipe\\orvane-agent-ipc"; }

Result<std::unique_ptr<Stream>> dialStream(const std::string& path,
                                           std::chrono::milliseconds timeout) {
  auto fail = [&](const Error& e) -> Error {
    return wrapf(e, "dial pipe {}: {}", path, e.message());
  };
  const std::wstring name = win::widen(path);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Identification level only: the server may learn who we are but not
    // act as us.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      if (::GetFileType(h) != FILE_TYPE_PIPE) {
        ::CloseHandle(h);
        return fail(Error::New("not a pipe"));
      }
      auto s = makeStream(h, path);
      if (!s.ok()) return fail(s.error());
      return s;
    }
    DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return fail(Error::New(win::errorText(err)));
    // Every instance is busy: wait for one to free up, until the time is up.
    DWORD ms = waitMillis(deadline);
    if (ms == 0) return fail(kErrTimeout);
    if (!::WaitNamedPipeW(name.c_str(), ms)) {
      err = ::GetLastError();
      if (err == ERROR_SEM_TIMEOUT) return fail(kErrTimeout);
      if (err == ERROR_FILE_NOT_FOUND) return fail(Error::New(win::errorText(err)));
      // Anything else: try to open again while time is left.
    }
  }
}

Result<std::unique_ptr<StreamListener>> listenStream(const std::string& path) {
  auto l = std::make_unique<PipeListener>(path);
  if (auto err = l->init()) return wrapf(err, "listen pipe {}: {}", path, err.message());
  return std::unique_ptr<StreamListener>(std::move(l));
}

}  // namespace orvane::platform
