// ssl_tcp_client::tcp_connect on real loopback sockets: the family, the
// options, the blocking mode, and every failure with its line, its detail
// error and a closed socket.
#include <gtest/gtest.h>

#include <cerrno>

#include "client/client_support.h"
#include "client/ssl_tcp_client.h"
#include "detail_error.h"
#include "support/socket_compat.h"

namespace quillsec::test {
namespace {

// Function name that tcp_connect's own log lines carry; handshake failures log under
// ssl_socket::ssl_connect instead.
constexpr const char *connect_func = "ssl_tcp_client::tcp_connect";

// Runs each TEST_P once per transport. The base supplies the log these tests read; the plain TEST
// cases below create a client_test_base of their own for it.
class connect_test : public ::testing::TestWithParam<transport>, public client_test_base {};

INSTANTIATE_TEST_SUITE_P(transports, connect_test, ::testing::ValuesIn(all_transports),
                         transport_name);

TEST_P(connect_test, ConnectsWithTheFamilyAndOptionsOfTheHost) {
  peer_behaviour b;
  // A silent peer keeps the connection open without sending anything, so the socket can be
  // examined at leisure. It is still waiting for a request when the client closes.
  b.what = peer_behaviour::action::silent;
  auto p = make_peer(GetParam(), b);
  ssl_tcp_client c;
  ASSERT_EQ(c.tcp_connect(p->host(), p->port(), GetParam().tls, 7, 2500), 0) << log.dump();
  const int s = c.sock();
  ASSERT_GE(s, 0);
  EXPECT_EQ(c.use_tls(), GetParam().tls);
  EXPECT_EQ(c.mode(), 7);
  EXPECT_EQ(c.session() != nullptr, GetParam().tls);

  EXPECT_EQ(sock::local_family(s), GetParam().ipv6 ? AF_INET6 : AF_INET);

  // Blocking for plain TCP, non-blocking once a TLS handshake is done.
  EXPECT_EQ(sock::is_nonblocking(s), GetParam().tls);

  int v = 0;
  sock::length len = sizeof v;
  ASSERT_EQ(sock::get_option(s, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  EXPECT_NE(v, 0);
  linger l{};
  len = sizeof l;
  // Linger on with zero seconds makes close drop unsent data and reset the connection instead of
  // lingering in TIME_WAIT.
  ASSERT_EQ(sock::get_option(s, SOL_SOCKET, SO_LINGER, &l, &len), 0);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 0);
  for (const int opt : {SO_SNDTIMEO, SO_RCVTIMEO}) {
    EXPECT_EQ(sock::io_timeout_ms(s, opt), 2500);
  }
  for (const int opt : {SO_SNDBUF, SO_RCVBUF}) {
    len = sizeof v;
    ASSERT_EQ(sock::get_option(s, SOL_SOCKET, opt, &v, &len), 0);
    // 0x40000 is 256 KiB. It is a lower bound, so a system that reports a doubled size passes as
    // well.
    EXPECT_GE(v, 0x40000);  // Linux reports twice the size asked for
  }
  EXPECT_EQ(log.entries().size(), 0u) << log.dump();

  c.close();
  EXPECT_EQ(c.sock(), -1);
  EXPECT_EQ(c.session(), nullptr);
  // The peer's blocking read ends only when the connection does, so this shows that close()
  // reached the other side.
  EXPECT_TRUE(p->wait_finished(1));
}

TEST_P(connect_test, PortUsesItsLow16Bits) {
  auto p = make_peer(GetParam(), {});
  ssl_tcp_client c;
  // Adding 0x30000 leaves the low 16 bits alone: port 40000 becomes 236608, which is 40000 again
  // modulo 65536.
  EXPECT_EQ(c.tcp_connect(p->host(), p->port() + 0x30000u, GetParam().tls, 0, 2000), 0)
      << log.dump();
  EXPECT_GE(c.sock(), 0);
}

TEST_P(connect_test, RefusedConnectionClosesTheSocket) {
  // The port was bound and released a moment ago, so nothing listens there and loopback refuses at
  // once. The test relies on no other process taking it in between.
  const std::uint16_t port = unused_port(GetParam().ipv6);
  const char *host = GetParam().ipv6 ? "::1" : "127.0.0.1";
  ssl_tcp_client c;
  // The port as the caller gave it, beyond 16 bits too.
  const unsigned int asked = port + 0x10000u;
  EXPECT_EQ(c.tcp_connect(host, asked, GetParam().tls, 0, 2000), -1);
  EXPECT_EQ(c.sock(), -1);
  EXPECT_EQ(c.session(), nullptr);
  const detail d = fetch_detail();
  EXPECT_EQ(d.code, detail_connect);
  // Zero in the TLS rows too, because the TCP connection fails before any handshake starts.
  EXPECT_EQ(d.ssl_error, 0);
  EXPECT_EQ(d.sys_error, sock::err::connection_refused);
  // The message shows the port before it is cut to 16 bits: for a free port 40000 the log must say
  // 105536.
  EXPECT_TRUE(log.has_error(connect_func, std::string("connect server or dev failed. ip:") + host +
                                              " port:" + std::to_string(asked) + " errid:" +
                                              std::to_string(sock::err::connection_refused)))
      << log.dump();
}

TEST(connect_arguments, MissingHostOrPortIsAParameterError) {
  client_test_base base;
  // Marker values: finding 99 after the loop shows that a parameter error leaves the earlier
  // detail error in place.
  SetLastDetailError(99, 98, 97);
  // Null host, empty host, then a good host with port zero. The log is cleared per row, so the
  // count of one entry holds for each call by itself.
  for (const auto &[host, port] :
       {std::pair<const char *, unsigned>{nullptr, 80u}, {"", 80u}, {"127.0.0.1", 0u}}) {
    base.log.clear();
    ssl_tcp_client c;
    EXPECT_EQ(c.tcp_connect(host, port, 0, 0, 1000), -1);
    EXPECT_EQ(c.sock(), -1);
    EXPECT_TRUE(base.log.has_error(connect_func, "tcp_connect parameter error"));
    EXPECT_EQ(base.log.entries().size(), 1u) << base.log.dump();
  }
  const detail d = fetch_detail();
  EXPECT_EQ(d.code, 99);
}

// A host that is not a numeric address of its family must not leave a zeroed
// address behind: on Linux that reaches this host, where the peer listens on
// the same port.
TEST(connect_arguments, NonNumericHostFailsLikeAFailedConnection) {
  client_test_base base;
  auto p4 = make_peer({false, false}, {});
  // Near misses: short and hexadecimal forms that inet_aton would take, a trailing space, an octet
  // above 255, zone suffixes, a letter outside hexadecimal, and names that would need a resolver.
  for (const char *host : {"localhost", "127.0.0.1 ", "1.2.3", "256.1.1.1", "0x7f.1",
                           "fe80::1%eth0", "::1%lo", "::g", "not a host"}) {
    SCOPED_TRACE(host);
    base.log.clear();
    ssl_tcp_client c;
    EXPECT_EQ(c.tcp_connect(host, p4->port(), 0, 0, 1000), -1);
    EXPECT_EQ(c.sock(), -1);
    const detail d = fetch_detail();
    EXPECT_EQ(d.code, detail_connect);
    EXPECT_EQ(d.ssl_error, 0);
    // Same detail code as a refused connection; only the system error tells a bad address from an
    // unreachable peer.
    EXPECT_EQ(d.sys_error, sock::err::invalid_argument);
    EXPECT_TRUE(base.log.has_error(connect_func,
                                   std::string("connect server or dev failed. ip:") + host +
                                       " port:" + std::to_string(p4->port()) +
                                       " errid:" + std::to_string(sock::err::invalid_argument)))
        << base.log.dump();
  }
  EXPECT_EQ(p4->connections(), 0);
}

TEST(connect_tls, RejectedHandshakeLeavesNoSocketAndNoSession) {
  client_test_base base;
  peer_behaviour b;
  // TCP connects normally here and the failure comes from the handshake, so a socket and a session
  // already exist and have to be given up again.
  b.what = peer_behaviour::action::reject_handshake;
  auto p = make_peer({true, true}, b);
  ssl_tcp_client c;
  EXPECT_EQ(c.tcp_connect(p->host(), p->port(), 1, 0, 2000), -1);
  EXPECT_EQ(c.sock(), -1);
  EXPECT_EQ(c.session(), nullptr);
  EXPECT_EQ(fetch_detail().code, detail_ssl_connect);
  // The handshake's three lines, then this function's own.
  std::vector<std::string> seen;
  for (const auto &e : base.log.entries()) {
    // 26 characters is the length of "SSL_connect failed. Error:", which cuts off the error and
    // socket numbers that vary by run. The last expected message is shorter, so it is compared
    // whole.
    if (e.level == "ERROR") seen.push_back(e.func + " " + e.message.substr(0, 26));
  }
  const std::vector<std::string> expected = {"ssl_socket::ssl_connect SSL_connect failed. Error:",
                                             "ssl_socket::ssl_connect SSL_connect failed! Error:",
                                             "ssl_socket::ssl_connect SSL_connect failed! socket",
                                             "ssl_tcp_client::tcp_connect ssl_connect failed."};
  // Comparing whole vectors checks the order and the number of error lines, not just their
  // presence.
  EXPECT_EQ(seen, expected) << base.log.dump();
  EXPECT_TRUE(p->wait_finished(1));
}

}  // namespace
}  // namespace quillsec::test
