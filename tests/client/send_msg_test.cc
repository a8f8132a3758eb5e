// ssl_tcp_send_msg against the test peer: every result of the exported
// function from its one cause, over plain TCP and TLS, IPv4 and IPv6, with
// the reply buffer, the lines and the detail error checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "buffer.h"
#include "client/client_support.h"
#include "client/ssl_tcp_client.h"
#include "detail_error.h"
#include "support/socket_compat.h"

namespace quillsec::test {
namespace {

// Sixteen characters, used as the key on both sides wherever a test encrypts.
constexpr const char *key16 = "0123456789abcdef";
constexpr const char *exchange_func = "ssl_tcp_client::tcp_send_wait";
constexpr const char *recv_func = "ssl_tcp_client::RecvWithTimeOut_SELECT";

// The caller's reply buffer, pre-filled so that an untouched one shows.
struct reply_buffer {
  // The capacity becomes the vector's size, so it must not be negative here; a test wanting a
  // negative one changes msg.len afterwards. A copy of this object would still have msg.buf
  // pointing into the original's bytes.
  explicit reply_buffer(int capacity) : bytes_(static_cast<std::size_t>(capacity), 0xAA) {
    // Command and tranlen get values no reply here carries, so a test can tell a field that was
    // written from one left alone.
    msg.cmd = 0xC0FFEEu;
    msg.buf = bytes_.data();
    msg.len = capacity;
    msg.tranlen = -77;
  }
  // Looks at the whole buffer and not at msg.len bytes, because a failed call may have changed the
  // length.
  bool untouched() const {
    return std::all_of(bytes_.begin(), bytes_.end(), [](unsigned char c) { return c == 0xAA; });
  }
  // Use only after a successful call: when the buffer was too small, msg.len is the needed length
  // and reaches past the end of the bytes.
  bytes content() const { return bytes(bytes_.begin(), bytes_.begin() + msg.len); }
  ssl_msg msg{};

