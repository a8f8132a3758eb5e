// TLS sessions on real loopback sockets against OpenSSL peers that do not
// use the library's code: one test per peer behaviour, each checking the
// exact result, log lines and detail error.
#include <gtest/gtest.h>
#include <openssl/err.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillsec.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/socket_compat.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"
#include "tls/ssl_ctx.h"
#include "tls/ssl_socket.h"

namespace quillsec::test {
namespace {

// The cast copies nothing and drops the terminator from view, so callers pass the length
// themselves, as in bytes("hello") with 5.
const unsigned char *bytes(const char *s) {
  return reinterpret_cast<const unsigned char *>(s);
}

// Reads all three values at once so a test can compare them as one array. The -7 fill makes a slot
// that the call left unwritten show up in that comparison. In the tests below the order is library
// code, SSL error, socket error, for example 55, SSL_ERROR_SYSCALL, broken pipe.
std::array<int, 3> detail_now() {
  std::array<int, 3> d{-7, -7, -7};
  EXPECT_EQ(ssl_get_detail_error(&d[0], &d[1], &d[2]), 0);
  return d;
}

// A value no library call records, to show that a call left the detail
// error alone.
constexpr std::array<int, 3> sentinel{99, 98, 97};
// Call it just before the step under test; a later detail_now() equal to sentinel then proves that
// no call in between recorded anything.
void set_sentinel() {
  SetLastDetailError(sentinel[0], sentinel[1], sentinel[2]);
}

// unique_ptr runs its deleter only on a non-null pointer, so a failed connect does not end in
// ssl_close(nullptr), which would log a parameter error.
struct session_closer {
  void operator()(hssl_socket s) const { ssl_close(s); }
};
using session_ptr = std::unique_ptr<hssl_socket_st, session_closer>;

// Something for the peer to wait on until the test has done its part.
struct gate {
  std::promise<void> p;
  // Built from p, so p has to stay declared before it.
  std::shared_future<void> f = p.get_future().share();
  // A promise throws if its value is set twice, and the done gate is opened by a test and then
  // again by TearDown. The flag is a plain bool, so open() belongs to the test thread alone.
  bool opened = false;
  void open() {
    if (!opened) p.set_value();
    opened = true;
  }
  // The wait is bounded, so a peer goes on after 10 seconds even if the test never opened the
  // gate. It reports nothing, so a timeout looks the same as an opening.
  void wait() const { f.wait_for(std::chrono::seconds(10)); }
};

// A failed ASSERT returns from this helper only; the caller carries on with the failure recorded.
void give_timeouts(int fd, int ms) {
  ASSERT_EQ(sock::set_io_timeouts(fd, ms), 0);
}

// The library as a client on a loopback connection whose other end is an
// OpenSSL server with the test certificate.
class ClientSession : public ::testing::Test {
 protected:
  // If an ASSERT fails here, the test body is skipped but TearDown still runs, which is why
  // TearDown checks peer and ctx for null.
  void SetUp() override {
    ssl_init();
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(pair.client && pair.server);
    // No step of a test may hang: blocking calls give up after a while.
    give_timeouts(pair.client.get(), 10000);
    give_timeouts(pair.server.get(), 10000);
    // The argument picks the role: 0 is used for contexts given to ssl_connect, 1 for those given
    // to ssl_accept.
    ctx = ssl_create(0);
    ASSERT_NE(ctx, nullptr);
    peer_ctx = peer_server_ctx(pki);
    ASSERT_NE(peer_ctx, nullptr);
  }
  // The order matters. Opening the gate first releases an idling peer, so the join does not sit
  // out the gate's timeout. The join comes before the fixture's members go away, since the peer
  // thread uses peer_ctx and pair through this. Sessions held by a test's session_ptr are already
  // closed by then, so the context is destroyed after them.
  void TearDown() override {
    done.open();
    if (peer) peer->join();
    if (ctx != nullptr) ssl_destroy(ctx);
    ssl_uninit();
  }

  // Starts the peer: a server handshake, then script on the session.
  void start_peer(std::function<void(SSL *)> script) {
    // The script is moved into the closure because the thread outlives this call. Whatever a
    // script captures by reference must live until the join.
    peer = std::make_unique<peer_thread>([this, script = std::move(script)] {
      ossl_unique<SSL> ssl = peer_accept(peer_ctx.get(), pair.server.get());
      // This ASSERT leaves only the lambda, so the test thread keeps running and sees the failure
      // through its own calls.
      ASSERT_NE(ssl, nullptr) << "peer handshake failed";
      script(ssl.get());
    });
  }

  // Starts the peer and connects the library to it.
  session_ptr connect(std::function<void(SSL *)> script) {
    // The peer has to be running first: ssl_connect blocks in the handshake until the other end
    // answers.
    start_peer(std::move(script));
    session_ptr s(ssl_connect(ctx, pair.client.get()));
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
    // Callers check for null themselves before they use the session.
    EXPECT_NE(s, nullptr);
    return s;
  }

