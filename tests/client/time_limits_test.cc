// Time-outs that always bound a call, and signals that never fail one: the
// request client and the TLS handshakes on callers' sockets against peers
// that stay silent, do not read, or trickle a real server's handshake a few
// bytes at a time; an interval timer firing during many TLS requests; and
// the detail errors these failures leave.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/client_support.h"
#include "client/trickle_proxy.h"
#include "detail_error.h"
#include "support/loopback.h"
#include "support/socket_compat.h"
#include "support/tls_peer.h"

namespace quillsec::test {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds for calls that must end: far below what a peer that holds the
// connection would allow (a minute or for good), far above what a loaded
// machine needs.
constexpr auto at_once = std::chrono::seconds(20);

int request(const char *host, int port, bool tls, int timeout_ms, const bytes &body,
            unsigned char *out, int out_len) {
  ssl_msg req{7, const_cast<unsigned char *>(body.data()), static_cast<int>(body.size()), 0};
  ssl_msg rsp{0, out, out_len, 0};
  return ssl_tcp_send_msg(host, static_cast<unsigned>(port), &req, &rsp, nullptr, tls ? 1 : 0, 0,
                          timeout_ms);
}

class time_limits : public ::testing::Test, public client_test_base {
 protected:
  void SetUp() override { tls12_server_ctx(); }  // the certificate, before any clock runs
  unsigned char out[256];
};

// A time-out of 0: no step waits, and each call ends at once with the
// result of the step that could not complete.
TEST_F(time_limits, ZeroTimeOutEndsAtOnceWithTheStepThatCouldNotComplete) {
  // Connections are taken by the kernel and never served: a TLS peer that
  // says nothing.
  loopback_listener silent;
  // Answers only once the calls are over (at most a minute).
  std::atomic<bool> may_answer{false};
  peer_behaviour slow_reply;
  slow_reply.reply = [&may_answer](const seen_request &r) {
    const auto until = clock::now() + std::chrono::minutes(1);
    while (!may_answer.load() && clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    return make_reply(r.plain, std::nullopt, 0);
  };
  auto slow = make_peer({false, false}, slow_reply);
  struct answer_at_end {
    std::atomic<bool> &flag;
    ~answer_at_end() { flag = true; }
  } before_the_peer_goes{may_answer};
  peer_behaviour never_read;
  never_read.what = peer_behaviour::action::never_read;
  auto stuck = make_peer({false, false}, never_read, 4, 4096);

  struct row {
    const char *name;
    int port;
    bool tls;
    bytes body;
    int result;
    int code;
  } rows[] = {
      {"silent TLS peer", silent.port(), true, to_bytes("q"), -2, detail_ssl_connect},
      {"reply not yet there", slow->port(), false, to_bytes("q"), -6, detail_select},
      {"peer that does not read", stuck->port(), false, bytes(8 << 20, 'r'), -3, detail_select},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    log.clear();
    const auto start = clock::now();
    EXPECT_EQ(request("127.0.0.1", r.port, r.tls, 0, r.body, out, sizeof out), r.result)
        << log.dump();
    EXPECT_LT(clock::now() - start, at_once);
    const detail d = fetch_detail();
    EXPECT_EQ(d.code, r.code);
    EXPECT_EQ(d.ssl_error, 0);
    EXPECT_EQ(d.sys_error, sock::err::timed_out);
  }
}

// A silent TLS peer with a time-out: the handshake ends after about one
// time-out, reported as one.
TEST_F(time_limits, SilentTlsPeerEndsTheHandshakeAfterOneTimeOut) {
  loopback_listener silent;
  const auto start = clock::now();
  EXPECT_EQ(request("127.0.0.1", silent.port(), true, 250, to_bytes("q"), out, sizeof out), -2);
  const auto took = clock::now() - start;
  EXPECT_GE(took, milliseconds(240));
  EXPECT_LT(took, milliseconds(250) + at_once);
  const detail d = fetch_detail();
  EXPECT_EQ(d.code, detail_ssl_connect);
  EXPECT_EQ(d.ssl_error, 0);
  EXPECT_EQ(d.sys_error, sock::err::timed_out);
  EXPECT_TRUE(log.has_error("ssl_socket::ssl_connect", "SSL_connect failed! socket err:" +
                                                           std::to_string(sock::err::timed_out)))
      << log.dump();
  EXPECT_TRUE(log.has_error("ssl_tcp_client::tcp_connect", "ssl_connect failed."));
}

// A real server's handshake, forwarded three bytes every 10 ms, takes
// seconds; one time-out bounds the whole handshake, so the call ends after
// about two (connect, handshake).
TEST_F(time_limits, TricklingHandshakeEndsWithinTheHandshakeTimeOut) {
  auto server = make_peer({true, false}, {});
  trickle_proxy slow(server->port(), 3, milliseconds(10));
  const auto start = clock::now();
  EXPECT_EQ(request("127.0.0.1", slow.port(), true, 300, to_bytes("q"), out, sizeof out), -2)
      << log.dump();
  const auto took = clock::now() - start;
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(600) + at_once);
  const detail d = fetch_detail();
  EXPECT_EQ(d.code, detail_ssl_connect);
  EXPECT_EQ(d.sys_error, sock::err::timed_out);
}

// The same relay with time enough: the trickled handshake is a real one.
TEST_F(time_limits, TrickledHandshakeSucceedsWithTimeEnough) {
  auto server = make_peer({true, false}, {});
  trickle_proxy slow(server->port(), 16, milliseconds(1));
  EXPECT_EQ(request("127.0.0.1", slow.port(), true, 30000, to_bytes("ping"), out, sizeof out), 0)
      << log.dump();
  EXPECT_EQ(bytes(out, out + 4), to_bytes("ping"));
}

// ssl_connect and ssl_accept on callers' blocking sockets with a receive
// time-out: the whole handshake is bounded by it, and the socket is blocking
// again afterwards.
TEST_F(time_limits, CallerSocketHandshakesAreBoundedByTheReceiveTimeOut) {
  auto server = make_peer({true, false}, {});
  trickle_proxy slow(server->port(), 3, milliseconds(10));
  hssl_ctx client_ctx = ssl_create(0);
  {
    fd_guard fd = connect_loopback(slow.port());
    ASSERT_TRUE(fd);
    ASSERT_EQ(sock::set_io_timeouts(fd.get(), 300), 0);
    const auto start = clock::now();
    EXPECT_EQ(ssl_connect(client_ctx, fd.get()), nullptr);
    EXPECT_LT(clock::now() - start, milliseconds(300) + at_once);
    const detail d = fetch_detail();
    EXPECT_EQ(d.code, detail_ssl_connect);
    EXPECT_EQ(d.sys_error, sock::err::timed_out);
    EXPECT_FALSE(sock::is_nonblocking(fd.get()));
  }
  ssl_destroy(client_ctx);

  // A client that connects and says nothing.
  test_pki pki;
  hssl_ctx server_ctx = ssl_create(1);
  ASSERT_EQ(ssl_set_cert(server_ctx, pki.cert_path().c_str(), 1, pki.key_path().c_str(), 1), 0);
  tcp_pair pair = make_tcp_pair();
  ASSERT_EQ(sock::set_io_timeouts(pair.server.get(), 200), 0);
  const auto start = clock::now();
  EXPECT_EQ(ssl_accept(server_ctx, pair.server.get()), nullptr);
  const auto took = clock::now() - start;
  EXPECT_GE(took, milliseconds(190));
  EXPECT_LT(took, milliseconds(200) + at_once);
  EXPECT_FALSE(sock::is_nonblocking(pair.server.get()));
  ssl_destroy(server_ctx);
}

// ---- Detail errors --------------------------------------------------------

// A peer that closes sets no system error: the field is 0, not an error
// left from an earlier step of the call.
TEST_F(time_limits, PeerClosingRecordsNoSystemError) {
  peer_behaviour b;
  b.what = peer_behaviour::action::close_without_answer;
  for (const transport t : {transport{false, false}, transport{true, false}}) {
    SCOPED_TRACE(t.tls ? "TLS" : "plain");
    auto p = make_peer(t, b);
    EXPECT_EQ(request(p->host(), p->port(), t.tls, 30000, to_bytes("q"), out, sizeof out), -6);
    const detail d = fetch_detail();
    EXPECT_EQ(d.code, detail_receive);
    EXPECT_EQ(d.ssl_error, 0);
    EXPECT_EQ(d.sys_error, 0);
  }
}

// A peer that refuses the handshake: the detail error holds the OpenSSL
// error of the refusal, whose text is in the line.
TEST_F(time_limits, RefusedHandshakeRecordsTheRefusal) {
  peer_behaviour b;
  b.what = peer_behaviour::action::reject_handshake;
  auto p = make_peer({true, false}, b);
  EXPECT_EQ(request(p->host(), p->port(), true, 30000, to_bytes("q"), out, sizeof out), -2);
  const detail d = fetch_detail();
  EXPECT_EQ(d.code, detail_ssl_connect);
  EXPECT_EQ(ERR_GET_LIB(static_cast<unsigned long>(static_cast<unsigned>(d.ssl_error))),
            ERR_LIB_SSL);
  EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(static_cast<unsigned>(d.ssl_error))),
            SSL_R_TLSV1_ALERT_PROTOCOL_VERSION);
  EXPECT_EQ(d.sys_error, 0);
  EXPECT_TRUE(log.has_error("ssl_socket::ssl_connect",
                            "SSL_connect failed! Error:tlsv1 alert protocol version"))
      << log.dump();
}

