/*
 * Feeds hand-built bytes into one end of a connected stream pair and checks what a Conn on the
 * other end accepts, refuses and reports. A frame is a four-byte length followed by JSON envelope
 * text, and building both here lets a test alter, split or cut a frame in ways a Conn would not
 * send itself. The fixture moves the server stream into the Conn and keeps the client stream as
 * the raw peer. Sequence numbers belong to the connection, so the order of frames within a test
 * matters.
 */
#include "ipc/conn.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/hex.h"
#include "testutil/stream_pair.h"

namespace orvane::ipc {
namespace {

// The two keys differ, so a frame authenticated with one must fail under the other. Their lengths
// differ as well, 32 bytes against 25.
const std::string kPreKey(32, 'p');
const std::string kSessionKey = "session-key-of-any-length";

// Builds the bytes of one frame: header + envelope text authenticated with
// `key` over the raw payload text given.
std::string frame(const std::string& body) {
  // The length goes out most significant byte first, each cast keeping the low eight bits of its
  // shift: a 300-byte body gets the header 00 00 01 2C. The body is not inspected, so text that is
  // no envelope can be framed too.
  auto n = static_cast<uint32_t>(body.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + body;
}

// The payload text is pasted unchanged into both the authenticated envelope and the output, so its
// spacing reaches the receiver as given. Nothing is escaped: the arguments must already be valid
// JSON pieces.
std::string envelopeText(const std::string& key, const std::string& id, uint64_t seq,
                         const std::string& type, const std::string& payload_raw,
                         bool include_payload = true, const std::string& error = "") {
  Envelope e{id, seq, type, include_payload ? payload_raw : "", error, ""};
  std::string mac = computeHmac(key, e);
  std::string out =
      "{\"id\":\"" + id + "\",\"seq\":" + std::to_string(seq) + ",\"type\":\"" + type + "\"";
  if (include_payload) out += ",\"payload\":" + payload_raw;
  if (!error.empty()) out += ",\"error\":\"" + error + "\"";
  // The code goes last, and a test below relies on finding this member to insert another one
  // before it.
  out += ",\"hmac\":\"" + mac + "\"}";
  return out;
}

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the move, which hands the server stream to the Conn. The client stream stays
    // owned by pair_, and peer_ only borrows it.
    ASSERT_TRUE(pair_.server && pair_.client);
    conn_ = std::make_unique<Conn>(std::move(pair_.server), kPreKey);
    peer_ = pair_.client.get();
  }
  void writeRaw(const std::string& bytes) {
    // A failed assertion here leaves only this helper; the calling test carries on.
    ASSERT_FALSE(peer_->Write(bytes.data(), bytes.size()));
  }
  void writeEnvelope(const std::string& text) { writeRaw(frame(text)); }
  Result<Envelope> recv() {
    // Set afresh for every call, so a Conn that waits for bytes that never come fails the test
    // instead of hanging it.
    conn_->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    return conn_->Recv();
  }

  testutil::StreamPair pair_;
  std::unique_ptr<Conn> conn_;
  platform::Stream* peer_ = nullptr;
};

TEST_F(ConnTest, FrameSizeLimits) {
  // A body of exactly 16 MiB is read whole.
  const std::string head = envelopeText(kPreKey, "a", 1, "ping", "\"\"");
  // The head already holds an empty quoted payload, and the code has a fixed length, so padding by
  // the difference lands the whole body exactly on the limit.
  std::string pad(kMaxMessageSize - head.size(), 'x');
  std::string payload = "\"" + pad + "\"";
  std::string body = envelopeText(kPreKey, "a", 1, "ping", payload);
  ASSERT_EQ(body.size(), kMaxMessageSize);
  // Writing 16 MiB can block until someone reads, so it needs its own thread. The join comes
  // before the assertions because leaving the test with a joinable thread would end the process.
  std::thread writer([&] { writeEnvelope(body); });
  auto got = recv();
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->payload.size(), payload.size());

  // These four bytes announce 16777217, one more than the limit. No body follows, so the refusal
  // has to come from the header alone. The explicit length keeps the zero bytes in the string.
  writeRaw(std::string("\x01\x00\x00\x01", 4));
  auto big = recv();
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "ipc: message too large: 16777217 > 16777216");
}

