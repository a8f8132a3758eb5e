#include "crypto/cipher.h"

#include <cstring>

#include "crypto/algorithms.h"
#include "crypto/errors.h"
#include "crypto/kept_contexts.h"
#include "log.h"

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

// The texts of one direction's failure lines.
struct direction {
  int enc;
  const char *init_error;
  const char *update_error;
  const char *final_error;
};

constexpr direction encrypting{1, "EVP_EncryptInit_ex error", "EVP_EncryptUpdate error",
                               "EVP_EncryptFinal_ex error"};
constexpr direction decrypting{0, "EVP_DecryptInit_ex error", "EVP_DecryptUpdate error",
                               "EVP_DecryptFinal_ex error"};

// On the thread's kept context of the algorithm, re-keyed for this call. A
// failure frees that context before the line is logged, so nothing of the
// failed call reaches the next one (nor a call the log callback makes).
int run(const direction &d, cipher_kind k, const unsigned char *key, const unsigned char *in,
        int len, unsigned char *out, const char *func) noexcept {
  error_queue_guard errors;
  cipher_lease ctx(k);
  if (ctx.get() == nullptr) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    errors.failed();
    return -1;
  }
  unsigned char iv[16];
  fixed_iv(k, iv);
  // ECB takes no vector.
  const unsigned char *vector = k == cipher_kind::aes_256_ecb ? nullptr : iv;
  if (!ctx.ready() || EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, vector, d.enc) != 1) {
    ctx.discard();
    QS_LOG_ERROR(func, "%s", d.init_error);
    errors.failed();
    return -1;
  }
  int update_count = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &update_count, in, len) != 1) {
    ctx.discard();
    QS_LOG_ERROR(func, "%s", d.update_error);
    errors.failed();
    return -1;
  }
  int final_count = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + update_count, &final_count) != 1) {
    ctx.discard();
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
