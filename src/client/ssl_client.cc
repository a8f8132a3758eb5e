#include "client/ssl_client.h"

#include <openssl/err.h>

#include "detail_error.h"
#include "log.h"
#include "tls/openssl_error.h"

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
  const tls::verify_level level = settings.level();
  tls::client_config config;
  config.store = settings.trust.get();
  // Verification without a trust store of the caller's uses the system's.
  config.level = settings.trust != nullptr ? level : tls::verify_level::none;
  config.identity = settings.identity.get();
  config.min_version = settings.min_version;
  config.max_version = settings.max_version;
  const char *why = nullptr;
  ossl_unique<SSL_CTX> ctx = tls::make_client_ctx(config, &why);
  if (ctx != nullptr && settings.trust == nullptr && level != tls::verify_level::none) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) == 1) {
      tls::set_verify_level(ctx.get(), level);
    } else {
      why = "the system's trust store cannot be read";
      ctx.reset();
    }
  }
  if (ctx == nullptr) {
    QS_LOG_ERROR("ssl_ctx::ssl_create", "SSL_CTX_new failed! Error:%s", why != nullptr ? why : "");
    set_detail_error(detail_ctx_new, tls::take_error(), 0);
    ERR_clear_error();
    return nullptr;
  }
  // Sessions are kept by the handle, not in OpenSSL's own cache.
  if (settings.reuse) {
    SSL_CTX_set_session_cache_mode(ctx.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx.get(), on_new_session);
  } else {
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  }
  ctx_ = std::move(ctx);
  return ctx_.get();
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
