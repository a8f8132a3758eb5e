#include "tls/ssl_ctx.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "detail_error.h"
#include "log.h"
#include "tls/client_ctx.h"
#include "tls/openssl_error.h"
#include "tls/server_ctx.h"

namespace quillsec {

bool apply_tls_policy(SSL_CTX *ctx, bool client) noexcept {
  // A client speaks TLS 1.2 and nothing else; a server accepts every version
  // this OpenSSL offers (0: its lowest and highest).
  const int min_version = client ? TLS1_2_VERSION : 0;
  const int max_version = client ? TLS1_2_VERSION : 0;
  if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, max_version) != 1 ||
      SSL_CTX_set_cipher_list(ctx, OSSL_default_cipher_list()) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, OSSL_default_ciphersuites()) != 1) {
    return false;
  }
  SSL_CTX_set_security_level(ctx, 2);
  return true;
}

int ssl_ctx::ssl_create(unsigned int type) noexcept {
  if (ctx_ != nullptr) return -1;
  if (type == 0) {
    // The library's client context as every client of it is made (logged
    // there when it cannot be).
    ctx_ = tls::new_client_ctx(tls::client_config{});
    client_ = ctx_ != nullptr;
    return client_ ? 0 : -1;
  }
  ERR_clear_error();
  if (type == 1) {
    ossl_unique<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
    if (ctx != nullptr && apply_tls_policy(ctx.get(), false)) ctx_ = std::move(ctx);
  }
  if (ctx_ != nullptr) return 0;
  QS_LOG_ERROR("ssl_ctx::ssl_create", "SSL_CTX_new failed! Error:%s", tls::take_reason());
  set_detail_error(detail_ctx_new, tls::take_error(), 0);
  ERR_clear_error();
  return -1;
}

int ssl_ctx::ssl_set_cert(const char *cert_file, int cert_type, const char *key_file,
                          int key_type) noexcept {
  if (ctx_ == nullptr) {
    QS_REASON(line, "the handle has no TLS context");
    return -1;
  }
  if (cert_file == nullptr || key_file == nullptr) {
    QS_REASON(line, "cert_file or key_file is null");
    return -1;
  }
  ERR_clear_error();
  // The file that OpenSSL refused, if any.
  const char *refused = nullptr;
  bool ok = false;
  if (SSL_CTX_use_certificate_file(ctx_.get(), cert_file, cert_type) <= 0) {
    refused = cert_file;
  } else if (SSL_CTX_use_PrivateKey_file(ctx_.get(), key_file, key_type) <= 0) {
    // A key that loads but is not the certificate's is refused here already.
    const unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
      QS_REASON(cause, "the key does not belong to the certificate");
    } else {
      refused = key_file;
    }
  } else if (SSL_CTX_check_private_key(ctx_.get()) == 0) {
    QS_REASON(cause, "the key does not belong to the certificate");
  } else {
    ok = true;
  }
  if (refused != nullptr) QS_REASON(cause, "%s cannot be used: %s", refused, tls::take_reason());
  // Nothing reads these errors; leave no stale entry behind.
  ERR_clear_error();
  return ok ? 0 : -1;
}

int ssl_ctx::ssl_set_verify(const char *ca_file, const char *ca_dir, int level) noexcept {
  static constexpr const char *fn = "ssl_ctx::ssl_set_verify";
  if (ctx_ == nullptr) {
    QS_LOG_ERROR(fn, "ssl_set_verify: not a client context");
    return -1;
  }
  const std::optional<tls::verify_level> wanted = tls::to_verify_level(level);
  if (!wanted) {
    QS_LOG_ERROR(fn, "ssl_set_verify: verify level %d is not 0, 1 or 2", level);
    return -1;
  }
  const bool have_ca = ca_file != nullptr || ca_dir != nullptr;
  if (*wanted != tls::verify_level::none && !have_ca) {
    QS_LOG_ERROR(fn, "ssl_set_verify: verify level %d needs a CA file or folder", level);
    return -1;
  }
  tls::trust_store store;
  if (have_ca) {
    if (const char *why = store.load(ca_file, ca_dir); why != nullptr) {
      QS_LOG_ERROR(fn, "ssl_set_verify: cannot load the CA: %s", why);
      return -1;
    }
  }
  if (!client_) {
    // A server asks its clients: level 0 for nothing, 1 for a certificate
    // that is verified when sent, 2 for one that must be sent.
    const tls::client_cert_mode mode =
        *wanted == tls::verify_level::none    ? tls::client_cert_mode::none
        : *wanted == tls::verify_level::chain ? tls::client_cert_mode::optional
                                              : tls::client_cert_mode::required;
    if (const char *why =
            tls::set_client_verification(ctx_.get(), have_ca ? &store : nullptr, ca_file, mode)) {
      QS_LOG_ERROR(fn, "ssl_set_verify: %s", why);
      return -1;
    }
    verify_ = *wanted;
    return 0;
  }
  // The context shares the store; it outlives this function.
  if (have_ca) store.attach(ctx_.get());
  tls::set_verify_level(ctx_.get(), *wanted);
  verify_ = *wanted;
  return 0;
}

}  // namespace quillsec
