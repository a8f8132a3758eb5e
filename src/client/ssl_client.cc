#include "client/ssl_client.h"

#include "tls/client_ctx.h"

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
  tls::client_config config;
  config.store = settings.trust.get();  // null: the system's
  config.level = settings.level();
  config.identity = settings.identity.get();
  config.min_version = settings.min_version;
  config.max_version = settings.max_version;
  // Sessions are kept by the handle, not in OpenSSL's own cache.
  if (settings.reuse) config.new_session = deliver_session;
  ctx_ = tls::new_client_ctx(config);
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
