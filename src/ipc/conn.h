// The agent channel: length-prefixed frames carrying one JSON envelope each,
// authenticated with HMAC-SHA-256 and numbered per sender.
//
//   frame    = length (4 bytes, big-endian, 1..16 MiB) body
//   envelope = {"id":..,"seq":..,"type":..,"payload":<raw JSON>,"error":..,"hmac":..}
//
// The code covers id, the decimal seq, type and the payload text exactly as
// it stands in the envelope ("null" when absent); error and hmac are not
// covered. Until SetSessionKey the pre-session key is used.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "platform/stream.h"

namespace orvane::ipc {

constexpr uint32_t kMaxMessageSize = 16 * 1024 * 1024;

struct Envelope {
  std::string id;
  uint64_t seq = 0;
  std::string type;
  std::string payload;  // raw JSON text; empty means absent (sent and covered as null)
  std::string error;    // never set by the helper; ignored on receipt
  std::string hmac;
};

// 64 lower-case hex digits of HMAC-SHA-256(key, id || seq || type || payload).
std::string computeHmac(std::string_view key, const Envelope& env);

// The envelope as it is written on the stream.
std::string serializeEnvelope(const Envelope& env);

// The longest body an envelope with this id and type and a payload of
// `payload_size` bytes can take, whatever sequence number it gets.
size_t envelopeLength(const std::string& id, const std::string& type, size_t payload_size);

class Conn {
 public:
  Conn(std::unique_ptr<platform::Stream> stream, std::string pre_session_key);

  void SetSessionKey(std::string key);
  std::optional<std::string> SessionKey() const;

  // Numbers, authenticates and writes one frame. Safe from any task.
  Error Send(Envelope env);
  // Sends `payload` (compact JSON; a null value is written as null).
  Error SendTyped(const std::string& id, const std::string& type, const Json& payload);
  // Sends an already serialised payload text as is.
  Error SendRaw(const std::string& id, const std::string& type, std::string payload);

  // Reads and checks the next envelope. One receiver at a time. A passed read
  // deadline fails with an error for which is(err, kErrTimeout) holds and
  // keeps what has arrived, so the next call continues the same frame.
  Result<Envelope> Recv();

  void SetReadDeadline(std::optional<Clock::time_point> t) { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Clock::time_point> t) { stream_->SetWriteDeadline(t); }
  std::string LocalAddr() const { return stream_->LocalAddr(); }
  std::string RemoteAddr() const { return stream_->RemoteAddr(); }
  void Close() { stream_->Close(); }

  uint64_t LastSentSeq() const { return send_seq_.load(); }
  uint64_t LastReceivedSeq() const { return recv_seq_.load(); }

 private:
  std::string currentKey() const;
  // Fills the read buffer until it holds `n` bytes.
  Error fill(size_t n);

  std::unique_ptr<platform::Stream> stream_;
  const std::string pre_session_key_;
  std::optional<std::string> session_key_;
  mutable std::shared_mutex key_mu_;
  std::atomic<uint64_t> send_seq_{0};
  std::atomic<uint64_t> recv_seq_{0};
  std::mutex mu_;

  std::string rbuf_;  // bytes read but not yet returned as a frame
};

}  // namespace orvane::ipc