TEST_F(ConnTest, ZeroLengthFrameRefused) {
  writeRaw(std::string(4, '\0'));
  auto got = recv();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "ipc: zero-length message");
}

TEST_F(ConnTest, SendRefusesOversizedEnvelopeAndWritesNothing) {
  // The two quotes alone push the payload past the limit. The exact total depends on the other
  // members, so only the start and end of the message are checked.
  std::string huge = "\"" + std::string(kMaxMessageSize, 'y') + "\"";
  Error err = conn_->SendRaw("x", "backup_result", huge);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("ipc: message too large: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find(" > 16777216"), std::string::npos);
  char b;
  // A timeout on a single byte shows that not even a header was written.
  peer_->SetReadDeadline(Clock::now() + std::chrono::milliseconds(100));
  auto r = peer_->Read(&b, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), kErrTimeout));
}

TEST_F(ConnTest, CodeCoversRawPayloadButNotError) {
  // White space inside the payload is covered as received, not re-serialised.
  writeEnvelope(envelopeText(kPreKey, "a", 1, "ping", "{ \"b\" : [1, 2] }"));
  auto a = recv();
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->payload, "{ \"b\" : [1, 2] }");

  // An absent payload authenticates as null.
  writeEnvelope(envelopeText(kPreKey, "b", 2, "ping", "null", /*include_payload=*/false));
  ASSERT_TRUE(recv().ok());

  // The error member is not covered: a code computed without it still holds.
  std::string with_error = envelopeText(kPreKey, "c", 3, "ping", "null");
  // The error is added after the code was computed, and before the last member so that the JSON
  // stays well formed.
  with_error.insert(with_error.find(",\"hmac\""), ",\"error\":\"changed in transit\"");
  writeEnvelope(with_error);
  auto c = recv();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->error, "changed in transit");
}

TEST_F(ConnTest, ForgedFramesRefused) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string good = envelopeText(kPreKey, "a", 1, "ping", "null");
  std::string upper = good;
  // Eight is the length of the text searched for, so pos is the first of the 64 hex digits. Upper
  // case keeps their numeric value, which shows that the code is compared as exact text.
  auto pos = upper.find("\"hmac\":\"") + 8;
  for (size_t i = pos; i < pos + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string tampered_payload = good;
  tampered_payload.replace(tampered_payload.find("null"), 4, "{}");
  std::string tampered_type = good;
  tampered_type.replace(tampered_type.find("ping"), 4, "pong");
  Case cases[] = {
      {"upper-case digits", upper},
      {"payload changed", tampered_payload},
      {"type changed", tampered_type},
      {"wrong key", envelopeText(kSessionKey, "a", 1, "ping", "null")},
  };
  // Each altered text is still valid JSON with sequence number 1, so the code check is what
  // refuses it. Had one of them moved the counter, the good frame below would be refused as a
  // duplicate.
  for (const auto& c : cases) {
    writeEnvelope(c.text);
    auto got = recv();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), "ipc: HMAC mismatch") << c.name;
  }
  // Rejected frames were consumed whole and did not move the counter.
  writeEnvelope(good);
  auto ok = recv();
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(conn_->LastReceivedSeq(), 1u);
}

TEST_F(ConnTest, SequenceNumbers) {
  // The code is correct here, so the number itself is the reason for the refusal.
  writeEnvelope(envelopeText(kPreKey, "a", 0, "ping", "null"));
  auto zero = recv();
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "ipc: invalid sequence number 0");

  std::string three = envelopeText(kPreKey, "a", 3, "ping", "null");
  writeEnvelope(three);
  ASSERT_TRUE(recv().ok());
  writeEnvelope(three);
  auto replay = recv();
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().message(), "ipc: sequence number 3 <= last 3 (replay/duplicate)");
  writeEnvelope(envelopeText(kPreKey, "a", 5, "ping", "null"));  // gaps are fine
  ASSERT_TRUE(recv().ok());
  EXPECT_EQ(conn_->LastReceivedSeq(), 5u);
}

TEST_F(ConnTest, SessionKeyReplacesPreSessionKey) {
  conn_->SetSessionKey(kSessionKey);
  writeEnvelope(envelopeText(kPreKey, "a", 1, "ping", "null"));
  auto stale = recv();
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "ipc: HMAC mismatch");
  writeEnvelope(envelopeText(kSessionKey, "a", 2, "ping", "null"));
  EXPECT_TRUE(recv().ok());
}