// ---- Signals ----------------------------------------------------------------

#if !defined(_WIN32)
std::atomic<int> alarms{0};
void count_alarm(int) {
  alarms.fetch_add(1, std::memory_order_relaxed);
}

// SIGALRM every millisecond, delivered to the test's thread only: threads
// made while it holds the signal blocked (the peers) inherit the block.
class interval_timer {
 public:
  explicit interval_timer(bool restart) {
    struct sigaction sa {};
    sa.sa_handler = count_alarm;
    sa.sa_flags = restart ? SA_RESTART : 0;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_);
    itimerval it{};
    it.it_interval.tv_usec = 1000;
    it.it_value.tv_usec = 1000;
    setitimer(ITIMER_REAL, &it, nullptr);
  }
  ~interval_timer() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }
  interval_timer(const interval_timer &) = delete;
  interval_timer &operator=(const interval_timer &) = delete;

 private:
  struct sigaction old_ {};
};

class signal_block {
 public:
  signal_block() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~signal_block() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  signal_block(const signal_block &) = delete;
  signal_block &operator=(const signal_block &) = delete;

 private:
  sigset_t old_;
};
#endif

class interrupted : public ::testing::TestWithParam<bool>, public client_test_base {};

INSTANTIATE_TEST_SUITE_P(handlers, interrupted, ::testing::Bool(),
                         [](const auto &i) { return i.param ? "SaRestart" : "NoSaRestart"; });

