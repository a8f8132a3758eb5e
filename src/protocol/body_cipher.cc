#include "protocol/body_cipher.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/cipher.h"
#include "log.h"

namespace quillsec {
namespace {

constexpr const char *decrypt_func = "ssl_aes_decrypt";
constexpr int block = 16;

}  // namespace

body_key::body_key(const char *key) noexcept : bytes_{} {
  std::memcpy(bytes_, key, strnlen(key, sizeof bytes_));
}

int aes_body_encrypt(const body_key &key, const unsigned char *in, int len, unsigned char *out,
                     crypto::thread_contexts *t) noexcept {
  return crypto::encrypt_into(crypto::cipher_kind::aes_128_cbc, key.data(), in, len, out,
                              "ssl_aes_encrypt", t);
}

// Like the crypto core, the large way runs only calls that do not fail in
// OpenSSL for these arguments and checks the padding itself, so that the
// caller's OpenSSL error queue is never touched.
int aes_body_decryptor::open(const body_key &key, const unsigned char *in, int len) noexcept {
  // The EVP decryption fails in its final step on a ciphertext that is not
  // a whole number of blocks; the same line here.
  if (len <= 0 || len % block != 0) {
    QS_LOG_ERROR(decrypt_func, "EVP_DecryptFinal_ex error");
    return -1;
  }
  if (len <= small_body) {
    used_ = len;
    const int n = crypto::decrypt_into(crypto::cipher_kind::aes_128_cbc, key.data(), in, len,
                                       plain_, decrypt_func, kept_);
    if (n < 0) return -1;
    whole_ = true;
    plain_len_ = n;
    return n > 0 ? n : -1;
  }
  ctx_.emplace(crypto::cipher_kind::aes_128_cbc, kept_);
  if (ctx_->get() == nullptr) {
    QS_LOG_ERROR(decrypt_func, "Failed to allocate memory");
    return -1;
  }
  // The last block on its own, chained to the block before it (a large body
  // has one), with its padding checked as the end of the whole ciphertext.
  const unsigned char *chain = in + len - 2 * block;
  if (!ctx_->ready() ||
      EVP_CipherInit_ex(ctx_->get(), nullptr, nullptr, key.data(), chain, 0) != 1) {
    ctx_->discard();
    QS_LOG_ERROR(decrypt_func, "EVP_DecryptInit_ex error");
    return -1;
  }
  int n = 0;
  used_ = block;
  if (EVP_CipherUpdate(ctx_->get(), plain_, &n, in + len - block, block) != 1 || n != block) {
    ctx_->discard();
    QS_LOG_ERROR(decrypt_func, "EVP_DecryptUpdate error");
    return -1;
  }
  const int pad = crypto::padding_length(plain_, block);
  if (pad < 0) {
    QS_LOG_ERROR(decrypt_func, "EVP_DecryptFinal_ex error");
    return -1;
  }
  in_ = in;
  len_ = len;
  plain_len_ = len - pad;
  return plain_len_;
}

int aes_body_decryptor::finish(unsigned char *out) noexcept {
  if (whole_) {
    std::memcpy(out, plain_, static_cast<std::size_t>(plain_len_));
    return 0;
  }
  const int head = len_ - block;  // whole blocks before the last one
  unsigned char iv[16];
  crypto::fixed_iv(crypto::cipher_kind::aes_128_cbc, iv);
  // Same key schedule, vector back to the start of the chain; the last
  // block's plaintext is already in plain_.
  int n = 0;
  if (EVP_CipherInit_ex(ctx_->get(), nullptr, nullptr, nullptr, iv, 0) != 1) {
    ctx_->discard();
    QS_LOG_ERROR(decrypt_func, "EVP_DecryptInit_ex error");
    return -1;
  }
  if (EVP_CipherUpdate(ctx_->get(), out, &n, in_, head) != 1 || n != head) {
    ctx_->discard();
    OPENSSL_cleanse(out, static_cast<std::size_t>(head));
    QS_LOG_ERROR(decrypt_func, "EVP_DecryptUpdate error");
    return -1;
  }
  std::memcpy(out + head, plain_, static_cast<std::size_t>(plain_len_ - head));
  return 0;
}

}  // namespace quillsec
