// AES-128-CBC for message bodies, shaped for the codec: the key as the
// codec receives it (a string, zero-padded to 16 bytes), and a decryption
// that checks the padding of the last block before it writes anything, so
// that a failure never touches the destination. Lines are logged under the
// cipher functions' own names, as the exported cipher would log them.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/errors.h"
#include "ossl.h"

namespace quillsec {

// The 16 key bytes of a key string: its bytes up to the NUL, at most 16,
// then zeros. Nothing past the NUL is read. Wiped on destruction.
class body_key {
 public:
  explicit body_key(const char *key) noexcept;
  ~body_key() { OPENSSL_cleanse(bytes_, sizeof bytes_); }
  body_key(const body_key &) = delete;
  body_key &operator=(const body_key &) = delete;
  const unsigned char *data() const noexcept { return bytes_; }

 private:
  unsigned char bytes_[16];
};

// Length of the PKCS #7 ciphertext of len plaintext bytes.
constexpr std::int64_t aes_body_length(std::int64_t len) noexcept {
  return (len / 16 + 1) * 16;
}

// Encrypts len > 0 bytes into out (room for aes_body_length(len) bytes).
// Returns the ciphertext length, or -1 after logging under
// "ssl_aes_encrypt".
int aes_body_encrypt(const body_key &key, const unsigned char *in, int len,
                     unsigned char *out) noexcept;

// Decryption in two steps: open() decrypts the last block and checks its
// padding, so that the plaintext length is known before anything is
// written; finish() then writes the whole plaintext.
class aes_body_decryptor {
 public:
  aes_body_decryptor() noexcept = default;
  ~aes_body_decryptor() { OPENSSL_cleanse(last_, sizeof last_); }
  aes_body_decryptor(const aes_body_decryptor &) = delete;
  aes_body_decryptor &operator=(const aes_body_decryptor &) = delete;

  // Returns the plaintext length (> 0), or -1: after logging under
  // "ssl_aes_decrypt" for a length that is not a positive multiple of 16,
  // bad padding or a cipher failure; silently when the plaintext is empty.
  // in must stay valid until finish().
  int open(const body_key &key, const unsigned char *in, int len) noexcept;

  // Writes the open()ed plaintext to out, which must not overlap the
  // ciphertext. Returns 0, or -1 after logging (out may then hold part of
  // the plaintext; with the default provider this does not happen).
  int finish(unsigned char *out) noexcept;

 private:
  // OpenSSL's error queue is left as the caller had it.
  crypto::error_queue_guard errors_;
  ossl_unique<EVP_CIPHER_CTX> ctx_;
  const unsigned char *in_ = nullptr;
  int len_ = 0;
  int plain_len_ = 0;
  unsigned char last_[16] = {};
};

}  // namespace quillsec
