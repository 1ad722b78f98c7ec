// UDP sockets through Winsock. Each call waits in WSAPoll until the socket
// is ready or the deadline passes; a socket is used by one task at a time.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <mutex>

#include "platform/udp.h"
#include "platform/udpaddr.h"
#include "platform/windows/win_util.h"

namespace orvane::platform {

namespace {

// Reads the calling thread's last Winsock error, so it must run before another Winsock call can
// replace the code.
Error wsaError() { return Error::New(win::errorText(static_cast<DWORD>(WSAGetLastError()))); }

// Starts Winsock once and keeps the result: concurrent callers wait in call_once, and after a
// failed start later calls return the same error without trying again.
Error startWinsock() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data;
    rc = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) return Error::New("winsock start-up: " + win::errorText(static_cast<DWORD>(rc)));
  return Error();
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Accepts numeric hosts and ports only, so getaddrinfo does no name lookup that could block.
// Winsock must already be running, which openUdp ensures before a WinUdp exists.
Result<AddrInfoPtr> resolveNumeric(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp.ok()) return hp.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // An empty host goes in as null, and AI_PASSIVE then yields the wildcard address, so a bind
  // covers all local interfaces.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (hp->host.empty() ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  int rc =
      getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) return Error::New(win::errorText(static_cast<DWORD>(rc)));
  return AddrInfoPtr(res);
}

std::string addrText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (sa.ss_family == AF_INET) {
    auto in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    // Ports are in network byte order: 8080 is stored as bytes 1F 90, which a little-endian
    // machine would read as 36895 without ntohs.
    port = ntohs(in->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    auto in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return joinHostPort(host, port);
}

// Owns the socket and closes it on destruction. The deadline has no lock, and a change takes
// effect at the next call's wait.
class WinUdp final : public UdpSocket {
 public:
  explicit WinUdp(SOCKET s) : s_(s) {}
  ~WinUdp() override { ::closesocket(s_); }
  WinUdp(const WinUdp&) = delete;
  WinUdp& operator=(const WinUdp&) = delete;

  void SetDeadline(std::optional<Clock::time_point> t) override { deadline_ = t; }

  Error Write(const void* buf, size_t n) override {
    if (auto err = wait(POLLWRNORM)) return wrap("write udp", err);
    if (::send(s_, static_cast<const char*>(buf), static_cast<int>(n), 0) == SOCKET_ERROR) {
      return wrap("write udp", wsaError());
    }
    return Error();
  }

  Result<size_t> Read(void* buf, size_t n) override {
    if (auto err = wait(POLLRDNORM)) return wrap("read udp", err);
    int got = ::recv(s_, static_cast<char*>(buf), static_cast<int>(n), 0);
    // A datagram longer than the buffer is cut, as on POSIX.
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) return n;
    if (got == SOCKET_ERROR) return wrap("read udp", wsaError());
    // Zero here means an empty datagram, not the end of a stream.
    return static_cast<size_t>(got);
  }

  Result<Datagram> ReadFrom(void* buf, size_t n) override {
    if (auto err = wait(POLLRDNORM)) return wrap("read udp", err);
    sockaddr_storage from{};
    int len = sizeof from;
    int got = ::recvfrom(s_, static_cast<char*>(buf), static_cast<int>(n), 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
    // Winsock fills in the sender and the first n bytes even when the datagram is too long, so
    // both are still reported.
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) return Datagram{n, addrText(from)};
    if (got == SOCKET_ERROR) return wrap("read udp", wsaError());
    return Datagram{static_cast<size_t>(got), addrText(from)};
  }

  Error WriteTo(const void* buf, size_t n, const std::string& address) override {
    auto ai = resolveNumeric(address);
    if (!ai.ok()) return wrap("write udp " + address, ai.error());
    if (auto err = wait(POLLWRNORM)) return wrap("write udp " + address, err);
    if (::sendto(s_, static_cast<const char*>(buf), static_cast<int>(n), 0, (*ai)->ai_addr,
                 static_cast<int>((*ai)->ai_addrlen)) == SOCKET_ERROR) {
      return wrap("write udp " + address, wsaError());
    }
    return Error();
  }

  // After a bind to port 0 this shows the port the system picked; the text is empty if getsockname
  // fails.
  std::string LocalAddr() const override {
    sockaddr_storage sa{};
    int len = sizeof sa;
    if (::getsockname(s_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
    return addrText(sa);
  }

 private:
  // Returns no error once the socket is ready. A passed deadline gives kErrTimeout even if data is
  // waiting. Socket errors also end the poll, and the send or receive that follows reports them.
  Error wait(short events) {
    int timeout = -1;
    if (deadline_) {
      auto left = *deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return kErrTimeout;
      // Rounded up: with 0.4 ms left, truncation would give 0 and time out before the deadline.
      // The clamp below keeps the cast from going negative, which would mean waiting without
      // limit.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    WSAPOLLFD p{};
    p.fd = s_;
    p.events = events;
    int rc = ::WSAPoll(&p, 1, timeout);
    if (rc == 0) return kErrTimeout;
    if (rc == SOCKET_ERROR) return wsaError();
    return Error();
  }

  SOCKET s_;
  std::optional<Clock::time_point> deadline_;
};

Result<std::unique_ptr<UdpSocket>> openUdp(const std::string& address, bool bind_it) {
  if (auto err = startWinsock()) return err;
  auto ai = resolveNumeric(address);
  if (!ai.ok()) return ai.error();
  SOCKET s = ::WSASocketW((*ai)->ai_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return wsaError();
  // From here sock owns s, so a failed bind or connect closes it on return, after wsaError has
  // read the code.
  auto sock = std::make_unique<WinUdp>(s);
  int rc = bind_it ? ::bind(s, (*ai)->ai_addr, static_cast<int>((*ai)->ai_addrlen))
                   : ::connect(s, (*ai)->ai_addr, static_cast<int>((*ai)->ai_addrlen));
  if (rc == SOCKET_ERROR) return wsaError();
  return std::unique_ptr<UdpSocket>(std::move(sock));
}

}  // namespace

// The timeout has nothing to limit: connecting a UDP socket only records the peer for send and
// recv, without exchanging packets.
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
