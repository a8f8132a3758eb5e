#include "client/session_cache.h"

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

session_ptr session_cache::take(const std::string &k, std::uint64_t generation) noexcept {
  std::lock_guard lock(m_);
  if (generation != generation_) return nullptr;
  const auto it = peers_.find(k);
  if (it == peers_.end()) return nullptr;
  peer &p = it->second;
  prune(p, clock::now());
  if (p.sessions.empty()) {
    peers_.erase(it);
    return nullptr;
  }
  entry &newest = p.sessions.back();
  if (SSL_SESSION_get_protocol_version(newest.session.get()) == TLS1_3_VERSION) {
    session_ptr s = std::move(newest.session);
    p.sessions.pop_back();
    if (p.sessions.empty()) peers_.erase(it);
    return s;
  }
  // A TLS 1.2 session may serve many connections: the caller gets its own
  // reference.
  if (SSL_SESSION_up_ref(newest.session.get()) != 1) return nullptr;
  return session_ptr(newest.session.get());
}

void session_cache::put(const std::string &k, std::uint64_t generation, session_ptr sess) noexcept {
  if (sess == nullptr || SSL_SESSION_is_resumable(sess.get()) != 1) return;
  const auto now = clock::now();
  const long lifetime = SSL_SESSION_get_timeout(sess.get());
  std::chrono::seconds age = max_age_;
  if (lifetime > 0 && std::chrono::seconds(lifetime) < age) age = std::chrono::seconds(lifetime);
  const bool tls13 = SSL_SESSION_get_protocol_version(sess.get()) == TLS1_3_VERSION;

  std::lock_guard lock(m_);
  if (generation != generation_) return;
  try {
    auto it = peers_.find(k);
    if (it == peers_.end()) {
      if (peers_.size() >= max_peers_) evict_oldest();
      it = peers_.emplace(k, peer{}).first;
    }
    peer &p = it->second;
    prune(p, now);
    // One TLS 1.2 session per peer, the newest; a few 1.3 tickets, each for
    // one use. A peer that changed version keeps only sessions of the new.
    std::erase_if(p.sessions, [tls13](const entry &e) {
      return !tls13 || SSL_SESSION_get_protocol_version(e.session.get()) != TLS1_3_VERSION;
    });
    while (p.sessions.size() >= max_tickets_per_peer) p.sessions.pop_front();
    p.sessions.push_back(entry{std::move(sess), now + age});
    p.stored = now;
  } catch (const std::bad_alloc &) {
    // Not kept: the next request makes a full handshake.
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
