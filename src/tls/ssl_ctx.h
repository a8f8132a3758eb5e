// One OpenSSL TLS context: a client (TLS 1.2 only) or a server (any version
// OpenSSL offers), with the library's TLS policy set on it.
#pragma once

#include <openssl/ssl.h>

#include "ossl.h"
#include "quillsec.h"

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

  // The context, or null when its creation failed.
  SSL_CTX *native() const noexcept { return ctx_.get(); }

 private:
  ossl_unique<SSL_CTX> ctx_;
};

// The library's TLS policy, applied to every new context so that the
// system's OpenSSL configuration does not change it: the protocol versions
// of the kind of context, OpenSSL's default cipher list and TLS 1.3 suites,
// and security level 2. Returns false when OpenSSL refuses a setting.
bool apply_tls_policy(SSL_CTX *ctx, bool client) noexcept;

}  // namespace quillsec

// The handle is the record itself: no extra allocation or indirection.
struct hssl_ctx_st final : quillsec::ssl_ctx {};
