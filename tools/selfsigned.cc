/*
 * Makes a short-lived self-signed certificate with its key, checks that a certificate and key
 * belong together, and computes the pin of a certificate's public key. OpenSSL objects and files
 * are held in unique_ptrs with their own deleters, so they are released when fail leaves a
 * function early. Making a certificate goes through check and openssl_fail, which turn OpenSSL's
 * queued error into the failure text. The reading side shares read_certificate and clears the
 * error queue itself, because it reports causes in its own words.
 */
#include "selfsigned.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli.h"

namespace quillsec::tool {

namespace {

struct pkey_free {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct x509_free {
  void operator()(X509 *p) const { X509_free(p); }
};
struct ext_free {
  void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
};
struct bn_free {
  void operator()(BIGNUM *p) const { BN_free(p); }
};
// The result of fclose is dropped here, so code that writes must call fflush and test it before
// the file goes out of scope.
struct file_close {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

// Reports the oldest queued error, which is usually nearest to the cause, and empties the queue so
// that later OpenSSL calls on this thread do not find leftovers.
[[noreturn]] void openssl_fail(const char *what) {
  char reason[256] = "no reason given";
  unsigned long e = ERR_get_error();
  if (e != 0) ERR_error_string_n(e, reason, sizeof reason);
  ERR_clear_error();
  fail(exit_software, std::string("making the demo certificate: ") + what + ": " + reason);
}

// Accepts 1 alone as success, so it does not fit calls that return a size or a pointer; those are
// tested separately.
void check(int ok, const char *what) {
  if (ok != 1) openssl_fail(what);
}

std::unique_ptr<std::FILE, file_close> create_file(const std::string &path, mode_t mode) {
  // O_EXCL makes an existing file a failure instead of overwriting it. The mode applies from
  // creation on, so a key file is at no moment open to more users than 0600 allows.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail(exit_cant_create, "cannot create " + path + ": " + std::strerror(errno));
  std::FILE *f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    fail(exit_cant_create, "cannot open " + path + ": " + std::strerror(errno));
  }
  return std::unique_ptr<std::FILE, file_close>(f);
}

void add_extension(X509 *cert, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ext_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext) openssl_fail("X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so ext still owns and frees its own object; -1 appends at the end.
  check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

}  // namespace

// Builds the certificate completely before signing, because the signature covers its fields: a
// change after X509_sign would make it invalid. Neither output path may exist beforehand.
void make_self_signed(const std::string &cert_path, const std::string &key_path) {
  std::unique_ptr<EVP_PKEY, pkey_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) openssl_fail("EVP_PKEY_Q_keygen");

  std::unique_ptr<X509, x509_free> cert(X509_new());
  if (!cert) openssl_fail("X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
  std::unique_ptr<BIGNUM, bn_free> serial(BN_new());
  if (!serial) openssl_fail("BN_new");
  // At most 63 random bits keep the serial positive in DER within 8 bytes, with no extra leading
  // zero byte.
  check(BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    openssl_fail("BN_to_ASN1_INTEGER");
  }
  // Starting 60 seconds in the past lets a peer whose clock is slightly behind accept the
  // certificate. The end is 24 * 3600 = 86400 seconds from now.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600)) {
    openssl_fail("X509_gmtime_adj");
  }
  check(X509_set_pubkey(cert.get(), key.get()), "X509_set_pubkey");
  // This pointer belongs to the certificate: the entries added below change the subject in place,
  // and it must not be freed.
  X509_NAME *name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("quillsec demo"), -1, -1,
                                   0),
        "subject O");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0),
        "subject CN");
  // Issuer equal to subject is what marks the certificate as self-issued; the name is copied, so
  // the subject has to be complete by now.
  check(X509_set_issuer_name(cert.get(), name), "X509_set_issuer_name");
  // Lets clients connect by name or by either loopback address. "IP:::1" is the prefix "IP:"
  // followed by the address ::1.
  add_extension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  // X509_sign returns the signature's size on success, not 1, so check cannot be used.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) openssl_fail("X509_sign");

  {
    auto f = create_file(key_path, 0600);
    check(PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
          "PEM_write_PrivateKey");
    // Buffered data may reach the disk only now, so a full disk shows up here.
    if (std::fflush(f.get()) != 0) fail(exit_cant_create, "cannot write " + key_path);
  }
  auto f = create_file(cert_path, 0644);
  check(PEM_write_X509(f.get(), cert.get()), "PEM_write_X509");
  if (std::fflush(f.get()) != 0) fail(exit_cant_create, "cannot write " + cert_path);
}

namespace {

// The first certificate of a PEM file, or a failure that names the cause.
std::unique_ptr<X509, x509_free> read_certificate(const std::string &path) {
  std::unique_ptr<std::FILE, file_close> f(std::fopen(path.c_str(), "rb"));
  if (!f) fail(exit_no_input, "cannot read the certificate: " + path + ": " + std::strerror(errno));
  // PEM_read_X509 passes over blocks of other kinds, so a file that has the key before the
  // certificate works too.
  std::unique_ptr<X509, x509_free> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert) fail(exit_data, "cannot read the certificate: " + path + ": no PEM certificate");
  return cert;
}

}  // namespace

void check_key_pair(const std::string &cert_path, const std::string &key_path) {
  std::unique_ptr<X509, x509_free> cert = read_certificate(cert_path);
  std::unique_ptr<std::FILE, file_close> f(std::fopen(key_path.c_str(), "rb"));
  if (!f)
    fail(exit_no_input, "cannot read the private key: " + key_path + ": " + std::strerror(errno));
  // An empty passphrase: an encrypted key fails here rather than prompting.
  char empty[] = "";
  std::unique_ptr<EVP_PKEY, pkey_free> key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, empty));
  ERR_clear_error();
  if (!key) {
    fail(exit_data,
         "cannot read the private key: " + key_path + ": no PEM private key (or it is encrypted)");
  }
  // Compares the public key in the certificate with that of the private key. A mismatch also
  // queues an OpenSSL error, which is cleared before reporting.
  const bool pair = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  if (!pair) {
    fail(exit_data, "cannot use the certificate " + cert_path + " with the key " + key_path +
                        ": the key does not belong to the certificate");
  }
}

// The pin covers the public key alone, so a certificate renewed with the same key keeps its pin.
std::string certificate_pin(const std::string &cert_path) {
  std::unique_ptr<X509, x509_free> cert = read_certificate(cert_path);
  unsigned char *der = nullptr;
  // With der null, OpenSSL allocates the buffer. The digest's result is kept in ok so that the
  // buffer is freed before fail can leave the function.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (len <= 0) fail(exit_data, cert_path + ": the certificate's public key cannot be read");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  const int ok =
      EVP_Digest(der, static_cast<std::size_t>(len), digest, &digest_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (ok != 1) fail(exit_software, "SHA-256 is not available");
  // 4 output characters per 3 input bytes, and the NUL EVP_EncodeBlock adds.
  char text[((EVP_MAX_MD_SIZE + 2) / 3) * 4 + 1];
  // SHA-256's 32 bytes become 44 characters; the array holds (66 / 3) * 4 + 1 = 89, enough for the
  // largest digest.
  const int text_len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text), digest,
                                       static_cast<int>(digest_len));
  return "sha256//" + std::string(text, static_cast<std::size_t>(text_len));
}

}  // namespace quillsec::tool
