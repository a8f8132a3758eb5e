#include "tls/client_ctx.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "crypto/algorithms.h"
#include "detail_error.h"
#include "log.h"
#include "platform/platform.h"
#include "tls/openssl_error.h"
#include "tls/ssl_ctx.h"

namespace quillsec::tls {
namespace {

// Adds one of the system's roots (DER) to a context's store; one that
// cannot be read, or is there already, is left out.
void add_root(const unsigned char *der, std::size_t len, void *arg) {
  if (len > 0x7FFFFFFF) return;
  ossl_unique<X509> cert(X509_new_ex(crypto::libctx(), nullptr));
  X509 *out = cert.get();
  const unsigned char *p = der;
  if (cert == nullptr || d2i_X509(&out, &p, static_cast<long>(len)) == nullptr) return;
  // Worked out now, before threads share the store.
  X509_check_purpose(cert.get(), -1, 0);
  X509_STORE_add_cert(static_cast<X509_STORE *>(arg), cert.get());
}

// Makes the context; on failure returns null with OpenSSL's errors still
// queued, and *why set when the refusal queued none of its own.
ossl_unique<SSL_CTX> build(const client_config &config, const char *&why) noexcept {
  why = nullptr;
  ossl_unique<SSL_CTX> ctx(SSL_CTX_new_ex(crypto::libctx(), nullptr, TLS_client_method()));
  if (ctx == nullptr || !apply_tls_policy(ctx.get(), true)) {
    why = "the TLS context cannot be made";
    return nullptr;
  }
  if (!set_tls_versions(ctx.get(), config.min_version, config.max_version)) {
    why = "the TLS versions are refused";
    return nullptr;
  }
  if (config.level != verify_level::none) {
    if (config.store != nullptr) {
      if (!config.store->attach(ctx.get())) {
        why = "verification needs a loaded trust store";
        return nullptr;
      }
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      why = "the system's trust store cannot be read";
      return nullptr;
    } else {
      // Where the system keeps its roots apart from OpenSSL's files
      // (Windows), they are added too.
      platform::system_root_certificates(add_root, SSL_CTX_get_cert_store(ctx.get()));
      ERR_clear_error();
    }
  }
  set_verify_level(ctx.get(), config.level);
  if (config.identity != nullptr && !config.identity->attach(ctx.get())) {
    why = "the client certificate is refused";
    return nullptr;
  }
  if (config.new_session != nullptr) {
    SSL_CTX_set_session_cache_mode(ctx.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx.get(), config.new_session);
  } else {
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  }
  return ctx;
}

}  // namespace

ossl_unique<SSL_CTX> make_client_ctx(const client_config &config, const char **why) noexcept {
  ERR_clear_error();
  const char *fallback = nullptr;
  ossl_unique<SSL_CTX> ctx = build(config, fallback);
  if (ctx == nullptr && why != nullptr) {
    const unsigned long e = ERR_peek_error();
    const char *text = e != 0 ? ERR_reason_error_string(e) : nullptr;
    *why = text != nullptr ? text : fallback;
  }
  ERR_clear_error();
  return ctx;
}

ossl_unique<SSL_CTX> new_client_ctx(const client_config &config) noexcept {
  ERR_clear_error();
  const char *fallback = nullptr;
  ossl_unique<SSL_CTX> ctx = build(config, fallback);
  if (ctx != nullptr) return ctx;
  const char *reason = ERR_peek_error() != 0 || fallback == nullptr ? take_reason() : fallback;
  QS_LOG_ERROR("ssl_ctx::ssl_create", "SSL_CTX_new failed! Error:%s", reason);
  set_detail_error(detail_ctx_new, take_error(), 0);
  ERR_clear_error();
  return nullptr;
}

}  // namespace quillsec::tls
