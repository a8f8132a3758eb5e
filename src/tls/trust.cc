/*
 * Loads CA stores, client certificates and public-key pins, and applies them to an SSL_CTX or SSL
 * along with the verify level, peer name and TLS version range. Each loader builds local objects
 * and moves them into its members last, so a failed load keeps the earlier state. The load
 * functions, dns_peer_name and set_peer_name return null on success, otherwise the reason. A full
 * handshake has its name checked through set_peer_name and require_peer_name; a resumed one, which
 * brings no certificate, through check_session. OpenSSL's error queue belongs to the thread, so it
 * is cleared around calls to keep old errors out of new reasons.
 */
#include "tls/trust.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "crypto/algorithms.h"
#include "platform/platform.h"
#include "tls/openssl_error.h"

namespace quillsec::tls {
namespace {

// "<path>: <what>" into out; returns its text.
const char *about_file(file_reason &out, const char *path, const char *what) noexcept {
  // The text is cut to fit the buffer, so a very long path can push the reason out. The returned
  // pointer is into out and lasts only until out is reused or destroyed.
  std::snprintf(out.data(), out.size(), "%s: %s", path, what);
  return out.data();
}

// Opens path for reading as OpenSSL will: a BIO, or null with the reason
// ("<path>: <the system's text>") in out. The queue is left empty.
ossl_unique<BIO> open_file(const char *path, file_reason &out) noexcept {
  // Errors left by earlier calls would otherwise be read below as the reason this file did not
  // open.
  ERR_clear_error();
  ossl_unique<BIO> bio(BIO_new_file(path, "r"));
  if (bio != nullptr) return bio;
  // OpenSSL queues the system's refusal as a system error holding its
  // number; that number's text says why.
  int sys = 0;
  // Reads the queue oldest first and stops at the first system error. For a missing file that is
  // ENOENT; library errors queued behind it are dropped by the clear that follows.
  for (unsigned long e = ERR_get_error(); e != 0 && sys == 0; e = ERR_get_error()) {
    if (ERR_SYSTEM_ERROR(e)) sys = ERR_GET_REASON(e);
  }
  ERR_clear_error();
  char text[256];
  about_file(out, path,
             sys != 0 ? platform::error_text(sys, text, sizeof text) : "cannot be opened");
  return nullptr;
}

// SHA-256 from the library's own library context, fetched once and kept.
const EVP_MD *sha256() noexcept {
  // Initialised once, even with several threads calling. A failed fetch is kept as null too, and
  // spki_sha256 then has no digest to give. The mark removes only the fetch's own errors and
  // leaves those queued before it.
  static EVP_MD *const md = [] {
    ERR_set_mark();
    EVP_MD *m = EVP_MD_fetch(crypto::libctx(), "SHA2-256", nullptr);
    ERR_pop_to_mark();
    return m;
  }();
  return md;
}

// At level name a handshake needs a name or address to check; without one
// the leaf fails as a name mismatch instead of passing on its chain alone.
int require_peer_name(int ok, X509_STORE_CTX *store_ctx) {
  // An ok other than 1 means OpenSSL has already found a fault, and that verdict stands. Issuers,
  // at depth 1 and above, pass through as well; only the leaf at depth 0 is tested.
  if (ok != 1 || X509_STORE_CTX_get_error_depth(store_ctx) != 0) return ok;
  X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(store_ctx);
  if (X509_VERIFY_PARAM_get0_host(param, 0) != nullptr) return 1;
  // set_peer_name stores an address here and no host, so the host lookup above misses it. The text
  // is an allocated copy that must be freed; only its presence matters.
  if (char *ip = X509_VERIFY_PARAM_get1_ip_asc(param); ip != nullptr) {
    OPENSSL_free(ip);
    return 1;
  }
  // The error must be set before returning 0: it becomes the verify result, which would otherwise
  // not say why verification stopped.
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// Used by both set_peer_name and check_session, so that full and resumed handshakes judge names
// alike. "*.example.com" may match, "www*.example.com" may not, and the subject's common name is
// ignored even when the certificate has no alternative names.
constexpr unsigned int host_flags =
    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

// Reads the passphrase for an encrypted key from the caller's text; without
// one the key cannot be decrypted, and nothing prompts on a terminal.
int passphrase_cb(char *buf, int size, int, void *user) {
  const auto *pass = static_cast<const char *>(user);
  if (pass == nullptr || size <= 0) return 0;
  const std::size_t n = std::strlen(pass);
  // A passphrase that does not fit is refused, not cut, as a cut one would only fail to decrypt.
  // One of exactly size bytes fits, because no terminating NUL is written.
  if (n > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buf, pass, n);
  return static_cast<int>(n);
}

}  // namespace

std::optional<verify_level> to_verify_level(int level) noexcept {
  switch (level) {
    case 0:
      return verify_level::none;
    case 1:
      return verify_level::chain;
    case 2:
      return verify_level::name;
    default:
      // An unknown number such as 3 or -1 is reported as no level instead of being rounded to a
      // neighbouring one.
      return std::nullopt;
  }
}

// ---- Trust store ------------------------------------------------------------

const char *trust_store::load(const char *ca_file, const char *ca_dir) noexcept {
  if (ca_file == nullptr && ca_dir == nullptr) return "no CA file or folder given";
  if (ca_dir != nullptr) {
    // The folder is read only during verification; one that cannot be
    // listed now is refused now.
    std::error_code ec;
    // The error_code form reports a refusal without throwing. Only opening the folder is tested;
    // its files are not looked at.
    std::filesystem::directory_iterator it(ca_dir, ec);
    if (ec) {
      // message() builds a std::string and may throw, which would end the program in a noexcept
      // function; the fixed text needs no allocation.
      try {
        return about_file(reason_, ca_dir, ec.message().c_str());
      } catch (...) {
        return about_file(reason_, ca_dir, "cannot be listed");
      }
    }
  }
  // Opened only to learn the system's reason, such as a missing file or no permission; the BIO is
  // closed at once. The load below would report such a file as having no certificate.
  if (ca_file != nullptr && open_file(ca_file, reason_) == nullptr) return reason_.data();
  ERR_clear_error();
  ossl_unique<X509_STORE> store(X509_STORE_new());
  if (store == nullptr) return reason_or("out of memory");
  if (ca_file != nullptr &&
      X509_STORE_load_file_ex(store.get(), ca_file, crypto::libctx(), nullptr) != 1) {
    ERR_clear_error();
    return about_file(reason_, ca_file, "no PEM certificate in the file");
  }
  // Registers the folder without reading certificates. OpenSSL later looks them up by file names
  // made from the subject's hash, so a certificate under an ordinary name is not found.
  if (ca_dir != nullptr && X509_STORE_load_path(store.get(), ca_dir) != 1) {
    ERR_clear_error();
    return about_file(reason_, ca_dir, "cannot be used as a folder of certificates");
  }
  ERR_clear_error();
  store_ = std::move(store);
  return nullptr;
}

bool trust_store::attach(SSL_CTX *ctx) const noexcept {
  if (store_ == nullptr || ctx == nullptr) return false;
  // set1 takes a reference of its own, so the context keeps this store even if the trust_store is
  // loaded again or destroyed.
  SSL_CTX_set1_cert_store(ctx, store_.get());
  return true;
}

// ---- Verify level and peer name ---------------------------------------------

void set_verify_level(SSL_CTX *ctx, verify_level level) noexcept {
  // SSL_new copies the verify mode and callback from the context, so this has to run before the
  // sessions it should govern are created.
  switch (level) {
    case verify_level::none:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case verify_level::chain:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case verify_level::name:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, require_peer_name);
      break;
  }
}

bool is_ip_literal(const char *name) noexcept {
  if (name == nullptr || *name == '\0') return false;
  ossl_unique<ASN1_OCTET_STRING> ip(a2i_IPADDRESS(name));
  ERR_clear_error();
  return ip != nullptr;
}

const char *dns_peer_name(const char *name, dns_name_buffer &out) noexcept {
  // Set first, so that a refused name leaves an empty string in out. An accepted one is copied
  // without its trailing dot: "example.com." becomes "example.com".
  out[0] = '\0';
  if (name == nullptr || *name == '\0') return "the peer name is empty";
  std::size_t n = std::strlen(name);
  if (name[n - 1] == '.') --n;  // the root's label: the same name
  if (n == 0) return "the peer name is only a dot";
  if (name[0] == '.') return "the peer name starts with a dot";
  // Measured without the trailing dot, so a name of the greatest length passes with or without
  // one. It must come before the copy, which relies on n being bounded.
  if (n > max_dns_name) return "the peer name is longer than 253 characters";
  for (std::size_t i = 1; i < n; ++i) {
    if (name[i] == '.' && name[i - 1] == '.') return "the peer name has an empty label";
  }
  // A second trailing dot is an empty label too.
  if (name[n - 1] == '.') return "the peer name has an empty label";
  std::memcpy(out.data(), name, n);
  out[n] = '\0';
  return nullptr;
}

const char *set_peer_name(SSL *ssl, const char *name, verify_level level) noexcept {
  if (ssl == nullptr || name == nullptr || *name == '\0') return "no peer name given";
  ERR_clear_error();
  // The parameters belong to ssl: they are not freed here, and changes to them affect this
  // connection alone.
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
  // SNI carries DNS names only, so an address is never sent. Below level name there is nothing to
  // do for one.
  if (is_ip_literal(name)) {
    if (level == verify_level::name && X509_VERIFY_PARAM_set1_ip_asc(param, name) != 1) {
      return reason_or("the peer address is refused");
    }
    return nullptr;
  }
  // An address with a zone or a typing error must not go out as a name.
  if (std::strchr(name, ':') != nullptr) return "the peer name is not a valid address";
  dns_name_buffer dns;
  // OpenSSL copies the name in both calls below, so this local buffer may end with the function.
  if (const char *why = dns_peer_name(name, dns)) return why;
  // SSL_set_tlsext_host_name, spelled out: the macro casts in C style.
  if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, dns.data()) != 1) {
    return reason_or("the peer name is refused");
  }
  if (level == verify_level::name) {
    X509_VERIFY_PARAM_set_hostflags(param, host_flags);
    if (X509_VERIFY_PARAM_set1_host(param, dns.data(), 0) != 1) {
      return reason_or("the peer name is refused");
    }
  }
  return nullptr;
}