 private:
  bytes bytes_;
};

// Each test sets up a peer_behaviour, starts a peer from it, makes the call through send, then
// checks the result together with the buffer, the log and the detail error.
class exchange : public ::testing::TestWithParam<transport>, public client_test_base {
 protected:
  // rcvbuf matters to the send failure tests, which pass a small one so that a large request
  // cannot vanish into the peer's socket buffer.
  std::unique_ptr<test_peer> peer(peer_behaviour b, int workers = 4, int rcvbuf = 0) {
    return make_peer(GetParam(), std::move(b), workers, rcvbuf);
  }
  // With the defaults the request goes out plain and without a key, and the time-out is long
  // enough not to decide the outcome.
  int send(test_peer &p, const bytes &body, reply_buffer &rsp, int mode = 0,
           const char *key = nullptr, int timeout_ms = 30000, int tranlen = 0) {
    ssl_msg req{};
    req.cmd = 0x51;
    req.buf = const_cast<unsigned char *>(body.data());
    req.len = static_cast<int>(body.size());
    req.tranlen = tranlen;
    return ssl_tcp_send_msg(p.host(), p.port(), &req, &rsp.msg, key, GetParam().tls ? 1 : 0, mode,
                            timeout_ms);
  }
  // Some failures are reported by result alone, and their tests check that this count stays 0.
  int errors() const {
    int n = 0;
    for (const auto &e : log.entries()) n += e.level == "ERROR";
    return n;
  }
};

INSTANTIATE_TEST_SUITE_P(transports, exchange, ::testing::ValuesIn(all_transports), transport_name);

TEST_P(exchange, PlainRequestAndReply) {
  peer_behaviour b;
  b.reply = [](const seen_request &r) {
    bytes body = to_bytes("reply to ");
    body.insert(body.end(), r.plain.begin(), r.plain.end());
    return make_reply(body, std::nullopt, 0x01020304u);
  };
  auto p = peer(b);
  reply_buffer rsp(100);
  const bytes body = to_bytes("hello peer");
  // The last argument is the request's tranlen. The frame carries the body length less this value,
  // so 10 - 3 = 7 is what the peer must read below.
  ASSERT_EQ(send(*p, body, rsp, 0, nullptr, 5000, 3), 0) << log.dump();

  EXPECT_EQ(rsp.content(), to_bytes("reply to hello peer"));
  // 9 bytes of "reply to " and the 10 of the request; the capacity of 100 has been replaced by the
  // length received.
  EXPECT_EQ(rsp.msg.len, 19);
  EXPECT_EQ(rsp.msg.tranlen, 0x01020304);
  EXPECT_EQ(rsp.msg.cmd, 0xC0FFEEu);  // never written

  // The request as the peer's own decoder read it.
  const auto seen = p->requests();
  // The sequence number is not compared, since it differs from request to request.
  ASSERT_EQ(seen.size(), 1u);
  const wire_frame &f = seen[0].frame;
  EXPECT_EQ(f.word[0], 0x9EBAACE9u);
  EXPECT_EQ(f.word[1], 0x01000000u);
  EXPECT_EQ(f.word[3], 0u);
  EXPECT_EQ(f.command(), 0x51u);
  EXPECT_EQ(f.word[5], 0u);
  EXPECT_EQ(f.body_length(), body.size());
  EXPECT_EQ(f.tranlen(), body.size() - 3);
  EXPECT_EQ(f.body, body);
  EXPECT_EQ(f.trailer, md5_hex(body));

  // A 32-byte header, the 10-byte body and the 32 hex digits of the MD5 trailer make 74.
  EXPECT_EQ(log.count("INFO", "ssl_tcp_client::SendWithTimeOut_SELECT", "Send len: 74"), 1)
      << log.dump();
  EXPECT_EQ(log.count("INFO", exchange_func, "org_out_len=100, out_len=19, out_tranlen=16909060"),
            1);
  EXPECT_EQ(errors(), 0) << log.dump();
  EXPECT_TRUE(p->wait_finished(1));
}

TEST_P(exchange, EncryptedRequestAndReply) {
  peer_behaviour b;
  b.key = key16;
  auto p = peer(b);
  reply_buffer rsp(64);
  const bytes body = to_bytes("sixteen bytes!!!");
  // The request is exactly one cipher block, the case in which padding adds a full block: 16 bytes
  // become 32, and the frame's tranlen is counted from the encrypted length, 32 - 4 = 28.
  ASSERT_EQ(send(*p, body, rsp, 1, key16, 5000, 4), 0) << log.dump();
  EXPECT_EQ(rsp.content(), body);
  EXPECT_EQ(rsp.msg.tranlen, 5);

  const auto seen = p->requests();
  ASSERT_EQ(seen.size(), 1u);
  const wire_frame &f = seen[0].frame;
  EXPECT_TRUE(f.encrypted());
  EXPECT_EQ(f.body_length(), 32u);  // a whole block of padding
  EXPECT_EQ(f.tranlen(), 28u);
  EXPECT_EQ(f.body, aes_encrypt(key16, body));
  // The digest covers the body as sent, after encryption, not the plaintext.
  EXPECT_EQ(f.trailer, md5_hex(f.body));
  ASSERT_TRUE(seen[0].decrypted);
  EXPECT_EQ(seen[0].plain, body);
}

TEST_P(exchange, ModeTwoKeepsTheBodyPlainButNeedsAKey) {
  peer_behaviour b;
  auto p = peer(b);
  reply_buffer rsp(16);
  // A key is passed, yet the frame must not be marked as encrypted: the mode decides this, not the
  // presence of a key.
  ASSERT_EQ(send(*p, to_bytes("abc"), rsp, 2, key16), 0) << log.dump();
  EXPECT_EQ(rsp.content(), to_bytes("abc"));
  ASSERT_EQ(p->requests().size(), 1u);
  EXPECT_FALSE(p->requests()[0].frame.encrypted());
}

TEST_P(exchange, ReplyInPiecesOfOneToSevenBytes) {
  peer_behaviour b;
  // The 42 bytes of text are padded to 48, so the frame is 32 + 48 + 32 = 112 bytes and takes at
  // least 16 pieces. Some of them split the header, others the trailer.
  b.piece_min = 1;
  b.piece_max = 7;
  b.reply = [](const seen_request &) {
    return make_reply(to_bytes("a reply that arrives a few bytes at a time"), key16, 9);
  };
  // The rest follows once the client has read the first piece, so the
  // pieces cannot all arrive in one read, however loaded the machine.
  b.after_first_piece = [this] { log.wait_for("INFO", recv_func, "Recv len:"); };
  auto p = peer(b);
  reply_buffer rsp(100);
  ASSERT_EQ(send(*p, to_bytes("x"), rsp, 1, key16), 0) << log.dump();
  EXPECT_EQ(rsp.content(), to_bytes("a reply that arrives a few bytes at a time"));
  EXPECT_EQ(rsp.msg.tranlen, 9);
  // The pieces came in more than one read.
  int reads = 0;
  // Counting the client's own receive lines proves that the reply was put together from several
  // reads; without it the test could pass on a single one.
  for (const auto &e : log.entries()) {
    reads += e.level == "INFO" && e.func == recv_func && e.message.rfind("Recv len:", 0) == 0;
  }
  EXPECT_GT(reads, 1) << log.dump();
}

// Bodies around the receive buffer's size and up to the largest accepted.
TEST_P(exchange, LargeRepliesAreReceivedWhole) {
  // Header and trailer add 64 bytes, so the first size makes a frame of exactly 102400 bytes and
  // the second one of 102401, a byte more than the buffer holds. 0x100000 is the largest body
  // length accepted.
  for (const int n : {102400 - 64, 102400 - 63, 300001, 0x100000}) {
    SCOPED_TRACE(n);
    bytes body(static_cast<std::size_t>(n));
    // i * 7 alone repeats every 256 bytes; the i / 251 term shifts the pattern as it goes on, so
    // that a block stored at a wrong offset shows.
    for (int i = 0; i < n; ++i)
      body[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 7 + i / 251);
    peer_behaviour b;
    b.reply = [&](const seen_request &) { return make_reply(body, std::nullopt, 0); };
    auto p = peer(b);
    reply_buffer rsp(n);
    ASSERT_EQ(send(*p, to_bytes("big?"), rsp), 0) << log.dump();
    EXPECT_EQ(rsp.msg.len, n);
    EXPECT_TRUE(rsp.content() == body);
    EXPECT_EQ(rsp.msg.tranlen, 0);
  }
}

TEST_P(exchange, SurplusAfterTheFrameIsIgnored) {
  peer_behaviour b;
  b.what = peer_behaviour::action::answer_and_hold;
  b.reply = [](const seen_request &) {
    bytes f = make_reply(to_bytes("payload"), std::nullopt, 1);
    // The surplus starts with a complete valid frame, so a client that read on or took the last
    // frame would return the wrong text or tranlen.
    const bytes more = make_reply(to_bytes("second frame"), std::nullopt, 2);
    f.insert(f.end(), more.begin(), more.end());
    f.insert(f.end(), 500, 0x55);
    return f;
  };
  auto p = peer(b);
  // Capacity 7 is exactly "payload", so surplus bytes counted as part of the reply would not fit.
  reply_buffer rsp(7);
  ASSERT_EQ(send(*p, to_bytes("q"), rsp), 0) << log.dump();
  EXPECT_EQ(rsp.content(), to_bytes("payload"));
  EXPECT_EQ(rsp.msg.tranlen, 1);
}

TEST_P(exchange, TooSmallReplyBufferGivesNeededLength) {
  peer_behaviour b;
  // Mode 0 sends the request plain; the key passed with it serves to decrypt this reply.
  b.reply = [](const seen_request &) { return make_reply(to_bytes("0123456789"), key16, 42); };
  auto p = peer(b);
  reply_buffer rsp(9);
  EXPECT_EQ(send(*p, to_bytes("q"), rsp, 0, key16), -12);
  // The needed length is that of the decoded text, 10, not of the 16 encrypted bytes. A caller can
  // allocate this much and call again, which sends the request anew.
  EXPECT_EQ(rsp.msg.len, 10);
  EXPECT_EQ(rsp.msg.tranlen, 42);
  EXPECT_TRUE(rsp.untouched());
  EXPECT_TRUE(log.has_info(exchange_func, "org_out_len=9, out_len=10, out_tranlen=42"));
  EXPECT_TRUE(log.has_error(exchange_func,
                            "out buffer original lenght too small. org_out_len=9, out_len=10"))
      << log.dump();

  // Exactly the decoded length fits.
  reply_buffer exact(10);
  EXPECT_EQ(send(*p, to_bytes("q"), exact, 0, key16), 0);
  EXPECT_EQ(exact.content(), to_bytes("0123456789"));
}

// An encrypted reply whose plaintext is empty (one block of padding) is a
// decoding failure, as an empty plain body is; a negative capacity is too
// small for any reply.
TEST_P(exchange, EmptyPlaintextAndNegativeCapacity) {
  peer_behaviour b;
  b.reply = [](const seen_request &r) {
    // One peer serves both halves of the test: the request text selects an empty reply or "ok".
    return make_reply(r.plain == to_bytes("empty") ? bytes{} : to_bytes("ok"), key16, 3);
  };
  auto p = peer(b);
  reply_buffer rsp(4);
  EXPECT_EQ(send(*p, to_bytes("empty"), rsp, 0, key16), -11) << log.dump();
  EXPECT_TRUE(log.has_error(exchange_func, "DecryptMsg failed."));
  // A decoding failure leaves the length alone, unlike a buffer that is too small, where it
  // becomes the needed one.
  EXPECT_EQ(rsp.msg.len, 4);
  EXPECT_TRUE(rsp.untouched());

  reply_buffer negative(4);
  // Only a length of 0 is refused with the arguments; -1 passes that check, the exchange takes
  // place, and the comparison with the decoded length 2 then fails.
  negative.msg.len = -1;
  EXPECT_EQ(send(*p, to_bytes("q"), negative, 0, key16), -12);
  EXPECT_EQ(negative.msg.len, 2);
  EXPECT_EQ(negative.msg.tranlen, 3);
  EXPECT_TRUE(negative.untouched());
  EXPECT_TRUE(log.has_error(exchange_func,
                            "out buffer original lenght too small. org_out_len=-1, out_len=2"))
      << log.dump();
}

TEST_P(exchange, PeerClosingWithoutAnswerIsAReceiveFailure) {
  peer_behaviour b;
  b.what = peer_behaviour::action::close_without_answer;
  auto p = peer(b);
  reply_buffer rsp(16);
  EXPECT_EQ(send(*p, to_bytes("anyone?"), rsp), -6);
  EXPECT_TRUE(rsp.untouched());
  EXPECT_EQ(rsp.msg.len, 16);
  EXPECT_EQ(rsp.msg.tranlen, -77);
  EXPECT_EQ(fetch_detail().code, detail_receive);
  // The result and detail code are the same on both transports, but the number logged for the
  // failed read is not.
  const char *line = GetParam().tls ? "Recv len:-1" : "Recv len:-2";
  EXPECT_TRUE(log.has_info(recv_func, line)) << log.dump();
}

TEST_P(exchange, SilentPeerTimesOut) {
  peer_behaviour b;
  b.what = peer_behaviour::action::silent;
  auto p = peer(b);
  reply_buffer rsp(16);
  EXPECT_EQ(send(*p, to_bytes("hello?"), rsp, 0, nullptr, 150), -6);
  EXPECT_TRUE(rsp.untouched());
  const detail d = fetch_detail();
  EXPECT_EQ(d.code, detail_select);
  // No TLS error goes with a wait that ran out, even over TLS; only the system error is set.
  EXPECT_EQ(d.ssl_error, 0);
  EXPECT_EQ(d.sys_error, sock::err::timed_out);
  EXPECT_TRUE(log.has_info(
      recv_func, "quillsec: select error, errno: " + std::to_string(sock::err::timed_out) +
                     ". time out: 150 ms"))
      << log.dump();
}

TEST_P(exchange, WrongMagicIsABadHeaderWithoutErrorLine) {
  peer_behaviour b;
  b.reply = [](const seen_request &) {
    bytes f = make_reply(to_bytes("body"), std::nullopt, 0);
    // One bit of the magic word changes and the rest of the frame stays valid; the trailer covers
    // only the body, so it still matches.
    f[3] ^= 1;
    return f;
  };
  auto p = peer(b);
  reply_buffer rsp(16);
  EXPECT_EQ(send(*p, to_bytes("q"), rsp), -12);
  EXPECT_TRUE(rsp.untouched());
  // This -12 leaves the length as it was, whereas the -12 for a small buffer sets the needed one
  // and writes an ERROR line.
  EXPECT_EQ(rsp.msg.len, 16);
  EXPECT_EQ(errors(), 0) << log.dump();
}

// A length above the limit is refused as soon as the header is in: the peer
// sends nothing after it, so waiting for the body would end in -6.
TEST_P(exchange, OversizedBodyLengthIsRefusedAtTheHeader) {
  // The first value is one above the limit. The second has its top bit set: read as a signed
  // 32-bit number it is negative, and a signed comparison with the limit would let it through.
  for (const std::uint32_t len : {0x100001u, 0x80000010u}) {
    SCOPED_TRACE(len);
    peer_behaviour b;
    b.what = peer_behaviour::action::answer_and_hold;
    b.reply = [len](const seen_request &) {
      const std::uint32_t w[8] = {0x9EBAACE9u, 0x01000000u, 1, 0, 1, 0, len, 0};
      bytes f = encode_frame(w, {});
      // Only the 32 header bytes are kept, so the length field is all the client has to go on.
      f.resize(32);
      return f;
    };
    auto p = peer(b);
    reply_buffer rsp(16);
    // With 20 s allowed, a client that waited for the body would hold the test up for that long
    // and then return -6.
    EXPECT_EQ(send(*p, to_bytes("q"), rsp, 0, nullptr, 20000), -12);
    EXPECT_TRUE(rsp.untouched());
    EXPECT_EQ(errors(), 0) << log.dump();
  }
}

TEST_P(exchange, EmptyReplyBodyFailsDecoding) {
  peer_behaviour b;
  b.reply = [](const seen_request &) { return make_reply({}, std::nullopt, 0); };
  auto p = peer(b);
  reply_buffer rsp(16);
  EXPECT_EQ(send(*p, to_bytes("q"), rsp), -11);
  EXPECT_TRUE(rsp.untouched());
  EXPECT_EQ(rsp.msg.len, 16);
  // Two ERROR lines are expected, the parser's with the cause and then the exchange's.
  EXPECT_TRUE(log.has_error("ssl_tcp_parser::DecryptMsg", "DecryptMsg parameter error len:0"));
  EXPECT_TRUE(log.has_error(exchange_func, "DecryptMsg failed.")) << log.dump();
}

TEST_P(exchange, EncryptedReplyUnderAnotherKeyFailsDecoding) {
  peer_behaviour b;
  b.reply = [](const seen_request &) {
    // The other key also has 16 characters, so the failure comes from decrypting and not from the
    // key's length.
    return make_reply(to_bytes("secret reply"), std::string("another key 1234"), 0);
  };
  auto p = peer(b);
  reply_buffer rsp(64);
  // Padding that happens to be valid under the wrong key would decode to
  // garbage; with this key pair it does not.
  EXPECT_EQ(send(*p, to_bytes("q"), rsp, 0, key16), -11);
  EXPECT_TRUE(rsp.untouched());
  EXPECT_TRUE(log.has_error(exchange_func, "DecryptMsg failed.")) << log.dump();
}

TEST_P(exchange, EncryptedReplyWithoutKeyFailsDecoding) {
  peer_behaviour b;
  b.reply = [](const seen_request &) { return make_reply(to_bytes("secret"), key16, 0); };
  auto p = peer(b);
  reply_buffer rsp(64);
  // Neither mode nor key is given, so the request itself goes out normally; the frame's encrypted
  // mark is what makes a key necessary.
  EXPECT_EQ(send(*p, to_bytes("q"), rsp), -11);
  EXPECT_TRUE(log.has_error("ssl_tcp_parser::DecryptMsg", "key parameter error key:NULL"))
      << log.dump();
}

TEST_P(exchange, EmptyRequestBodyFailsAfterConnecting) {
  auto p = peer({});
  reply_buffer rsp(16);
  // The result equals that for bad arguments, but it comes from the exchange, which checks the
  // body only once connected. The log line and the connection count below tell the two apart.
  EXPECT_EQ(send(*p, {}, rsp), -1);
  ssl_msg req{};
  // A null body with a length of 5 must end in the same check as an empty one, hence the two lines
  // counted.
  req.buf = nullptr;
  req.len = 5;
  EXPECT_EQ(
      ssl_tcp_send_msg(p->host(), p->port(), &req, &rsp.msg, nullptr, GetParam().tls, 0, 5000), -1);
  EXPECT_EQ(log.count("ERROR", exchange_func, "tcp_send_wait parameter error"), 2) << log.dump();
  EXPECT_TRUE(rsp.untouched());
  // Both connections were made, and closed again.
  EXPECT_TRUE(p->wait_finished(2));
  EXPECT_EQ(p->connections(), 2);
  EXPECT_TRUE(p->requests().empty());
}

TEST_P(exchange, ModeOneWithEmptyKeyFailsEncoding) {
  auto p = peer({});
  reply_buffer rsp(16);
  // Encoding fails after the connection is made, which is why the peer still has one to finish.
  EXPECT_EQ(send(*p, to_bytes("q"), rsp, 1, ""), -10);
  EXPECT_TRUE(log.has_error("ssl_tcp_parser::EncryptMsg", "key parameter error. key:"));
  EXPECT_TRUE(log.has_error(exchange_func, "EncryptMsg failed.")) << log.dump();
  EXPECT_TRUE(rsp.untouched());
  EXPECT_TRUE(p->wait_finished(1));
}

TEST_P(exchange, RefusedConnectionIsAConnectFailure) {
  const std::uint16_t port = unused_port(GetParam().ipv6);
  const char *host = GetParam().ipv6 ? "::1" : "127.0.0.1";
  reply_buffer rsp(16);
  ssl_msg req{1, const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>("q")), 1, 0};
  EXPECT_EQ(ssl_tcp_send_msg(host, port, &req, &rsp.msg, nullptr, GetParam().tls, 0, 2000), -2);
  const detail d = fetch_detail();
  // Connecting and the handshake share the result -2; this code names the TCP step,
  // detail_ssl_connect the TLS one.
  EXPECT_EQ(d.code, detail_connect);
  EXPECT_EQ(d.sys_error, sock::err::connection_refused);
  EXPECT_TRUE(log.has_error("ssl_tcp_client::tcp_connect",
                            std::string("connect server or dev failed. ip:") + host +
                                " port:" + std::to_string(port) +
                                " errid:" + std::to_string(sock::err::connection_refused)))
      << log.dump();
  EXPECT_TRUE(rsp.untouched());
}

// The peer resets the connection after the first bytes of a 1 MiB request.
TEST_P(exchange, PeerClosingDuringALargeRequestIsASendFailure) {
  peer_behaviour b;
  b.what = peer_behaviour::action::close_while_receiving;
  b.close_after = 1000;
  // With 4096 asked for as the peer's receive buffer, much of the 1 MiB is still unsent when the
  // peer closes.
  auto p = peer(b, 4, 4096);
  bytes body(1 << 20, 'r');
  reply_buffer rsp(16);
  EXPECT_EQ(send(*p, body, rsp, 0, nullptr, 5000), -3) << log.dump();
  // The detail code names the layer whose write failed, so it depends on the transport.
  EXPECT_EQ(fetch_detail().code, GetParam().tls ? detail_ssl_write : detail_tcp_send);
  EXPECT_TRUE(rsp.untouched());
}

// A peer that reads nothing: the request cannot all go out in time.
TEST_P(exchange, PeerNotReadingIsASendTimeOut) {
  peer_behaviour b;
  b.what = peer_behaviour::action::never_read;
  auto p = peer(b, 4, 4096);
  // 4 MiB is meant to be more than the socket buffers of both ends take in, so that sending stalls
  // and the 200 ms run out.
  bytes body(4 << 20, 'r');
  reply_buffer rsp(16);
  EXPECT_EQ(send(*p, body, rsp, 0, nullptr, 200), -3) << log.dump();
#if defined(_WIN32)
  if (!GetParam().tls) {
    // The plain socket blocks, with SO_SNDTIMEO as its send time-out. Where
    // POSIX returns the part sent when that time runs out (and the next wait
    // times out), Windows fails the whole send with WSAETIMEDOUT.
    const detail d = fetch_detail();
    EXPECT_EQ(d.code, detail_tcp_send);
    EXPECT_EQ(d.sys_error, sock::err::timed_out);
    EXPECT_TRUE(log.has_info("ssl_tcp_client::SendWithTimeOut_SELECT", "Send len: -1"))
        << log.dump();
    // Over TLS, Windows goes on to the same checks as the other platforms.
    return;
  }
#endif
  EXPECT_EQ(fetch_detail().code, detail_select);
  EXPECT_TRUE(log.has_info("ssl_tcp_client::SendWithTimeOut_SELECT",
                           "quillsec: select error, errno: " +
                               std::to_string(sock::err::timed_out) + ". time out: 200 ms"))
      << log.dump();
}

// The reply frame's own buffer (replies longer than the receive buffer) and
// the receive buffer itself, when memory runs out.
TEST_P(exchange, AllocationFailures) {
  peer_behaviour b;
  b.reply = [](const seen_request &) { return make_reply(bytes(200000, 'z'), std::nullopt, 0); };
  auto p = peer(b);
  reply_buffer rsp(200000);

  // Refuses only sizes above the receive buffer's: the call gets as far as the reply, whose frame
  // of 200064 bytes needs a buffer of its own, and ends with -5.
  testing::set_client_allocator(
      [](std::int64_t n) { return n > client_rx_capacity ? nullptr : new_buffer(n); });
  EXPECT_EQ(send(*p, to_bytes("q"), rsp), -5);
  EXPECT_TRUE(log.has_error(exchange_func, "Failed to allocate memory")) << log.dump();
  EXPECT_TRUE(rsp.untouched());

  // Refuses exactly the receive buffer. That is reported as a parameter error with -1, not as a
  // failed allocation.
  testing::set_client_allocator(
      [](std::int64_t n) { return n == client_rx_capacity ? nullptr : new_buffer(n); });
  EXPECT_EQ(send(*p, to_bytes("q"), rsp), -1);
  EXPECT_TRUE(log.has_error(exchange_func, "tcp_send_wait parameter error")) << log.dump();
  // The usual allocator must be back before the last call, which shows that the earlier failures
  // left nothing behind. The checks above are EXPECTs, so a failing one does not skip this line.
  testing::set_client_allocator(nullptr);

  EXPECT_EQ(send(*p, to_bytes("q"), rsp), 0);
  EXPECT_EQ(rsp.msg.len, 200000);
}

// Only TLS has a handshake to reject, so this is a plain test holding its own client_test_base
// instead of running for each transport.
TEST(exchange_tls, RejectedHandshakeIsAConnectFailure) {
  client_test_base base;
  peer_behaviour b;
  b.what = peer_behaviour::action::reject_handshake;
  auto p = make_peer({true, false}, b);
  reply_buffer rsp(16);
  ssl_msg req{1, const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>("q")), 1, 0};
  EXPECT_EQ(ssl_tcp_send_msg(p->host(), p->port(), &req, &rsp.msg, nullptr, 1, 0, 5000), -2);
  EXPECT_EQ(fetch_detail().code, detail_ssl_connect);
  EXPECT_TRUE(base.log.has_error("ssl_tcp_client::tcp_connect", "ssl_connect failed."))
      << base.log.dump();
  EXPECT_TRUE(p->wait_finished(1));
}

