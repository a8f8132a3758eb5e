/*
 * A TLS server for tests that reads request frames, answers them and records what it saw. The loop
 * hands each connection to serve, which does the handshake, logs its outcome, and then alternates
 * between reading a request and writing a reply until the session ends or the loop stops. The
 * context, the handshake log and the request list are shared with the test's thread under m_.
 */
#include "support/tls_server.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "support/loopback.h"
#include "support/socket_compat.h"
#include "support/tls_peer.h"

namespace quillsec::test {
namespace {

// Reads exactly n bytes; false on an error or the end of the session.
bool read_exact(SSL *ssl, unsigned char *p, std::size_t n) {
  while (n > 0) {
    // The cap of 1 << 20 bytes for one read keeps the count within an int; a longer read takes
    // more passes.
    const int r = SSL_read(ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(SSL *ssl, const bytes &b) {
  std::size_t at = 0;
  // An empty reply sends nothing and counts as success.
  while (at < b.size()) {
    const int r = SSL_write(ssl, b.data() + at, static_cast<int>(b.size() - at));
    if (r <= 0) return false;
    at += static_cast<std::size_t>(r);
  }
  return true;
}

// One request frame; nullopt at the end of the session or on bad bytes.
std::optional<seen_request> read_request(SSL *ssl, const std::string &key) {
  unsigned char h[32];
  if (!read_exact(ssl, h, sizeof h)) return std::nullopt;
  seen_request out;
  decode_header(h, out.frame.word);
  // The length is checked before the buffer is sized, so a bad header cannot ask for a body of
  // more than 0x100000 bytes.
  if (out.frame.word[0] != 0x9EBAACE9u || out.frame.body_length() > 0x100000u) return std::nullopt;
  // The 32 extra bytes are the trailer: a body of 100 reads 132 bytes, the first 100 into body and
  // the last 32 into trailer.
  bytes rest(out.frame.body_length() + 32u);
  if (!read_exact(ssl, rest.data(), rest.size())) return std::nullopt;
  out.frame.body.assign(rest.begin(), rest.end() - 32);
  out.frame.trailer.assign(rest.end() - 32, rest.end());
  if (!out.frame.encrypted()) {
    out.plain = out.frame.body;
  } else if (auto p = aes_decrypt(key, out.frame.body)) {
    out.plain = *p;
    out.decrypted = true;
  }
  return out;
}

std::string one_line_subject(X509 *cert) {
  if (cert == nullptr) return "";
  char buf[256];
  return X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf) != nullptr ? buf : "";
}

}  // namespace

tls_frame_server::tls_frame_server(tls_server_options o) : opt_(std::move(o)), loop_(opt_.ipv6) {
  // The context must be in place before the loop starts, as serve copies it for each connection.
  // Without one the loop is not started.
  ctx_ = make_ctx();
  if (ctx_ == nullptr) return;
  loop_.start(opt_.workers, [this](int fd) { serve(fd); });
}

tls_frame_server::~tls_frame_server() {
  stop();
}

std::shared_ptr<SSL_CTX> tls_frame_server::make_ctx() const {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  static const unsigned char id_context[] = "quill test server";
  // The chain stops at the first call that OpenSSL refuses. The session id context is needed for
  // resumption when client certificates are verified; sizeof minus 1 leaves out the closing zero.
  const bool ok =
      ctx != nullptr && SSL_CTX_set_min_proto_version(ctx.get(), opt_.min_version) == 1 &&
      SSL_CTX_set_max_proto_version(ctx.get(), opt_.max_version) == 1 &&
      SSL_CTX_use_certificate_chain_file(ctx.get(), opt_.cert_chain.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(ctx.get(), opt_.key.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_check_private_key(ctx.get()) == 1 &&
      SSL_CTX_set_session_id_context(ctx.get(), id_context, sizeof id_context - 1) == 1 &&
      (opt_.client_ca.empty() ||
       SSL_CTX_load_verify_locations(ctx.get(), opt_.client_ca.c_str(), nullptr) == 1);
  if (!ok) {
    ADD_FAILURE() << "server context: " << openssl_errors();
    return nullptr;
  }
  SSL_CTX_set_session_cache_mode(ctx.get(),
                                 opt_.session_cache ? SSL_SESS_CACHE_SERVER : SSL_SESS_CACHE_OFF);
  if (!opt_.tickets) {
    // In TLS 1.3 this option stops only the stateless tickets; those that refer to the session
    // cache still go out.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    // Without a cache as well, TLS 1.3 issues no ticket at all.
    if (!opt_.session_cache) SSL_CTX_set_num_tickets(ctx.get(), 0);
  }
  if (!opt_.client_ca.empty()) {
    // With SSL_VERIFY_PEER alone, a client that sends no certificate would still pass the
    // handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

void tls_frame_server::restart() {
  std::shared_ptr<SSL_CTX> fresh = make_ctx();
  {
    std::lock_guard lock(m_);
    // Swapped before the connections are cut, so a client that reconnects meets the new context,
    // with its own empty cache and ticket keys. If the rebuild failed, the old context stays.
    if (fresh != nullptr) ctx_ = std::move(fresh);
  }
  loop_.cut_connections();
}

void tls_frame_server::stop() {
  loop_.stop();
}

std::vector<tls_handshake_info> tls_frame_server::handshake_log() const {
  std::lock_guard lock(m_);
  return log_;
}

std::vector<seen_request> tls_frame_server::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

bool tls_frame_server::wait_handshakes(int n, int timeout_ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // ended_ counts failed handshakes as well as good ones, so n must cover both.
  while (ended_.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void tls_frame_server::serve(int fd) {
  const int one = 1;
  sock::set_option(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // No client may hold a worker for long.
  sock::set_io_timeouts(fd, 10000);
  std::shared_ptr<SSL_CTX> ctx;
  {
    std::lock_guard lock(m_);
    // The shared pointer keeps this context alive even if restart replaces ctx_ in the meantime.
    ctx = ctx_;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  tls_handshake_info info;
  if (ssl != nullptr && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
    info.ok = true;
    info.resumed = SSL_session_reused(ssl.get()) == 1;
    info.version = SSL_get_version(ssl.get());
    const char *sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    info.server_name = sni != nullptr ? sni : "";
    // The get0 call lends the certificate, so nothing is freed here; without one the subject is
    // empty.
    info.client_subject = one_line_subject(SSL_get0_peer_certificate(ssl.get()));
  }
  ERR_clear_error();
  {
    std::lock_guard lock(m_);
    log_.push_back(info);
  }
  if (info.ok) {
    ++handshakes_;
    if (info.resumed) ++resumed_;
  } else {
    ++failed_;
  }
  // Raised after the log entry and the other counters, so that once wait_handshakes returns true
  // they already cover the handshakes it counted.
  ++ended_;
  if (!info.ok) return;

  while (!loop_.stopping()) {
    // A silent client ends the loop too: the receive time-out makes the read fail, which gives
    // nullopt.
    std::optional<seen_request> req = read_request(ssl.get(), opt_.frame_key);
    if (!req) break;
    {
      std::lock_guard lock(m_);
      // Recorded before the reply is sent, so a client that has its answer finds the request in
      // requests().
      requests_.push_back(*req);
    }
    bytes out;
    if (opt_.reply) {
      out = opt_.reply(*req);
    } else {
      // The key is passed on only when the request was encrypted and a key is set; a plain request
      // gets no key for its reply.
      const bool enc = req->frame.encrypted() && !opt_.frame_key.empty();
      out = make_reply(req->plain, enc ? std::optional<std::string>(opt_.frame_key) : std::nullopt,
                       5);
    }
    // Counted before the reply goes out, so that a client that has read
    // it sees the count.
    ++served_;
    if (!write_all(ssl.get(), out)) break;
  }
  // Answer the client's close-notify with ours: a session that ends
  // without one is dropped from the cache.
  if ((SSL_get_shutdown(ssl.get()) & SSL_RECEIVED_SHUTDOWN) != 0) SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace quillsec::test
