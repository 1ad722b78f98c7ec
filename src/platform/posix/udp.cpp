// UDP sockets. Each call waits in poll() until the socket is ready or the
// deadline passes; a socket is used by one task at a time.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "platform/posix/posix_util.h"
#include "platform/udp.h"
#include "platform/udpaddr.h"

namespace orvane::platform {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Turns "host:port" into socket addresses without any DNS lookup: names are rejected, only numeric
// hosts and ports pass. Callers use the first entry of the list.
Result<AddrInfoPtr> resolveNumeric(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp.ok()) return hp.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // An empty host becomes a null node with AI_PASSIVE, which yields the wildcard address, so
  // ":9000" listens on every interface.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (hp->host.empty() ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  int rc =
      getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) return Error::New(gai_strerror(rc));
  return AddrInfoPtr(res);
}

// The port is stored in network byte order, so bytes 0x23 0x28 read as 9000. A family other than
// IPv4 or IPv6 leaves an empty host and port 0.
std::string addrText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return joinHostPort(host, port);
}

// Owns the descriptor and closes it on destruction; a copy would close the same number twice,
// hence no copying. The deadline has no lock, so it must not be changed while another thread is in
// a call.
class PosixUdp final : public UdpSocket {
 public:
  explicit PosixUdp(int fd) : fd_(fd) {}
  ~PosixUdp() override { ::close(fd_); }
  PosixUdp(const PosixUdp&) = delete;
  PosixUdp& operator=(const PosixUdp&) = delete;

  // An absolute time that holds for all later calls until it is replaced; nullopt means wait
  // without limit.
  void SetDeadline(std::optional<Clock::time_point> t) override { deadline_ = t; }

  // Has no address argument, so it needs the connected socket that dialUdp makes. A datagram goes
  // out whole or not at all, so there is no loop for partial sends.
  Error Write(const void* buf, size_t n) override {
    if (auto err = wait(POLLOUT)) return wrap("write udp", err);
    if (::send(fd_, buf, n, 0) < 0) return wrap("write udp", Error::New(posix::errnoText(errno)));
    return Error();
  }

  // 0 is a valid result, an empty datagram, and not an end of stream. If the datagram is longer
  // than n, the rest is dropped and the result does not show it.
  Result<size_t> Read(void* buf, size_t n) override {
    if (auto err = wait(POLLIN)) return wrap("read udp", err);
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got < 0) return wrap("read udp", Error::New(posix::errnoText(errno)));
    return static_cast<size_t>(got);
  }

  Result<Datagram> ReadFrom(void* buf, size_t n) override {
    if (auto err = wait(POLLIN)) return wrap("read udp", err);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t got = ::recvfrom(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) return wrap("read udp", Error::New(posix::errnoText(errno)));
    return Datagram{static_cast<size_t>(got), addrText(from)};
  }

  Error WriteTo(const void* buf, size_t n, const std::string& address) override {
    auto ai = resolveNumeric(address);
    if (!ai.ok()) return wrap("write udp " + address, ai.error());
    if (auto err = wait(POLLOUT)) return wrap("write udp " + address, err);
    if (::sendto(fd_, buf, n, 0, (*ai)->ai_addr, (*ai)->ai_addrlen) < 0) {
      return wrap("write udp " + address, Error::New(posix::errnoText(errno)));
    }
    return Error();
  }

  std::string LocalAddr() const override {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
    return addrText(sa);
  }

 private:
  // Waits until the socket is ready for `events` or the deadline passes.
  Error wait(short events) {
    for (;;) {
      int timeout = -1;
      if (deadline_) {
        auto left = *deadline_ - Clock::now();
        // An expired deadline fails even if the socket is ready.
        if (left <= Clock::duration::zero()) return kErrTimeout;
        // Rounded up, so 0.3 ms left waits 1 ms; rounding down would give 0 and spin until the
        // deadline.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
      }
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, timeout);
      // Error conditions also count as ready; the send or receive that follows then returns the
      // actual error.
      if (rc > 0) return Error();
      if (rc < 0 && errno != EINTR) return Error::New(posix::errnoText(errno));
    }
  }

  int fd_;
  std::optional<Clock::time_point> deadline_;
};

Result<std::unique_ptr<UdpSocket>> openUdp(const std::string& address, bool bind_it) {
  auto ai = resolveNumeric(address);
  if (!ai.ok()) return ai.error();
  int fd = ::socket((*ai)->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(posix::errnoText(errno));
  // Wrapped right after creation, so the early return below closes the descriptor.
  auto sock = std::make_unique<PosixUdp>(fd);
  // Connecting a UDP socket sends nothing: it fixes the peer for Write and limits Read to
  // datagrams from it. That is why dialUdp has no use for its timeout.
  int rc = bind_it ? ::bind(fd, (*ai)->ai_addr, (*ai)->ai_addrlen)
                   : ::connect(fd, (*ai)->ai_addr, (*ai)->ai_addrlen);
  if (rc != 0) return Error::New(posix::errnoText(errno));
  return std::unique_ptr<UdpSocket>(std::move(sock));
}

}  // namespace

Result<std::unique_ptr<UdpSocket>> dialUdp(const std::string& address,
                                           std::chrono::milliseconds /*timeout*/) {
  auto s = openUdp(address, false);
  if (!s.ok()) return wrap("dial udp " + address, s.error());
  return s;
}

Result<std::unique_ptr<UdpSocket>> listenUdp(const std::string& address) {
  auto s = openUdp(address, true);
  if (!s.ok()) return wrap("listen udp " + address, s.error());
  return s;
}

}  // namespace orvane::platform
