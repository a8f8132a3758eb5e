// ssl_client_send_msg against the loopback test peer: host names and the
// order of their addresses, session reuse and the counters, pins, the
// deadline against a slow resolver, a silent and a trickling peer. Verification against a private
// CA is in client_verify_test.cc.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client_support.h"
#include "client/name_lookup.h"
#include "client/ssl_tcp_client.h"
#include "client/trickle_proxy.h"
#include "detail_error.h"
#include "ossl.h"
#include "platform/platform.h"
#include "support/loopback.h"
#include "support/run_command.h"
#include "support/test_pki.h"

#include <openssl/pem.h>

namespace quillsec::test {
namespace {

using clock_type = std::chrono::steady_clock;

long long ms_since(clock_type::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

// A resolver for the test: "::1" first, then "127.0.0.1" (once the test
// opens the gate, at most 30 s; it is open unless a test closes it), or a
// failure.
std::atomic<bool> resolver_gate_open{true};
int dual_resolver(const char *, std::uint16_t port, std::vector<platform::address> &out) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!resolver_gate_open.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  platform::address a{};
  platform::make_address(platform::family::ipv6, "::1", port, a);
  out.push_back(a);
  platform::make_address(platform::family::ipv4, "127.0.0.1", port, a);
  out.push_back(a);
  return 0;
}
int no_such_host(const char *, std::uint16_t, std::vector<platform::address> &) {
  return platform::resolve_error_memory();
}

// A handle that does not verify: the test peer's self-signed certificate
// names no host, and verification is client_verify_test.cc's subject.
hssl_client unverified_handle() {
  hssl_client h = ssl_client_new();
  if (h != nullptr) {
    EXPECT_EQ(ssl_client_set_verify(h, 0), 0);
  }
  return h;
}

class client_request : public ::testing::Test, public client_test_base {
 protected:
  void SetUp() override {
    ASSERT_NE(c, nullptr);
    resolver_gate_open = true;
  }
  void TearDown() override {
    // A lookup left waiting by a test answers, and ends before the next test.
    resolver_gate_open = true;
    const auto until = clock_type::now() + std::chrono::seconds(30);
    while (testing::lookups_running() > 0 && clock_type::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(testing::lookups_running(), 0);
    testing::set_resolver(nullptr);
    ssl_client_free(c);
  }

  int send(const char *host, std::uint16_t port, bool tls, const std::string &body = "ping",
           int timeout_ms = 30000) {
    const bytes b = to_bytes(body);
    ssl_msg req{0x51, const_cast<unsigned char *>(b.data()), static_cast<int>(b.size()), 0};
    rsp = ssl_msg{0, out, sizeof out, 0};
    return ssl_client_send_msg(c, host, port, &req, &rsp, nullptr, tls ? 1 : 0, 0, timeout_ms);
  }
  ssl_client_stats stats() {
    ssl_client_stats s{};
    EXPECT_EQ(ssl_client_get_stats(c, &s), 0);
    return s;
  }
  std::string reply() const { return std::string(out, out + rsp.len); }

  hssl_client c = unverified_handle();
  unsigned char out[256] = {};
  ssl_msg rsp{};
};

TEST_F(client_request, PlainAndTlsByNameSetTheReplysCommand) {
  for (const bool tls : {false, true}) {
    auto p = make_peer({tls, false}, {});
    rsp.cmd = 0;
    ASSERT_EQ(send("localhost", p->port(), tls), 0) << log.dump();
    EXPECT_EQ(reply(), "ping");
    EXPECT_EQ(rsp.cmd, 0x1234u);  // make_reply's command
    ASSERT_EQ(p->requests().size(), 1u);
    EXPECT_EQ(p->requests()[0].frame.command(), 0x51u);
    ssl_client_info info{};
    ASSERT_EQ(ssl_client_get_last_info(c, &info), 0);
    EXPECT_EQ(info.tls_version, tls ? 0x0303 : 0);
    EXPECT_EQ(info.verify_level, 0);  // none without TLS; turned off with it
  }
  const ssl_client_stats s = stats();
  EXPECT_EQ(s.requests, 2u);
  EXPECT_EQ(s.full_handshakes, 1u);
  EXPECT_EQ(s.resumed_handshakes, 0u);
}

TEST_F(client_request, SecondTlsRequestResumesUnlessReuseIsOff) {
  auto p = make_peer({true, false}, {});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send(p->host(), p->port(), true), 0) << log.dump();
  ssl_client_stats s = stats();
  EXPECT_EQ(s.full_handshakes, 1u);
  EXPECT_EQ(s.resumed_handshakes, 2u);

