/*
 * Turns the files and texts that describe trust, pins and a client certificate into OpenSSL
 * objects and key hashes. The functions share no state of their own; the loaders return null with
 * a reason in why, the pin functions false without one. OpenSSL queues its errors per thread, so
 * the loaders empty the queue on entry and after reads that are expected to fail, and a reason
 * taken from it then belongs to the call that just failed.
 */
#include "client/client_credentials.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <filesystem>

#include "tls/openssl_error.h"

namespace quillsec {
namespace {

// The shared_ptr calls this even when X509_STORE_new gave null, which X509_STORE_free accepts.
struct store_deleter {
  void operator()(X509_STORE *s) const noexcept { X509_STORE_free(s); }
};

// The reason of the oldest queued OpenSSL error, as a text.
std::string queued_reason() {
  const char *r = tls::take_reason();
  ERR_clear_error();
  return r;
}

// Hands PEM_read_bio_PrivateKey the caller's pass phrase, never a prompt.
int passphrase_cb(char *buf, int size, int, void *u) noexcept {
  // OpenSSL passes the pass phrase back as u and takes the result as its length, so no terminating
  // zero is copied. A missing phrase, or one longer than size, gives -1 and fails the key read
  // rather than trying a cut phrase.
  const char *p = static_cast<const char *>(u);
  if (p == nullptr) return -1;
  const std::size_t n = std::strlen(p);
  if (n > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, p, n);
  return static_cast<int>(n);
}

}  // namespace

std::shared_ptr<X509_STORE> load_trust_store(const char *ca_file, const char *ca_dir,
                                             std::string &why) noexcept {
  try {
    ERR_clear_error();
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), store_deleter{});
    if (store.get() == nullptr) {
      why = "out of memory";
      return nullptr;
    }
    if (ca_file != nullptr) {
      // Read here rather than through X509_STORE_load_file, so that a file
      // without a single certificate is refused too.
      ossl_unique<BIO> in(BIO_new_file(ca_file, "r"));
      if (in == nullptr) {
        why = "cannot read " + std::string(ca_file) + ": " + queued_reason();
        return nullptr;
      }
      int added = 0;
      while (X509 *c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        ossl_unique<X509> cert(c);
        if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++added;
      }
      ERR_clear_error();  // the end of the file reads as an error
      if (added == 0) {
        why = "no certificate in " + std::string(ca_file);
        return nullptr;
      }
    }
    if (ca_dir != nullptr) {
      std::error_code ec;
      // X509_STORE_load_path only notes the folder for later lookups and does not fail for a
      // missing one, so the check is made here. The error_code form gives false for a failed query
      // instead of throwing.
      if (!std::filesystem::is_directory(ca_dir, ec)) {
        why = "not a folder: " + std::string(ca_dir);
        return nullptr;
      }
      if (X509_STORE_load_path(store.get(), ca_dir) != 1) {
        why = "cannot use " + std::string(ca_dir) + ": " + queued_reason();
        return nullptr;
      }
    }
    return store;
  } catch (...) {
    why = "out of memory";
    return nullptr;
  }
}

bool parse_pins(const char *text, std::vector<spki_pin> &out) noexcept {
  try {
    out.clear();
    const std::string all(text);
    constexpr std::string_view prefix = "sha256//";
    std::size_t at = 0;
    for (;;) {
      // Without a further ";" find gives npos, which min turns into the end of the text. An empty
      // text, a doubled ";" or a trailing one leaves an empty piece, which fails the length test:
      // a piece has to be 8 + 44 = 52 characters.
      const std::size_t end = std::min(all.find(';', at), all.size());
      const std::string_view one(all.data() + at, end - at);
      if (one.size() != prefix.size() + 44 || one.substr(0, prefix.size()) != prefix) return false;
      const std::string b64(one.substr(prefix.size()));
      unsigned char raw[33];
      // EVP_DecodeBlock counts the padding as data: 44 characters give 33
      // bytes, of which the last is the "=" of a 32-byte value.
      if (b64.back() != '=' || b64[b64.size() - 2] == '=') return false;
      if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char *>(b64.data()), 44) != 33) {
        return false;
      }
      spki_pin pin;
      std::memcpy(pin.data(), raw, pin.size());
      out.push_back(pin);
      if (end == all.size()) return true;
      at = end + 1;
    }
  } catch (...) {
    out.clear();
    return false;
  }
}

bool spki_sha256(X509 *cert, spki_pin &out) noexcept {
  if (cert == nullptr) return false;
  // With der null, i2d_X509_PUBKEY allocates the encoding itself, so it is freed below whether or
  // not the digest worked.
  unsigned char *der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) return false;
  unsigned int len = 0;
  const bool ok =
      EVP_Digest(der, static_cast<std::size_t>(n), out.data(), &len, EVP_sha256(), nullptr) == 1 &&
      len == out.size();
  OPENSSL_free(der);
  return ok;
}

std::shared_ptr<const client_identity> load_identity(const char *cert_file, const char *key_file,
                                                     const char *passphrase,
                                                     std::string &why) noexcept {
  try {
    ERR_clear_error();
    auto id = std::make_shared<client_identity>();
    {
      ossl_unique<BIO> in(BIO_new_file(cert_file, "r"));
      if (in == nullptr) {
        why = "cannot read " + std::string(cert_file) + ": " + queued_reason();
        return nullptr;
      }
      id->cert.reset(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
      if (id->cert == nullptr) {
        why = "no certificate in " + std::string(cert_file);
        ERR_clear_error();
        return nullptr;
      }
      while (X509 *c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        id->chain.emplace_back(c);
      }
      ERR_clear_error();
    }
    const char *key_path = key_file != nullptr ? key_file : cert_file;
    // Opened afresh, so when the key is in the certificate's file the read starts at the top
    // again; PEM_read_bio_PrivateKey passes over blocks that are not private keys.
    ossl_unique<BIO> in(BIO_new_file(key_path, "r"));
    if (in == nullptr) {
      why = "cannot read " + std::string(key_path) + ": " + queued_reason();
      return nullptr;
    }
    id->key.reset(
        PEM_read_bio_PrivateKey(in.get(), nullptr, passphrase_cb, const_cast<char *>(passphrase)));
    if (id->key == nullptr) {
      why = "cannot read the private key in " + std::string(key_path) + ": " + queued_reason();
      return nullptr;
    }
    if (X509_check_private_key(id->cert.get(), id->key.get()) != 1) {
      ERR_clear_error();
      why = "the private key does not match the certificate";
      return nullptr;
    }
    return id;
  } catch (...) {
    why = "out of memory";
    return nullptr;
  }
}

}  // namespace quillsec
