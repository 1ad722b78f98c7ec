// Datagram sockets over UDP, for short request/answer exchanges on numeric
// addresses ("127.0.0.1:1434", "[::1]:1434"). Host names are not resolved.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace orvane::platform {

struct Datagram {
  size_t size = 0;   // bytes received (a longer datagram is cut to the buffer)
  std::string from;  // the sender's address, "host:port"
};

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;

  // Applies to every later Read, ReadFrom, Write and WriteTo; none: wait
  // without limit. A passed deadline gives an error for which
  // is(err, kErrTimeout) holds.
  virtual void SetDeadline(std::optional<Clock::time_point> t) = 0;

  // On a dialled socket: one datagram to the peer, or the next datagram
  // from it. An unreachable peer may be reported by the next Read.
  virtual Error Write(const void* buf, size_t n) = 0;
  virtual Result<size_t> Read(void* buf, size_t n) = 0;

  // On a listening socket: the next datagram from anyone, and an answer.
  virtual Result<Datagram> ReadFrom(void* buf, size_t n) = 0;
  virtual Error WriteTo(const void* buf, size_t n, const std::string& address) = 0;

  // "host:port" of this end ("127.0.0.1:40123").
  virtual std::string LocalAddr() const = 0;
};

// A socket whose peer is `address`. Datagrams have no connection, so
// `timeout` only bounds the set-up, which is immediate for numeric
// addresses. Failure: "dial udp <address>: <reason>".
Result<std::unique_ptr<UdpSocket>> dialUdp(const std::string& address,
                                           std::chrono::milliseconds timeout);

// A socket bound to `address` (port 0 picks a free port, see LocalAddr).
// Failure: "listen udp <address>: <reason>".
Result<std::unique_ptr<UdpSocket>> listenUdp(const std::string& address);

}  // namespace orvane::platform
