/*
 * Serves framed requests on loopback with one thread that waits on a poller. Each event carries a
 * token naming a connection slot and its generation; pump moves that connection through handshake,
 * request and reply, and drop closes it once pump returns false. A whole request that is to be
 * answered puts its token in a queue of due replies, and the head of that queue sets the poller's
 * time-out. Once the thread runs, connections and the queue belong to it alone: tests read atomic
 * counters, and stop() sets a flag under a mutex, then wakes the poller.
 */
#include "client/delay_peer.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "client/test_peer.h"
#include "platform/platform.h"
#include "support/loopback.h"
#include "support/socket_compat.h"

namespace quillsec::test {

namespace {

using clock = std::chrono::steady_clock;

struct connection {
  int fd = -1;
  SSL *ssl = nullptr;
  bool handshaken = false;
  bytes in;              // the request as it came
  std::size_t need = 0;  // its frame's length, once the header is in
  bool requested = false;
  bytes out;  // the reply
  std::size_t sent = 0;
  std::size_t to_send = 0;  // of out (half_reply: a part)
  bool replying = false;
  bool done_sending = false;
  unsigned interest = 0;
  // Raised by one at each drop of the slot, so events and due replies that carry an old token no
  // longer match.
  std::uint32_t generation = 0;
  // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is closed
  // here, after its last user has gone.
  ~connection() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) sock::close(fd);
  }
};

// Reads the last socket error, so it must come right after the failed call.
bool would_block() {
  const int e = sock::last_error();
#if defined(_WIN32)
  return e == WSAEWOULDBLOCK;
#else
  return e == EAGAIN || e == EWOULDBLOCK;
#endif
}

}  // namespace

struct delay_peer::state {
  platform::poller poller;
  fd_guard listener;
  std::mutex m;
  bool stopping = false;
  std::vector<std::unique_ptr<connection>> conns;  // slot i has token i + 1
  std::vector<std::size_t> free;
  // The delay is the same for all replies of a peer and the clock is steady, so appending keeps
  // this sorted.
  std::deque<std::pair<clock::time_point, std::uint64_t>> due;  // replies, in time order
};

