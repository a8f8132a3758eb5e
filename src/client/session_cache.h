// The TLS sessions one client handle may resume, keyed by the peer's
// address, port and the name its certificate was checked against.
//
// A TLS 1.3 ticket is handed out once (the server may refuse a second use);
// a TLS 1.2 session stays until a newer one for the same peer replaces it.
// A peer keeps as many tickets as requests to it have been in flight at
// once (at least a few, at most max_tickets_per_peer), so that each of
// them finds one: every resumed handshake brings a new ticket back.
// Sessions belong to one generation of the handle's settings: a change of
// settings clears the cache and moves it on, and a session from a request
// that started under older settings is not kept.
//
// Sessions are kept decoded, and no object is shared with a connection: the
// cache keeps a copy of each session a connection hands it (which that
// connection may still change, or mark unresumable when it ends badly), and
// hands out either the ticket itself, which leaves the cache, or a copy of
// the TLS 1.2 session for each connection (one object offered by several
// handshakes at once is changed by each of them). Copies share their
// certificates, whose references OpenSSL counts on any thread: every
// reference that may be the last one is dropped under the cache's lock, so
// that no thread frees what another still reads.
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

namespace quillsec {

struct session_free {
  void operator()(SSL_SESSION *s) const noexcept { SSL_SESSION_free(s); }
};
using session_ptr = std::unique_ptr<SSL_SESSION, session_free>;

class session_cache {
 public:
  using clock = std::chrono::steady_clock;

  // Peers kept at most, tickets kept per peer (as many as its requests in
  // flight at once, within these bounds), and the longest a session is kept
  // (its own lifetime, when shorter, wins).
  static constexpr std::size_t default_max_peers = 64;
  static constexpr std::size_t min_tickets_per_peer = 4;
  static constexpr std::size_t max_tickets_per_peer = 1024;
  static constexpr std::chrono::seconds default_max_age{3600};

  explicit session_cache(std::size_t max_peers = default_max_peers,
                         std::chrono::seconds max_age = default_max_age) noexcept
      : max_peers_(max_peers == 0 ? 1 : max_peers), max_age_(max_age) {}
  ~session_cache();
  session_cache(const session_cache &) = delete;
  session_cache &operator=(const session_cache &) = delete;

  // The key of a peer.
  static std::string key(const char *address, unsigned int port, const char *peer_name);

  // A session of the caller's own to resume with the peer, or null. Never
  // fails. The caller counts as a request in flight to the peer until it
  // calls finish(key, ...).
  session_ptr take(const std::string &key, std::uint64_t generation) noexcept;
  // The end of a request that took: the session it offered and the last
  // one its connection held (taken before that connection was freed) are
  // released here.
  void finish(const std::string &key, session_ptr offered = nullptr,
              session_ptr last = nullptr) noexcept;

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
    session_ptr session;  // TLS 1.2: copied for each connection; 1.3: handed out
    bool tls13 = false;
    clock::time_point expires;
  };
  struct peer {
    std::deque<entry> sessions;  // oldest first
    clock::time_point stored;    // when the newest arrived (or the peer was first asked for)
    std::size_t in_flight = 0;   // requests that took and have not finished
    std::size_t most_in_flight = 0;
  };
  void prune(peer &p, clock::time_point now) noexcept;
  void evict_oldest() noexcept;
  // The peer's entry, made (evicting the oldest when full) when there is
  // none; null when memory runs out.
  peer *find_or_add(const std::string &key, clock::time_point now) noexcept;

  const std::size_t max_peers_;
  const std::chrono::seconds max_age_;
  mutable std::mutex m_;
  std::uint64_t generation_ = 0;
  std::unordered_map<std::string, peer> peers_;
};

}  // namespace quillsec
