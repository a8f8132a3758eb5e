#include "tls/server_ctx.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "crypto/algorithms.h"
#include "tls/openssl_error.h"
#include "tls/ssl_ctx.h"

namespace quillsec::tls {
namespace {

// Sessions are resumed only on a context that names them; one name serves
// every server context of the library (each has its own cache and ticket
// keys, so sessions never cross between them).
constexpr unsigned char session_id_context[] = "quillsec server";

}  // namespace

const char *set_client_verification(SSL_CTX *ctx, const trust_store *store, const char *ca_file,
                                    client_cert_mode mode) noexcept {
  if (ctx == nullptr) return "no TLS context";
  ERR_clear_error();
  if (SSL_CTX_set_session_id_context(ctx, session_id_context, sizeof session_id_context - 1) != 1) {
    return reason_or("the session id context is refused");
  }
  if (mode == client_cert_mode::none) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return nullptr;
  }
  if (store == nullptr || !store->loaded()) return "verifying clients needs a trust store";
  ossl_unique<STACK_OF(X509_NAME)> names;
  if (ca_file != nullptr) {
    names.reset(SSL_load_client_CA_file_ex(ca_file, crypto::libctx(), nullptr));
    if (names == nullptr) return reason_or("the CA file holds no certificate");
  }
  store->attach(ctx);
  // The context takes the names (or clears the list when there are none).
  SSL_CTX_set_client_CA_list(ctx, names.release());
  const int verify =
      SSL_VERIFY_PEER | (mode == client_cert_mode::required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
  SSL_CTX_set_verify(ctx, verify, nullptr);
  ERR_clear_error();
  return nullptr;
}

ossl_unique<SSL_CTX> make_server_ctx(const server_config &config, const char **why) noexcept {
  const char *unused = nullptr;
  const char *&reason = why != nullptr ? *why : unused;
  reason = nullptr;
  ERR_clear_error();
  ossl_unique<SSL_CTX> ctx(SSL_CTX_new_ex(crypto::libctx(), nullptr, TLS_server_method()));
  if (ctx == nullptr || !apply_tls_policy(ctx.get(), false) ||
      !set_tls_versions(ctx.get(), TLS1_2_VERSION, TLS1_3_VERSION)) {
    reason = reason_or("the TLS context cannot be made");
    return nullptr;
  }
  if (config.identity == nullptr || !config.identity->attach(ctx.get())) {
    reason = "the certificate or its key is refused";
    return nullptr;
  }
  if (const char *r = set_client_verification(ctx.get(), config.client_store, config.client_ca_file,
                                              config.client_certs)) {
    reason = r;
    return nullptr;
  }
  // Resumption both ways: the server's cache (TLS 1.2 session ids) and
  // tickets (TLS 1.2 and 1.3), which are on by default; said here so that
  // the system's configuration cannot turn them off.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
  SSL_CTX_clear_options(ctx.get(), SSL_OP_NO_TICKET);
  // A client cannot make the server renegotiate (a costly handshake of its
  // choosing, in the middle of a session).
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  ERR_clear_error();
  return ctx;
}

void peer_subject(const SSL *ssl, char (&out)[256]) noexcept {
  out[0] = '\0';
  X509 *cert = ssl != nullptr ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (cert == nullptr) return;
  if (X509_NAME_oneline(X509_get_subject_name(cert), out, sizeof out) == nullptr) out[0] = '\0';
  ERR_clear_error();
}

}  // namespace quillsec::tls
