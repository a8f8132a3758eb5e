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

namespace {

session_ptr from_der(const std::vector<unsigned char> &der) noexcept {
  const unsigned char *p = der.data();
  return session_ptr(d2i_SSL_SESSION(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

session_ptr session_cache::take(const std::string &k, std::uint64_t generation) noexcept {
  std::vector<unsigned char> der;
  {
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
    if (newest.tls13) {
      der = std::move(newest.der);
      p.sessions.pop_back();
      if (p.sessions.empty()) peers_.erase(it);
    } else {
      // A TLS 1.2 session may serve many connections: each gets a copy.
      try {
        der = newest.der;
      } catch (const std::bad_alloc &) {
        return nullptr;
      }
    }
  }
  return from_der(der);
}

void session_cache::put(const std::string &k, std::uint64_t generation, session_ptr sess) noexcept {
  if (sess == nullptr || SSL_SESSION_is_resumable(sess.get()) != 1) return;
  const auto now = clock::now();
  const long lifetime = SSL_SESSION_get_timeout(sess.get());
  std::chrono::seconds age = max_age_;
  if (lifetime > 0 && std::chrono::seconds(lifetime) < age) age = std::chrono::seconds(lifetime);
  const bool tls13 = SSL_SESSION_get_protocol_version(sess.get()) == TLS1_3_VERSION;
  try {
    const int n = i2d_SSL_SESSION(sess.get(), nullptr);
    if (n <= 0) return;
    std::vector<unsigned char> der(static_cast<std::size_t>(n));
    unsigned char *out = der.data();
    if (i2d_SSL_SESSION(sess.get(), &out) != n) return;
    sess.reset();

    std::lock_guard lock(m_);
    if (generation != generation_) return;
    auto it = peers_.find(k);
    if (it == peers_.end()) {
      if (peers_.size() >= max_peers_) evict_oldest();
      it = peers_.emplace(k, peer{}).first;
    }
    peer &p = it->second;
    prune(p, now);
    // One TLS 1.2 session per peer, the newest; a few 1.3 tickets, each for
    // one use. A peer that changed version keeps only sessions of the new.
    std::erase_if(p.sessions, [tls13](const entry &e) { return !tls13 || !e.tls13; });
    while (p.sessions.size() >= max_tickets_per_peer) p.sessions.pop_front();
    p.sessions.push_back(entry{std::move(der), tls13, now + age});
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
