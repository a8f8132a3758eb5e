// The POSIX socket layer against real sockets: readiness as select would
// report it, descriptors above select's limit, and no SIGPIPE.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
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

// A listener on a free port of 127.0.0.1 with one client connected to it,
// waiting to be accepted.
struct waiting_connection {
  socket_t listener = invalid_socket, client = invalid_socket;
  address bound{};
  waiting_connection() {
    address any{};
    EXPECT_TRUE(make_address(family::ipv4, "127.0.0.1", 0, any));
    listener = listen_tcp(any, 4);
    EXPECT_NE(listener, invalid_socket);
    EXPECT_TRUE(local_address(listener, bound));
    client = create_tcp_socket(family::ipv4);
    EXPECT_EQ(connect_with_timeout(client, bound, 20000), 0);
    bool ready = false;
    EXPECT_GT(wait_ready(listener, direction::read, 20000, ready), 0);
  }
  ~waiting_connection() {
    close_socket(client);
    close_socket(listener);
  }
};

// A listener on a port whose last connection the server side closed first
// (so that it lingers in TIME_WAIT): a new listener takes the port at once.
TEST(PosixListen, APortLeftInTimeWaitIsTakenAgain) {
  address bound{};
  {
    waiting_connection w;
    bound = w.bound;
    address peer{};
    const socket_t a = accept_tcp(w.listener, peer);
    ASSERT_NE(a, invalid_socket);
    close_socket(a);  // the server side closes first: TIME_WAIT is on its port
    char byte;
    bool ready = false;
    ASSERT_GT(wait_ready(w.client, direction::read, 20000, ready), 0);
    EXPECT_EQ(recv(w.client, &byte, 1), 0);
  }
  const socket_t l = listen_tcp(bound, 4);
  EXPECT_NE(l, invalid_socket) << last_error();
  close_socket(l);
}

// With no descriptor left, accepting fails and says so; the waiting
// connection is still there for a later accept. Run in a child process,
// whose descriptor limit can be lowered without touching the test's.
TEST(PosixListen, AcceptWithoutADescriptorLeftReportsIt) {
  waiting_connection w;
  const socket_t l = w.listener, c = w.client;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int highest = c > l ? c : l;
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = static_cast<rlim_t>(highest + 1);
    // Every number below the limit in use: the next descriptor has none.
    for (int fd = 0; fd <= highest; ++fd) {
      if (fcntl(fd, F_GETFD) < 0) ::dup2(l, fd);
    }
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) _exit(3);
    address peer{};
    if (accept_tcp(l, peer) != invalid_socket) _exit(1);
    _exit(is_out_of_descriptors(last_error()) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  address peer{};
  const socket_t a = accept_tcp(l, peer);
  EXPECT_NE(a, invalid_socket);
  close_socket(a);
}

}  // namespace
}  // namespace quillsec::platform