long check_session(SSL *ssl, verify_level level, const char *name) noexcept {
  // Matches SSL_VERIFY_NONE, under which a client's handshake goes on whatever verification found.
  if (level == verify_level::none) return X509_V_OK;
  SSL_SESSION *session = SSL_get_session(ssl);
  if (session == nullptr) return X509_V_ERR_UNSPECIFIED;
  // A resumed session carries the result of the handshake that created it. One made at level none
  // with a failed verification is therefore refused when resumed at a higher level.
  const long stored = SSL_get_verify_result(ssl);
  if (stored != X509_V_OK) return stored;
  X509 *peer = SSL_SESSION_get0_peer(session);
  // OpenSSL also reports X509_V_OK when the peer sent no certificate, so a missing one has to be
  // refused separately.
  if (peer == nullptr) return X509_V_ERR_UNSPECIFIED;
  if (level == verify_level::chain) return X509_V_OK;
  if (name == nullptr || *name == '\0') return X509_V_ERR_HOSTNAME_MISMATCH;
  ERR_clear_error();
  long result = X509_V_OK;
  dns_name_buffer dns;
  // Both checks return 1 only for a match, so an internal error counts as a mismatch too. In the
  // DNS branch dns_peer_name must run first, as it fills the buffer that X509_check_host reads.
  if (is_ip_literal(name)) {
    if (X509_check_ip_asc(peer, name, 0) != 1) result = X509_V_ERR_IP_ADDRESS_MISMATCH;
  } else if (dns_peer_name(name, dns) != nullptr ||
             X509_check_host(peer, dns.data(), 0, host_flags, nullptr) != 1) {
    result = X509_V_ERR_HOSTNAME_MISMATCH;
  }
  ERR_clear_error();
  return result;
}