// The peer speaks plain TCP, so a call that took the flag as set would start a handshake and could
// not return 0.
TEST(exchange_tls, OnlyTheLowByteOfUseTlsCounts) {
  client_test_base base;
  auto p = make_peer({false, false}, {});
  reply_buffer rsp(16);
  ssl_msg req{1, const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>("q")), 1, 0};
  // 0x100 arrives as the flag 0: plain TCP.
  const unsigned char flag = static_cast<unsigned char>(0x100);
  EXPECT_EQ(ssl_tcp_send_msg(p->host(), p->port(), &req, &rsp.msg, nullptr, flag, 0, 5000), 0);
}

// A name is not looked up: it fails the connect step (and reaches nobody).
TEST(exchange_arguments, HostThatIsNotANumericAddressIsAConnectFailure) {
  client_test_base base;
  // The peer does listen on the loopback address, so a client that resolved "localhost" could
  // reach it; zero connections at the end show that none was tried.
  auto p = make_peer({false, false}, {});
  reply_buffer rsp(16);
  ssl_msg req{1, const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>("q")), 1, 0};
  EXPECT_EQ(ssl_tcp_send_msg("localhost", p->port(), &req, &rsp.msg, nullptr, 0, 0, 1000), -2);
  const detail d = fetch_detail();
  EXPECT_EQ(d.code, detail_connect);
  EXPECT_EQ(d.ssl_error, 0);
  EXPECT_EQ(d.sys_error, sock::err::invalid_argument);
  EXPECT_TRUE(base.log.has_error(
      "ssl_tcp_client::tcp_connect",
      "connect server or dev failed. ip:localhost port:" + std::to_string(p->port()) +
          " errid:" + std::to_string(sock::err::invalid_argument)))
      << base.log.dump();
  EXPECT_TRUE(rsp.untouched());
  EXPECT_EQ(p->connections(), 0);
}

