#include "crypto/cipher.h"

#include <cstring>

#include "crypto/algorithms.h"
#include "crypto/errors.h"
#include "log.h"
#include "ossl.h"

namespace quillsec::crypto {

int block_size(cipher_kind k) noexcept {
  return k == cipher_kind::des_cbc ? 8 : 16;
}

int key_size(cipher_kind k) noexcept {
  switch (k) {
    case cipher_kind::des_cbc:
      return 8;
    case cipher_kind::aes_128_cbc:
      return 16;
    case cipher_kind::aes_256_ecb:
      return 32;
  }
  return 0;
}

const EVP_CIPHER *cipher(cipher_kind k) noexcept {
  const algorithm_set &a = algorithms();
  switch (k) {
    case cipher_kind::des_cbc:
      return a.des_cbc;
    case cipher_kind::aes_128_cbc:
      return a.aes_128_cbc;
    case cipher_kind::aes_256_ecb:
      return a.aes_256_ecb;
  }
  return nullptr;
}

void fixed_iv(cipher_kind k, unsigned char iv[16]) noexcept {
  std::memset(iv, 0, 16);
  switch (k) {
    case cipher_kind::des_cbc:
      // 11 22 33 44 55 66 77 88
      for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(0x11 * (i + 1));
      break;
    case cipher_kind::aes_128_cbc:
      // 01 02 03 04 05 06 07 08, then eight zeros
      for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(i + 1);
      break;
    case cipher_kind::aes_256_ecb:
      break;
  }
}

namespace {

// The EVP calls of one direction and the texts of their failure lines.
struct direction {
  int (*init)(EVP_CIPHER_CTX *, const EVP_CIPHER *, ENGINE *, const unsigned char *,
              const unsigned char *);
  int (*update)(EVP_CIPHER_CTX *, unsigned char *, int *, const unsigned char *, int);
  int (*final)(EVP_CIPHER_CTX *, unsigned char *, int *);
  const char *init_error;
  const char *update_error;
  const char *final_error;
};

constexpr direction encrypting{EVP_EncryptInit_ex,        EVP_EncryptUpdate,
                               EVP_EncryptFinal_ex,       "EVP_EncryptInit_ex error",
                               "EVP_EncryptUpdate error", "EVP_EncryptFinal_ex error"};
constexpr direction decrypting{EVP_DecryptInit_ex,        EVP_DecryptUpdate,
                               EVP_DecryptFinal_ex,       "EVP_DecryptInit_ex error",
                               "EVP_DecryptUpdate error", "EVP_DecryptFinal_ex error"};

int run(const direction &d, cipher_kind k, const unsigned char *key, const unsigned char *in,
        int len, unsigned char *out, const char *func) noexcept {
  error_queue_guard errors;
  ossl_unique<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    errors.failed();
    return -1;
  }
  unsigned char iv[16];
  fixed_iv(k, iv);
  // ECB takes no vector.
  const unsigned char *vector = k == cipher_kind::aes_256_ecb ? nullptr : iv;
  if (d.init(ctx.get(), cipher(k), nullptr, key, vector) != 1) {
    ctx.reset();
    QS_LOG_ERROR(func, "%s", d.init_error);
    errors.failed();
    return -1;
  }
  int update_count = 0;
  if (d.update(ctx.get(), out, &update_count, in, len) != 1) {
    ctx.reset();
    QS_LOG_ERROR(func, "%s", d.update_error);
    errors.failed();
    return -1;
  }
  int final_count = 0;
  if (d.final(ctx.get(), out + update_count, &final_count) != 1) {
    ctx.reset();
    QS_LOG_ERROR(func, "%s", d.final_error);
    errors.failed();
    return -1;
  }
  return update_count + final_count;
}

}  // namespace

int encrypt_into(cipher_kind k, const unsigned char *key, const unsigned char *in, int len,
                 unsigned char *out, const char *func) noexcept {
  return run(encrypting, k, key, in, len, out, func);
}

int decrypt_into(cipher_kind k, const unsigned char *key, const unsigned char *in, int len,
                 unsigned char *out, const char *func) noexcept {
  return run(decrypting, k, key, in, len, out, func);
}

}  // namespace quillsec::crypto
