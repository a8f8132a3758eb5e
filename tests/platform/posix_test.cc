// The POSIX socket layer against real sockets: readiness as select would
// report it, descriptors above select's limit, and no SIGPIPE.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

#include "platform/platform.h"

namespace quillsec::platform {
namespace {

struct socket_pair {
  int a = -1, b = -1;
  socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~socket_pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

TEST(PosixWait, ReportsReadinessLikeSelect) {
  socket_pair p;
  bool ready = true;
  EXPECT_EQ(wait_ready(p.a, direction::read, 10, ready), 0);  // nothing to read yet
  EXPECT_FALSE(ready);
  EXPECT_GT(wait_ready(p.a, direction::write, 10, ready), 0);
  EXPECT_TRUE(ready);

  ASSERT_EQ(send(p.b, "x", 1), 1);
  EXPECT_GT(wait_ready(p.a, direction::read, 1000, ready), 0);
  EXPECT_TRUE(ready);

  // A closed peer makes the socket readable (the read then returns 0).
  char c;
  ASSERT_EQ(recv(p.a, &c, 1), 1);
  ::close(p.b);
  p.b = -1;
  EXPECT_GT(wait_ready(p.a, direction::read, 1000, ready), 0);
  EXPECT_TRUE(ready);
  EXPECT_EQ(recv(p.a, &c, 1), 0);
}

TEST(PosixWait, NegativeTimeOutAndBadDescriptorFail) {
  socket_pair p;
  bool ready = true;
  EXPECT_EQ(wait_ready(p.a, direction::read, -1, ready), -1);
  EXPECT_EQ(last_error(), EINVAL);
  EXPECT_FALSE(ready);

  const int closed = ::dup(p.a);
  ::close(closed);
  EXPECT_EQ(wait_ready(closed, direction::read, 10, ready), -1);
  EXPECT_EQ(last_error(), EBADF);
}

TEST(PosixWait, WorksForDescriptorsAboveSelectLimit) {
  socket_pair p;
  const int high = ::dup2(p.a, 1500);
  ASSERT_EQ(high, 1500);
  bool ready = false;
  ASSERT_EQ(send(p.b, "y", 1), 1);
  EXPECT_GT(wait_ready(high, direction::read, 1000, ready), 0);
  EXPECT_TRUE(ready);
  ::close(high);
}

TEST(PosixSend, PeerGoneFailsWithoutSignal) {
  // SIGPIPE keeps its default action (process death) during this test.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  socket_pair p;
  ::close(p.b);
  p.b = -1;
  EXPECT_EQ(send(p.a, "z", 1), -1);
  EXPECT_EQ(last_error(), EPIPE);
}

// A listening loopback socket on an ephemeral port.
struct listener {
  int fd = -1;
  std::uint16_t port = 0;
  listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(PosixConnect, ConnectsAndKeepsBlockingMode) {
  listener l;
  const socket_t s = create_tcp_socket(family::ipv4);
  ASSERT_NE(s, invalid_socket);
  address a{};
  ASSERT_TRUE(make_address(family::ipv4, "127.0.0.1", l.port, a));
  EXPECT_EQ(connect_with_timeout(s, a, 2000), 0);
  EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  close_socket(s);
}

TEST(PosixConnect, RefusedPortReportsTheSystemError) {
  std::uint16_t port;
  {
    listener l;
    port = l.port;
  }  // closed again: nothing listens there now
  const socket_t s = create_tcp_socket(family::ipv4);
  address a{};
  ASSERT_TRUE(make_address(family::ipv4, "127.0.0.1", port, a));
  EXPECT_EQ(connect_with_timeout(s, a, 2000), -1);
  EXPECT_EQ(last_error(), ECONNREFUSED);
  close_socket(s);
}

TEST(PosixSocket, OptionsApply) {
  const socket_t s = create_tcp_socket(family::ipv6);
  ASSERT_NE(s, invalid_socket);
  EXPECT_EQ(set_buffer_sizes(s, 0x40000, 0x40000), 0);
  EXPECT_EQ(set_no_delay(s, true), 0);
  EXPECT_EQ(set_linger(s, true, 0), 0);
  EXPECT_EQ(set_io_timeouts(s, 1500), 0);
  timeval tv{};
  socklen_t n = sizeof tv;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &n), 0);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
  EXPECT_EQ(set_nonblocking(s, true), 0);
  EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  close_socket(s);
}

TEST(PosixProcess, IdIsTheChildsOwnAfterFork) {
  // The id is kept after the first read; a child of fork reads its own.
  ASSERT_EQ(process_id(), static_cast<int>(::getpid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(process_id() == static_cast<int>(::getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(process_id(), static_cast<int>(::getpid()));
}

}  // namespace
}  // namespace quillsec::platform
