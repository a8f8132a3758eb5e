#include "client/ssl_client.h"

#include <openssl/err.h>

#include "detail_error.h"
#include "log.h"
#include "tls/openssl_error.h"
#include "tls/ssl_ctx.h"

namespace quillsec {
namespace {

// The ex_data slot of an SSL that points at its tls_request. Made once and
// never freed (an index is a process-wide number, not an object).
int request_index() noexcept {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL hands every new session of a client connection here: a TLS 1.2
// session at the end of the handshake, TLS 1.3 tickets whenever the server
// sends them (usually with or after its first reply). Returning 1 takes the
// reference.
int on_new_session(SSL *ssl, SSL_SESSION *sess) noexcept {
  auto *r = static_cast<tls_request *>(SSL_get_ex_data(ssl, request_index()));
  if (r == nullptr || !r->reuse || r->cache == nullptr) return 0;
  session_ptr s(sess);
  if (r->checked) {
    r->cache->put(r->key, r->generation, std::move(s));
  } else {
    r->pending = std::move(s);
  }
  return 1;
}

}  // namespace

bool tls_request::attach(SSL *ssl) noexcept {
  const int index = request_index();
  return index >= 0 && SSL_set_ex_data(ssl, index, this) == 1;
}

void tls_request::accept() noexcept {
  checked = true;
  if (pending != nullptr && reuse && cache != nullptr) {
    cache->put(key, generation, std::move(pending));
  }
  pending.reset();
}

SSL_CTX *client_snapshot::tls_context() const noexcept {
  std::lock_guard lock(m_);
  if (ctx_ != nullptr) return ctx_.get();
  ERR_clear_error();
  ossl_unique<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  bool ok = ctx != nullptr && apply_tls_policy(ctx.get(), true) &&
            SSL_CTX_set_min_proto_version(ctx.get(), settings.min_version) == 1 &&
            SSL_CTX_set_max_proto_version(ctx.get(), settings.max_version) == 1;
  if (ok) {
    const int level = settings.verify_level();
    if (level > 0) {
      if (settings.trust != nullptr) {
        SSL_CTX_set1_cert_store(ctx.get(), settings.trust.get());
      } else {
        // Verification asked for without a CA of the caller's: the system's
        // trust store.
        ok = SSL_CTX_set_default_verify_paths(ctx.get()) == 1;
      }
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
  }
  if (ok && settings.identity != nullptr) {
    const client_identity &id = *settings.identity;
    ok = SSL_CTX_use_certificate(ctx.get(), id.cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(ctx.get(), id.key.get()) == 1;
    for (const auto &extra : id.chain) {
      if (ok) ok = SSL_CTX_add1_chain_cert(ctx.get(), extra.get()) == 1;
    }
  }
  if (ok) {
    // Sessions are kept by the handle, not in OpenSSL's own cache.
    SSL_CTX_set_session_cache_mode(
        ctx.get(), settings.reuse ? (SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE)
                                  : SSL_SESS_CACHE_OFF);
    if (settings.reuse) SSL_CTX_sess_set_new_cb(ctx.get(), on_new_session);
    ctx_ = std::move(ctx);
    return ctx_.get();
  }
  QS_LOG_ERROR("ssl_ctx::ssl_create", "SSL_CTX_new failed! Error:%s", tls::take_reason());
  set_detail_error(detail_ctx_new, tls::take_error(), 0);
  ERR_clear_error();
  return nullptr;
}

ssl_client::ssl_client()
    : current_(std::make_shared<const client_snapshot>(client_settings{}, 0)) {}

std::shared_ptr<const client_snapshot> ssl_client::snapshot() const noexcept {
  std::lock_guard lock(m_);
  return current_;
}

void ssl_client::read_stats(ssl_client_stats &out) const noexcept {
  out.requests = stats_.requests.load(std::memory_order_relaxed);
  out.full_handshakes = stats_.full_handshakes.load(std::memory_order_relaxed);
  out.resumed_handshakes = stats_.resumed_handshakes.load(std::memory_order_relaxed);
  out.verify_failures = stats_.verify_failures.load(std::memory_order_relaxed);
}

void ssl_client::set_last_info(const ssl_client_info &info) noexcept {
  std::lock_guard lock(info_m_);
  try {
    info_[std::this_thread::get_id()] = info;
  } catch (...) {
    // Out of memory: this thread's last request is not recorded.
  }
}

bool ssl_client::last_info(ssl_client_info &out) const noexcept {
  std::lock_guard lock(info_m_);
  const auto it = info_.find(std::this_thread::get_id());
  if (it == info_.end()) return false;
  out = it->second;
  return true;
}

}  // namespace quillsec
