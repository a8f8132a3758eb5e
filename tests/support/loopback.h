// Loopback TCP sockets for tests: a listener on an ephemeral port of
// 127.0.0.1, a connected pair, and an owning descriptor.
#pragma once

#include <utility>

namespace quillsec::test {

// Closes a socket descriptor (closesocket on Windows, close elsewhere).
void close_socket_fd(int fd);

// Owns one descriptor; closes it on destruction.
class fd_guard {
 public:
  fd_guard() = default;
  explicit fd_guard(int fd) : fd_(fd) {}
  ~fd_guard() { reset(); }
  fd_guard(fd_guard &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  fd_guard &operator=(fd_guard &&o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  fd_guard(const fd_guard &) = delete;
  fd_guard &operator=(const fd_guard &) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Listens on 127.0.0.1 (or ::1) on a port the system picks.
class loopback_listener {
 public:
  // A failure is a test failure; fd() is then -1.
  explicit loopback_listener(bool ipv6 = false);
  int port() const { return port_; }
  int fd() const { return fd_.get(); }
  // Hands the listening socket over to the caller.
  int release() { return fd_.release(); }
  // Waits up to timeout_ms for a connection; -1 on time-out or error.
  fd_guard accept(int timeout_ms = 5000) const;

 private:
  fd_guard fd_;
  int port_ = 0;
};

// A blocking TCP connection to 127.0.0.1:port (or [::1]:port); an invalid
// guard on failure.
fd_guard connect_loopback(int port, bool ipv6 = false);

// Both ends of one loopback TCP connection, blocking.
struct tcp_pair {
  fd_guard client;
  fd_guard server;
};
tcp_pair make_tcp_pair();

void set_nonblocking(int fd, bool on);
// Sends all of len bytes, or fails the test.
bool send_all(int fd, const void *data, int len);

}  // namespace quillsec::test
