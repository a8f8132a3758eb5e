/*
 * Runs a loopback server that plays one scripted behaviour per connection, so client tests can see
 * what was sent and control what comes back. For each accepted connection the loop's handler
 * raises connections_ and calls serve, which does the optional TLS handshake, reads at most one
 * request, records it under m_ and then answers, stays silent or breaks off. Tests follow progress
 * through requests() and wait_finished(). The frame functions build and parse a header of eight
 * big-endian words, a body and a trailer, by default the body's MD5 in hex.
 */
#include "client/test_peer.h"

#include <openssl/evp.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include "support/socket_compat.h"

namespace quillsec::test {

namespace {
#if defined(_WIN32)
// bind and getsockname are called directly below and need the platform's own socket type, while
// the rest of the code passes int descriptors.
SOCKET sock_of(int fd) {
  return sock::native(fd);
}
#else
int sock_of(int fd) {
  return fd;
}
#endif
}  // namespace

bytes to_bytes(std::string_view s) {
  return bytes(s.begin(), s.end());
}

// ---- Independent frame codec ------------------------------------------------

namespace {

// Fits a key of any length to AES-128: "abc" is followed by thirteen zero bytes, and a 20-byte key
// loses its last four.
void key16(std::string_view key, unsigned char (&k)[16]) {
  std::memset(k, 0, sizeof k);
  std::memcpy(k, key.data(), std::min<std::size_t>(key.size(), 16));
}

// Both directions in one place, CBC with OpenSSL's default padding. Decryption yields nullopt if
// the length is not a multiple of 16 or the padding does not check out, which is how a wrong key
// usually shows.
std::optional<bytes> aes(bool enc, std::string_view key, const bytes &in) {
  unsigned char k[16];
  key16(key, k);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return std::nullopt;
  // Padding adds up to one 16-byte block and OpenSSL may write a block more than it was given, so
  // the buffer must exceed the input.
  bytes out(in.size() + 32);
  int n = 0, f = 0;
  const bool ok =
      EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, k, wire_aes_iv, enc ? 1 : 0) == 1 &&
      EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(c, out.data() + n, &f) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  // Update and final each write a part: 20 bytes encrypt to 16 from the first and 16 from the
  // second, 32 in all.
  out.resize(static_cast<std::size_t>(n + f));
  return out;
}

void put32(unsigned char *p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

}  // namespace

// Failure here is a broken test setup and throws, whereas aes_decrypt returns nullopt so that
// read_request can report an undecryptable body.
bytes aes_encrypt(std::string_view key, const bytes &plain) {
  auto r = aes(true, key, plain);
  if (!r) throw std::runtime_error("AES encryption failed");
  return *r;
}

std::optional<bytes> aes_decrypt(std::string_view key, const bytes &cipher) {
  return aes(false, key, cipher);
}

// Sixteen digest bytes become 32 lowercase digits, the trailer size that read_request expects.
std::string md5_hex(const bytes &data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

void decode_header(const unsigned char *p, std::uint32_t (&word)[8]) {
  for (int i = 0; i < 8; ++i, p += 4) {
    // Widening before the shift matters: a byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    word[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
              (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  }
}

// The words go out as given, so the caller must put the body length in word 6. Without a trailer
// argument the digest covers the body as sent, ciphertext included; passing one allows a wrong or
// empty trailer.
bytes encode_frame(const std::uint32_t (&word)[8], const bytes &body,
                   std::optional<std::string> trailer) {
  const std::string t = trailer ? *trailer : md5_hex(body);
  bytes f(32 + body.size() + t.size());
  for (int i = 0; i < 8; ++i) put32(f.data() + 4 * i, word[i]);
  // An empty vector may return a null data(), which memcpy does not accept even for zero bytes.
  if (!body.empty()) std::memcpy(f.data() + 32, body.data(), body.size());
  if (!t.empty()) std::memcpy(f.data() + 32 + body.size(), t.data(), t.size());
  return f;
}

// The length word counts the body after encryption: 20 plain bytes with a key are announced as 32.
// tranlen_word is sent unchanged, whatever the body.
bytes make_reply(const bytes &plain, std::optional<std::string> key, std::uint32_t tranlen_word,
                 std::uint32_t command, std::uint32_t sequence) {
  const bytes body = key ? aes_encrypt(*key, plain) : plain;
  const std::uint32_t w[8] = {0x9EBAACE9u,
                              0x01000000u,
                              sequence,
                              0,
                              command,
                              key ? 0xFFFFFFFFu : 0u,
                              static_cast<std::uint32_t>(body.size()),
                              tranlen_word};
  return encode_frame(w, body);
}

// ---- The peer -----------------------------------------------------------------

namespace {

// One accepted connection, plain or TLS, with blocking reads and writes.
struct conn {
  // Borrowed handles: conn releases neither, and serve frees ssl at its end.
  int fd = -1;
  SSL *ssl = nullptr;

  int read_some(unsigned char *buf, std::size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return sock::recv(fd, buf, n);
  }
  // A single read may deliver less than asked for, hence the loop. False means the connection
  // ended or failed, perhaps with buf partly filled.
  bool read_exact(unsigned char *buf, std::size_t n) {
    while (n > 0) {
      const int r = read_some(buf, n);
      if (r <= 0) return false;
      buf += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  bool write_all(const unsigned char *buf, std::size_t n) {
    while (n > 0) {
      int r;
      if (ssl != nullptr) {
        // Capped at 1 MiB per call so that the length fits the int SSL_write takes.
        r = SSL_write(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
      } else {
        r = sock::send(fd, buf, n);
      }
      if (r <= 0) return false;
      buf += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // Reads until the client closes (or the peer stops).
  void drain() {
    unsigned char scratch[4096];
    while (read_some(scratch, sizeof scratch) > 0) {
    }
  }
};

// False means the connection ended early or the header was not acceptable. A body that fails to
// decrypt still returns true, with decrypted left unset and plain empty; the trailer is stored
// without being checked.
bool read_request(conn &c, seen_request &out, const std::string &key) {
  unsigned char h[32];
  if (!c.read_exact(h, sizeof h)) return false;
  decode_header(h, out.frame.word);
  // The length is checked before it sizes a buffer, so a bad header cannot ask for more than 1 MiB
  // and a trailer.
  if (out.frame.word[0] != 0x9EBAACE9u || out.frame.body_length() > 0x100000u) return false;
  // Body and trailer are read together: a length of 48 reads 80 bytes, of which the last 32 are
  // the trailer.
  bytes rest(out.frame.body_length() + 32u);
  if (!c.read_exact(rest.data(), rest.size())) return false;
  out.frame.body.assign(rest.begin(), rest.end() - 32);
  out.frame.trailer.assign(rest.end() - 32, rest.end());
  if (out.frame.encrypted()) {
    if (auto p = aes_decrypt(key, out.frame.body)) {
      out.plain = *p;
      out.decrypted = true;
    }
  } else {
    out.plain = out.frame.body;
  }
  return true;
}

}  // namespace

// loop_ is built from opt_, so opt_ must stay declared before it in the class.
test_peer::test_peer(peer_options o) : opt_(std::move(o)), loop_(opt_.ipv6, opt_.rcvbuf) {
  if (!loop_.ok()) throw std::runtime_error("bind/listen failed");
  if (opt_.tls != nullptr && opt_.behaviour.what == peer_behaviour::action::reject_handshake) {
    // No certificate is loaded into this context, and it refuses versions below TLS 1.3, so
    // SSL_accept fails.
    tls13_only_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(tls13_only_, TLS1_3_VERSION);
  }
  // Started last, because serve reads opt_ and tls13_only_ from the loop's workers.
  loop_.start(
      opt_.workers,
      [this](int fd) {
        ++connections_;
        serve(fd);
      },
      [this] { ++finished_; });
}

test_peer::~test_peer() {
  // The loop has to stop first, since a connection being served may still need tls13_only_.
  stop();
  if (tls13_only_ != nullptr) SSL_CTX_free(tls13_only_);
}

void test_peer::stop() {
  loop_.stop();
}

std::vector<seen_request> test_peer::requests() const {
  // Returns a copy made under the lock, so callers can walk it while workers append.
  std::lock_guard lock(m_);
  return requests_;
}

// n is the total since construction, not a number of further connections. Polls every 2 ms and
// gives up after timeout_ms.
bool test_peer::wait_finished(int n, int timeout_ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (finished_.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void test_peer::serve(int fd) {
  using action = peer_behaviour::action;
  const peer_behaviour &b = opt_.behaviour;
  const int one = 1;
  sock::set_option(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  conn c{fd, nullptr};
  if (opt_.tls != nullptr) {
    c.ssl = SSL_new(tls13_only_ != nullptr ? tls13_only_ : opt_.tls);
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      SSL_free(c.ssl);
      return;
    }
  }

  if (b.what == action::never_read) {
    // Until the client closes or resets (reported even with unread data).
    while (!loop_.stopping()) {
      if (sock::peer_gone(fd, 20)) break;
    }
  } else if (b.what == action::close_while_receiving) {
    bytes part(b.close_after);
    // The result does not matter: if the client closes sooner, the connection ends here as well.
    c.read_exact(part.data(), part.size());
    // Unread request bytes make the close a reset, as from a peer that gave up.
  } else {
    seen_request req;
    if (read_request(c, req, b.key)) {
      if (opt_.record) {
        // Recorded before the reply goes out, so a client that has its answer finds its request in
        // requests().
        std::lock_guard lock(m_);
        requests_.push_back(req);
      }
      if (b.what == action::answer || b.what == action::answer_and_hold) {
        bytes out;
        if (b.reply) {
          out = b.reply(req);
        } else {
          // The default reply echoes the plain text, encrypted only if the request was and a key
          // is set.
          const bool enc = req.frame.encrypted() && !b.key.empty();
          out = make_reply(req.plain, enc ? std::optional<std::string>(b.key) : std::nullopt, 5);
        }
        if (b.piece_max > 0) {
          // A fixed seed repeats the same piece sizes on every run and connection. piece_min must
          // not exceed piece_max.
          std::mt19937 rng(12345);
          std::uniform_int_distribution<int> piece(b.piece_min, b.piece_max);
          for (std::size_t at = 0; at < out.size();) {
            // The last piece is clipped: with 10 bytes left, a draw of 64 writes 10.
            const std::size_t n = std::min(out.size() - at, static_cast<std::size_t>(piece(rng)));
            if (!c.write_all(out.data() + at, n)) break;
            // Runs on the serving thread between the first piece and the next, while the client
            // holds only part of the reply.
            if (at == 0 && b.after_first_piece) b.after_first_piece();
            at += n;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        } else {
          c.write_all(out.data(), out.size());
        }
        if (b.what == action::answer_and_hold) c.drain();
      } else if (b.what == action::silent) {
        c.drain();
      }
    }
    // Only a plain answer ends with a TLS close notice; the other behaviours drop the connection
    // without one.
    if (c.ssl != nullptr && b.what == action::answer) SSL_shutdown(c.ssl);
  }
  // SSL_set_fd leaves the descriptor with its caller, so this does not close fd.
  if (c.ssl != nullptr) SSL_free(c.ssl);
}

// Binding with the port left at zero lets the system choose a free one, which getsockname then
// reads back. The socket never listens, and closing it frees the port for the caller.
std::uint16_t unused_port(bool ipv6) {
  const int fd = sock::tcp_socket(ipv6 ? AF_INET6 : AF_INET);
  sockaddr_storage ss{};
  sock::length len;
  if (ipv6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  ::bind(sock_of(fd), reinterpret_cast<sockaddr *>(&ss), len);
  ::getsockname(sock_of(fd), reinterpret_cast<sockaddr *>(&ss), &len);
  const std::uint16_t p = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  sock::close(fd);
  return p;
}

}  // namespace quillsec::test