long verify_result(const SSL *ssl) noexcept {
  // X509_V_OK means that no failure is on record, not that a certificate was checked; a null ssl
  // gives it too.
  return ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
}

const char *verify_text(long result) noexcept {
  const char *text = X509_verify_cert_error_string(result);
  return text != nullptr ? text : unknown_error_text;
}

// ---- Public-key pins --------------------------------------------------------

std::optional<spki_digest> spki_sha256(X509 *cert) noexcept {
  const EVP_MD *md = sha256();
  X509_PUBKEY *key = cert != nullptr ? X509_get_X509_PUBKEY(cert) : nullptr;
  if (md == nullptr || key == nullptr) return std::nullopt;
  ERR_clear_error();
  unsigned char *der = nullptr;
  // With der null, OpenSSL allocates the output, which must be freed on both outcomes of the
  // digest. The bytes cover the key and its algorithm, not the whole certificate, so a pin
  // survives a renewal that keeps the key.
  const int len = i2d_X509_PUBKEY(key, &der);
  if (len <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  spki_digest out{};
  unsigned int n = 0;
  const bool ok =
      EVP_Digest(der, static_cast<std::size_t>(len), out.data(), &n, md, nullptr) == 1 &&
      n == out.size();
  OPENSSL_free(der);
  ERR_clear_error();
  if (!ok) return std::nullopt;
  return out;
}

bool pin_set::parse(std::string_view text) noexcept {
  static constexpr std::string_view prefix = "sha256//";
  // 32 bytes in padded Base64: 43 characters and one '='.
  static constexpr std::size_t b64_len = 44;
  try {
    std::vector<spki_digest> pins;
    // Empty text is valid and leaves the set without pins.
    if (!text.empty()) {
      for (std::size_t at = 0;;) {
        // Without a further ';' find gives npos, which min turns into the text's end. Two pins
        // take 52 + 1 + 52 = 105 characters: the first entry ends at 52, the second starts at 53
        // and ends at 105, which stops the loop.
        const std::size_t end = std::min(text.find(';', at), text.size());
        const std::string_view entry = text.substr(at, end - at);
        if (entry.size() != prefix.size() + b64_len || entry.substr(0, prefix.size()) != prefix) {
          return false;
        }
        const std::string_view b64 = entry.substr(prefix.size());
        unsigned char decoded[36];
        // The decoder counts padding as zero bytes: 44 characters are 11 groups of 3 bytes, so it
        // returns 33 although the digest has 32.
        if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char *>(b64.data()),
                            static_cast<int>(b64.size())) != 33) {
          ERR_clear_error();
          return false;
        }
        // Only the canonical text of those 32 bytes is accepted: encoding
        // them again must give the same characters (this refuses stray
        // padding and non-zero trailing bits, which the decoder lets by).
        unsigned char again[b64_len + 1];
        // EVP_EncodeBlock also writes a NUL that its result does not count, hence a buffer of 45
        // bytes and a comparison with 44.
        if (EVP_EncodeBlock(again, decoded, 32) != static_cast<int>(b64_len) ||
            std::memcmp(again, b64.data(), b64_len) != 0) {
          return false;
        }
        spki_digest d;
        std::memcpy(d.data(), decoded, d.size());
        pins.push_back(d);
        if (end == text.size()) break;
        at = end + 1;  // a final ';' leaves an empty entry, refused above
      }
    }
    pins_ = std::move(pins);
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

bool pin_set::matches(X509 *cert) const noexcept {
  const std::optional<spki_digest> d = spki_sha256(cert);
  // A certificate that cannot be hashed matches nothing. Neither does any certificate against an
  // empty set, so a caller for whom no pins means no check must test for that first.
  if (!d) return false;
  for (const spki_digest &p : pins_) {
    // One matching pin is enough, so a spare key's pin can be listed beside the current one.
    if (p == *d) return true;
  }
  return false;
}

bool pin_set::matches_peer(const SSL *ssl) const noexcept {
  // The certificate is taken from the session, so resumed connections can be checked too. It is
  // the peer's own; pins of issuing CAs do not match here.
  SSL_SESSION *session = ssl != nullptr ? SSL_get_session(ssl) : nullptr;
  return session != nullptr && matches(SSL_SESSION_get0_peer(session));
}

// ---- Client certificate ------------------------------------------------------

const char *client_identity::load(const char *cert_file, const char *key_file,
                                  const char *passphrase) noexcept {
  if (cert_file == nullptr || key_file == nullptr) return "no certificate or key file given";
  OSSL_LIB_CTX *libctx = crypto::libctx();
  ERR_clear_error();

  ossl_unique<BIO> cert_bio = open_file(cert_file, reason_);
  if (cert_bio == nullptr) return reason_.data();
  // Created beforehand so that the certificate belongs to the library's own context; the PEM
  // reader fills this object instead of making one in the default context.
  ossl_unique<X509> cert(X509_new_ex(libctx, nullptr));
  if (cert == nullptr) return reason_or("out of memory");
  X509 *cert_out = cert.get();
  if (PEM_read_bio_X509(cert_bio.get(), &cert_out, nullptr, nullptr) == nullptr) {
    ERR_clear_error();
    return about_file(reason_, cert_file, "no PEM certificate in the file");
  }
  // The file's first certificate is the client's own; those after it are kept in file order as the
  // chain to send.
  ossl_unique<STACK_OF(X509)> chain(sk_X509_new_null());
  if (chain == nullptr) return reason_or("out of memory");
  for (;;) {
    ossl_unique<X509> next(X509_new_ex(libctx, nullptr));
    if (next == nullptr) return reason_or("out of memory");
    X509 *next_out = next.get();
    if (PEM_read_bio_X509(cert_bio.get(), &next_out, nullptr, nullptr) == nullptr) break;
    // The stack takes over the pointer without adding a reference. release() therefore comes only
    // after a successful push; before that, next still frees the certificate.
    if (sk_X509_push(chain.get(), next.get()) <= 0) return reason_or("out of memory");
    next.release();
  }
  // The loop ends on the file's end, which OpenSSL queues as an error.
  ERR_clear_error();

  ossl_unique<BIO> key_bio = open_file(key_file, reason_);
  if (key_bio == nullptr) return reason_.data();
  // The passphrase travels as the callback's user pointer, which is not const in OpenSSL's
  // signature; passphrase_cb only reads it.
  ossl_unique<EVP_PKEY> key(PEM_read_bio_PrivateKey_ex(
      key_bio.get(), nullptr, passphrase_cb, const_cast<char *>(passphrase), libctx, nullptr));
  if (key == nullptr) {
    ERR_clear_error();
    return about_file(reason_, key_file,
                      passphrase != nullptr
                          ? "no PEM private key that this passphrase opens"
                          : "no PEM private key that can be read without a passphrase");
  }
  // Finds a mismatched pair at load time, before any context or handshake uses it.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return "the key does not belong to the certificate";
  }
  ERR_clear_error();
  // Replaced together and only after every check, so the certificate, key and chain always come
  // from the same load.
  cert_ = std::move(cert);
  key_ = std::move(key);
  chain_ = std::move(chain);
  return nullptr;
}

bool client_identity::attach(SSL_CTX *ctx) const noexcept {
  if (cert_ == nullptr || ctx == nullptr) return false;
  ERR_clear_error();
  // The final 1 lets this replace a certificate and key already set on the context; with 0 the
  // call would fail there. The context takes its own references.
  const bool ok = SSL_CTX_use_cert_and_key(ctx, cert_.get(), key_.get(), chain_.get(), 1) == 1;
  ERR_clear_error();
  return ok;
}

// ---- TLS versions -----------------------------------------------------------

bool valid_tls_versions(int min, int max) noexcept {
  const auto known = [](int v) { return v == TLS1_2_VERSION || v == TLS1_3_VERSION; };
  // Equal bounds pin a single version. 1.2 to 1.3 passes and 1.3 to 1.2 does not; 0, which OpenSSL
  // reads as no limit, is refused too.
  return known(min) && known(max) && min <= max;
}

bool set_tls_versions(SSL_CTX *ctx, int min, int max) noexcept {
  if (ctx == nullptr || !valid_tls_versions(min, max)) return false;
  const bool ok =
      SSL_CTX_set_min_proto_version(ctx, min) == 1 && SSL_CTX_set_max_proto_version(ctx, max) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace quillsec::tls
