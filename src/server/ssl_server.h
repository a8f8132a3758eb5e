// The frame server: settings, the listening socket, its I/O loops, the
// routing of deferred replies to the loop that owns their connection, and
// the counters.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ossl.h"
#include "platform/platform.h"
#include "quillsec.h"
#include "tls/server_ctx.h"
#include "tls/trust.h"

namespace quillsec {

class server_loop;

// What every loop reads, fixed once the server listens.
struct server_settings {
  ssl_server_handler handler = nullptr;
  void *user = nullptr;
  std::string key;      // empty: none
  int reply_mode = -1;  // -1 like the request, 0 plain, 1 AES
  ossl_unique<SSL_CTX> tls;
  int max_connections = 0;
  int frame_timeout_ms = 0;
  int idle_timeout_ms = 0;

  const char *key_or_null() const noexcept { return key.empty() ? nullptr : key.c_str(); }
};

class ssl_server {
 public:
  static constexpr int default_max_connections = 10000;
  static constexpr int default_frame_timeout_ms = 10000;
  static constexpr int default_idle_timeout_ms = 60000;
  static constexpr int max_threads = 256;

  ssl_server() noexcept;
  ~ssl_server();
  ssl_server(const ssl_server &) = delete;
  ssl_server &operator=(const ssl_server &) = delete;

  // The setters of the exported functions: 0, or -1 after an ERROR line
  // under fn, the settings unchanged.
  int set_handler(ssl_server_handler h, void *user) noexcept;
  int set_key(const char *key) noexcept;
  int set_reply_mode(int mode) noexcept;
  int set_tls(const char *cert_file, const char *key_file, const char *passphrase) noexcept;
  int set_client_ca(const char *ca_file, bool required) noexcept;
  int set_limits(int max_connections, int frame_timeout_ms, int idle_timeout_ms) noexcept;

  int listen(const char *address, unsigned int port, int threads) noexcept;
  unsigned int port() const noexcept { return port_.load(std::memory_order_acquire); }
  int reply(unsigned long long token, const ssl_msg &reply) noexcept;
  void stats(ssl_server_stats &out) const noexcept;
  // Stops and waits for the loops (except from a loop's own thread, which
  // only starts the stop).
  int stop(int grace_ms) noexcept;

  // For the loops.
  const server_settings &settings() const noexcept { return settings_; }
  // A loop no longer watches the listener (it stops).
  void listener_released() noexcept;
  // Takes one of max_connections; false when none is left.
  bool take_connection() noexcept;
  void give_connection() noexcept { open_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  enum class phase { configuring, listening, stopped };
  // Fails (with a line) unless the server is still being configured.
  bool configurable(const char *fn) const noexcept;
  void join_loops() noexcept;
  void close_listener() noexcept;

  mutable std::mutex m_;  // settings, phase, loops_
  phase phase_ = phase::configuring;
  server_settings settings_;
  int limits_[3] = {0, 0, 0};  // as set: 0 for the default
  // TLS settings as loaded; the context is made when the server listens.
  std::unique_ptr<tls::client_identity> identity_;
  std::unique_ptr<tls::trust_store> client_store_;
  std::string client_ca_file_;
  bool client_required_ = false;

  std::vector<std::unique_ptr<server_loop>> loops_;
  platform::socket_t listener_ = platform::invalid_socket;
  std::atomic<unsigned int> port_{0};
  std::atomic<int> open_{0};
  std::mutex join_m_;  // one thread waits for the loops; guards listener_ once stopping
  bool joined_ = false;
  // Loops that still watch the listener: once none does, a stop closes it,
  // so that clients are refused at once rather than left waiting in its
  // queue for the grace.
  std::mutex listener_m_;
  std::condition_variable listener_cv_;
  int listener_users_ = 0;
};

}  // namespace quillsec

// The handle is the record itself: no extra allocation or indirection.
struct hssl_server_st final : quillsec::ssl_server {};
