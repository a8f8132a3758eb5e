// One OpenSSL TLS context: a client (TLS 1.2 only) or a server (any version
// OpenSSL offers), with the library's TLS policy set on it.
#pragma once

#include <openssl/ssl.h>

#include "ossl.h"
#include "quillsec.h"
#include "tls/trust.h"

namespace quillsec {

class ssl_ctx {
 public:
  ssl_ctx() = default;
  ssl_ctx(const ssl_ctx &) = delete;
  ssl_ctx &operator=(const ssl_ctx &) = delete;

  // Makes the context: type 0 a TLS 1.2 client, 1 a server. Returns 0; -1
  // when the record already holds a context, or when none could be made
  // (any other type included), logged as "SSL_CTX_new failed! Error:%s" with
  // detail error 51.
  int ssl_create(unsigned int type) noexcept;

  // Loads the certificate and the private key and checks that they belong
  // together. Returns 0, or -1 without a line (no context, a null path, or a
  // file, key or match rejected).
  int ssl_set_cert(const char *cert_file, int cert_type, const char *key_file,
                   int key_type) noexcept;

  // Makes a client context check its peers: loads the trust store from
  // ca_file and/or ca_dir (replacing any earlier one) and sets the level (0
  // none, 1 the chain, 2 the chain and the peer name given to
  // ssl_socket::ssl_connect). On a server context the level says what is
  // asked of clients (tls::set_client_verification): 0 no certificate, 1 one
  // verified when sent, 2 one required. Returns 0, or -1 after an ERROR
  // line: no context, a level out of range, a level above 0 without a CA, a
  // file or folder that cannot be read. A failure changes nothing.
  int ssl_set_verify(const char *ca_file, const char *ca_dir, int level) noexcept;

  // The context, or null when its creation failed.
  SSL_CTX *native() const noexcept { return ctx_.get(); }
  // The level set by ssl_set_verify (none until then).
  tls::verify_level verify_level() const noexcept { return verify_; }

 private:
  ossl_unique<SSL_CTX> ctx_;
  bool client_ = false;
  tls::verify_level verify_ = tls::verify_level::none;
};

// The library's TLS policy, applied to every new context so that the
// system's OpenSSL configuration does not change it: the protocol versions
// of the kind of context, OpenSSL's default cipher list and TLS 1.3 suites,
// and security level 2. Returns false when OpenSSL refuses a setting.
bool apply_tls_policy(SSL_CTX *ctx, bool client) noexcept;

}  // namespace quillsec

// The handle is the record itself: no extra allocation or indirection.
struct hssl_ctx_st final : quillsec::ssl_ctx {};
