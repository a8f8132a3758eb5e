/*
 * Holds the server's settings while it is being configured, then runs one shared listening socket
 * and a set of I/O loops over it until it is stopped. Setters fill in the settings, listen checks
 * how they fit together, fixes the defaults and starts the loops, and from then on the setters
 * refuse. Replies are routed to the loop named in their token, and counters are summed over the
 * loops on request. m_ guards the phase, the settings and the list of loops, listener_m_ guards
 * the count of loops still using the listener, and join_m_ makes closing and joining happen once.
 * Stopping goes in order: ask the loops, wait for the listener to be free, close it, join.
 */
#include "server/ssl_server.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/wipe.h"
#include "detail_error.h"
#include "log.h"
#include "protocol/frame.h"
#include "server/server_loop.h"

namespace quillsec {
namespace {

// Descriptors left to the rest of the process when the default number of
// connections is fitted to the descriptor limit.
constexpr long long spare_descriptors = 64;
constexpr int listen_backlog = 4096;

// clear only resets the length and can leave the old bytes in the buffer, so they are overwritten
// first.
void wipe(std::string &s) noexcept {
  if (!s.empty()) crypto::wipe(s.data(), s.size());
  s.clear();
}

}  // namespace

ssl_server::ssl_server() noexcept = default;

// Waits for the threads before wiping the key. If an earlier stop gave a longer grace, stop(0)
// does not shorten it, because loops are asked only while the phase is listening.
ssl_server::~ssl_server() {
  stop(0);
  join_loops();
  wipe(settings_.key);
}

// The caller holds m_, so the phase cannot change between this check and the setting that follows
// it.
bool ssl_server::configurable(const char *fn) const noexcept {
  if (phase_ == phase::configuring) return true;
  QS_LOG_ERROR(fn, "the server has started already");
  return false;
}

int ssl_server::set_handler(ssl_server_handler h, void *user) noexcept {
  static constexpr const char *fn = "ssl_server_set_handler";
  std::lock_guard lock(m_);
  if (!configurable(fn)) return -1;
  if (h == nullptr) {
    QS_LOG_ERROR(fn, "ssl_server_set_handler parameter error");
    return -1;
  }
  settings_.handler = h;
  settings_.user = user;
  return 0;
}

// The copy is made before the old key is touched, so a failed allocation leaves the old key in
// place. Swapping after the wipe needs no further allocation. A null key clears the setting.
int ssl_server::set_key(const char *key) noexcept {
  static constexpr const char *fn = "ssl_server_set_key";
  std::lock_guard lock(m_);
  if (!configurable(fn)) return -1;
  try {
    std::string copy(key != nullptr ? key : "");
    wipe(settings_.key);
    settings_.key.swap(copy);
  } catch (const std::bad_alloc &) {
    QS_LOG_ERROR(fn, "Failed to allocate memory");
    return -1;
  }
  return 0;
}

int ssl_server::set_reply_mode(int mode) noexcept {
  static constexpr const char *fn = "ssl_server_set_reply_mode";
  std::lock_guard lock(m_);
  if (!configurable(fn)) return -1;
  if (mode < -1 || mode > 1) {
    QS_LOG_ERROR(fn, "mode %d is not -1, 0 or 1", mode);
    return -1;
  }
  settings_.reply_mode = mode;
  return 0;
}

// A null cert_file turns TLS off again. The identity is loaded into a new object and replaces the
// current one only on success, so a bad file changes nothing.
int ssl_server::set_tls(const char *cert_file, const char *key_file,
                        const char *passphrase) noexcept {
  static constexpr const char *fn = "ssl_server_set_tls";
  std::lock_guard lock(m_);
  if (!configurable(fn)) return -1;
  if (cert_file == nullptr) {
    identity_.reset();
    return 0;
  }
  std::unique_ptr<tls::client_identity> id(new (std::nothrow) tls::client_identity);
  if (id == nullptr) {
    QS_LOG_ERROR(fn, "Failed to allocate memory");
    return -1;
  }
  // Without a separate key file the private key is read from the certificate file.
  const char *key = key_file != nullptr ? key_file : cert_file;
  if (const char *why = id->load(cert_file, key, passphrase)) {
    QS_LOG_ERROR(fn, "%s", why);
    return -1;
  }
  identity_ = std::move(id);
  return 0;
}

int ssl_server::set_client_ca(const char *ca_file, bool required) noexcept {
  static constexpr const char *fn = "ssl_server_set_client_ca";
  std::lock_guard lock(m_);
  if (!configurable(fn)) return -1;
  if (ca_file == nullptr) {
    client_store_.reset();
    client_ca_file_.clear();
    return 0;
  }
  try {
    std::unique_ptr<tls::trust_store> store(new tls::trust_store);
    if (const char *why = store->load(ca_file, nullptr)) {
      QS_LOG_ERROR(fn, "%s", why);
      return -1;
    }
    // Copying the path is the one step of these three that can throw, so it comes before the store
    // is replaced.
    client_ca_file_ = ca_file;
    client_store_ = std::move(store);
    client_required_ = required;
  } catch (const std::bad_alloc &) {
    QS_LOG_ERROR(fn, "Failed to allocate memory");
    return -1;
  }
  return 0;
}

// Checks all three values before storing any. Zero is kept as it is and means the default, which
// listen fills in.
int ssl_server::set_limits(int max_connections, int frame_timeout_ms,
                           int idle_timeout_ms) noexcept {
  static constexpr const char *fn = "ssl_server_set_limits";
  std::lock_guard lock(m_);
  if (!configurable(fn)) return -1;
  if (max_connections < 0 || frame_timeout_ms < 0 || idle_timeout_ms < 0) {
    QS_LOG_ERROR(fn, "a limit is negative (%d, %d, %d)", max_connections, frame_timeout_ms,
                 idle_timeout_ms);
    return -1;
  }
  limits_[0] = max_connections;
  limits_[1] = frame_timeout_ms;
  limits_[2] = idle_timeout_ms;
  return 0;
}

int ssl_server::listen(const char *address, unsigned int port, int threads) noexcept {
  static constexpr const char *fn = "ssl_server_listen";
  std::lock_guard lock(m_);
  if (!configurable(fn)) return -1;
  if (address == nullptr || port > 65535 || threads < 0 || threads > max_threads) {
    QS_LOG_ERROR(fn, "ssl_server_listen parameter error");
    return -1;
  }
  if (settings_.handler == nullptr) {
    QS_LOG_ERROR(fn, "no handler (ssl_server_set_handler)");
    return -1;
  }
  if (settings_.reply_mode == 1 && settings_.key.empty()) {
    QS_LOG_ERROR(fn, "AES replies need a key (ssl_server_set_key)");
    return -1;
  }
  if (client_store_ != nullptr && identity_ == nullptr) {
    QS_LOG_ERROR(fn, "a client CA needs TLS (ssl_server_set_tls)");
    return -1;
  }
  const platform::family fam =
      std::strchr(address, ':') != nullptr ? platform::family::ipv6 : platform::family::ipv4;
  platform::address addr{};
  if (!platform::make_address(fam, address, static_cast<std::uint16_t>(port), addr)) {
    QS_LOG_ERROR(fn, "%s is not a numeric IPv4 or IPv6 address", address);
    return -1;
  }
  if (identity_ != nullptr) {
    tls::server_config config;
    config.identity = identity_.get();
    config.client_store = client_store_.get();
    config.client_ca_file = client_store_ != nullptr ? client_ca_file_.c_str() : nullptr;
    // client_required_ counts only when there is a store; without one no client certificate is
    // asked for.
    config.client_certs = client_store_ == nullptr ? tls::client_cert_mode::none
                          : client_required_       ? tls::client_cert_mode::required
                                                   : tls::client_cert_mode::optional;
    const char *why = nullptr;
    settings_.tls = tls::make_server_ctx(config, &why);
    if (settings_.tls == nullptr) {
      QS_LOG_ERROR(fn, "the TLS context cannot be made: %s", why);
      return -1;
    }
  }
  int max_connections = limits_[0];
  if (max_connections == 0) {
    max_connections = default_max_connections;
    const long long limit = platform::descriptor_limit();
    // Only the default is fitted, not a number the caller chose. A descriptor limit of 1024 allows
    // at most 960 connections; a limit of 50 gives -14, which is raised to 1. A limit of zero or
    // less is ignored.
    if (limit > 0 && limit - spare_descriptors < max_connections) {
      max_connections = static_cast<int>(std::max(1LL, limit - spare_descriptors));
    }
  }
  // These must be set before the first loop starts: take_connection reads max_connections without
  // taking m_.
  settings_.max_connections = max_connections;
  settings_.frame_timeout_ms = limits_[1] != 0 ? limits_[1] : default_frame_timeout_ms;
  settings_.idle_timeout_ms = limits_[2] != 0 ? limits_[2] : default_idle_timeout_ms;

  const platform::socket_t listener = platform::listen_tcp(addr, listen_backlog);
  if (listener == platform::invalid_socket) {
    const int err = platform::last_error();
    char text[128];
    QS_LOG_CAUSE(fn, "cannot listen on %s port %u: %s", address, port,
                 platform::error_text(err, text, sizeof text));
    set_detail_error(detail_socket_create, 0, err);
    return -1;
  }
  platform::address bound{};
  // With port 0 the system picks the port, so the bound address is asked for the real one.
  if (!platform::local_address(listener, bound)) bound = addr;
  const int n = threads == 0 ? 1 : threads;
  try {
    // Reserving here keeps push_back from having to allocate once a loop's thread is running.
    loops_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      std::unique_ptr<server_loop> loop(new server_loop(*this, static_cast<unsigned>(i)));
      if (!loop->start(listener)) {
        const int err = platform::last_error();
        QS_LOG_ERROR(fn, "cannot start I/O thread %d (error %d)", i + 1, err);
        // Leads to the handler below, which catches everything and undoes the start; the
        // exception's type plays no part.
        throw std::bad_alloc();
      }
      loops_.push_back(std::move(loop));
    }
  } catch (...) {
    // All loops are asked first so that they wind down together instead of one after another. The
    // phase stays configuring, so listen can be tried again.
    for (auto &loop : loops_) loop->request_stop(0);
    loops_.clear();  // each joins its thread
    {
      // The loops that ran let go of a listener they were never counted
      // on: no stop is to wait for them.
      std::lock_guard users(listener_m_);
      listener_users_ = 0;
    }
    platform::close_socket(listener);
    settings_.tls.reset();
    return -1;
  }
  listener_ = listener;
  {
    // m_ is still held, so a stop from another thread cannot look at the count before it is set.
    std::lock_guard users(listener_m_);
    listener_users_ = n;
  }
  port_.store(platform::address_port(bound), std::memory_order_release);
  phase_ = phase::listening;
  QS_LOG_INFO(fn, "listening on %s port %u, %d I/O thread%s%s", address, port_.load(), n,
              n == 1 ? "" : "s", settings_.tls != nullptr ? ", TLS" : "");
  return 0;
}