// 300 TLS requests and 60 handshakes on callers' sockets while an interval
// timer interrupts the thread every millisecond: none fails.
TEST_P(interrupted, SignalsNeverFailARequestOrAHandshake) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no signals that interrupt socket calls";
#else
  tls12_server_ctx();
  test_pki pki;
  ossl_unique<SSL_CTX> peer_ctx = peer_server_ctx(pki);
  std::unique_ptr<test_peer> p;
  {
    signal_block blocked;
    p = make_peer({true, false}, {});
  }
  hssl_ctx ctx = ssl_create(0);
  // The test's own sockets are made before the timer runs: its helpers do
  // not repeat interrupted calls. Every other one has a receive time-out.
  std::vector<tcp_pair> pairs(60);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    pairs[i] = make_tcp_pair();
    ASSERT_TRUE(pairs[i].client && pairs[i].server);
    if (i % 2 == 0) {
      ASSERT_EQ(sock::set_io_timeouts(pairs[i].client.get(), 30000), 0);
    }
  }
  log_capture quiet;
  int ok = 0, handshakes = 0;
  {
    interval_timer timer(GetParam());
    alarms = 0;
    const bytes body = to_bytes("tick");
    for (int i = 0; i < 300; ++i) {
      unsigned char out[16];
      ssl_msg req{7, const_cast<unsigned char *>(body.data()), 4, 0};
      ssl_msg rsp{0, out, sizeof out, 0};
      if (ssl_tcp_send_msg(p->host(), p->port(), &req, &rsp, nullptr, 1, 0, 30000) == 0) ++ok;
    }
    for (tcp_pair &pair : pairs) {
      std::unique_ptr<peer_thread> server;
      {
        signal_block blocked;
        server = std::make_unique<peer_thread>([&] {
          ossl_unique<SSL> s = peer_accept(peer_ctx.get(), pair.server.get());
          if (s != nullptr) SSL_shutdown(s.get());
        });
      }
      hssl_socket s = ssl_connect(ctx, pair.client.get());
      if (s != nullptr) {
        ++handshakes;
        ssl_close(s);
      }
      server->join();
    }
  }
  ssl_destroy(ctx);
  EXPECT_EQ(ok, 300) << quiet.dump();
  EXPECT_EQ(handshakes, 60) << quiet.dump();
  EXPECT_GT(alarms.load(), 100);  // the timer did interrupt
#endif
}

}  // namespace
}  // namespace quillsec::test
