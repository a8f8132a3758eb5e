/*
 * Wraps the socket calls of POSIX and Winsock behind int descriptors, with -1 for none, so that
 * tests can open loopback connections alike on both. Small helpers hide the differences in handle
 * type, error text and address family. The functions built on them hold each new socket in an
 * owning guard, so an early return closes it. Listening and sending report errors as test
 * failures, while connecting and accepting return an empty guard.
 */
#include "support/loopback.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>

namespace quillsec::test {

namespace {

#if defined(_WIN32)
// Winsock handles as the int descriptors the tests pass around.
int new_tcp_socket(int family = AF_INET) {
  const SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
SOCKET native(int fd) {
  // Goes through unsigned int because SOCKET is wider than int on 64-bit Windows, where a negative
  // int would otherwise be sign-extended.
  return static_cast<SOCKET>(static_cast<unsigned int>(fd));
}
std::string socket_error_text() {
  return "error " + std::to_string(WSAGetLastError());
}
using socklen_t = int;
#else
int new_tcp_socket(int family = AF_INET) {
  // Close-on-exec keeps the socket from leaking into a program that a test may start.
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
int native(int fd) {
  return fd;
}
std::string socket_error_text() {
  return std::strerror(errno);
}
#endif

// The loopback address of the family, with a port.
socklen_t loopback_address(bool ipv6, int port, sockaddr_storage &ss) {
  // Clears the whole storage first, so callers may pass it uninitialised. The length returned is
  // that of the family's own structure, as bind and connect expect.
  ss = sockaddr_storage{};
  if (ipv6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    return sizeof *a;
  }
  auto *a = reinterpret_cast<sockaddr_in *>(&ss);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  return sizeof *a;
}

int port_of(const sockaddr_storage &ss) {
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port
                                        : reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
}

}  // namespace

void close_socket_fd(int fd) {
#if defined(_WIN32)
  ::closesocket(native(fd));
#else
  ::close(fd);
#endif
}

void fd_guard::reset(int fd) {
  if (fd_ >= 0) close_socket_fd(fd_);
  fd_ = fd;
}

loopback_listener::loopback_listener(bool ipv6) {
  fd_guard s(new_tcp_socket(ipv6 ? AF_INET6 : AF_INET));
  if (!s) {
    ADD_FAILURE() << "socket: " << socket_error_text();
    return;
  }
  sockaddr_storage a;
  // Port 0 lets the system choose. getsockname overwrites a with the bound address, from which the
  // port is taken.
  socklen_t n = loopback_address(ipv6, 0, a);
  if (::bind(native(s.get()), reinterpret_cast<sockaddr *>(&a), n) != 0 ||
      ::listen(native(s.get()), 128) != 0 ||
      ::getsockname(native(s.get()), reinterpret_cast<sockaddr *>(&a), &n) != 0) {
    ADD_FAILURE() << "listen on loopback: " << socket_error_text();
    return;
  }
  port_ = port_of(a);
  fd_ = std::move(s);
}

fd_guard loopback_listener::accept(int timeout_ms) const {
#if defined(_WIN32)
  fd_set rs;
  FD_ZERO(&rs);
  FD_SET(native(fd_.get()), &rs);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (::select(0, &rs, nullptr, nullptr, &tv) != 1) return fd_guard();
  const SOCKET c = ::accept(native(fd_.get()), nullptr, nullptr);
  return fd_guard(c == INVALID_SOCKET ? -1 : static_cast<int>(c));
#else
  pollfd p{};
  p.fd = fd_.get();
  p.events = POLLIN;
  // Anything but one ready descriptor gives an empty guard: 0 on a time-out, -1 on an error, which
  // includes a signal arriving during the wait.
  if (::poll(&p, 1, timeout_ms) != 1) return fd_guard();
  return fd_guard(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
#endif
}

fd_guard connect_loopback(int port, bool ipv6) {
  fd_guard s(new_tcp_socket(ipv6 ? AF_INET6 : AF_INET));
  if (!s) return s;
  sockaddr_storage a;
  const socklen_t n = loopback_address(ipv6, port, a);
  // The empty guard is returned in place of s, whose destructor closes the unconnected socket.
  if (::connect(native(s.get()), reinterpret_cast<sockaddr *>(&a), n) != 0) return fd_guard();
  return s;
}

tcp_pair make_tcp_pair() {
  loopback_listener l;
  tcp_pair p;
  // Connecting before accepting works on one thread, because the system completes the connection
  // into the listener's backlog. The listener is closed on return, which does not affect the
  // accepted socket.
  p.client = connect_loopback(l.port());
  p.server = l.accept();
  EXPECT_TRUE(p.client && p.server) << "no loopback connection";
  return p;
}

void set_nonblocking(int fd, bool on) {
#if defined(_WIN32)
  u_long mode = on ? 1 : 0;
  ASSERT_EQ(::ioctlsocket(native(fd), FIONBIO, &mode), 0);
#else
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ASSERT_GE(flags, 0);
  // Changes only O_NONBLOCK and keeps the other status flags that were read above.
  ASSERT_EQ(::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)), 0);
#endif
}

bool send_all(int fd, const void *data, int len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
#if defined(_WIN32)
    const int n = ::send(native(fd), p, len, 0);
#else
    // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would end
    // the test program.
    const ssize_t n = ::send(fd, p, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
#endif
    // A short send is continued by the loop, but 0 counts as a failure, so the loop cannot spin
    // without progress. On a non-blocking socket a full send buffer fails the test as well.
    if (n <= 0) {
      ADD_FAILURE() << "send: " << socket_error_text();
      return false;
    }
    p += n;
    len -= static_cast<int>(n);
  }
  return true;
}

}  // namespace quillsec::test
