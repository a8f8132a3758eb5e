// What a TLS client trusts: trust stores, verify levels, the peer's name,
// public-key pins, its own certificate and the TLS versions it speaks.
// Nothing here logs or records a detail error; a failure comes back as a
// reason text (static, never null) for the caller's own line.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "ossl.h"

namespace quillsec::tls {

// How much of its peer a client checks.
enum class verify_level : int {
  none = 0,   // nothing: any certificate is accepted
  chain = 1,  // the chain up to a certificate of the trust store
  name = 2,   // the chain and the peer name
};

// 0, 1 or 2 as a level; nullopt for anything else.
std::optional<verify_level> to_verify_level(int level) noexcept;

// A reason in words about a file, such as "nope.pem: No such file or
// directory", kept by the object that failed to load it.
using file_reason = std::array<char, 512>;

// ---- Trust store ------------------------------------------------------------

// Trusted certificates: every certificate of a PEM file, read at once, and/or
// a folder of certificates named by subject hash (OpenSSL's c_rehash
// layout), looked up during verification. One store may be shared by many
// contexts and threads once loaded.
class trust_store {
 public:
  trust_store() = default;
  trust_store(const trust_store &) = delete;
  trust_store &operator=(const trust_store &) = delete;

  // Loads ca_file and/or names ca_dir (either may be null, not both).
  // Returns null, or the reason, naming the file or folder: one that cannot
  // be read (with the system's text: "nope.pem: No such file or
  // directory"), a file that holds no certificate, a folder that cannot be
  // listed. The reason stays valid until the next load. On failure the
  // store keeps what it had.
  const char *load(const char *ca_file, const char *ca_dir) noexcept;

  bool loaded() const noexcept { return store_ != nullptr; }
  X509_STORE *native() const noexcept { return store_.get(); }

  // Makes ctx verify against this store (shared, not copied). False when
  // nothing is loaded.
  bool attach(SSL_CTX *ctx) const noexcept;

 private:
  ossl_unique<X509_STORE> store_;
  file_reason reason_{};
};

// ---- Verify level and peer name ---------------------------------------------

// Sets the verify mode of a client context: none, or the peer's chain
// (a failed check fails the handshake). At level name a handshake on a
// session without a peer name (set_peer_name) fails too, with verify result
// X509_V_ERR_HOSTNAME_MISMATCH: there is nothing to check the name against.
void set_verify_level(SSL_CTX *ctx, verify_level level) noexcept;

// True for an IPv4 or IPv6 address literal ("127.0.0.1", "::1").
bool is_ip_literal(const char *name) noexcept;

// The longest DNS name, without its trailing dot.
inline constexpr std::size_t max_dns_name = 253;
using dns_name_buffer = std::array<char, max_dns_name + 1>;

// The DNS name that a peer name stands for, as it is checked and sent as
// SNI: the name without one trailing dot ("localhost." is localhost), into
// out. Returns null, or the reason it is no DNS name: empty, a lone dot, a
// leading dot (OpenSSL would let it match any subdomain), an empty label
// ("a..b", a second trailing dot), longer than 253 characters. Not for IP
// literals (is_ip_literal first).
const char *dns_peer_name(const char *name, dns_name_buffer &out) noexcept;

// Prepares a client session for a peer name, before its handshake: SNI for
// a DNS name (never for an IP literal) and, at level name, the check of the
// certificate: an IP literal against its IP subject-alternative names only,
// a DNS name (as dns_peer_name gives it) against its DNS names only (no
// common-name fallback, no partial wildcards). Returns null, or the reason
// (an empty name, a name with a colon that is no IPv6 address, one that
// dns_peer_name refuses, a name OpenSSL refuses).
const char *set_peer_name(SSL *ssl, const char *name, verify_level level) noexcept;

// Checks a session after a successful handshake at the given level, and
// returns X509_V_OK or the X509 verify error. A full handshake was verified
// by OpenSSL already; a resumed one was not, so this looks at the session's
// stored verify result and checks the name (as set_peer_name would have)
// against the peer certificate stored in the session.
long check_session(SSL *ssl, verify_level level, const char *name) noexcept;

// The verify result of a session's last handshake (X509_V_OK when the
// chain was not checked or passed), and OpenSSL's text for a result
// ("certificate has expired", "IP address mismatch").
long verify_result(const SSL *ssl) noexcept;
const char *verify_text(long result) noexcept;

// ---- Public-key pins --------------------------------------------------------

using spki_digest = std::array<unsigned char, 32>;

// The SHA-256 of the certificate's DER SubjectPublicKeyInfo; nullopt when it
// cannot be computed.
std::optional<spki_digest> spki_sha256(X509 *cert) noexcept;

// A set of pins, "sha256//BASE64[;sha256//BASE64...]": each BASE64 the
// canonical 44-character padded Base64 of 32 bytes, nothing else between
// the separators (no spaces, no empty entries).
class pin_set {
 public:
  // Replaces the set with the pins of text; an empty text gives an empty
  // set (no pinning). False for malformed text, the set unchanged.
  bool parse(std::string_view text) noexcept;

  bool empty() const noexcept { return pins_.empty(); }
  std::size_t size() const noexcept { return pins_.size(); }

  // True when the certificate's key is one of the pins.
  bool matches(X509 *cert) const noexcept;
  // The same for a session's peer, from the certificate stored in the
  // session, so that a resumed session is checked as well. False without
  // a peer certificate.
  bool matches_peer(const SSL *ssl) const noexcept;

 private:
  std::vector<spki_digest> pins_;
};

// ---- Client certificate ------------------------------------------------------

// A client certificate for mutual TLS: the certificate (PEM; further
// certificates in the file are its chain) and its private key (PEM, plain
// or encrypted).
class client_identity {
 public:
  client_identity() = default;
  client_identity(const client_identity &) = delete;
  client_identity &operator=(const client_identity &) = delete;

  // Reads both files and checks that the key belongs to the certificate.
  // passphrase decrypts an encrypted key (null: none; nothing ever prompts).
  // Returns null, or the reason (a file that cannot be read, named with the
  // system's text; one without a certificate or a key that can be read;
  // "the key does not belong to the certificate"), valid until the next
  // load; on failure the identity keeps what it had.
  const char *load(const char *cert_file, const char *key_file, const char *passphrase) noexcept;

  bool loaded() const noexcept { return cert_ != nullptr; }
  X509 *certificate() const noexcept { return cert_.get(); }

  // Puts certificate, chain and key on ctx. False when nothing is loaded or
  // OpenSSL refuses.
  bool attach(SSL_CTX *ctx) const noexcept;

 private:
  ossl_unique<X509> cert_;
  ossl_unique<EVP_PKEY> key_;
  ossl_unique<STACK_OF(X509)> chain_;
  file_reason reason_{};
};

// ---- TLS versions -----------------------------------------------------------

// True when min and max are each 0x0303 (TLS 1.2) or 0x0304 (TLS 1.3) and
// min <= max.
bool valid_tls_versions(int min, int max) noexcept;
// Sets them on a context; false for invalid bounds or when OpenSSL refuses.
bool set_tls_versions(SSL_CTX *ctx, int min, int max) noexcept;

}  // namespace quillsec::tls
