// The few socket calls the tests make themselves, on int descriptors, for
// POSIX and Winsock alike, and the system error numbers tests compare with
// (errno values on POSIX, WSAGetLastError values on Windows).
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstddef>

namespace quillsec::test::sock {

#if defined(_WIN32)
using length = int;
inline SOCKET native(int fd) {
  return static_cast<SOCKET>(static_cast<unsigned int>(fd));
}
inline SOCKET native_of(int fd) {
  return native(fd);
}
inline int from_native(SOCKET s) {
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline int tcp_socket(int family) {
  return from_native(::socket(family, SOCK_STREAM, IPPROTO_TCP));
}
inline int accept(int fd) {
  return from_native(::accept(native(fd), nullptr, nullptr));
}
inline void close(int fd) {
  ::closesocket(native(fd));
}
inline void shutdown_both(int fd) {
  ::shutdown(native(fd), SD_BOTH);
}
inline int set_option(int fd, int level, int name, const void *v, int n) {
  return ::setsockopt(native(fd), level, name, static_cast<const char *>(v), n);
}
inline int get_option(int fd, int level, int name, void *v, length *n) {
  return ::getsockopt(native(fd), level, name, static_cast<char *>(v), n);
}
inline int send(int fd, const void *p, std::size_t n) {
  return ::send(native(fd), static_cast<const char *>(p), static_cast<int>(n), 0);
}
inline int recv(int fd, void *p, std::size_t n, int flags = 0) {
  return ::recv(native(fd), static_cast<char *>(p), static_cast<int>(n), flags);
}
inline int last_error() {
  return WSAGetLastError();
}
// The address family of the socket's local address.
inline int local_family(int fd) {
  sockaddr_storage ss{};
  int n = sizeof ss;
  return ::getsockname(native(fd), reinterpret_cast<sockaddr *>(&ss), &n) == 0 ? ss.ss_family : -1;
}
// Whether a connected socket with nothing to read is in non-blocking mode.
// Windows cannot be asked, so a one-byte peek tells: it fails at once with
// WSAEWOULDBLOCK, or (blocking) waits for a short receive time-out, after
// which the socket's own time-out is put back.
inline bool is_nonblocking(int fd) {
  DWORD saved = 0;
  int n = sizeof saved;
  ::getsockopt(native(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&saved), &n);
  const DWORD probe = 50;
  ::setsockopt(native(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&probe),
               sizeof probe);
  char c;
  const bool nonblocking =
      ::recv(native(fd), &c, 1, MSG_PEEK) < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
  ::setsockopt(native(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&saved),
               sizeof saved);
  return nonblocking;
}
// The send and receive time-outs in milliseconds.
inline int io_timeout_ms(int fd, int name) {
  DWORD ms = 0;
  int n = sizeof ms;
  if (::getsockopt(native(fd), SOL_SOCKET, name, reinterpret_cast<char *>(&ms), &n) != 0) return -1;
  return static_cast<int>(ms);
}
// True when the peer has closed or reset the connection within timeout_ms,
// even with unread data queued.
inline bool peer_gone(int fd, int timeout_ms) {
  WSAPOLLFD p{native(fd), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, timeout_ms) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  const int r = ::recv(native(fd), &c, 1, MSG_PEEK);
  return r == 0 || (r < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
}

// Send and receive time-outs of blocking calls.
inline int set_io_timeouts(int fd, int ms) {
  const DWORD v = static_cast<DWORD>(ms);
  const auto *p = reinterpret_cast<const char *>(&v);
  return ::setsockopt(native(fd), SOL_SOCKET, SO_RCVTIMEO, p, sizeof v) == 0 &&
                 ::setsockopt(native(fd), SOL_SOCKET, SO_SNDTIMEO, p, sizeof v) == 0
             ? 0
             : -1;
}
// Whether fd is still an open socket.
inline bool is_open(int fd) {
  int type = 0;
  int n = sizeof type;
  return ::getsockopt(native(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &n) == 0;
}
// Closes with a reset instead of an orderly shutdown (lingering on, zero
// time-out).
inline void reset_close(int fd) {
  linger l{1, 0};
  ::setsockopt(native(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof l);
  ::closesocket(native(fd));
}
// Waits up to timeout_ms until fd is readable (data, close or reset).
inline bool wait_readable(int fd, int timeout_ms) {
  fd_set rs;
  FD_ZERO(&rs);
  FD_SET(native(fd), &rs);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return ::select(0, &rs, nullptr, nullptr, &tv) == 1;
}

namespace err {
inline constexpr int would_block = WSAEWOULDBLOCK;
inline constexpr int interrupted = WSAEINTR;
inline constexpr int invalid_argument = WSAEINVAL;
inline constexpr int bad_socket = WSAENOTSOCK;
inline constexpr int timed_out = WSAETIMEDOUT;
inline constexpr int connection_refused = WSAECONNREFUSED;
inline constexpr int connection_reset = WSAECONNRESET;
inline constexpr int connection_aborted = WSAECONNABORTED;
// Windows reports a send to a closed peer as a reset or an abort.
inline constexpr int broken_pipe = WSAECONNRESET;
inline constexpr int address_family = WSAEAFNOSUPPORT;
inline constexpr int address_in_use = WSAEADDRINUSE;
}  // namespace err
#else
using length = socklen_t;
// The descriptor as the system's calls take it.
inline int native_of(int fd) {
  return fd;
}
inline int tcp_socket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
inline int accept(int fd) {
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}
inline void close(int fd) {
  ::close(fd);
}
inline void shutdown_both(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}
inline int set_option(int fd, int level, int name, const void *v, socklen_t n) {
  return ::setsockopt(fd, level, name, v, n);
}
inline int get_option(int fd, int level, int name, void *v, socklen_t *n) {
  return ::getsockopt(fd, level, name, v, n);
}
inline int send(int fd, const void *p, std::size_t n) {
  return static_cast<int>(::send(fd, p, n, MSG_NOSIGNAL));
}
inline int recv(int fd, void *p, std::size_t n, int flags = 0) {
  return static_cast<int>(::recv(fd, p, n, flags));
}
inline int last_error() {
  return errno;
}
inline int local_family(int fd) {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  return ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &n) == 0 ? ss.ss_family : -1;
}
inline bool is_nonblocking(int fd) {
  return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}
inline int io_timeout_ms(int fd, int name) {
  timeval tv{};
  socklen_t n = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, name, &tv, &n) != 0) return -1;
  return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}
inline bool peer_gone(int fd, int timeout_ms) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, timeout_ms) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

inline int set_io_timeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
                 ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0
             ? 0
             : -1;
}
inline bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}
inline void reset_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}
inline bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

namespace err {
inline constexpr int would_block = EWOULDBLOCK;
inline constexpr int interrupted = EINTR;
inline constexpr int invalid_argument = EINVAL;
inline constexpr int bad_socket = EBADF;
inline constexpr int timed_out = ETIMEDOUT;
inline constexpr int connection_refused = ECONNREFUSED;
inline constexpr int connection_reset = ECONNRESET;
inline constexpr int connection_aborted = ECONNABORTED;
inline constexpr int broken_pipe = EPIPE;
inline constexpr int address_family = EAFNOSUPPORT;
inline constexpr int address_in_use = EADDRINUSE;
}  // namespace err
#endif

}  // namespace quillsec::test::sock
