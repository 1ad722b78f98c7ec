/*
 * Sends and receives authenticated envelopes over a byte stream. Send numbers an envelope,
 * computes its HMAC and writes the frame under one lock; Recv gathers a whole frame in rbuf_,
 * parses it, and checks the HMAC before the number. Each direction has its own counter, but both
 * use the same current key, so the two ends must switch keys at the same point in the exchange.
 */
#include "ipc/conn.h"

#include <array>

#include "core/decode.h"
#include "core/hex.h"
#include "platform/crypto.h"

namespace orvane::ipc {

namespace {
const Error kErrUnexpectedEOF = Error::New("unexpected EOF");
}

std::string computeHmac(std::string_view key, const Envelope& env) {
  platform::HmacSha256 mac(key);
  mac.Update(env.id);
  mac.Update(std::to_string(env.seq));
  mac.Update(env.type);
  // An absent payload is covered as the "null" that serializeEnvelope writes, so both ends hash
  // the same text.
  mac.Update(env.payload.empty() ? std::string_view("null") : std::string_view(env.payload));
  return hexEncode(mac.Final());
}

std::string serializeEnvelope(const Envelope& env) {
  std::string out = "{\"id\":";
  out += dumpJson(Json(env.id));
  out += ",\"seq\":";
  out += std::to_string(env.seq);
  out += ",\"type\":";
  out += dumpJson(Json(env.type));
  out += ",\"payload\":";
  // The payload goes in byte for byte. Parsing and dumping it again could change spacing or key
  // order, and the HMAC would no longer match.
  out += env.payload.empty() ? std::string("null") : env.payload;
  if (!env.error.empty()) {
    out += ",\"error\":";
    out += dumpJson(Json(env.error));
  }
  out += ",\"hmac\":";
  out += dumpJson(Json(env.hmac));
  out += '}';
  return out;
}

size_t envelopeLength(const std::string& id, const std::string& type, size_t payload_size) {
  // UINT64_MAX has 20 digits, the most a sequence number can take, and an HMAC has 64. For a
  // 10-byte payload the result is the probe's size less 4 plus 10.
  Envelope probe{id, UINT64_MAX, type, "", "", std::string(64, '0')};
  // The probe is written with the payload "null".
  return serializeEnvelope(probe).size() - 4 + payload_size;
}

Conn::Conn(std::unique_ptr<platform::Stream> stream, std::string pre_session_key)
    : stream_(std::move(stream)), pre_session_key_(std::move(pre_session_key)) {}

void Conn::SetSessionKey(std::string key) {
  std::unique_lock<std::shared_mutex> lock(key_mu_);
  session_key_ = std::move(key);
}

std::optional<std::string> Conn::SessionKey() const {
  std::shared_lock<std::shared_mutex> lock(key_mu_);
  return session_key_;
}

std::string Conn::currentKey() const {
  std::shared_lock<std::shared_mutex> lock(key_mu_);
  // Returns a copy, so the lock is not held while the HMAC is computed.
  return session_key_ ? *session_key_ : pre_session_key_;
}

Error Conn::Send(Envelope env) {
  if (!env.payload.empty() && !Json::accept(env.payload)) {
    return Error::New("ipc: marshal envelope: payload is not valid JSON");
  }
  // Numbering and both writes share one lock. Otherwise a higher number could reach the stream
  // first, and the receiver would refuse the lower one after it.
  std::lock_guard<std::mutex> lock(mu_);
  // fetch_add returns the old value, so the first frame gets 1; Recv refuses 0.
  env.seq = send_seq_.fetch_add(1) + 1;
  env.hmac = computeHmac(currentKey(), env);
  std::string body = serializeEnvelope(env);
  if (body.size() > kMaxMessageSize) {
    return errorf("ipc: message too large: {} > {}", body.size(), kMaxMessageSize);
  }
  auto n = static_cast<uint32_t>(body.size());
  // A body of 300 bytes gives the header 00 00 01 2c.
  std::array<uint8_t, 4> header = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                   static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  if (auto err = stream_->Write(header.data(), header.size())) {
    return wrap("ipc: write header", err);
  }
  if (auto err = stream_->Write(body.data(), body.size())) {
    return wrap("ipc: write payload", err);
  }
  return Error();
}

Error Conn::SendRaw(const std::string& id, const std::string& type, std::string payload) {
  Envelope env;
  env.id = id;
  env.type = type;
  env.payload = std::move(payload);
  return Send(std::move(env));
}

Error Conn::SendTyped(const std::string& id, const std::string& type, const Json& payload) {
  std::string text;
  try {
    text = dumpJson(payload);
  } catch (const std::exception& e) {
    return wrap("ipc: marshal payload", Error::New(e.what()));
  }
  return SendRaw(id, type, std::move(text));
}

Error Conn::fill(size_t n) {
  std::array<char, size_t{64} * 1024> chunk{};
  // A read may bring more than `n` bytes; the surplus stays in rbuf_ for the next frame.
  while (rbuf_.size() < n) {
    auto got = stream_->Read(chunk.data(), chunk.size());
    if (!got.ok()) {
      // A stream that ends inside a frame is cut short, not cleanly closed.
      if (is(got.error(), kErrEOF) && !rbuf_.empty()) return kErrUnexpectedEOF;
      return got.error();
    }
    rbuf_.append(chunk.data(), *got);
  }
  return Error();
}

Result<Envelope> Conn::Recv() {
  if (auto err = fill(4)) return wrap("ipc: read header", err);
  // Read as unsigned bytes, since a signed char of 0x80 or more would be sign-extended and spoil
  // the length.
  const auto* h = reinterpret_cast<const uint8_t*>(rbuf_.data());
  uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  if (n > kMaxMessageSize) return errorf("ipc: message too large: {} > {}", n, kMaxMessageSize);
  if (n == 0) return Error::New("ipc: zero-length message");
  // The count includes the header, which stays in rbuf_ until the body is complete, so a call
  // after a timeout finds the frame from its start.
  if (auto err = fill(4 + size_t{n})) return wrap("ipc: read payload", err);

  std::string body = rbuf_.substr(4, n);
  // Taken out before the checks, so a rejected frame is not read again.
  rbuf_.erase(0, 4 + size_t{n});

  auto dec = ObjectDecoder::Parse(body, "Envelope");
  if (!dec.ok()) return wrap("ipc: unmarshal envelope", dec.error());
  Envelope env;
  for (const auto& err : {dec->String("id", env.id), dec->Uint64("seq", env.seq),
                          dec->String("type", env.type), dec->Raw("payload", env.payload),
                          dec->String("error", env.error), dec->String("hmac", env.hmac)}) {
    if (err) return wrap("ipc: unmarshal envelope", err);
  }

  std::string expected = computeHmac(currentKey(), env);
  if (!constantTimeEqual(expected, env.hmac)) return Error::New("ipc: HMAC mismatch");
  if (env.seq == 0) return Error::New("ipc: invalid sequence number 0");
  uint64_t last = recv_seq_.load();
  // After 5, the numbers 5 and 3 are refused and 9 is accepted: gaps are allowed.
  if (env.seq <= last) {
    return errorf("ipc: sequence number {} <= last {} (replay/duplicate)", env.seq, last);
  }
  // Stored only after every check, so a rejected frame leaves the counter alone.
  recv_seq_.store(env.seq);
  return env;
}

}  // namespace orvane::ipc
