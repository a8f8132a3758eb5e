// What a TLS server asks of its clients, and a whole server context: the
// library's server policy, a certificate with its key, client certificates
// asked for and verified, session cache and tickets. Nothing here logs; a
// failure comes back as a reason text (static, never null).
#pragma once

#include <openssl/ssl.h>

#include "ossl.h"
#include "tls/trust.h"

namespace quillsec::tls {

// How a server treats client certificates.
enum class client_cert_mode {
  none,      // none is asked for
  optional,  // asked for; one that is sent must verify against the store
  required,  // asked for, must be sent and must verify
};

// Makes a server context ask for client certificates as mode says,
// verified against store (which must be loaded unless mode is none). The
// names of the certificates of ca_file (may be null) are sent to clients
// as the issuers accepted. Also gives the context a session id context, so
// that a verifying server still resumes sessions. Returns null, or the
// reason; on failure the context is as it was.
const char *set_client_verification(SSL_CTX *ctx, const trust_store *store, const char *ca_file,
                                    client_cert_mode mode) noexcept;

// The settings of a server context. Pointers are borrowed for the call.
struct server_config {
  const client_identity *identity = nullptr;  // the server's certificate and key (required)
  const trust_store *client_store = nullptr;  // required unless client_certs is none
  const char *client_ca_file = nullptr;       // issuer names sent to clients, may be null
  client_cert_mode client_certs = client_cert_mode::none;
};

// A server context in the library's own OpenSSL library context: the
// library's server policy with TLS 1.2 and 1.3, the certificate, a server
// session cache and session tickets, and client certificates as asked.
// Null, with the reason in *why when why is given, when a setting is
// refused.
ossl_unique<SSL_CTX> make_server_ctx(const server_config &config,
                                     const char **why = nullptr) noexcept;

// The one-line subject of the session's peer certificate (OpenSSL's
// "/C=../CN=.." form, cut at 255 characters) into out; "" when there is
// none.
void peer_subject(const SSL *ssl, char (&out)[256]) noexcept;

}  // namespace quillsec::tls
