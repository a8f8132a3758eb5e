#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillsec::test {

void fd_guard::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

loopback_listener::loopback_listener() {
  fd_guard s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t n = sizeof a;
  if (::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(s.get(), 16) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &n) != 0) {
    ADD_FAILURE() << "listen on loopback: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
  fd_ = std::move(s);
}

fd_guard loopback_listener::accept(int timeout_ms) const {
  pollfd p{};
  p.fd = fd_.get();
  p.events = POLLIN;
  if (::poll(&p, 1, timeout_ms) != 1) return fd_guard();
  return fd_guard(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

fd_guard connect_loopback(int port) {
  fd_guard s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return fd_guard();
  return s;
}

tcp_pair make_tcp_pair() {
  loopback_listener l;
  tcp_pair p;
  p.client = connect_loopback(l.port());
  p.server = l.accept();
  EXPECT_TRUE(p.client && p.server) << "no loopback connection";
  return p;
}

void set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ASSERT_GE(flags, 0);
  ASSERT_EQ(::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)), 0);
}

bool send_all(int fd, const void *data, int len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    const ssize_t n = ::send(fd, p, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return false;
    }
    p += n;
    len -= static_cast<int>(n);
  }
  return true;
}

}  // namespace quillsec::test
