// TLS peers for tests, made straight from OpenSSL without the library's
// code, and a thread to run them on.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <string>
#include <thread>

#include "ossl.h"
#include "support/test_pki.h"

namespace quillsec::test {

// Takes every queued OpenSSL error off the queue, as text (for failure
// messages).
std::string openssl_errors();

// A server context with the test certificate and key. Versions of 0 leave
// OpenSSL's own bounds. Null (and a test failure) when OpenSSL refuses.
ossl_unique<SSL_CTX> peer_server_ctx(const test_pki &pki, int min_version = 0, int max_version = 0);
// A client context that checks no certificate.
ossl_unique<SSL_CTX> peer_client_ctx(int min_version = 0, int max_version = 0);

// Handshakes on a blocking descriptor that stays the caller's; null when
// the handshake fails.
ossl_unique<SSL> peer_accept(SSL_CTX *ctx, int fd);
ossl_unique<SSL> peer_connect(SSL_CTX *ctx, int fd);

// Reads exactly len bytes; false on failure or end of stream.
bool peer_read_all(SSL *ssl, void *buf, int len);

// Runs fn on its own thread with SIGPIPE blocked there, so that a peer
// writing to a socket whose other end is gone cannot end the test process.
// The destructor joins.
class peer_thread {
 public:
  explicit peer_thread(std::function<void()> fn);
  ~peer_thread() { join(); }
  peer_thread(const peer_thread &) = delete;
  peer_thread &operator=(const peer_thread &) = delete;
  void join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

}  // namespace quillsec::test
