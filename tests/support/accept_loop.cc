/*
 * Runs a loopback listener whose worker threads each accept a connection, pass it to a callback
 * and close it. The constructor binds and listens, start stores the callbacks and launches the
 * workers, and stop wakes and joins them. Open descriptors are kept in a list under a mutex, so
 * that another thread can shut them down while a worker is blocked serving one.
 */
#include "support/accept_loop.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>

#include "support/socket_compat.h"

namespace quillsec::test {

accept_loop::accept_loop(bool ipv6, int rcvbuf) {
  const int fd = sock::tcp_socket(ipv6 ? AF_INET6 : AF_INET);
  if (fd < 0) {
    ADD_FAILURE() << "socket failed: " << sock::last_error();
    return;
  }
#if !defined(_WIN32)  // on Windows it would let two listeners share a port
  const int one = 1;
  sock::set_option(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  if (rcvbuf > 0) sock::set_option(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_storage ss{};
  sock::length len;
  if (ipv6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // The zeroed address asks for port 0, so the system picks a free one, and getsockname then reads
  // it back into ss.
  if (::bind(sock::native_of(fd), reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
      ::listen(sock::native_of(fd), 1024) != 0 ||
      ::getsockname(sock::native_of(fd), reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
    ADD_FAILURE() << "bind/listen failed: " << sock::last_error();
    sock::close(fd);
    return;
  }
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  // Set last, so ok() stays false after any failure above.
  listen_fd_ = fd;
}

void accept_loop::start(int workers, std::function<void(int fd)> serve,
                        std::function<void()> closed) {
  // Stored before the first thread starts, since the workers read both without a lock.
  serve_ = std::move(serve);
  closed_ = std::move(closed);
  if (!ok()) return;
  for (int i = 0; i < std::max(1, workers); ++i) threads_.emplace_back([this] { worker(); });
}

void accept_loop::cut_connections() {
  std::lock_guard lock(m_);
  for (int fd : live_) sock::shutdown_both(fd);
}

void accept_loop::stop() {
  // The exchange lets one caller through, so the explicit call and the destructor's cannot both
  // close and join.
  if (stopping_.exchange(true) || listen_fd_ < 0) return;
  sock::shutdown_both(listen_fd_);  // wakes the workers blocked in accept
#if defined(_WIN32)
  // Winsock does not wake a blocked accept on shutdown; closing does.
  sock::close(listen_fd_);
#endif
  cut_connections();
  for (auto &t : threads_) t.join();
#if !defined(_WIN32)
  // Closed only after the join; otherwise the number could be reused while a worker still accepts
  // on it.
  sock::close(listen_fd_);
#endif
}

void accept_loop::worker() {
#if !defined(_WIN32)  // Windows has no SIGPIPE
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
  while (!stopping_.load()) {
    const int fd = sock::accept(listen_fd_);
    if (fd < 0) {
      if (stopping_.load()) break;
      continue;
    }
    {
      std::lock_guard lock(m_);
      // Checked under the mutex that cut_connections takes. A connection accepted during stop is
      // either already listed and gets shut down, or is closed here, so the join cannot hang on
      // it.
      if (stopping_.load()) {
        sock::close(fd);
        break;
      }
      live_.push_back(fd);
    }
    serve_(fd);
    {
      // Removed before it is closed, so that cut_connections cannot hit a new socket that got the
      // same number.
      std::lock_guard lock(m_);
      live_.erase(std::find(live_.begin(), live_.end(), fd));
    }
    sock::close(fd);
    if (closed_) closed_();
  }
}

}  // namespace quillsec::test
