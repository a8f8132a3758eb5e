// AES-128-CBC for message bodies, shaped for the codec: the key as the
// codec receives it (a string, zero-padded to 16 bytes), and a decryption
// that checks the padding of the last block before it writes anything, so
// that a failure never touches the destination. Lines are logged under the
// cipher functions' own names, as the exported cipher would log them.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>

#include "crypto/kept_contexts.h"
#include "crypto/wipe.h"

namespace quillsec {

// The 16 key bytes of a key string: its bytes up to the NUL, at most 16,
// then zeros. Nothing past the NUL is read. Wiped on destruction.
class body_key {
 public:
  explicit body_key(const char *key) noexcept;
  ~body_key() { crypto::wipe(bytes_, sizeof bytes_); }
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

// Encrypts len > 0 bytes into out (room for aes_body_length(len) bytes, no
// overlap with in) on the kept contexts of t (crypto::this_thread()).
// Returns the ciphertext length, or -1 after logging under
// "ssl_aes_encrypt".
int aes_body_encrypt(const body_key &key, const unsigned char *in, int len, unsigned char *out,
                     crypto::thread_contexts *t) noexcept;

// Decryption in two steps: open() finds the plaintext length, with the
// padding checked, before anything is written to the destination; finish()
// then writes the whole plaintext. A small body is decrypted in one pass
// into the decryptor's own buffer and copied out; a larger one has its last
// block decrypted and checked alone, and the rest decrypted straight into
// the destination.
class aes_body_decryptor {
 public:
  // On the kept contexts of t (crypto::this_thread()).
  explicit aes_body_decryptor(crypto::thread_contexts *t) noexcept : kept_(t) {}
  ~aes_body_decryptor() {
    if (used_ > 0) crypto::wipe(plain_, static_cast<std::size_t>(used_));
  }
  aes_body_decryptor(const aes_body_decryptor &) = delete;
  aes_body_decryptor &operator=(const aes_body_decryptor &) = delete;

  // Returns the plaintext length (> 0), or -1: after logging under
  // "ssl_aes_decrypt" for a length that is not a positive multiple of 16,
  // bad padding or a cipher failure; silently when the plaintext is empty.
  // in must stay valid until finish().
  int open(const body_key &key, const unsigned char *in, int len) noexcept;

  // Writes the open()ed plaintext to out, which must not overlap the
  // ciphertext. Returns 0, or -1 after logging, with out cleared (OpenSSL's
  // AES does not fail there).
  int finish(unsigned char *out) noexcept;

 private:
  // Ciphertexts up to this length take the one-pass way.
  static constexpr int small_body = 2048;

  crypto::thread_contexts *kept_;
  // The thread's kept AES-128-CBC context, on the large way only.
  std::optional<crypto::cipher_lease> ctx_;
  const unsigned char *in_ = nullptr;
  int len_ = 0;
  int plain_len_ = 0;
  bool whole_ = false;  // plain_ holds the whole plaintext, not the last block
  int used_ = 0;        // bytes of plain_ that may hold plaintext
  unsigned char plain_[small_body];
};

}  // namespace quillsec
