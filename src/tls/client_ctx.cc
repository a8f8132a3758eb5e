#include "tls/client_ctx.h"

#include <openssl/err.h>

#include "crypto/algorithms.h"
#include "detail_error.h"
#include "log.h"
#include "tls/openssl_error.h"
#include "tls/ssl_ctx.h"

namespace quillsec::tls {
namespace {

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
