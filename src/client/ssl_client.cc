#include "client/ssl_client.h"

#include <openssl/err.h>

#include "detail_error.h"
#include "log.h"
#include "tls/openssl_error.h"

namespace quillsec {

// OpenSSL hands every new session of a client connection to its sink: a
// TLS 1.2 session at the end of the handshake, TLS 1.3 tickets whenever
// the server sends them (usually with or after its first reply). Returning
// true takes the reference.
bool tls_request::take(void *self, SSL_SESSION *sess) noexcept {
  auto *r = static_cast<tls_request *>(self);
  if (!r->reuse || r->cache == nullptr) return false;
  session_ptr s(sess);
  if (r->checked) {
    r->cache->put(r->key, r->generation, std::move(s));
  } else {
    r->pending = std::move(s);
  }
  return true;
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
    SSL_CTX_sess_set_new_cb(ctx.get(), deliver_session);
  } else {
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  }
  ctx_ = std::move(ctx);
  return ctx_.get();
}

namespace {
std::uint64_t next_serial() noexcept {
  static std::atomic<std::uint64_t> serial{0};
  return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

ssl_client::ssl_client()
    : current_(std::make_shared<const client_snapshot>(client_settings{}, 0)),
      serial_(next_serial()) {}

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

namespace {

// A thread's last request on each of the last few handles it used. Plain
// data in the thread's own storage: it ends with the thread, and its size
// does not grow with the number of threads or handles. A handle beyond
// these replaces the one written longest ago.
struct last_request {
  std::uint64_t serial = 0;  // 0: free
  std::uint64_t written = 0;
  ssl_client_info info;
};
constexpr int kept_handles = 8;
thread_local last_request last_requests[kept_handles];
thread_local std::uint64_t writes = 0;

}  // namespace

void ssl_client::set_last_info(const ssl_client_info &info) noexcept {
  last_request *slot = &last_requests[0];
  for (last_request &r : last_requests) {
    if (r.serial == serial_) {
      slot = &r;
      break;
    }
    if (r.written < slot->written) slot = &r;
  }
  slot->serial = serial_;
  slot->written = ++writes;
  slot->info = info;
}

bool ssl_client::last_info(ssl_client_info &out) const noexcept {
  for (const last_request &r : last_requests) {
    if (r.serial == serial_) {
      out = r.info;
      return true;
    }
  }
  return false;
}

}  // namespace quillsec
