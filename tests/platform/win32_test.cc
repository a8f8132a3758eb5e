// The Windows socket layer against real loopback sockets: Winsock started by
// ssl_init and stopped by the last ssl_uninit, Windows error numbers,
// select-based readiness, failed connects, and the millisecond time-outs.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/platform.h"
#include "quillsec.h"

namespace quillsec::platform {
namespace {

// Only the low 32 bits of the handle are kept, and they are zero-extended. On 64-bit Windows a
// handle held as the 32-bit value -2 becomes 0xFFFFFFFE, not 0xFFFFFFFFFFFFFFFE.
SOCKET native(socket_t s) {
  return static_cast<SOCKET>(static_cast<unsigned int>(s));
}

// A listening loopback socket on an ephemeral port.
struct listener {
  SOCKET fd = INVALID_SOCKET;
  std::uint16_t port = 0;
  // The port in the zeroed address stays 0, so bind lets the system choose a free one, and
  // getsockname then tells which. The checks are EXPECT because gtest's ASSERT macros cannot be
  // used in a constructor; after a failure the test goes on with a useless port.
  explicit listener(int af = AF_INET) {
    fd = ::socket(af, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage ss{};
    // Set to the exact size for the family before bind. getsockname reads it again as the room
    // available, so it must not be left unset.
    int n;
    if (af == AF_INET6) {
      auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      n = sizeof a;
    } else {
      auto &a = reinterpret_cast<sockaddr_in &>(ss);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      n = sizeof a;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&ss), n), 0) << WSAGetLastError();
    // The system completes loopback connects into this backlog by itself. That is why the tests
    // can connect from the same thread without calling accept.
    EXPECT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &n);
    port = ntohs(af == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(ss).sin6_port
                                : reinterpret_cast<sockaddr_in &>(ss).sin_port);
  }
  ~listener() {
    if (fd != INVALID_SOCKET) ::closesocket(fd);
  }
  // The destructor closes fd, so a copy would close the same handle twice.
  listener(const listener &) = delete;
  listener &operator=(const listener &) = delete;
};

// A connected loopback pair: a from the platform layer, b accepted.
struct tcp_pair {
  socket_t a = invalid_socket;
  SOCKET b = INVALID_SOCKET;
  // The connect can finish before accept is called because the handshake ends in the listener's
  // backlog. The listener is closed when the constructor returns; the accepted socket b lives on
  // without it.
  tcp_pair() {
    listener l;
    a = create_tcp_socket(family::ipv4);
    address addr{};
    EXPECT_TRUE(make_address(family::ipv4, "127.0.0.1", l.port, addr));
    EXPECT_EQ(connect_with_timeout(a, addr, 2000), 0) << last_error();
    b = ::accept(l.fd, nullptr, nullptr);
    EXPECT_NE(b, INVALID_SOCKET);
  }
  ~tcp_pair() {
    close_socket(a);
    // A test that closes b early must set it to INVALID_SOCKET, or this would close a handle
    // number that may belong to another socket by then.
    if (b != INVALID_SOCKET) ::closesocket(b);
  }
  tcp_pair(const tcp_pair &) = delete;
  tcp_pair &operator=(const tcp_pair &) = delete;
};

TEST(Win32Runtime, WinsockRunsFromFirstInitToLastUninit) {
  // Give back the test program's own Winsock reference, so that only the
  // library's remains (restored at the end for the program's shut-down).
  ASSERT_EQ(WSACleanup(), 0);
  auto socket_works = [] {
    const socket_t s = create_tcp_socket(family::ipv4);
    // The error is read before close_socket, which could replace it.
    const int err = last_error();
    close_socket(s);
    return s != invalid_socket ? 0 : err;
  };
  // This failure shows that the clean-up above dropped the last reference. Otherwise the successes
  // below would prove nothing about ssl_init.
  EXPECT_EQ(socket_works(), WSANOTINITIALISED);
  ssl_init();
  // The second call makes the first ssl_uninit below a non-final one: sockets must still work
  // after it and stop working only after the second.
  ssl_init();
  EXPECT_EQ(socket_works(), 0);
  ssl_uninit();
  EXPECT_EQ(socket_works(), 0);
  ssl_uninit();
  EXPECT_EQ(socket_works(), WSANOTINITIALISED);
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
}