TEST(exchange_arguments, BadArgumentsFailBeforeConnecting) {
  client_test_base base;
  auto p = make_peer({false, false}, {});
  unsigned char out[8];
  unsigned char in[1] = {'q'};
  const ssl_msg good_req{1, in, 1, 0};
  // Each row spoils one argument and keeps the others valid, with a live peer behind the port, so
  // the -1 can only come from that argument.
  struct row {
    const char *name;
    const char *host;
    unsigned port;
    bool req, rsp;
    unsigned char *buf;
    int len;
  } rows[] = {
      {"null host", nullptr, p->port(), true, true, out, 8},
      {"empty host", "", p->port(), true, true, out, 8},
      {"port 0", "127.0.0.1", 0, true, true, out, 8},
      {"null req", "127.0.0.1", p->port(), false, true, out, 8},
      {"null rsp", "127.0.0.1", p->port(), true, false, out, 8},
      {"null rsp.buf", "127.0.0.1", p->port(), true, true, nullptr, 8},
      {"rsp.len 0", "127.0.0.1", p->port(), true, true, out, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Cleared for each row because the check below wants exactly one line: the refusal, with
    // nothing logged by a later step.
    base.log.clear();
    ssl_msg rsp{0, r.buf, r.len, 0};
    EXPECT_EQ(ssl_tcp_send_msg(r.host, r.port, r.req ? &good_req : nullptr, r.rsp ? &rsp : nullptr,
                               nullptr, 0, 0, 1000),
              -1);
    EXPECT_TRUE(base.log.has_error("ssl_tcp_send_msg", "ssl_tcp_send_msg parameter error"));
    EXPECT_EQ(base.log.entries().size(), 1u) << base.log.dump();
  }
  EXPECT_EQ(p->connections(), 0);
}

}  // namespace
}  // namespace quillsec::test
