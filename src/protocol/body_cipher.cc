#include "protocol/body_cipher.h"

#include <cstring>

#include "crypto/cipher.h"
#include "crypto/errors.h"
#include "log.h"

namespace quillsec {
namespace {

constexpr const char *decrypt_func = "ssl_aes_decrypt";
constexpr int block = 16;

}  // namespace

body_key::body_key(const char *key) noexcept : bytes_{} {
  std::size_t n = 0;
  while (n < sizeof bytes_ && key[n] != '\0') ++n;
  std::memcpy(bytes_, key, n);
}

int aes_body_encrypt(const body_key &key, const unsigned char *in, int len,
                     unsigned char *out) noexcept {
  return crypto::encrypt_into(crypto::cipher_kind::aes_128_cbc, key.data(), in, len, out,
                              "ssl_aes_encrypt");
}

int aes_body_decryptor::open(const body_key &key, const unsigned char *in, int len) noexcept {
  // The EVP decryption fails in its final step on a ciphertext that is not
  // a whole number of blocks; the same line here.
  if (len <= 0 || len % block != 0) {
    QS_LOG_ERROR(decrypt_func, "EVP_DecryptFinal_ex error");
    return -1;
  }
  crypto::error_queue_guard errors;
  ctx_.reset(EVP_CIPHER_CTX_new());
  if (ctx_ == nullptr) {
    QS_LOG_ERROR(decrypt_func, "Failed to allocate memory");
    return -1;
  }
  // The last block is decrypted on its own, chained to the block before it
  // (or to the fixed vector when it is the only one).
  unsigned char iv[16];
  if (len > block) {
    std::memcpy(iv, in + len - 2 * block, block);
  } else {
    crypto::fixed_iv(crypto::cipher_kind::aes_128_cbc, iv);
  }
  const EVP_CIPHER *cipher = crypto::cipher(crypto::cipher_kind::aes_128_cbc);
  if (cipher == nullptr || EVP_DecryptInit_ex2(ctx_.get(), cipher, key.data(), iv, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
    QS_LOG_ERROR(decrypt_func, "EVP_DecryptInit_ex error");
    return -1;
  }
  int n = 0;
  if (EVP_DecryptUpdate(ctx_.get(), last_, &n, in + len - block, block) != 1 || n != block) {
    QS_LOG_ERROR(decrypt_func, "EVP_DecryptUpdate error");
    return -1;
  }
  // PKCS #7, as the EVP final step checks it: 1 to 16 bytes, all equal to
  // their count.
  const int pad = last_[block - 1];
  bool good = pad >= 1 && pad <= block;
  for (int i = 0; good && i < pad; ++i) good = last_[block - 1 - i] == pad;
  if (!good) {
    QS_LOG_ERROR(decrypt_func, "EVP_DecryptFinal_ex error");
    return -1;
  }
  in_ = in;
  len_ = len;
  plain_len_ = len - pad;
  // An empty plaintext is a failure of the AES decryption, without a line.
  return plain_len_ > 0 ? plain_len_ : -1;
}

int aes_body_decryptor::finish(unsigned char *out) noexcept {
  const int head = len_ - block;  // whole blocks before the last one
  if (head > 0) {
    crypto::error_queue_guard errors;
    unsigned char iv[16];
    crypto::fixed_iv(crypto::cipher_kind::aes_128_cbc, iv);
    int n = 0;
    // Same key schedule, vector back to the start of the chain.
    if (EVP_DecryptInit_ex2(ctx_.get(), nullptr, nullptr, iv, nullptr) != 1) {
      QS_LOG_ERROR(decrypt_func, "EVP_DecryptInit_ex error");
      return -1;
    }
    if (EVP_DecryptUpdate(ctx_.get(), out, &n, in_, head) != 1 || n != head) {
      QS_LOG_ERROR(decrypt_func, "EVP_DecryptUpdate error");
      return -1;
    }
  }
  std::memcpy(out + head, last_, static_cast<std::size_t>(plain_len_ - head));
  return 0;
}

}  // namespace quillsec