  ssl_client_info info{};
  ASSERT_EQ(ssl_client_get_last_info(c, &info), 0);
  EXPECT_EQ(info.tls_version, 0x0303);
  EXPECT_EQ(info.resumed, 1);
  EXPECT_EQ(info.verify_result, 0);
  EXPECT_STRNE(info.cipher, "");
  EXPECT_STREQ(info.peer_subject, "/C=CN/O=Quill Test/CN=device.test");
  // Another thread has made no request on this handle.
  std::thread([&] { EXPECT_EQ(ssl_client_get_last_info(c, &info), -1); }).join();

  ASSERT_EQ(ssl_client_set_session_reuse(c, 0), 0);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(send(p->host(), p->port(), true), 0);
  s = stats();
  EXPECT_EQ(s.full_handshakes, 3u);
  EXPECT_EQ(s.resumed_handshakes, 2u);
  ASSERT_EQ(ssl_client_get_last_info(c, &info), 0);
  EXPECT_EQ(info.resumed, 0);
}

// The last info belongs to one thread and one handle: a later thread (which
// may get the ended one's id) and a new handle (which may get a freed one's
// address) have none; one thread keeps it for each handle it uses.
TEST_F(client_request, LastInfoBelongsToTheThreadAndTheHandle) {
  auto p = make_peer({true, false}, {});
  ssl_client_info info{};
  for (int i = 0; i < 3; ++i) {
    std::thread([&] { EXPECT_EQ(send(p->host(), p->port(), true), 0); }).join();
    std::thread([&] { EXPECT_EQ(ssl_client_get_last_info(c, &info), -1); }).join();
  }
  hssl_client other = unverified_handle();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(send(p->host(), p->port(), true), 0);
  std::swap(c, other);
  ASSERT_EQ(send(p->host(), p->port(), true), 0);
  std::swap(c, other);
  EXPECT_EQ(ssl_client_get_last_info(c, &info), 0);
  EXPECT_EQ(ssl_client_get_last_info(other, &info), 0);
  for (int i = 0; i < 3; ++i) {
    ssl_client_free(c);
    c = unverified_handle();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ssl_client_get_last_info(c, &info), -1);
    ASSERT_EQ(send(p->host(), p->port(), true), 0);
  }
  ssl_client_free(other);
}

// On a handle with pins and no trust store or level of its own, the pins are
// the whole check: the self-signed peer is pinned rather than verified.
TEST_F(client_request, PinIsCheckedBeforeTheRequestGoesOut) {
  test_pki pki;  // for its folder
  ASSERT_TRUE(pki.ok());
  ssl_client_free(c);
  c = ssl_client_new();
  ASSERT_NE(c, nullptr);
  auto p = make_peer({true, false}, {});
  // The peer's key pin, computed by the openssl command line from the
  // certificate the peer presents.
  const std::string cert = pki.dir().file("peer.pem"), pub = pki.dir().file("peer_pub.pem");
  {
    ossl_unique<BIO> f(BIO_new_file(cert.c_str(), "w"));
    ASSERT_EQ(PEM_write_bio_X509(f.get(), SSL_CTX_get0_certificate(tls12_server_ctx())), 1);
  }
  ASSERT_EQ(
      run_command({"openssl", "x509", "-in", cert, "-pubkey", "-noout", "-out", pub}).exit_code, 0);
  ASSERT_EQ(run_command(
                {"openssl", "pkey", "-pubin", "-in", pub, "-outform", "DER", "-out", pub + ".der"})
                .exit_code,
            0);
  ASSERT_EQ(
      run_command({"openssl", "dgst", "-sha256", "-binary", "-out", pub + ".sha", pub + ".der"})
          .exit_code,
      0);
  const command_result pin = run_command({"openssl", "base64", "-A", "-in", pub + ".sha"});
  ASSERT_EQ(pin.exit_code, 0) << pin.err;
  const std::string good = "sha256//" + pin.out.substr(0, 44);
  const std::string other = "sha256//" + std::string(43, 'A') + "=";

  const std::size_t before = p->requests().size();
  ASSERT_EQ(ssl_client_set_pins(c, other.c_str()), 0);
  log.clear();
  EXPECT_EQ(send(p->host(), p->port(), true), -15);
  const detail d = fetch_detail();
  EXPECT_EQ(d.code, 58);
  EXPECT_EQ(d.ssl_error, 0);
  EXPECT_EQ(d.sys_error, 0);
  EXPECT_TRUE(log.has_error("ssl_client_send_msg", "no pin matched the peer's public key"))
      << log.dump();
  EXPECT_EQ(stats().verify_failures, 1u);
  EXPECT_EQ(p->requests().size(), before);  // nothing reached the peer

  // One of several pins matching is enough, for a full and a resumed
  // handshake alike (the pin is taken from the certificate in the session).
  ASSERT_EQ(ssl_client_set_pins(c, (other + ";" + good).c_str()), 0);
  EXPECT_EQ(send(p->host(), p->port(), true), 0) << log.dump();
  EXPECT_EQ(send(p->host(), p->port(), true), 0) << log.dump();
  ssl_client_info info{};
  ASSERT_EQ(ssl_client_get_last_info(c, &info), 0);
  EXPECT_EQ(info.resumed, 1);
}

TEST_F(client_request, NameThatDoesNotResolveIsAConnectFailure) {
  testing::set_resolver(no_such_host);
  log.clear();
  EXPECT_EQ(send("nowhere.test", 5000, false), -2);
  const detail d = fetch_detail();
  EXPECT_EQ(d.code, 59);
  EXPECT_STREQ(ssl_detail_error_text(59), "name lookup failed");
  EXPECT_EQ(d.ssl_error, 0);
  EXPECT_EQ(d.sys_error, platform::resolve_error_memory());
  const std::string want = std::string("cannot resolve host nowhere.test: ") +
                           platform::resolve_error_text(platform::resolve_error_memory());
  EXPECT_TRUE(log.has_error("ssl_client_send_msg", want)) << log.dump();
  EXPECT_EQ(ssl_last_error_text(), want);
  EXPECT_EQ(stats().requests, 1u);
}

// ::1 first with nothing listening there, then 127.0.0.1 where the peer is.
TEST_F(client_request, EachAddressIsTriedInTurn) {
  testing::set_resolver(dual_resolver);
  auto p = make_peer({true, false}, {});
  log.clear();
  ASSERT_EQ(send("dual.test", p->port(), true), 0) << log.dump();
  EXPECT_EQ(reply(), "ping");
  // The refused ::1 is an INFO line naming it, and no ERROR: the call
  // succeeded.
  bool named = false;
  for (const auto &e : log.entries()) {
    EXPECT_NE(e.level, "ERROR") << log.dump();
    named =
        named ||
        (e.level == "INFO" && e.func == "ssl_tcp_client::tcp_connect" &&
         e.message.rfind(
             "connect server or dev failed. ip:::1 port:" + std::to_string(p->port()) + " errid:",
             0) == 0 &&
         e.message.find(", trying the next address of dual.test") != std::string::npos);
  }
  EXPECT_TRUE(named) << log.dump();
  EXPECT_STREQ(ssl_last_error_text(), "");
}

// The same through the system resolver, where it gives both loopback
// addresses for "localhost".
TEST_F(client_request, LocalhostWithOnlyOneFamilyListening) {
  std::vector<platform::address> all;
  const lookup_result r = lookup_host("localhost", 1, call_timer(5000), all);
  bool v4 = false, v6 = false;
  for (const auto &a : all) {
    (platform::address_family(a) == platform::family::ipv6 ? v6 : v4) = true;
  }
  if (r.status != lookup_status::ok || !v4 || !v6) {
    GTEST_SKIP() << "the resolver does not give both 127.0.0.1 and ::1 for localhost "
                    "(see /etc/hosts)";
  }
  for (const bool ipv6 : {false, true}) {
    auto p = make_peer({false, ipv6}, {});
    EXPECT_EQ(send("localhost", p->port(), false), 0) << log.dump();
  }
}

// The resolver answers only after the call has returned.
TEST_F(client_request, LookupThatAnswersLateEndsTheCallAtTheDeadline) {
  testing::set_resolver(dual_resolver);
  resolver_gate_open = false;
  ASSERT_EQ(ssl_client_set_deadline_ms(c, 100), 0);
  log.clear();
  const auto t0 = clock_type::now();
  EXPECT_EQ(send("slow.test", 1, false, "ping", 60000), -13);
  EXPECT_GE(ms_since(t0), 95);
  const detail d = fetch_detail();
  EXPECT_EQ(d.code, 8);
  EXPECT_EQ(d.sys_error, platform::error_timed_out());
  bool named = false;
  for (const auto &e : log.entries()) {
    named = named || e.message.rfind("deadline passed during name lookup after ", 0) == 0;
  }
  EXPECT_TRUE(named) << log.dump();
}

// Without a deadline, a lookup that does not answer within timeout_ms ends
// the call as a failed lookup that may be tried again.
TEST_F(client_request, LookupWithoutADeadlineIsBoundedByTheTimeOut) {
  testing::set_resolver(dual_resolver);
  resolver_gate_open = false;
  log.clear();
  const auto t0 = clock_type::now();
  EXPECT_EQ(send("slow.test", 1, false, "ping", 100), -2);
  EXPECT_GE(ms_since(t0), 95);
  const detail d = fetch_detail();
  EXPECT_EQ(d.code, 59);
  EXPECT_EQ(d.ssl_error, 0);
  EXPECT_EQ(d.sys_error, platform::resolve_error_again());
  EXPECT_TRUE(log.has_error("ssl_client_send_msg",
                            "cannot resolve host slow.test: no answer within 100 ms"))
      << log.dump();
}

// A peer that sends its reply a byte at a time keeps every single wait
// short, so only the deadline ends the call. The time-out of each wait is
// far longer than the bound on the call, which a deadline that only ended
// waits at their time-out would exceed.
TEST_F(client_request, TricklingPeerIsCutAtTheDeadline) {
  peer_behaviour b;
  b.piece_min = b.piece_max = 1;
  b.reply = [](const seen_request &) { return make_reply(bytes(20000, 'x'), std::nullopt, 0); };
  for (const bool tls : {false, true}) {
    auto p = make_peer({tls, false}, b);
    ASSERT_EQ(ssl_client_set_deadline_ms(c, 300), 0);
    log.clear();
    const auto t0 = clock_type::now();
    EXPECT_EQ(send(p->host(), p->port(), tls, "ping", 60000), -13);
    const long long spent = ms_since(t0);
    EXPECT_GE(spent, 295);
    EXPECT_LT(spent, 30000);
    const detail d = fetch_detail();
    EXPECT_EQ(d.code, 8);
    EXPECT_EQ(d.sys_error, platform::error_timed_out());
    bool named = false;
    for (const auto &e : log.entries()) {
      named = named || e.message.rfind("deadline passed during receive after ", 0) == 0;
    }
    EXPECT_TRUE(named) << log.dump();
  }
}

// A peer that takes the connection (in its backlog) and never answers the
// handshake: the deadline ends the handshake, not the per-wait time-out.
TEST_F(client_request, SilentTlsPeerIsCutAtTheDeadline) {
  loopback_listener silent;
  ASSERT_EQ(ssl_client_set_deadline_ms(c, 300), 0);
  log.clear();
  const auto t0 = clock_type::now();
  EXPECT_EQ(send("127.0.0.1", static_cast<std::uint16_t>(silent.port()), true, "ping", 60000), -13);
  const long long spent = ms_since(t0);
  EXPECT_GE(spent, 295);
  EXPECT_LT(spent, 30000);  // well before the 60 s wait would end
  EXPECT_EQ(fetch_detail().code, 8);
  bool named = false;
  for (const auto &e : log.entries()) {
    named = named || e.message.rfind("deadline passed during TLS handshake after ", 0) == 0;
  }
  EXPECT_TRUE(named) << log.dump();
}

// A handshake trickled so slowly that the deadline passes after the peer's
// certificate (unverified at level 0) has arrived: the deadline is the
// result, not the certificate.
TEST_F(client_request, DeadlineAfterTheCertificateArrivedIsADeadline) {
  auto p = make_peer({true, false}, {});
  trickle_proxy slow(p->port(), 8, std::chrono::milliseconds(10));
  for (const int deadline : {1200, 1500}) {
    ASSERT_EQ(ssl_client_set_deadline_ms(c, deadline), 0);
    log.clear();
    EXPECT_EQ(send("127.0.0.1", static_cast<std::uint16_t>(slow.port()), true, "ping", 5000), -13)
        << deadline << "\n"
        << log.dump();
    EXPECT_EQ(fetch_detail().code, 8) << deadline;
  }
  EXPECT_EQ(stats().verify_failures, 0u);
}

TEST_F(client_request, BadArgumentsAreCountedAndLogged) {
  unsigned char buf[8];
  ssl_msg req{1, buf, 1, 0};
  ssl_msg r{0, buf, sizeof buf, 0};
  log.clear();
  EXPECT_EQ(ssl_client_send_msg(nullptr, "127.0.0.1", 1, &req, &r, nullptr, 0, 0, 100), -1);
  EXPECT_EQ(ssl_client_send_msg(c, "", 1, &req, &r, nullptr, 0, 0, 100), -1);
  EXPECT_EQ(ssl_client_send_msg(c, "127.0.0.1", 0, &req, &r, nullptr, 0, 0, 100), -1);
  r.len = 0;
  EXPECT_EQ(ssl_client_send_msg(c, "127.0.0.1", 1, &req, &r, nullptr, 0, 0, 100), -1);
  EXPECT_EQ(log.count("ERROR", "ssl_client_send_msg", "ssl_client_send_msg parameter error"), 4);
  EXPECT_EQ(stats().requests, 3u);
}

// Without its receive buffer the call ends before it connects: no connection
// is opened that could only fail later.
TEST_F(client_request, ReceiveBufferThatCannotBeAllocatedEndsTheCallFirst) {
  auto p = make_peer({false, false}, {});
  log.clear();
  testing::set_client_allocator(
      [](std::int64_t n) { return n == client_rx_capacity ? nullptr : new_buffer(n); });
  const int r = send(p->host(), p->port(), false);
  testing::set_client_allocator(nullptr);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(log.has_error("ssl_client_send_msg", "Failed to allocate memory")) << log.dump();
  EXPECT_EQ(log.dump().find("parameter error"), std::string::npos) << log.dump();
  EXPECT_EQ(p->connections(), 0);

  ASSERT_EQ(send(p->host(), p->port(), false), 0) << log.dump();
  EXPECT_EQ(reply(), "ping");
}

}  // namespace
}  // namespace quillsec::test