  test_pki pki;
  // The fixture owns both sockets and the library is handed only the descriptor, so closing a
  // session leaves the socket to the fixture.
  tcp_pair pair = make_tcp_pair();
  hssl_ctx ctx = nullptr;
  ossl_unique<SSL_CTX> peer_ctx;
  gate done;  // what a peer that idles waits for
  std::unique_ptr<peer_thread> peer;
};

TEST_F(ClientSession, ConnectSendReceiveCloseLeavesTheSocketUsable) {
  log_capture log;
  // Set before the connection is made, so the last check covers the whole successful run: connect,
  // send, receive and close.
  set_sentinel();
  std::string peer_got, peer_after_close;
  int peer_close_error = 0;
  std::string version;
  // Uses start_peer and a raw handle instead of connect(), because the result of ssl_close is
  // itself checked here.
  start_peer([&](SSL *ssl) {
    char buf[5];
    ASSERT_TRUE(peer_read_all(ssl, buf, 5));
    peer_got.assign(buf, 5);
    version = SSL_get_version(ssl);
    ASSERT_EQ(SSL_write(ssl, "world", 5), 5);
    // The library's close-notify ends the session...
    char c;
    // Reading up to the close-notify takes the last TLS record off the socket, so the next bytes
    // on it are the plain ones.
    const int n = SSL_read(ssl, &c, 1);
    peer_close_error = SSL_get_error(ssl, n);
    // ...and the plain socket carries on.
    char raw[5];
    // MSG_WAITALL keeps the call waiting for all five bytes even if they arrive in pieces.
    ASSERT_EQ(sock::recv(pair.server.get(), raw, 5, MSG_WAITALL), 5);
    peer_after_close.assign(raw, 5);
  });

  hssl_socket s = ssl_connect(ctx, pair.client.get());
  ASSERT_NE(s, nullptr) << log.dump();
  EXPECT_EQ(ssl_send(s, bytes("hello"), 5), 5);
  unsigned char buf[16] = {};
  // The buffer holds 16 bytes but 5 are expected: a receive hands over what has arrived and does
  // not wait to fill the buffer.
  EXPECT_EQ(ssl_recv(s, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "world");
  EXPECT_EQ(ssl_close(s), 0);
  EXPECT_TRUE(send_all(pair.client.get(), "plain", 5));
  // The strings above are written by the peer thread, so they may be read only after this join.
  peer->join();

  EXPECT_EQ(peer_got, "hello");
  // The peer reports the version agreed, and the library's client settles on TLS 1.2. The
  // PeerSpeaksOnlyTls13 case below shows the other side of this: a peer without 1.2 is refused.
  EXPECT_EQ(version, "TLSv1.2");
  EXPECT_EQ(peer_close_error, SSL_ERROR_ZERO_RETURN);
  EXPECT_EQ(peer_after_close, "plain");
  EXPECT_TRUE(log.entries().empty()) << log.dump();
  EXPECT_EQ(detail_now(), sentinel);
}

TEST_F(ClientSession, LargeTransfersArriveWhole) {
  // More than one TLS record each way.
  std::vector<unsigned char> out(100000);
  // Gives 1, 8, 15 and so on, so bytes that are shifted or swapped with a neighbour break the
  // comparison. A TLS record carries at most 16384 bytes, so 100000 bytes need at least seven.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 7 + 1);
  std::vector<unsigned char> echoed;
  session_ptr s = connect([&](SSL *ssl) {
    std::vector<unsigned char> got(out.size());
    // The peer takes in everything before it echoes. If both ends wrote at once, each could block
    // on a full buffer while neither was reading.
    ASSERT_TRUE(peer_read_all(ssl, got.data(), static_cast<int>(got.size())));
    ASSERT_EQ(SSL_write(ssl, got.data(), static_cast<int>(got.size())),
              static_cast<int>(got.size()));
  });
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(ssl_send(s.get(), out.data(), static_cast<int>(out.size())),
            static_cast<int>(out.size()));
  unsigned char buf[8192];
  // One call may return less than a full buffer, so the loop gathers pieces. At least 13 reads of
  // 8192 bytes are needed for 100000; the cap of 1000 only stops a transfer that makes no headway.
  for (int i = 0; i < 1000 && echoed.size() < out.size(); ++i) {
    const int n = ssl_recv(s.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    echoed.insert(echoed.end(), buf, buf + n);
  }
  EXPECT_EQ(echoed, out);
}

TEST_F(ClientSession, ReadWithNoDataOnNonBlockingSocketRecordsNothing) {
  log_capture log;
  session_ptr s = connect([&](SSL *) { done.wait(); });
  ASSERT_NE(s, nullptr);
  // Switched only after the handshake, which relies on blocking calls.
  set_nonblocking(pair.client.get(), true);
  set_sentinel();
  unsigned char buf[16];
  // 0 means nothing to read yet and is kept apart from the -1 of a failure. The exported call and
  // the worker behind it must agree on this.
  EXPECT_EQ(ssl_recv(s.get(), buf, sizeof buf), 0);
  EXPECT_EQ(s->ssl_recv(buf, sizeof buf), 0);
  done.open();
  EXPECT_TRUE(log.entries().empty()) << log.dump();
  EXPECT_EQ(detail_now(), sentinel);
}

// An entry left on the thread's OpenSSL error queue by an earlier failure
// must not turn a read that would block into a failure.
TEST_F(ClientSession, StaleErrorQueueDoesNotFailARead) {
  log_capture log;
  session_ptr s = connect([&](SSL *) { done.wait(); });
  ASSERT_NE(s, nullptr);
  set_nonblocking(pair.client.get(), true);
  set_sentinel();
  unsigned char buf[16];

  // A failure of the caller's own OpenSSL use.
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  // SSL_get_error looks at the thread's error queue first, so the entry raised above would make
  // this read look like SSL_ERROR_SSL unless the queue is dealt with before reading.
  EXPECT_EQ(ssl_recv(s.get(), buf, sizeof buf), 0);

  // A certificate file the library rejected; its entries are cleared.
  hssl_ctx server = ssl_create(1);
  // The log and sentinel checks at the end cover this failure too: a rejected certificate file
  // writes no line and leaves the detail error as it was.
  EXPECT_EQ(ssl_set_cert(server, pki.dir().file("missing.pem").c_str(), SSL_FILETYPE_PEM,
                         pki.key_path().c_str(), SSL_FILETYPE_PEM),
            -1);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(ssl_recv(s.get(), buf, sizeof buf), 0);
  ssl_destroy(server);

  done.open();
  EXPECT_TRUE(log.entries().empty()) << log.dump();
  EXPECT_EQ(detail_now(), sentinel);
}

TEST_F(ClientSession, CloseNotifyEndsTheSessionWithCode56) {
  log_capture log;
  session_ptr s = connect([&](SSL *ssl) { SSL_shutdown(ssl); });
  ASSERT_NE(s, nullptr);
  unsigned char buf[16];
  // The worker tells a close-notify apart; the exported call reports -1.
  EXPECT_EQ(s->ssl_recv(buf, sizeof buf), -2);
  EXPECT_EQ(detail_now(), (std::array{56, 0, 0}));
  // Reset between the two reads, so the second match shows that the exported call recorded the
  // code itself and did not just find it there.
  set_sentinel();
  EXPECT_EQ(ssl_recv(s.get(), buf, sizeof buf), -1);
  EXPECT_EQ(detail_now(), (std::array{56, 0, 0}));
  // SSL error 6 is SSL_ERROR_ZERO_RETURN. It appears in the log line only; the second detail value
  // stays 0.
  EXPECT_EQ(
      log.count("ERROR", "ssl_socket::ssl_recv", "SSL_read Error.SSL_read return:0, SSL error:6"),
      2)
      << log.dump();
  EXPECT_EQ(log.entries().size(), 2u) << log.dump();
}

// The peer goes away without a close-notify: a plain close (end of stream)
// or a reset.
struct abrupt_case {
  const char *name;
  bool reset;
  // Expected as the third detail value: 0 for an end of stream, the platform's reset code for a
  // reset.
  int sys_error;
  const char *line;  // null: none
  // Found by GoogleTest through the argument type, so reports show the case name instead of raw
  // bytes.
  friend void PrintTo(const abrupt_case &c, std::ostream *os) { *os << c.name; }
};

class AbruptClose : public ClientSession, public ::testing::WithParamInterface<abrupt_case> {};

TEST_P(AbruptClose, FailsWithCode56AndTheSocketError) {
  const abrupt_case &c = GetParam();
  log_capture log;
#if defined(_WIN32)
  if (c.reset && GetProcAddress(GetModuleHandleA("ntdll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine delivers a peer's abortive close as an end of stream, not a reset";
  }
#endif
  session_ptr s = connect([&](SSL *) {
    if (c.reset) {
      // Lingering switched on with a time of zero makes the close send a reset instead of an
      // orderly end of stream.
      linger l{1, 0};
      ASSERT_EQ(sock::set_option(pair.server.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    }
    // Closes the socket under the live SSL object with no SSL_shutdown before it, so no
    // close-notify is sent.
    pair.server.reset();
  });
  ASSERT_NE(s, nullptr);
  // Waiting for the peer here means its socket is already closed when the read starts, so the
  // result does not depend on timing.
  peer->join();
  unsigned char buf[16];
  EXPECT_EQ(ssl_recv(s.get(), buf, sizeof buf), -1);
  EXPECT_EQ(detail_now(), (std::array{56, 0, c.sys_error}));
  if (c.line == nullptr) {
    EXPECT_TRUE(log.entries().empty()) << log.dump();
  } else {
    EXPECT_TRUE(log.has_error("ssl_socket::ssl_recv", c.line)) << log.dump();
    EXPECT_EQ(log.entries().size(), 1u) << log.dump();
  }
  // OpenSSL 3 queues an entry when a stream ends without a close-notify; it must not remain for
  // the thread's next call.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Kept at namespace scope because the test parameter stores only the pointer from c_str(), which
// must stay valid for the whole run.
const std::string reset_line =
    "ret == -1 && ERR_get_error() == 0. syserr:" + std::to_string(sock::err::connection_reset);

INSTANTIATE_TEST_SUITE_P(Peer, AbruptClose,
                         ::testing::Values(abrupt_case{"EndOfStream", false, 0, nullptr},
                                           abrupt_case{"Reset", true, sock::err::connection_reset,
                                                       reset_line.c_str()}),
                         [](const auto &p) { return std::string(p.param.name); });

// A read interrupted by a signal returns 0 and leaves the detail error,
// without a line.
#if !defined(_WIN32)
void no_op(int) {}
#endif

TEST_F(ClientSession, InterruptedReadReturnsZero) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no signals that interrupt a blocking socket call";
#else
  log_capture log;
  session_ptr s = connect([&](SSL *) { done.wait(); });
  ASSERT_NE(s, nullptr);
  struct sigaction sa {};
  sa.sa_handler = no_op;  // no SA_RESTART: the blocking read is interrupted
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  set_sentinel();
  // The signal has to reach the thread that blocks in the read. One sent to the process could be
  // handled by the poking thread and interrupt nothing.
  const pthread_t reader = pthread_self();
  std::atomic<bool> returned{false};
  std::thread poke([&] {
    // Signals until the read has returned: one that comes before the read
    // has started is lost, and a later one interrupts it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!returned.load() && std::chrono::steady_clock::now() < until) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  unsigned char buf[16];
  EXPECT_EQ(ssl_recv(s.get(), buf, sizeof buf), 0);
  // Must come before the join, or the poking thread would keep going until its 30 seconds are
  // over.
  returned = true;
  poke.join();
  // Restored only after the join: a late SIGUSR1 that met the default action would end the
  // process.
  sigaction(SIGUSR1, &old, nullptr);
  done.open();
  EXPECT_FALSE(log.has_error("ssl_socket::ssl_recv", "ret == -1 && ERR_get_error() == 0. syserr:4"))
      << log.dump();
  EXPECT_EQ(detail_now(), sentinel);
#endif
}

TEST_F(ClientSession, SendToAPeerThatHasGoneFailsWithoutSigpipe) {
  log_capture log;
  session_ptr s = connect([&](SSL *) { pair.server.reset(); });
  ASSERT_NE(s, nullptr);
  peer->join();

#if !defined(_WIN32)  // Windows has no SIGPIPE; the failure itself still counts
  // SIGPIPE is blocked on this thread, so one raised by a send stays
  // pending here instead of ending the process.
  sigset_t pipe_set, old;
  // pipe_set serves twice: to block the signal here and to collect it with sigwait at the end.
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_set, &old), 0);
#endif
  int r = 0;
  // The first sends may still be taken by the kernel; the peer's reset
  // then fails the next one.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A peer that has closed answers the first data with a reset, and only a send after that fails.
  // The short pause in the loop gives the reset time to arrive.
  while (r >= 0 && std::chrono::steady_clock::now() < until) {
    r = ssl_send(s.get(), bytes("data"), 4);
    if (r >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(r, -1);
  const auto d = detail_now();
  EXPECT_EQ(d[0], 55);
  EXPECT_EQ(d[1], SSL_ERROR_SYSCALL);
  // Which of the three appears depends on the platform and on when the reset is noticed, so each
  // is accepted.
  EXPECT_TRUE(d[2] == sock::err::broken_pipe || d[2] == sock::err::connection_reset ||
              d[2] == sock::err::connection_aborted)
      << d[2];
  EXPECT_TRUE(log.has_error("ssl_socket::ssl_send", "SSL_write Error. SSL error:5")) << log.dump();
  // Closing sends a close-notify into the same dead connection.
  s.reset();

#if !defined(_WIN32)
  sigset_t pending;
  sigpending(&pending);
  // Read after the session is closed, so it covers the close-notify as well as the sends.
  const bool raised = sigismember(&pending, SIGPIPE) == 1;
  if (raised) {
    // Takes the pending signal off before the old mask returns. Otherwise unblocking could deliver
    // it and end the process before the failure below is reported.
    int sig;
    sigwait(&pipe_set, &sig);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_FALSE(raised) << "a send raised SIGPIPE";
#endif
}

TEST_F(ClientSession, FullSendBufferAsksForTheSameWriteAgain) {
  log_capture log;
  // Separate from done: the peer must not read a byte until the test has seen the buffers full.
  gate filled;
  std::size_t peer_received = 0;
  // 16384 bytes is the most one TLS record carries, so each send is a single record that is taken
  // whole or has to be retried.
  const std::vector<unsigned char> chunk(16384, 0x5A);
  session_ptr s = connect([&](SSL *ssl) {
    filled.wait();
    std::vector<unsigned char> buf(65536);
    for (;;) {
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      // The close-notify sent when the test drops its session makes SSL_read return 0, which ends
      // the loop.
      if (n <= 0) break;
      peer_received += static_cast<std::size_t>(n);
    }
  });
  ASSERT_NE(s, nullptr);
  set_nonblocking(pair.client.get(), true);
  set_sentinel();
  std::size_t sent = 0;
  int r = 1;
  // The cap allows about 164 million bytes (10000 times 16384), meant to be far more than the
  // socket buffers of both ends hold.
  for (int i = 0; i < 10000 && r > 0; ++i) {
    r = ssl_send(s.get(), chunk.data(), static_cast<int>(chunk.size()));
    if (r > 0) sent += static_cast<std::size_t>(r);
  }
  ASSERT_EQ(r, 0) << "the buffers never filled";
  // SSL error 3 is SSL_ERROR_WANT_WRITE, an expected state here and not a failure, so it is
  // neither logged nor recorded.
  EXPECT_FALSE(log.has_error("ssl_socket::ssl_send", "SSL_write Error. SSL error:3")) << log.dump();
  EXPECT_EQ(detail_now(), sentinel);

  // Once the peer reads, the same write goes through.
  filled.open();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (r == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The retry passes the same buffer and length. OpenSSL already holds the encrypted record from
    // the first try and rejects a retry whose arguments differ.
    r = ssl_send(s.get(), chunk.data(), static_cast<int>(chunk.size()));
  }
  ASSERT_EQ(r, static_cast<int>(chunk.size()));
  // The chunk that was put off is counted once, here, since the loop above adds only sends that
  // returned more than 0.
  sent += chunk.size();
  // Back to blocking before the session closes, so the close-notify can wait for room in the
  // buffer; without it the peer's loop would not end cleanly.
  set_nonblocking(pair.client.get(), false);
  s.reset();  // close-notify ends the peer's loop
  peer->join();
  EXPECT_EQ(peer_received, sent);
}

TEST_F(ClientSession, VerifyCertComparesTheExactOneLineNames) {
  session_ptr s = connect([&](SSL *) { done.wait(); });
  ASSERT_NE(s, nullptr);
  std::string subject = pki.subject();
  std::string issuer = pki.issuer();
  EXPECT_EQ(ssl_verify_cert(s.get(), subject.c_str(), issuer.c_str()), 0);

  std::string other_subject = subject;
  // Flipping the lowest bit changes one character and keeps the length, so only a comparison that
  // reaches the last character notices.
  other_subject.back() ^= 1;
  std::string other_issuer = issuer;
  other_issuer[1] ^= 1;
  EXPECT_EQ(ssl_verify_cert(s.get(), other_subject.c_str(), issuer.c_str()), -1);
  EXPECT_EQ(ssl_verify_cert(s.get(), subject.c_str(), other_issuer.c_str()), -1);
  // One character too many here and one too few in the next check: together they rule out a
  // comparison that accepts a prefix in either direction.
  EXPECT_EQ(ssl_verify_cert(s.get(), (subject + "x").c_str(), issuer.c_str()), -1);
  EXPECT_EQ(ssl_verify_cert(s.get(), subject.substr(0, subject.size() - 1).c_str(), issuer.c_str()),
            -1);

  log_capture log;
  EXPECT_EQ(ssl_verify_cert(s.get(), nullptr, issuer.c_str()), -1);
  EXPECT_EQ(ssl_verify_cert(s.get(), subject.c_str(), nullptr), -1);
  EXPECT_EQ(ssl_verify_cert(nullptr, subject.c_str(), issuer.c_str()), -1);
  // Three bad calls, yet one line under the exported function's name; the exact count pins that
  // down.
  EXPECT_EQ(log.count("ERROR", "ssl_verify_cert", "ssl_verify_cert parameter error"), 1)
      << log.dump();
  done.open();
}

// Handshakes the peer rejects: each logs the three lines in order and
// records code 54; the socket stays the caller's.
struct reject_case {
  // Also selects the peer's behaviour in the test body, so a renamed case must be renamed there
  // too; an unknown name falls through to the last branch.
  const char *name;
  const char *reason;
  friend void PrintTo(const reject_case &c, std::ostream *os) { *os << c.name; }
};

class RejectedHandshake : public ClientSession,
                          public ::testing::WithParamInterface<reject_case> {};

TEST_P(RejectedHandshake, LogsThreeLinesAndRecords54) {
  const reject_case &c = GetParam();
  const std::string name = c.name;
  // Built for each case but used by one. It lives in the test body so that it outlasts the peer
  // thread, which is joined before the body ends.
  ossl_unique<SSL_CTX> tls13_only = peer_server_ctx(pki, TLS1_3_VERSION, TLS1_3_VERSION);
  // Creates the thread directly because start_peer treats a failed handshake as a test failure,
  // and here the failure is the point.
  peer = std::make_unique<peer_thread>([&] {
    if (name == "PeerSpeaksOnlyTls13") {
      ossl_unique<SSL> ssl = peer_accept(tls13_only.get(), pair.server.get());
      EXPECT_EQ(ssl, nullptr);
    } else if (name == "PeerClosesAtOnce") {
      char buf[512];
      // Reads the client's first message before closing. Closing with unread bytes would send a
      // reset, and the client would see a different error from an end of stream.
      sock::recv(pair.server.get(), buf, sizeof buf);
      pair.server.reset();
    } else {
      char buf[512];
      sock::recv(pair.server.get(), buf, sizeof buf);
      // The client reads these bytes as a TLS record header: 'H' stands where the type goes and
      // "TT" where the version goes, hence "wrong version number".
      send_all(pair.server.get(), "HTTP/1.0 400 Bad Request\r\n\r\n", 28);
    }
  });
  log_capture log;
  EXPECT_EQ(ssl_connect(ctx, pair.client.get()), nullptr);
  peer->join();

  const auto lines = log.entries();
  ASSERT_EQ(lines.size(), 3u) << log.dump();
  for (const auto &e : lines) {
    EXPECT_EQ(e.level, "ERROR");
    EXPECT_EQ(e.func, "ssl_socket::ssl_connect");
  }
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text. The next check makes sure something follows it.
  EXPECT_EQ(lines[0].message.rfind("SSL_connect failed. Error:", 0), 0u) << log.dump();
  EXPECT_GT(lines[0].message.size(), std::strlen("SSL_connect failed. Error:"));
  EXPECT_EQ(lines[1].message, std::string("SSL_connect failed! Error:") + c.reason);
  EXPECT_EQ(lines[2].message, "SSL_connect failed! socket err:0");
  // The second value is a packed OpenSSL error code held in an int. The cast below goes through
  // unsigned first, so a code with the top bit set is not sign-extended when widened.
  const auto d = detail_now();
  EXPECT_EQ(d[0], 54);
  // The OpenSSL error of the refusal, the one whose text is in the line.
  const char *reason =
      ERR_reason_error_string(static_cast<unsigned long>(static_cast<unsigned>(d[1])));
  EXPECT_STREQ(reason, c.reason);
  EXPECT_EQ(d[2], 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
  // The socket is still open.
  EXPECT_TRUE(sock::is_open(pair.client.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Peer, RejectedHandshake,
    ::testing::Values(reject_case{"PeerSpeaksOnlyTls13", "tlsv1 alert protocol version"},
                      reject_case{"PeerClosesAtOnce", "unexpected eof while reading"},
                      reject_case{"PeerIsNotTls", "wrong version number"}),
    [](const auto &p) { return std::string(p.param.name); });

// Sessions on one shared client context run in parallel threads.
TEST(SslSessions, ThreadsShareOneClientContext) {
  ssl_init();
  test_pki pki;
  ASSERT_TRUE(pki.ok());
  ossl_unique<SSL_CTX> peer_ctx = peer_server_ctx(pki);
  hssl_ctx ctx = ssl_create(0);
  // Messages run from "round100" to "round119", so each is exactly 8 characters and both ends can
  // work in fixed blocks of 8.
  constexpr int threads = 4, rounds = 20;
  std::vector<int> echoed(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Each worker has its own socket pair and peer; the two contexts are what the threads share.
      tcp_pair pair = make_tcp_pair();
      give_timeouts(pair.client.get(), 10000);
      give_timeouts(pair.server.get(), 10000);
      peer_thread peer([&] {
        ossl_unique<SSL> ssl = peer_accept(peer_ctx.get(), pair.server.get());
        if (ssl == nullptr) return;
        char c[8];
        // Echoes blocks until a read or write fails, which happens once the worker closes its
        // session or shuts the socket down.
        while (peer_read_all(ssl.get(), c, 8) && SSL_write(ssl.get(), c, 8) == 8) {
        }
      });
      hssl_socket s = ssl_connect(ctx, pair.client.get());
      if (s == nullptr) return;
      unsigned char buf[8];
      for (int i = 0; i < rounds; ++i) {
        const std::string msg = "round" + std::to_string(100 + i);
        if (ssl_send(s, bytes(msg.c_str()), 8) != 8) break;
        int got = 0;
        // One receive may return part of a message, so the loop adds up pieces and asks only for
        // the remainder.
        while (got < 8) {
          const int n = ssl_recv(s, buf + got, 8 - got);
          if (n <= 0) break;
          got += n;
        }
        if (got != 8 || std::memcmp(buf, msg.data(), 8) != 0) break;
        // Each worker writes its own element of a vector that is never resized, so no lock is
        // needed. A worker that stops early shows as a count below 20.
        ++echoed[static_cast<std::size_t>(t)];
      }
      ssl_close(s);
      // Ends the stream in both directions, so the peer's loop finishes even when the worker left
      // its rounds early.
      sock::shutdown_both(pair.client.get());
    });
  }
  for (auto &w : workers) w.join();
  EXPECT_EQ(echoed, std::vector<int>(threads, rounds));
  ssl_destroy(ctx);
  ssl_uninit();
}

TEST(SslConnect, BadArgumentsAreParameterErrors) {
  ssl_init();
  tcp_pair pair = make_tcp_pair();
  hssl_ctx client = ssl_create(0);
  // A role other than 0 or 1 still yields a handle for the calls below, but one that the worker
  // refuses as a parameter error.
  hssl_ctx no_context = ssl_create(7);
  set_sentinel();
  log_capture log;
  EXPECT_EQ(ssl_connect(nullptr, pair.client.get()), nullptr);
  // The function name tells the layers apart: a null handle is stopped in the exported call, while
  // a bad descriptor or context is refused by ssl_socket::ssl_connect.
  EXPECT_TRUE(log.has_error("ssl_connect", "parameter error. hssl_ctx = NULL")) << log.dump();
  log.clear();
  for (int fd : {0, -1}) {
    EXPECT_EQ(ssl_connect(client, fd), nullptr);
  }
  EXPECT_EQ(ssl_connect(no_context, pair.client.get()), nullptr);
  // Three refusals: descriptors 0 and -1, then the handle from ssl_create(7). Descriptor 0 counts
  // as invalid here.
  EXPECT_EQ(log.count("ERROR", "ssl_socket::ssl_connect", "ssl_connect parameter error"), 3)
      << log.dump();
  EXPECT_EQ(log.entries().size(), 3u) << log.dump();
  EXPECT_EQ(detail_now(), sentinel);

  // The worker refuses a second session on the same record.
  hssl_socket_st record;
  log.clear();
  EXPECT_EQ(record.ssl_connect(nullptr, pair.client.get()), -1);
  EXPECT_TRUE(log.has_error("ssl_socket::ssl_connect", "ssl_connect parameter error"));
  ssl_destroy(client);
  ssl_destroy(no_context);
  ssl_uninit();
}

TEST(SslSession, NullAndClosedSessionsAreRefused) {
  ssl_init();
  log_capture log;
  unsigned char buf[4] = {};
  EXPECT_EQ(ssl_send(nullptr, buf, 4), -1);
  EXPECT_EQ(ssl_recv(nullptr, buf, 4), -1);
  EXPECT_EQ(ssl_close(nullptr), -1);
  EXPECT_TRUE(log.has_error("ssl_send", "ssl_send parameter error"));
  EXPECT_TRUE(log.has_error("ssl_recv", "ssl_recv parameter error"));
  EXPECT_TRUE(log.has_error("ssl_close", "ssl_close parameter error"));
  EXPECT_EQ(log.entries().size(), 3u) << log.dump();

  // A record without a session object: -1 and no line.
  log.clear();
  hssl_socket_st record;
  EXPECT_EQ(ssl_send(&record, buf, 4), -1);
  EXPECT_EQ(ssl_recv(&record, buf, 4), -1);
  EXPECT_EQ(ssl_verify_cert(&record, "a", "b"), -1);
  EXPECT_TRUE(log.entries().empty()) << log.dump();
  ssl_uninit();
}

TEST_F(ClientSession, BadBuffersAreParameterErrorsOfTheWorker) {
  session_ptr s = connect([&](SSL *) { done.wait(); });
  ASSERT_NE(s, nullptr);
  // Created after the connection, so the exact totals below count only the bad calls.
  log_capture log;
  unsigned char buf[4] = {};
  EXPECT_EQ(ssl_send(s.get(), nullptr, 4), -1);
  EXPECT_EQ(ssl_send(s.get(), buf, 0), -1);
  EXPECT_EQ(ssl_send(s.get(), buf, -1), -1);
  EXPECT_EQ(ssl_recv(s.get(), nullptr, 4), -1);
  EXPECT_EQ(ssl_recv(s.get(), buf, 0), -1);
  EXPECT_EQ(log.count("ERROR", "ssl_socket::ssl_send", "ssl_send parameter error"), 3);
  EXPECT_EQ(log.count("ERROR", "ssl_socket::ssl_recv", "ssl_recv parameter error"), 2);
  EXPECT_EQ(log.entries().size(), 5u) << log.dump();
  // A second handshake on an open session is refused; the session carries on.
  log.clear();
  // Context and descriptor are both valid here, so the open session is what causes the refusal.
  EXPECT_EQ(s->ssl_connect(ctx->native(), pair.client.get()), -1);
  EXPECT_TRUE(log.has_error("ssl_socket::ssl_connect", "ssl_connect parameter error"));
  EXPECT_NE(s->native(), nullptr);
  done.open();
}

// The library as a server, against OpenSSL clients of each TLS version.
class ServerSession : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ssl_init();
    ASSERT_TRUE(pki.ok());
    give_timeouts(pair.client.get(), 10000);
    give_timeouts(pair.server.get(), 10000);
    ctx = ssl_create(1);
    // The certificate and key are loaded before a test runs, since the server has to present them
    // in the handshake.
    ASSERT_EQ(ssl_set_cert(ctx, pki.cert_path().c_str(), SSL_FILETYPE_PEM, pki.key_path().c_str(),
                           SSL_FILETYPE_PEM),
              0);
  }
  void TearDown() override {
    ssl_destroy(ctx);
    ssl_uninit();
  }
  test_pki pki;
  tcp_pair pair = make_tcp_pair();
  hssl_ctx ctx = nullptr;
};

TEST_P(ServerSession, AcceptsAndExchanges) {
  const int version = GetParam();
  log_capture log;
  std::string peer_got, peer_version;
  peer_thread peer([&] {
    // The same value as minimum and maximum pins the client to one version, so the server has
    // nothing else to choose.
    ossl_unique<SSL_CTX> c = peer_client_ctx(version, version);
    ossl_unique<SSL> ssl = peer_connect(c.get(), pair.client.get());
    ASSERT_NE(ssl, nullptr);
    peer_version = SSL_get_version(ssl.get());
    ASSERT_EQ(SSL_write(ssl.get(), "ping", 4), 4);
    char buf[4];
    ASSERT_TRUE(peer_read_all(ssl.get(), buf, 4));
    peer_got.assign(buf, 4);
    SSL_shutdown(ssl.get());
  });
  session_ptr s(ssl_accept(ctx, pair.server.get()));
  ASSERT_NE(s, nullptr) << log.dump();
  unsigned char buf[16];
  ASSERT_EQ(ssl_recv(s.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "ping");
  EXPECT_EQ(ssl_send(s.get(), bytes("pong"), 4), 4);
  // The client sent no certificate.
  EXPECT_EQ(ssl_verify_cert(s.get(), pki.subject().c_str(), pki.issuer().c_str()), -1);
  // Joined while the session is still open; only after this may the strings written by the client
  // thread be read.
  peer.join();
  EXPECT_EQ(peer_got, "pong");
  EXPECT_EQ(peer_version, version == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2");
  EXPECT_TRUE(log.entries().empty()) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Versions, ServerSession, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto &p) {
                           return std::string(p.param == TLS1_3_VERSION ? "Tls13" : "Tls12");
                         });

// Security level 2 leaves no signature that TLS 1.0 and 1.1 could use, so a
// server refuses them even though its version range is OpenSSL's whole one.
TEST_F(ServerSession, RefusesTls11) {
  log_capture log;
  // Starts as true, so the test also fails if the client thread stops before it has tried to
  // connect.
  bool peer_connected = true;
  peer_thread peer([&] {
    ossl_unique<SSL_CTX> c = peer_client_ctx(TLS1_1_VERSION, TLS1_1_VERSION);
    // Lowers the client's own limit so that it can offer TLS 1.1 at all; the refusal then comes
    // from the server.
    ASSERT_EQ(SSL_CTX_set_cipher_list(c.get(), "DEFAULT@SECLEVEL=0"), 1);
    peer_connected = peer_connect(c.get(), pair.client.get()) != nullptr;
  });
  EXPECT_EQ(ssl_accept(ctx, pair.server.get()), nullptr);
  peer.join();
  EXPECT_FALSE(peer_connected);
  EXPECT_TRUE(log.entries().empty()) << log.dump();
}

TEST(SslAccept, FailuresAreSilentParameterErrorsAreLogged) {
  ssl_init();
  test_pki pki;
  ASSERT_TRUE(pki.ok());
  tcp_pair pair = make_tcp_pair();
  give_timeouts(pair.server.get(), 10000);
  hssl_ctx server = ssl_create(1);
  ASSERT_EQ(ssl_set_cert(server, pki.cert_path().c_str(), SSL_FILETYPE_PEM, pki.key_path().c_str(),
                         SSL_FILETYPE_PEM),
            0);
  hssl_ctx no_context = ssl_create(2);
  set_sentinel();
  log_capture log;

  EXPECT_EQ(ssl_accept(nullptr, pair.server.get()), nullptr);
  EXPECT_TRUE(log.has_error("ssl_accept", "ssl_accept parameter error")) << log.dump();
  EXPECT_EQ(ssl_accept(server, 0), nullptr);
  EXPECT_EQ(ssl_accept(no_context, pair.server.get()), nullptr);
  // The two calls that reach the worker, with descriptor 0 and with the handle from ssl_create(2);
  // the null handle was logged under the exported name.
  EXPECT_EQ(log.count("ERROR", "ssl_socket::ssl_accept", "ssl_accept parameter error"), 2)
      << log.dump();

  // A client that is not TLS: no line, no detail error.
  log.clear();
  // Sent before the accept: the 18 bytes wait in the socket buffer, so this test needs no second
  // thread.
  ASSERT_TRUE(send_all(pair.client.get(), "GET / HTTP/1.0\r\n\r\n", 18));
  EXPECT_EQ(ssl_accept(server, pair.server.get()), nullptr);
  EXPECT_TRUE(log.entries().empty()) << log.dump();
  // A failed accept leaves the detail error alone, unlike a failed connect, which records 54.
  EXPECT_EQ(detail_now(), sentinel);
  EXPECT_EQ(ERR_peek_error(), 0u);

  ssl_destroy(server);
  ssl_destroy(no_context);
  ssl_uninit();
}

}  // namespace
}  // namespace quillsec::test