delay_peer::delay_peer(delay_peer_options o) : opt_(std::move(o)), st_(std::make_unique<state>()) {
  if (!st_->poller.valid()) {
    ADD_FAILURE() << "no poller";
    return;
  }
  loopback_listener l(opt_.ipv6);
  port_ = static_cast<std::uint16_t>(l.port());
  st_->listener.reset(l.release());
  // The accept loop in run() goes on until accept fails; on a blocking listener it would hang
  // there and stop serving.
  set_nonblocking(st_->listener.get(), true);
  if (st_->poller.add(st_->listener.get(), platform::ready_read, 0) != 0) {
    ADD_FAILURE() << "cannot watch the listener";
    port_ = 0;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

delay_peer::~delay_peer() {
  stop();
}

void delay_peer::stop() {
  {
    std::lock_guard lock(st_->m);
    // Set before the wake: woken first, the thread could find the flag still false and go back to
    // a wait without end.
    st_->stopping = true;
  }
  st_->poller.wake();
  // No longer joinable after the first call, so the destructor may follow an explicit stop().
  if (thread_.joinable()) thread_.join();
}

void delay_peer::run() {
#if !defined(_WIN32)
  // OpenSSL's socket BIO writes without MSG_NOSIGNAL: a client gone must not
  // end the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
  state &st = *st_;
  // Generation in the high 32 bits, slot + 1 in the low ones: slot 2 in generation 1 gives
  // 0x100000003. The + 1 keeps 0 for the listener.
  const auto token_of = [&](std::size_t slot) {
    return (static_cast<std::uint64_t>(st.conns[slot]->generation) << 32) | (slot + 1);
  };
  const auto drop = [&](std::size_t slot) {
    connection &c = *st.conns[slot];
    // Counts whole requests whose reply was not fully sent, including those still open when run()
    // ends.
    if (!c.done_sending && c.requested) closed_early_.fetch_add(1);
    // Taken out of the poller while the descriptor is still open; the reset below closes it.
    st.poller.remove(c.fd);
    const std::uint32_t gen = c.generation + 1;
    st.conns[slot].reset();
    st.conns[slot] = std::make_unique<connection>();
    st.conns[slot]->generation = gen;
    st.free.push_back(slot);
    open_.fetch_sub(1);
  };
  const auto want = [&](std::size_t slot, unsigned interest) {
    connection &c = *st.conns[slot];
    if (c.interest == interest) return;
    st.poller.change(c.fd, interest, token_of(slot));
    c.interest = interest;
  };
  // A TLS call that must wait: watches for what it waits for; false for
  // any other error.
  const auto tls_waits = [&](std::size_t slot, int e) {
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    want(slot, e == SSL_ERROR_WANT_READ ? platform::ready_read : platform::ready_write);
    return true;
  };
  // Moves bytes of one connection as far as they go; false when it ended.
  const auto pump = [&](std::size_t slot) -> bool {
    connection &c = *st.conns[slot];
    if (c.ssl != nullptr && !c.handshaken) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by another
      // connection would turn a plain wait into a failure.
      ERR_clear_error();
      const int r = SSL_accept(c.ssl);
      if (r != 1) {
        const int e = SSL_get_error(c.ssl, r);
        ERR_clear_error();
        return tls_waits(slot, e);
      }
      c.handshaken = true;
      handshakes_.fetch_add(1);
    }
    if (c.replying && !c.done_sending) {
      while (c.sent < c.to_send) {
        int n;
        if (c.ssl != nullptr) {
          ERR_clear_error();
          // OpenSSL wants a waiting write repeated with the same data and length; sent and out
          // stay as they are until it succeeds, so the next pump does that.
          n = SSL_write(c.ssl, c.out.data() + c.sent, static_cast<int>(c.to_send - c.sent));
          if (n <= 0) {
            const int e = SSL_get_error(c.ssl, n);
            ERR_clear_error();
            return tls_waits(slot, e);
          }
        } else {
          n = sock::send(c.fd, c.out.data() + c.sent, c.to_send - c.sent);
          if (n < 0 && would_block()) {
            want(slot, platform::ready_write);
            return true;
          }
          if (n <= 0) return false;
        }
        c.sent += static_cast<std::size_t>(n);
      }
      // A stalled reply goes on to the read loop below, which is where the client's close is
      // noticed.
      if (c.to_send < c.out.size()) {
        // Half the reply: hold, watching for the client's close.
        want(slot, platform::ready_read);
      } else {
        c.done_sending = true;
        replies_.fetch_add(1);
        if (c.ssl != nullptr) SSL_shutdown(c.ssl);
        return false;
      }
    }
    if (opt_.what == delay_peer_options::action::never_read) return true;
    // Read: the request, then anything after it (counted; a close ends it).
    unsigned char buf[16384];
    // Reads until the socket would block. With TLS this also empties records OpenSSL has already
    // taken in, for which the poller would give no event.
    for (;;) {
      int n;
      if (c.ssl != nullptr) {
        ERR_clear_error();
        n = SSL_read(c.ssl, buf, sizeof buf);
        if (n <= 0) {
          const int e = SSL_get_error(c.ssl, n);
          ERR_clear_error();
          return tls_waits(slot, e);
        }
      } else {
        n = sock::recv(c.fd, buf, sizeof buf);
        if (n < 0 && would_block()) {
          want(slot, platform::ready_read);
          return true;
        }
        if (n <= 0) return false;
      }
      // in keeps its bytes, so this counts a connection once. Under TLS a handshake alone does not
      // count.
      if (c.in.empty() && n > 0) talked_.fetch_add(1);
      if (c.requested) {
        extra_.fetch_add(n);
        continue;
      }
      c.in.insert(c.in.end(), buf, buf + n);
      if (c.need == 0 && c.in.size() >= 32) {
        std::uint32_t word[8];
        decode_header(c.in.data(), word);
        // 32 bytes of header, word[6] of body and 32 after it: a body of 4 makes 68.
        c.need = static_cast<std::size_t>(word[6]) + 64;
      }
      if (c.need != 0 && c.in.size() >= c.need) {
        if (c.in.size() > c.need) extra_.fetch_add(static_cast<long long>(c.in.size() - c.need));
        c.requested = true;
        requests_.fetch_add(1);
        if (opt_.what == delay_peer_options::action::answer ||
            opt_.what == delay_peer_options::action::half_reply) {
          std::uint32_t word[8];
          decode_header(c.in.data(), word);
          bytes body(c.in.begin() + 32, c.in.begin() + 32 + word[6]);
          std::optional<std::string> key;
          if (word[5] == 0xFFFFFFFFu) {
            key = opt_.key;
            // The request's body is sent back as the reply; one that does not decrypt goes back as
            // it came.
            if (auto plain = aes_decrypt(opt_.key, body)) body = std::move(*plain);
          }
          c.out = make_reply(body, key, 5, word[4]);
          c.to_send = opt_.what == delay_peer_options::action::half_reply ? 16 : c.out.size();
          st.due.emplace_back(clock::now() + std::chrono::milliseconds(opt_.delay_ms),
                              token_of(slot));
        }
      }
    }
  };

  platform::ready_event events[256];
  for (;;) {
    int timeout = -1;
    // Without this an overdue reply behind the barrier would give a time-out of 0 and the loop
    // would spin.
    const bool held = opt_.answer_after > 0 && requests_.load() < opt_.answer_after;
    if (!st.due.empty() && !held) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(st.due.front().first - clock::now());
      timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    const int n = st.poller.wait(events, 256, timeout);
    {
      std::lock_guard lock(st.m);
      if (st.stopping) break;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t token = events[i].token;
      if (token == 0) {
        for (;;) {
          const int fd = sock::accept(st.listener.get());
          if (fd < 0) break;
          set_nonblocking(fd, true);
          const int one = 1;
          sock::set_option(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (opt_.rcvbuf > 0) {
            sock::set_option(fd, SOL_SOCKET, SO_RCVBUF, &opt_.rcvbuf, sizeof opt_.rcvbuf);
          }
          std::size_t slot;
          if (!st.free.empty()) {
            slot = st.free.back();
            st.free.pop_back();
          } else {
            slot = st.conns.size();
            st.conns.push_back(std::make_unique<connection>());
          }
          connection &c = *st.conns[slot];
          c.fd = fd;
          if (opt_.tls != nullptr) {
            c.ssl = SSL_new(opt_.tls);
            SSL_set_fd(c.ssl, fd);
            SSL_set_accept_state(c.ssl);
          }
          accepted_.fetch_add(1);
          const int now_open = open_.fetch_add(1) + 1;
          int most = most_open_.load();
          while (now_open > most && !most_open_.compare_exchange_weak(most, now_open)) {
          }
          c.interest =
              opt_.what == delay_peer_options::action::never_read ? 0 : platform::ready_read;
          st.poller.add(fd, c.interest, token_of(slot));
        }
        continue;
      }
      const std::size_t slot = static_cast<std::uint32_t>(token) - 1;
      // An earlier event of the same batch may have dropped this slot, or an accept may have
      // filled it again.
      if (slot >= st.conns.size() || st.conns[slot]->fd < 0 ||
          st.conns[slot]->generation != static_cast<std::uint32_t>(token >> 32)) {
        continue;
      }
      if (opt_.what == delay_peer_options::action::never_read &&
          (events[i].events & platform::ready_error) != 0) {
        drop(slot);
        continue;
      }
      if (!pump(slot)) drop(slot);
    }
    while (!st.due.empty() && st.due.front().first <= clock::now() &&
           (opt_.answer_after == 0 || requests_.load() >= opt_.answer_after)) {
      const std::uint64_t token = st.due.front().second;
      st.due.pop_front();
      const std::size_t slot = static_cast<std::uint32_t>(token) - 1;
      // No bound check is needed, as conns never shrinks.
      if (st.conns[slot]->fd < 0 ||
          st.conns[slot]->generation != static_cast<std::uint32_t>(token >> 32)) {
        continue;
      }
      st.conns[slot]->replying = true;
      started_.fetch_add(1);
      // Sends at once: the connection is watched for reading, so no event would start the reply.
      if (!pump(slot)) drop(slot);
    }
  }
  for (std::size_t slot = 0; slot < st.conns.size(); ++slot) {
    if (st.conns[slot]->fd >= 0) drop(slot);
  }
}

}  // namespace quillsec::test
