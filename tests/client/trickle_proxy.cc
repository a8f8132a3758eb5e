/*
 * Accepts clients on loopback, opens a matching server connection for each and runs two relay
 * threads per pair, one for each direction. Only the server-to-client thread uses small pieces and
 * pauses. The accept thread fills the socket and thread lists; the destructor empties the system
 * in order: acceptor, sockets, relays.
 */
#include "client/trickle_proxy.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>

#include "support/socket_compat.h"

namespace quillsec::test {

trickle_proxy::trickle_proxy(int target_port, int piece_bytes, std::chrono::milliseconds pause)
    : target_port_(target_port), piece_(std::max(1, piece_bytes)), pause_(pause) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

trickle_proxy::~trickle_proxy() {
  stopping_ = true;
  // Joined first, so that no socket or thread is added to the lists while they are walked below.
  acceptor_.join();
  {
    std::lock_guard lock(m_);
    for (int fd : sockets_) sock::shutdown_both(fd);
  }
  for (auto &t : threads_) t.join();
  // Closed only after the joins: a relay still running could otherwise use a descriptor number
  // already given to something else.
  for (int fd : sockets_) sock::close(fd);
}

void trickle_proxy::accept_loop() {
#if !defined(_WIN32)  // a relay writing to a client that has gone
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
  while (!stopping_) {
    fd_guard client = listener_.accept(50);
    if (!client) continue;
    fd_guard server = connect_loopback(target_port_);
    if (!server) continue;
    const int c = client.release(), s = server.release();
    std::lock_guard lock(m_);
    sockets_.push_back(c);
    sockets_.push_back(s);
    threads_.emplace_back([this, c, s] { relay(c, s, false); });
    threads_.emplace_back([this, c, s] { relay(s, c, true); });
  }
}

void trickle_proxy::relay(int from, int to, bool trickle) {
#if !defined(_WIN32)
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
  std::vector<unsigned char> buf(trickle ? static_cast<std::size_t>(piece_) : 65536);
  // Ends when either side closes, or when the proxy stops (its sockets are
  // shut down).
  while (!stopping_) {
    const int n = sock::recv(from, buf.data(), buf.size());
    if (n <= 0) break;
    if (sock::send(to, buf.data(), static_cast<std::size_t>(n)) != n) break;
    if (trickle) std::this_thread::sleep_for(pause_);
  }
  // Shutting down both sockets also wakes the opposite relay from its blocking receive.
  sock::shutdown_both(to);
  sock::shutdown_both(from);
}

}  // namespace quillsec::test
