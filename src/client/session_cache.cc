#include "client/session_cache.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <new>

namespace quillsec {

std::string session_cache::key(const char *address, unsigned int port, const char *peer_name) {
  std::string k(address != nullptr ? address : "");
  k += '|';
  k += std::to_string(port & 0xFFFFu);
  k += '|';
  if (peer_name != nullptr) k += peer_name;
  return k;
}

void session_cache::prune(peer &p, clock::time_point now) noexcept {
  std::erase_if(p.sessions, [now](const entry &e) { return e.expires <= now; });
}

void session_cache::evict_oldest() noexcept {
  auto oldest = peers_.end();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (oldest == peers_.end() || it->second.stored < oldest->second.stored) oldest = it;
  }
  if (oldest != peers_.end()) peers_.erase(oldest);
}

session_cache::peer *session_cache::find_or_add(const std::string &k,
                                                clock::time_point now) noexcept {
  if (const auto it = peers_.find(k); it != peers_.end()) return &it->second;
  try {
    if (peers_.size() >= max_peers_) evict_oldest();
    peer &p = peers_.emplace(k, peer{}).first->second;
    p.stored = now;
    return &p;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

session_cache::~session_cache() = default;

session_ptr session_cache::take(const std::string &k, std::uint64_t generation) noexcept {
  session_ptr shared;
  {
    std::lock_guard lock(m_);
    if (generation != generation_) return nullptr;
    const auto now = clock::now();
    peer *p = find_or_add(k, now);
    if (p == nullptr) return nullptr;
    ++p->in_flight;
    p->most_in_flight = std::max(p->most_in_flight, p->in_flight);
    prune(*p, now);
    if (p->sessions.empty()) return nullptr;
    entry &newest = p->sessions.back();
    if (newest.tls13) {
      session_ptr ticket = std::move(newest.session);
      p->sessions.pop_back();
      return ticket;
    }
    // A reference keeps the session while it is copied outside the lock,
    // even if a newer one replaces it meanwhile.
    if (SSL_SESSION_up_ref(newest.session.get()) != 1) return nullptr;
    shared.reset(newest.session.get());
  }
  // Nothing but copying ever reads the kept session, so copies may be made
  // on many threads at once.
  session_ptr copy(SSL_SESSION_dup(shared.get()));
  std::lock_guard lock(m_);
  shared.reset();
  return copy;
}

void session_cache::finish(const std::string &k, session_ptr offered, session_ptr last) noexcept {
  std::lock_guard lock(m_);
  offered.reset();
  last.reset();
  const auto it = peers_.find(k);
  if (it == peers_.end()) return;
  peer &p = it->second;
  if (p.in_flight > 0) --p.in_flight;
  if (p.in_flight == 0 && p.sessions.empty()) peers_.erase(it);
}

void session_cache::put(const std::string &k, std::uint64_t generation, session_ptr sess) noexcept {
  if (sess == nullptr || SSL_SESSION_is_resumable(sess.get()) != 1) return;
  const auto now = clock::now();
  const long lifetime = SSL_SESSION_get_timeout(sess.get());
  std::chrono::seconds age = max_age_;
  if (lifetime > 0 && std::chrono::seconds(lifetime) < age) age = std::chrono::seconds(lifetime);
  entry e;
  e.tls13 = SSL_SESSION_get_protocol_version(sess.get()) == TLS1_3_VERSION;
  e.expires = now + age;
  // A copy of its own: the connection that made the session may still
  // change it, and marks it unresumable should it end without a close.
  e.session.reset(SSL_SESSION_dup(sess.get()));
  if (e.session == nullptr) return;
  // The peer certificate's extensions are worked out now, once, rather than
  // by the first checks that read them on several threads.
  if (X509 *cert = SSL_SESSION_get0_peer(e.session.get())) X509_check_purpose(cert, -1, 0);

  std::lock_guard lock(m_);
  sess.reset();
  peer *p = generation == generation_ ? find_or_add(k, now) : nullptr;
  if (p == nullptr) {
    e.session.reset();
    return;
  }
  prune(*p, now);
  try {
    // One TLS 1.2 session per peer, the newest; TLS 1.3 tickets, each for
    // one use, as many as the peer's requests in flight at once. A peer that
    // changed version keeps only sessions of the new one.
    if (!e.tls13 || (!p->sessions.empty() && !p->sessions.back().tls13)) p->sessions.clear();
    const std::size_t keep = std::clamp(std::max(p->most_in_flight, p->in_flight),
                                        min_tickets_per_peer, max_tickets_per_peer);
    while (p->sessions.size() >= keep) p->sessions.pop_front();
    p->sessions.push_back(std::move(e));
    p->stored = now;
  } catch (const std::bad_alloc &) {
    // Not kept: the next request makes a full handshake.
    e.session.reset();
  }
}

void session_cache::drop(const std::string &k) noexcept {
  std::lock_guard lock(m_);
  peers_.erase(k);
}

void session_cache::clear(std::uint64_t generation) noexcept {
  std::lock_guard lock(m_);
  peers_.clear();
  generation_ = generation;
}

std::size_t session_cache::size() const noexcept {
  std::lock_guard lock(m_);
  std::size_t n = 0;
  for (const auto &[k, p] : peers_) n += p.sessions.size();
  return n;
}

}  // namespace quillsec
