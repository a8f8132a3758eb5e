/*
 * Gives tests the other end of a TLS connection, built on OpenSSL alone. A context comes first,
 * then a handshake over the caller's descriptor, then reads on the session. A refused context is a
 * gtest failure, while a failed handshake is only a null result that the test can judge.
 */
#include "support/tls_peer.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#if !defined(_WIN32)
#include <signal.h>
#endif

#include <string>

namespace quillsec::test {

std::string openssl_errors() {
  std::string text;
  unsigned long e;
  char buf[256];
  // ERR_get_error removes the oldest entry and gives 0 once this thread's queue is empty.
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    text += buf;
    text += '\n';
  }
  return text;
}

namespace {

ossl_unique<SSL_CTX> make_ctx(const SSL_METHOD *method, int min_version, int max_version) {
  ossl_unique<SSL_CTX> ctx(SSL_CTX_new(method));
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), max_version) != 1) {
    ADD_FAILURE() << "peer context: " << openssl_errors();
    return nullptr;
  }
  return ctx;
}

}  // namespace

ossl_unique<SSL_CTX> peer_server_ctx(const test_pki &pki, int min_version, int max_version) {
  ossl_unique<SSL_CTX> ctx = make_ctx(TLS_server_method(), min_version, max_version);
  if (ctx == nullptr) return nullptr;
  if (SSL_CTX_use_certificate_file(ctx.get(), pki.cert_path().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), pki.key_path().c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "peer certificate: " << openssl_errors();
    return nullptr;
  }
  return ctx;
}

ossl_unique<SSL_CTX> peer_client_ctx(int min_version, int max_version) {
  return make_ctx(TLS_client_method(), min_version, max_version);
}

namespace {

ossl_unique<SSL> handshake(SSL_CTX *ctx, int fd, bool server) {
  ossl_unique<SSL> ssl(SSL_new(ctx));
  // SSL_set_fd does not take over the descriptor, so freeing the session leaves it open.
  if (ssl == nullptr || SSL_set_fd(ssl.get(), fd) != 1) return nullptr;
  const int r = server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get());
  if (r != 1) {
    // Errors left in the queue could mislead a later SSL_get_error on this thread.
    ERR_clear_error();
    return nullptr;
  }
  return ssl;
}

}  // namespace

ossl_unique<SSL> peer_accept(SSL_CTX *ctx, int fd) {
  return handshake(ctx, fd, true);
}

ossl_unique<SSL> peer_connect(SSL_CTX *ctx, int fd) {
  return handshake(ctx, fd, false);
}

bool peer_read_all(SSL *ssl, void *buf, int len) {
  auto *p = static_cast<unsigned char *>(buf);
  while (len > 0) {
    const int n = SSL_read(ssl, p, len);
    // One SSL_read may give less than asked: 100 bytes arriving as 60 and 40 take two passes.
    if (n <= 0) return false;
    p += n;
    len -= n;
  }
  return true;
}

peer_thread::peer_thread(std::function<void()> fn)
    : t_([f = std::move(fn)] {
#if !defined(_WIN32)  // Windows has no SIGPIPE
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // The mask applies to this thread alone and must be set before f runs.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
        f();
      }) {
}

}  // namespace quillsec::test
