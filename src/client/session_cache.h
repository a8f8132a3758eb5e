// The TLS sessions one client handle may resume, keyed by the peer's
// address, port and the name its certificate was checked against.
//
// A TLS 1.3 ticket is handed out once (the server may refuse a second use);
// a TLS 1.2 session stays until a newer one for the same peer replaces it.
// Sessions belong to one generation of the handle's settings: a change of
// settings clears the cache and moves it on, and a session from a request
// that started under older settings is not kept.
//
// No object that a connection made is shared through the cache: a TLS 1.3
// ticket is kept serialised and decoded for the one connection that uses
// it; a TLS 1.2 session is kept as a copy of its own, decoded once, which
// the connections resuming it share and give back with release(). Every
// reference that may be the last one is dropped under the cache's lock, so
// a session is never freed by one thread while another still reads it.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillsec {

struct session_free {
  void operator()(SSL_SESSION *s) const noexcept { SSL_SESSION_free(s); }
};
using session_ptr = std::unique_ptr<SSL_SESSION, session_free>;

class session_cache {
 public:
  using clock = std::chrono::steady_clock;

  // Peers kept at most, tickets kept per peer, and the longest a session is
  // kept (its own lifetime, when shorter, wins).
  static constexpr std::size_t default_max_peers = 64;
  static constexpr std::size_t max_tickets_per_peer = 4;
  static constexpr std::chrono::seconds default_max_age{3600};

  explicit session_cache(std::size_t max_peers = default_max_peers,
                         std::chrono::seconds max_age = default_max_age) noexcept
      : max_peers_(max_peers == 0 ? 1 : max_peers), max_age_(max_age) {}
  ~session_cache();
  session_cache(const session_cache &) = delete;
  session_cache &operator=(const session_cache &) = delete;

  // The key of a peer.
  static std::string key(const char *address, unsigned int port, const char *peer_name);

  // A session to resume with the peer, or null. Never fails. Hand it back
  // with release() once the connection that used it has been freed.
  session_ptr take(const std::string &key, std::uint64_t generation) noexcept;
  void release(session_ptr sess) noexcept;

  // Keeps sess for the peer when it is resumable and of the current
  // generation; frees it otherwise. Never fails (a session that cannot be
  // stored is freed).
  void put(const std::string &key, std::uint64_t generation, session_ptr sess) noexcept;

  // Forgets every session of the peer (after a failed handshake, check or
  // pin), or all of them, moving on to the given generation.
  void drop(const std::string &key) noexcept;
  void clear(std::uint64_t generation) noexcept;

  std::size_t size() const noexcept;  // sessions kept

 private:
  struct entry {
    session_ptr shared;              // TLS 1.2: the copy connections share
    std::vector<unsigned char> der;  // TLS 1.3: the ticket, serialised
    bool tls13 = false;
    clock::time_point expires;
  };
  struct peer {
    std::deque<entry> sessions;  // oldest first
    clock::time_point stored;    // when the newest arrived
  };
  void prune(peer &p, clock::time_point now) noexcept;
  void evict_oldest() noexcept;

  const std::size_t max_peers_;
  const std::chrono::seconds max_age_;
  mutable std::mutex m_;
  std::uint64_t generation_ = 0;
  std::unordered_map<std::string, peer> peers_;
};

}  // namespace quillsec
