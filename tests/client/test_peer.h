// A framed-message server on loopback for the request client's tests and
// benchmarks: IPv4 or IPv6, plain TCP or TLS 1.2, a pool of worker threads,
// and a behaviour that each test sets (answer, answer in pieces, close,
// stay silent, close while the request is still coming, reject the
// handshake). Frames are encoded and decoded here with code of its own,
// written from the frame's byte table, and AES bodies through OpenSSL's EVP
// directly, so that the library is checked against an independent peer.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/accept_loop.h"

namespace quillsec::test {

using bytes = std::vector<unsigned char>;

bytes to_bytes(std::string_view s);

// ---- Independent frame codec ------------------------------------------------

// The AES-128-CBC vector of the wire format.
inline constexpr unsigned char wire_aes_iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};

// AES-128-CBC with PKCS #7 padding under the first 16 bytes of key (a shorter
// key zero-padded), through EVP.
bytes aes_encrypt(std::string_view key, const bytes &plain);
std::optional<bytes> aes_decrypt(std::string_view key, const bytes &cipher);

// Lowercase hex MD5 of the bytes, 32 characters.
std::string md5_hex(const bytes &data);

// A frame taken apart: the eight header words in host order, the body as it
// travelled and the trailer.
struct wire_frame {
  std::uint32_t word[8] = {};
  bytes body;
  std::string trailer;

  std::uint32_t sequence() const { return word[2]; }
  std::uint32_t command() const { return word[4]; }
  bool encrypted() const { return word[5] == 0xFFFFFFFFu; }
  std::uint32_t body_length() const { return word[6]; }
  std::uint32_t tranlen() const { return word[7]; }
};

// The eight words big-endian, then the body, then the 32-character trailer
// (the MD5 hex of the body unless trailer is given).
bytes encode_frame(const std::uint32_t (&word)[8], const bytes &body,
                   std::optional<std::string> trailer = std::nullopt);

// A well-formed reply: magic, version, sequence, command, the flag, the
// length of the body as it travels, tranlen_word as given; the body
// encrypted under key when key is set.
bytes make_reply(const bytes &plain, std::optional<std::string> key, std::uint32_t tranlen_word,
                 std::uint32_t command = 0x1234, std::uint32_t sequence = 77);

// Decodes the 32 header bytes.
void decode_header(const unsigned char *first32, std::uint32_t (&word)[8]);

// ---- The peer -----------------------------------------------------------------

// What the peer received on one connection.
struct seen_request {
  wire_frame frame;
  bytes plain;  // the body decrypted under the peer's key when flagged
  bool decrypted = false;
};

struct peer_behaviour {
  enum class action {
    answer,                 // read the request, send reply(request), close
    answer_and_hold,        // the same, then keep the connection until the client goes
    close_without_answer,   // read the request, close
    silent,                 // read the request, never answer
    close_while_receiving,  // read close_after bytes of the request, close
    reject_handshake,       // TLS: only TLS 1.3 is offered, so the handshake fails
    never_read,             // read nothing, keep the connection until the client goes
  };
  action what = action::answer;
  // The reply's bytes; by default the request's plain body echoed back,
  // encrypted when the request was, with tranlen word 5.
  std::function<bytes(const seen_request &)> reply;
  // Send the reply in pieces of piece_min..piece_max bytes, with a short
  // pause between them (0: in one write).
  int piece_min = 0, piece_max = 0;
  // Called after the first piece went out, before the rest: a test waits
  // there for the client to have read it.
  std::function<void()> after_first_piece;
  std::size_t close_after = 0;
  // The key of the peer, for encrypted requests and the default reply.
  std::string key;
};

struct peer_options {
  bool ipv6 = false;
  SSL_CTX *tls = nullptr;  // server context (TLS 1.2), kept by the caller; null: plain
  int workers = 4;         // connections served at the same time
  int rcvbuf = 0;          // receive buffer of accepted sockets (0: the system's)
  bool record = true;      // keep every request for requests()
  peer_behaviour behaviour;
};

class test_peer {
 public:
  explicit test_peer(peer_options o);
  ~test_peer();
  test_peer(const test_peer &) = delete;
  test_peer &operator=(const test_peer &) = delete;

  std::uint16_t port() const { return loop_.port(); }
  const char *host() const { return opt_.ipv6 ? "::1" : "127.0.0.1"; }

  // Requests read completely so far, and connections accepted.
  std::vector<seen_request> requests() const;
  int connections() const { return connections_.load(); }
  // Connections that ended (closed by the peer or the client).
  int finished() const { return finished_.load(); }
  // Waits (bounded) until n connections have finished.
  bool wait_finished(int n, int timeout_ms = 10000) const;

  void stop();

 private:
  void serve(int fd);

  peer_options opt_;
  std::atomic<int> connections_{0}, finished_{0};
  mutable std::mutex m_;
  std::vector<seen_request> requests_;
  accept_loop loop_;  // last but the context: its workers use the rest
  SSL_CTX *tls13_only_ = nullptr;
};

// A port on loopback with nothing listening (bound once, then released).
std::uint16_t unused_port(bool ipv6 = false);

}  // namespace quillsec::test
