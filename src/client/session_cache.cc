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

namespace {

session_ptr from_der(const std::vector<unsigned char> &der) noexcept {
  const unsigned char *p = der.data();
  return session_ptr(d2i_SSL_SESSION(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

session_cache::~session_cache() {
  // Connections gave their references back under the lock; taking it here
  // orders those releases before the last frees.
  std::lock_guard lock(m_);
  peers_.clear();
}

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
    if (!newest.tls13) {
      if (SSL_SESSION_up_ref(newest.shared.get()) != 1) return nullptr;
      return session_ptr(newest.shared.get());
    }
    der = std::move(newest.der);
    p.sessions.pop_back();
    if (p.sessions.empty()) peers_.erase(it);
  }
  return from_der(der);
}

void session_cache::release(session_ptr sess) noexcept {
  std::lock_guard lock(m_);
  sess.reset();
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
    entry e;
    e.tls13 = tls13;
    e.expires = now + age;
    e.der.resize(static_cast<std::size_t>(n));
    unsigned char *out = e.der.data();
    if (i2d_SSL_SESSION(sess.get(), &out) != n) return;
    sess.reset();
    if (!tls13) {
      // A copy with certificates of its own, its extensions worked out
      // before other threads read it.
      e.shared = from_der(e.der);
      if (e.shared == nullptr) return;
      e.der.clear();
      if (X509 *cert = SSL_SESSION_get0_peer(e.shared.get())) X509_check_purpose(cert, -1, 0);
    }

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
    std::erase_if(p.sessions, [tls13](const entry &x) { return !tls13 || !x.tls13; });
    while (p.sessions.size() >= max_tickets_per_peer) p.sessions.pop_front();
    p.sessions.push_back(std::move(e));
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