TEST_F(ConnTest, FrameSplitAcrossDeadlinesArrivesWhole) {
  std::string bytes = frame(envelopeText(kPreKey, "split", 1, "ping", "{\"k\":\"v\"}"));
  // Half a header, then the rest of the header and part of the body, then the rest.
  size_t cuts[] = {2, bytes.size() / 2, bytes.size()};
  size_t done = 0;
  for (size_t cut : cuts) {
    // Each turn sends only the bytes between the last cut and this one. The Conn must keep what it
    // has read when a deadline passes, or the final turn could not return the whole envelope.
    writeRaw(bytes.substr(done, cut - done));
    done = cut;
    conn_->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
    auto got = conn_->Recv();
    if (done < bytes.size()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(is(got.error(), kErrTimeout)) << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->id, "split");
      EXPECT_EQ(got->payload, "{\"k\":\"v\"}");
    }
  }
}

TEST_F(ConnTest, MalformedEnvelopeIsConsumed) {
  // The header states the right length and only the text is bad, so the stream stays aligned for
  // the next frame.
  writeEnvelope("not json");
  auto bad = recv();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("ipc: unmarshal envelope: ", 0), 0u);
  writeEnvelope(envelopeText(kPreKey, "a", 1, "ping", "null"));
  EXPECT_TRUE(recv().ok());
}

TEST_F(ConnTest, PeerClosingMidFrameIsAnError) {
  std::string bytes = frame(envelopeText(kPreKey, "a", 1, "ping", "null"));
  // Ten bytes are the header and six bytes of the body, which puts the end of the stream inside
  // the payload.
  writeRaw(bytes.substr(0, 10));
  peer_->Close();
  auto got = recv();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "ipc: read payload: unexpected EOF");
}

TEST_F(ConnTest, ConcurrentSendersProduceWholeOrderedFrames) {
  Conn reader(std::move(pair_.client), kPreKey);
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The padding grows from 0 to 4950 characters, so frames of many sizes compete and
        // interleaved writes would break the framing.
        Json payload = {{"t", t}, {"i", i}, {"pad", std::string(static_cast<size_t>(i) * 50, 'z')}};
        ASSERT_FALSE(conn_->SendTyped("x", "backup_result", payload));
      }
    });
  }
  std::set<std::pair<int, int>> seen;
  for (uint64_t want = 1; want <= kThreads * kEach; ++want) {
    reader.SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    auto got = reader.Recv();
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Numbers must arrive as 1 to 800 without a swap, so taking a number and writing its frame
    // must be one step across threads.
    ASSERT_EQ(got->seq, want);
    auto j = Json::parse(got->payload);
    seen.insert({j["t"].get<int>(), j["i"].get<int>()});
  }
  for (auto& s : senders) s.join();
  // 800 frames were read, so 800 distinct pairs mean that none was lost or repeated.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(EnvelopeTest, SerialisedFormAndCode) {
  Envelope e{"auth", 1, "auth_request", "{\"a\":1}", "", ""};
  e.hmac = computeHmac("k", e);
  // HMAC-SHA-256("k", "auth1auth_request{\"a\":1}"), computed independently.
  EXPECT_EQ(e.hmac, "9e720b2d2e10bfc0b2be24e6a3c33da4bdb665cffdee37a9742f3f710628e260");
  // Filling in the error and the old code changes nothing: neither is part of the input.
  EXPECT_EQ(e.hmac, computeHmac("k", Envelope{"auth", 1, "auth_request", "{\"a\":1}", "x", "y"}));
  EXPECT_EQ(
      serializeEnvelope(e),
      "{\"id\":\"auth\",\"seq\":1,\"type\":\"auth_request\",\"payload\":{\"a\":1},\"hmac\":\"" +
          e.hmac + "\"}");
  Envelope absent{"p", 7, "pong", "", "", ""};
  EXPECT_EQ(computeHmac("k", absent), computeHmac("k", Envelope{"p", 7, "pong", "null", "", ""}));
}

}  // namespace
}  // namespace orvane::ipc
