// The client handle: settings that requests take a snapshot of, the TLS
// sessions they may resume, counters, and what each thread's last request
// came to.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/session_cache.h"
#include "ossl.h"
#include "quillsec.h"
#include "tls/ssl_socket.h"
#include "tls/trust.h"

namespace quillsec {

// What a handle's requests are made with. Copied, changed and published as
// a new snapshot by every setter; never changed once published.
struct client_settings {
  std::shared_ptr<const tls::trust_store> trust;         // null: the system's
  int verify = -1;                                       // -1: the default (see level)
  std::string peer_name;                                 // empty: the host of each request
  tls::pin_set pins;                                     // empty: no pinning
  std::shared_ptr<const tls::client_identity> identity;  // null: none
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  bool reuse = true;
  int deadline_ms = 0;  // 0: each wait keeps its own time-out

  // The level set, or by default the chain and the name against the trust
  // store (the system's without one of the caller's). Pins without a trust
  // store are the trust themselves: nothing else is checked then, so that a
  // device with a self-signed certificate can be pinned.
  tls::verify_level level() const noexcept {
    if (verify >= 0) return static_cast<tls::verify_level>(verify);
    if (trust == nullptr && !pins.empty()) return tls::verify_level::none;
    return tls::verify_level::name;
  }
};

// One published generation of a handle's settings, with the TLS context made
// for them on first use.
class client_snapshot {
 public:
  client_snapshot(client_settings s, std::uint64_t gen) noexcept
      : settings(std::move(s)), generation(gen) {}
  client_snapshot(const client_snapshot &) = delete;
  client_snapshot &operator=(const client_snapshot &) = delete;

  const client_settings settings;
  const std::uint64_t generation;

  // The client TLS context for these settings; null (logged as
  // "SSL_CTX_new failed! Error:%s", detail error 51) when it cannot be made.
  // The new-session callback of the context hands sessions to the request
  // that owns the connection (see tls_request).
  SSL_CTX *tls_context() const noexcept;

 private:
  mutable std::mutex m_;
  mutable ossl_unique<SSL_CTX> ctx_;
};

// What one TLS connection of a request is to the new-session callback:
// where its sessions go, and whether they may go there yet (only once the
// peer passed verification and pinning; until then the newest waits here).
struct tls_request {
  session_cache *cache = nullptr;
  std::string key;
  std::uint64_t generation = 0;
  bool reuse = false;
  bool checked = false;
  session_ptr pending;

  // The sink of the connection's checks that hands its sessions here.
  session_sink sink() noexcept { return {take, this}; }
  // Called once the peer passed every check: a waiting session is kept.
  void accept() noexcept;

 private:
  static bool take(void *self, SSL_SESSION *sess) noexcept;
};

class ssl_client {
 public:
  // Throws std::bad_alloc when memory runs out.
  ssl_client();
  ssl_client(const ssl_client &) = delete;
  ssl_client &operator=(const ssl_client &) = delete;

  // The settings a request starts with.
  std::shared_ptr<const client_snapshot> snapshot() const noexcept;

  // Applies change to a copy of the current settings and publishes it as
  // the next snapshot; the cached sessions are dropped. False when memory
  // runs out (nothing changes then).
  template <class Change>
  bool update(Change change) noexcept {
    try {
      std::lock_guard lock(m_);
      client_settings s = current_->settings;
      change(s);
      auto next = std::make_shared<const client_snapshot>(std::move(s), current_->generation + 1);
      sessions_.clear(next->generation);
      current_ = std::move(next);
      return true;
    } catch (...) {
      return false;
    }
  }

  session_cache &sessions() noexcept { return sessions_; }

  // One request (ssl_client_send_msg): the results of ssl_tcp_send_msg,
  // and -13 deadline passed, -14 verification failed, -15 no pin matched.
  int send_msg(const char *host, unsigned int port, const ssl_msg *req, ssl_msg *rsp,
               const char *key, unsigned char use_tls, int mode, int timeout_ms) noexcept;

  struct counters {
    std::atomic<unsigned long long> requests{0}, full_handshakes{0}, resumed_handshakes{0},
        verify_failures{0};
  };
  counters &stats() noexcept { return stats_; }
  void read_stats(ssl_client_stats &out) const noexcept;

  // The calling thread's last request on this handle, kept in the thread's
  // own storage (it ends with the thread) for the last few handles it used.
  void set_last_info(const ssl_client_info &info) noexcept;
  bool last_info(ssl_client_info &out) const noexcept;

 private:
  // A peer that failed verification (verify_result, -14) or, with
  // X509_V_OK, the pins (-15): its sessions dropped, counted, logged and
  // recorded; returns the call's result.
  int peer_failed(const std::string &key, long verify_result, ssl_client_info &info) noexcept;

  mutable std::mutex m_;
  std::shared_ptr<const client_snapshot> current_;
  session_cache sessions_;
  counters stats_;
  // Tells this handle from an earlier one freed at the same address.
  const std::uint64_t serial_;
};

}  // namespace quillsec

// The handle is the record itself.
struct hssl_client_st final : quillsec::ssl_client {};