TEST(Win32Runtime, ErrorNumbersAreWindowsOnes) {
  // The plain numbers are deliberate in effect: 10035 is WSAEWOULDBLOCK and 10004 WSAEINTR, while
  // the C runtime's errno constants of similar name have other values and would not match.
  EXPECT_TRUE(is_would_block(10035));
  EXPECT_TRUE(is_interrupted(10004));
  EXPECT_EQ(error_invalid_argument(), WSAEINVAL);
  set_last_error(10054);
  EXPECT_EQ(WSAGetLastError(), 10054);
  EXPECT_EQ(last_error(), 10054);

  // A thread slot read does not clear the last error.
  const int slot = tls_create();
  ASSERT_NE(slot, -1);
  // Winsock shares the thread's last-error value with the rest of Windows, and TlsGetValue sets
  // that to 0 on success. A slot read built on it has to put the old value back.
  set_last_error(10060);
  EXPECT_EQ(tls_get(slot), 0);
  EXPECT_EQ(last_error(), 10060);
  tls_destroy(slot);
}

TEST(Win32Socket, NonBlockingReceiveWouldBlockWith10035) {
  tcp_pair p;
  ASSERT_EQ(set_nonblocking(p.a, true), 0);
  char c;
  EXPECT_EQ(recv(p.a, &c, 1), -1);
  EXPECT_EQ(last_error(), 10035);
  EXPECT_TRUE(is_would_block(last_error()));
}

TEST(Win32Wait, ReportsReadinessLikeSelect) {
  tcp_pair p;
  // Starts as true so that the first check proves the call wrote false.
  bool ready = true;
  EXPECT_EQ(wait_ready(p.a, direction::read, 10, ready), 0);  // nothing to read yet
  EXPECT_FALSE(ready);
  EXPECT_EQ(last_error(), WSAETIMEDOUT);
  EXPECT_GT(wait_ready(p.a, direction::write, 10, ready), 0);
  EXPECT_TRUE(ready);

  ASSERT_EQ(::send(p.b, "x", 1, 0), 1);
  EXPECT_GT(wait_ready(p.a, direction::read, 1000, ready), 0);
  EXPECT_TRUE(ready);
  char c;
  // Takes the only byte out, so that the readiness seen below can come from the close alone.
  ASSERT_EQ(recv(p.a, &c, 1), 1);

  // A closed peer makes the socket readable; the read then returns 0.
  ::closesocket(p.b);
  p.b = INVALID_SOCKET;
  EXPECT_GT(wait_ready(p.a, direction::read, 1000, ready), 0);
  EXPECT_TRUE(ready);
  EXPECT_EQ(recv(p.a, &c, 1), 0);
}

TEST(Win32Wait, NegativeTimeOutAndClosedSocketFail) {
  tcp_pair p;
  bool ready = true;
  EXPECT_EQ(wait_ready(p.a, direction::read, -1, ready), -1);
  EXPECT_EQ(last_error(), WSAEINVAL);
  EXPECT_FALSE(ready);

  const SOCKET closed = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ::closesocket(closed);
  EXPECT_EQ(wait_ready(static_cast<socket_t>(closed), direction::read, 10, ready), -1);
  EXPECT_EQ(last_error(), WSAENOTSOCK);
}

TEST(Win32Connect, ConnectsAndKeepsBlockingMode) {
  listener l;
  const socket_t s = create_tcp_socket(family::ipv4);
  ASSERT_NE(s, invalid_socket);
  address a{};
  ASSERT_TRUE(make_address(family::ipv4, "127.0.0.1", l.port, a));
  EXPECT_EQ(connect_with_timeout(s, a, 2000), 0);
  // Still blocking: a receive with nothing to read waits for its time-out
  // (10060) instead of failing with 10035.
  ASSERT_EQ(set_io_timeouts(s, 50), 0);
  char c;
  EXPECT_EQ(recv(s, &c, 1), -1);
  EXPECT_EQ(last_error(), WSAETIMEDOUT);
  close_socket(s);
}

TEST(Win32Connect, NonBlockingSocketStaysNonBlocking) {
  listener l;
  const socket_t s = create_tcp_socket(family::ipv4);
  ASSERT_EQ(set_nonblocking(s, true), 0);
  address a{};
  ASSERT_TRUE(make_address(family::ipv4, "127.0.0.1", l.port, a));
  // On a non-blocking socket Winsock's connect returns at once with WSAEWOULDBLOCK, so a result of
  // 0 means the function waited for the connection itself.
  EXPECT_EQ(connect_with_timeout(s, a, 2000), 0);
  char c;
  EXPECT_EQ(recv(s, &c, 1), -1);
  EXPECT_EQ(last_error(), WSAEWOULDBLOCK);
  close_socket(s);
}

