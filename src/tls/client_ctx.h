// The one maker of client TLS contexts: ssl_create(0), the one-call
// client's shared context and the client handle's contexts are all made
// here, with the library's TLS policy in the library's own OpenSSL library
// context.
#pragma once

#include <openssl/ssl.h>

#include "ossl.h"
#include "tls/trust.h"

namespace quillsec::tls {

// What a client context is made with. Pointers are borrowed for the call;
// the context shares the store and copies the identity. The defaults are
// ssl_create(0)'s context: TLS 1.2 only, nothing verified, no sessions kept.
struct client_config {
  // Above none: the chain (and at name the peer name) against store, or,
  // when store is null, against the system's default trust store.
  const trust_store *store = nullptr;
  verify_level level = verify_level::none;
  const client_identity *identity = nullptr;  // optional
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_2_VERSION;
  // Null: the context keeps no client sessions. Set: OpenSSL hands every
  // new session of a connection (a TLS 1.2 session at the end of its
  // handshake, TLS 1.3 tickets as they arrive) to it and keeps none itself.
  int (*new_session)(SSL *ssl, SSL_SESSION *session) = nullptr;
};

// A client context with the library's TLS policy and config. Null, with
// the reason in *why when why is given, when a setting is refused; the
// error queue is left empty either way.
ossl_unique<SSL_CTX> make_client_ctx(const client_config &config,
                                     const char **why = nullptr) noexcept;

// The same for the library's own contexts: a failure is logged as
// "SSL_CTX_new failed! Error:%s" (function-name field "ssl_ctx::ssl_create")
// with the oldest OpenSSL reason (or the setting refused) and recorded as
// detail error {51, the next OpenSSL error, 0}.
ossl_unique<SSL_CTX> new_client_ctx(const client_config &config) noexcept;

}  // namespace quillsec::tls