// Counts first and takes the count back if the limit was reached, so threads accepting at once
// cannot pass it together. With a limit of 2 and one open, two callers see 1 and 2: the first gets
// its place, the second is refused.
bool ssl_server::take_connection() noexcept {
  const int before = open_.fetch_add(1, std::memory_order_relaxed);
  if (before < settings_.max_connections) return true;
  open_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

int ssl_server::reply(unsigned long long token, const ssl_msg &reply) noexcept {
  // The low 8 bits give the loop's index: token 0x1203 goes to loop 3. An index beyond the running
  // loops yields -1.
  const std::size_t index = static_cast<std::size_t>(token & ((1u << server_loop::index_bits) - 1));
  server_loop *loop = nullptr;
  {
    std::lock_guard lock(m_);
    if (index < loops_.size()) loop = loops_[index].get();
  }
  // The loops live until the server is freed, which no reply may overlap.
  return loop != nullptr ? loop->reply(token, reply) : -1;
}

// Each counter is read on its own while the loops run, so the totals are not a snapshot of one
// instant. Stopped loops stay in the list and still count.
void ssl_server::stats(ssl_server_stats &out) const noexcept {
  out = ssl_server_stats{};
  std::lock_guard lock(m_);
  for (const auto &loop : loops_) {
    const server_counters &c = loop->counters();
    const auto get = [](const std::atomic<unsigned long long> &a) {
      return a.load(std::memory_order_relaxed);
    };
    out.connections += get(c.connections);
    out.requests += get(c.requests);
    out.replies += get(c.replies);
    out.bad_frames += get(c.bad_frames);
    out.timed_out += get(c.timed_out);
    out.refused += get(c.refused);
    out.handshake_failures += get(c.handshake_failures);
    out.resumed_handshakes += get(c.resumed_handshakes);
  }
  const int open = open_.load(std::memory_order_relaxed);
  out.open_connections = open > 0 ? static_cast<unsigned int>(open) : 0;
}

// Only the first stop of a listening server passes on its grace_ms; later calls just wait for the
// same end. m_ is released before waiting, since handlers may need it to reply.
int ssl_server::stop(int grace_ms) noexcept {
  bool own_thread = false;
  {
    std::lock_guard lock(m_);
    if (phase_ == phase::listening) {
      for (auto &loop : loops_) loop->request_stop(grace_ms);
    }
    phase_ = phase::stopped;
    for (const auto &loop : loops_) own_thread = own_thread || loop->on_loop_thread();
  }
  // A handler cannot wait for its own thread: the stop goes on without it.
  if (own_thread) return 0;
  {
    std::unique_lock users(listener_m_);
    listener_cv_.wait(users, [this] { return listener_users_ == 0; });
  }
  // The listener is closed before the join, so the port is given up while connections may still be
  // using their grace time.
  close_listener();
  join_loops();
  return 0;
}

// Called once a loop no longer uses the listener; the last one wakes the waiting stop.
void ssl_server::listener_released() noexcept {
  std::lock_guard users(listener_m_);
  if (--listener_users_ == 0) listener_cv_.notify_all();
}

void ssl_server::close_listener() noexcept {
  std::lock_guard join_lock(join_m_);
  if (listener_ != platform::invalid_socket) {
    platform::close_socket(listener_);
    listener_ = platform::invalid_socket;
  }
}

// join_m_ is held throughout, so a second caller waits until the threads have ended and then finds
// joined_ set.
void ssl_server::join_loops() noexcept {
  std::lock_guard join_lock(join_m_);
  if (joined_) return;
  // No lock on loops_: it changes only while the server starts to listen,
  // which a stopped server never does again, and a loop's handler may need
  // the server's lock (ssl_server_reply) while this waits for it.
  for (auto &loop : loops_) loop->join();
  joined_ = true;
  if (listener_ != platform::invalid_socket) {
    platform::close_socket(listener_);
    listener_ = platform::invalid_socket;
  }
}

}  // namespace quillsec