TEST(Win32Connect, RefusedPortReportsTheErrorFromTheExceptionSet) {
  std::uint16_t port;
  {
    listener l;
    port = l.port;
  }  // closed again: nothing listens there now
  for (bool nonblocking : {false, true}) {
    const socket_t s = create_tcp_socket(family::ipv4);
    ASSERT_EQ(set_nonblocking(s, nonblocking), 0);
    address a{};
    ASSERT_TRUE(make_address(family::ipv4, "127.0.0.1", port, a));
    // Windows retries a connect that is answered with a reset, so a refusal can take a second or
    // more. A limit shorter than that would end in a time-out instead of WSAECONNREFUSED.
    EXPECT_EQ(connect_with_timeout(s, a, 5000), -1);
    EXPECT_EQ(last_error(), WSAECONNREFUSED) << nonblocking;
    close_socket(s);
  }
}

TEST(Win32Connect, Ipv6IsFamily23) {
  listener l(AF_INET6);
  const socket_t s = create_tcp_socket(family::ipv6);
  ASSERT_NE(s, invalid_socket);
  address a{};
  ASSERT_TRUE(make_address(family::ipv6, "::1", l.port, a));
  // AF_INET6 is 23 on Windows but 10 on Linux, so the literal catches a family number taken from
  // another platform.
  EXPECT_EQ(reinterpret_cast<const sockaddr *>(a.storage)->sa_family, 23);
  EXPECT_EQ(connect_with_timeout(s, a, 2000), 0) << last_error();
  WSAPROTOCOL_INFOW info{};
  int n = sizeof info;
  ASSERT_EQ(
      getsockopt(native(s), SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char *>(&info), &n), 0);
  EXPECT_EQ(info.iAddressFamily, 23);
  close_socket(s);
}

TEST(Win32Socket, OptionsApplyAndTimeOutsAreMilliseconds) {
  const socket_t s = create_tcp_socket(family::ipv4);
  ASSERT_NE(s, invalid_socket);
  EXPECT_EQ(set_buffer_sizes(s, 0x40000, 0x40000), 0);
  EXPECT_EQ(set_no_delay(s, true), 0);
  EXPECT_EQ(set_linger(s, true, 0), 0);
  EXPECT_EQ(set_io_timeouts(s, 1500), 0);
  for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    // Windows keeps these options as a DWORD of milliseconds, not as a timeval, so 1500 must come
    // back as 1500.
    DWORD ms = 0;
    int n = sizeof ms;
    ASSERT_EQ(getsockopt(native(s), SOL_SOCKET, opt, reinterpret_cast<char *>(&ms), &n), 0);
    EXPECT_EQ(ms, 1500u);
  }
  int buf = 0;
  int n = sizeof buf;
  ASSERT_EQ(getsockopt(native(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&buf), &n), 0);
  EXPECT_EQ(buf, 0x40000);
  linger l{};
  // getsockopt writes the returned length into n, so it is set again for the larger structure.
  n = sizeof l;
  ASSERT_EQ(getsockopt(native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&l), &n), 0);
  EXPECT_NE(l.l_onoff, 0);
  EXPECT_EQ(l.l_linger, 0);
  close_socket(s);
}

TEST(Win32Socket, SendToAClosedPeerFailsWithAnError) {
  tcp_pair p;
  ::closesocket(p.b);
  p.b = INVALID_SOCKET;
  // The first sends may still be accepted locally; the reset arrives soon.
  int r = 0;
  const ULONGLONG until = GetTickCount64() + 30000;
  // r starts at 0 to enter the loop, and the deadline ends it if no reset ever comes. After a
  // failed send neither Sleep nor the clock runs, so last_error below still belongs to that send.
  while (r >= 0 && GetTickCount64() < until) {
    r = send(p.a, "z", 1);
    if (r >= 0) Sleep(10);
  }
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(last_error() == WSAECONNRESET || last_error() == WSAECONNABORTED) << last_error();
}

// The system's roots: every one the store gives is a certificate OpenSSL
// reads, and a Windows system has some (Wine brings the host's).
TEST(Win32TrustStore, SystemRootsAreCertificates) {
  struct tally {
    int count = 0, readable = 0;
  } t;
  ASSERT_TRUE(system_root_certificates(
      [](const unsigned char *der, std::size_t len, void *arg) {
        auto *out = static_cast<tally *>(arg);
        ++out->count;
        const unsigned char *p = der;
        X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(len));
        // d2i_X509 moves p past the bytes it used. Comparing it with the end rejects an entry with
        // extra bytes after the certificate.
        if (cert != nullptr && p == der + len) ++out->readable;
        X509_free(cert);
      },
      &t));
  EXPECT_GT(t.count, 0);
  EXPECT_EQ(t.readable, t.count);
}

}  // namespace
}  // namespace quillsec::platform
