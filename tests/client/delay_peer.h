// An event-driven framed-message server on loopback for the engine's tests
// and benchmarks: one thread holds thousands of connections, plain TCP or
// TLS (OpenSSL's own socket BIO, non-blocking), and answers each request a
// set delay after it came in. Frames go through the independent codec of
// test_peer.h. Behaviours for hostile peers: read and never answer, never
// read, send half the reply and stall.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace quillsec::test {

struct delay_peer_options {
  enum class action {
    answer,      // read the request, wait delay_ms, send the reply, close
    silent,      // read the request, never answer, hold until the client goes
    never_read,  // read nothing, hold until the client goes
    half_reply,  // read the request, wait delay_ms, send the reply's first 16 bytes, hold
  };
  action what = action::answer;
  int delay_ms = 0;
  // Replies are held until this many whole requests have come in, each
  // connection open meanwhile: a client that cannot keep them all in
  // flight at once gets no reply (0: no such barrier).
  int answer_after = 0;
  SSL_CTX *tls = nullptr;  // server context, kept by the caller; null: plain
  bool ipv6 = false;
  std::string key;  // of encrypted requests and replies
  int rcvbuf = 0;   // receive buffer of accepted sockets (0: the system's)
};

class delay_peer {
 public:
  // A failure to start is a test failure; port() is then 0.
  explicit delay_peer(delay_peer_options o);
  ~delay_peer();
  delay_peer(const delay_peer &) = delete;
  delay_peer &operator=(const delay_peer &) = delete;

  std::uint16_t port() const { return port_; }
  const char *host() const { return opt_.ipv6 ? "::1" : "127.0.0.1"; }

  // Counters: connections accepted, open now and open at most at once;
  // TLS handshakes completed; connections that sent any byte; whole
  // requests read; replies started and fully sent; connections the client
  // closed before its reply was sent; bytes that came after a whole
  // request (a well-behaved client sends none).
  int accepted() const { return accepted_.load(); }
  int open() const { return open_.load(); }
  int most_open() const { return most_open_.load(); }
  int handshakes() const { return handshakes_.load(); }
  int talked() const { return talked_.load(); }
  int requests() const { return requests_.load(); }
  int replies_started() const { return started_.load(); }
  int replies() const { return replies_.load(); }
  int closed_early() const { return closed_early_.load(); }
  long long bytes_after_request() const { return extra_.load(); }

  // Waits up to timeout_ms until pred() holds; false when it never did.
  template <class Pred>
  static bool wait_until(Pred pred, int timeout_ms = 30000);

  void stop();

 private:
  struct state;
  void run();

  delay_peer_options opt_;
  std::unique_ptr<state> st_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> accepted_{0}, open_{0}, most_open_{0}, handshakes_{0}, talked_{0}, requests_{0},
      started_{0}, replies_{0}, closed_early_{0};
  std::atomic<long long> extra_{0};
};

template <class Pred>
bool delay_peer::wait_until(Pred pred, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quillsec::test
