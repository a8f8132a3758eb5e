// A TLS server on loopback that speaks the frame protocol, made straight
// from OpenSSL (no library code), for tests of verified TLS and session
// reuse: its certificate, TLS versions, session cache, tickets and client
// certificate demand are set per test; a restart forgets every session; and
// counters tell what the clients did. Each connection is served on a worker
// thread: the handshake, then request frames answered one by one until the
// client closes, then a close-notify (so that sessions stay resumable).
// Frames go through the independent codec of client/test_peer.h.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/test_peer.h"
#include "support/accept_loop.h"

namespace quillsec::test {

struct tls_server_options {
  std::string cert_chain;  // PEM: the certificate the server presents, then its chain
  std::string key;         // PEM private key of that certificate
  bool ipv6 = false;       // listen on ::1 instead of 127.0.0.1
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  // Resumption: a server-side session cache, and session tickets. With
  // both off no session can be resumed.
  bool session_cache = true;
  bool tickets = true;
  // Set: a client certificate is required and verified against this PEM
  // file of CA certificates.
  std::string client_ca;
  // The key of encrypted request bodies and of the default reply.
  std::string frame_key;
  // The reply to one request; by default its plain body echoed, encrypted
  // when the request was, tranlen word 5.
  std::function<bytes(const seen_request &)> reply;
  int workers = 4;  // connections served at the same time
};

// What one handshake came to.
struct tls_handshake_info {
  bool ok = false;             // the handshake completed
  bool resumed = false;        // SSL_session_reused
  std::string version;         // "TLSv1.2", "TLSv1.3"
  std::string server_name;     // the SNI the client sent ("" when none)
  std::string client_subject;  // one-line subject of the client certificate ("" when none)
};

class tls_frame_server {
 public:
  // A failure to start (certificate refused, no socket) is a test failure,
  // and ok() tells.
  explicit tls_frame_server(tls_server_options o);
  ~tls_frame_server();
  tls_frame_server(const tls_frame_server &) = delete;
  tls_frame_server &operator=(const tls_frame_server &) = delete;

  bool ok() const { return ctx_ != nullptr && loop_.ok(); }
  std::uint16_t port() const { return loop_.port(); }
  const char *host() const { return opt_.ipv6 ? "::1" : "127.0.0.1"; }

  // Counters: completed handshakes (full and resumed), resumed ones,
  // handshakes that failed, request frames answered (counted as the reply
  // starts to go out).
  int handshakes() const { return handshakes_.load(); }
  int resumed_handshakes() const { return resumed_.load(); }
  int failed_handshakes() const { return failed_.load(); }
  int requests_served() const { return served_.load(); }
  // Every handshake so far, in the order they ended.
  std::vector<tls_handshake_info> handshake_log() const;
  // Requests read so far.
  std::vector<seen_request> requests() const;

  // Waits (bounded) until n handshakes have ended, well or not.
  bool wait_handshakes(int n, int timeout_ms = 10000) const;

  // Forgets every session: a new context (new ticket keys, an empty cache)
  // on the same port; open connections are cut. Counters are kept.
  void restart();

  void stop();

 private:
  std::shared_ptr<SSL_CTX> make_ctx() const;
  void serve(int fd);

  tls_server_options opt_;
  std::shared_ptr<SSL_CTX> ctx_;  // under m_
  std::atomic<int> handshakes_{0}, resumed_{0}, failed_{0}, served_{0}, ended_{0};
  mutable std::mutex m_;
  std::vector<tls_handshake_info> log_;
  std::vector<seen_request> requests_;
  accept_loop loop_;  // last: its workers use the rest
};

}  // namespace quillsec::test
