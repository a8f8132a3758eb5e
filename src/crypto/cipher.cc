#include "crypto/cipher.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/algorithms.h"
#include "crypto/kept_contexts.h"
#include "crypto/wipe.h"
#include "log.h"

namespace quillsec::crypto {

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
  // DES-CBC 11 22 33 44 55 66 77 88; AES-128-CBC 01 02 03 04 05 06 07 08,
  // then eight zeros.
  static constexpr unsigned char des_iv[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  static constexpr unsigned char aes_iv[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  static constexpr unsigned char none[16] = {};
  const unsigned char *v = k == cipher_kind::des_cbc       ? des_iv
                           : k == cipher_kind::aes_128_cbc ? aes_iv
                                                           : none;
  std::memcpy(iv, v, 16);
}

int padding_length(const unsigned char *last_block, int b) noexcept {
  const unsigned int pad = last_block[b - 1];
  // 1 to b bytes, each holding the padding's length; checked without a
  // branch on the data.
  unsigned int bad = static_cast<unsigned int>(pad - 1u >= static_cast<unsigned int>(b));
  for (int i = 0; i < b; ++i) {
    const unsigned int in_padding = static_cast<unsigned int>(static_cast<unsigned int>(i) < pad);
    bad |= in_padding & static_cast<unsigned int>(last_block[b - 1 - i] != pad);
  }
  return bad != 0 ? -1 : static_cast<int>(pad);
}

namespace {

// The texts of one direction's failure lines.
struct direction {
  int enc;
  const char *init_error;
  const char *update_error;
};

constexpr direction encrypting{1, "EVP_EncryptInit_ex error", "EVP_EncryptUpdate error"};
constexpr direction decrypting{0, "EVP_DecryptInit_ex error", "EVP_DecryptUpdate error"};
// A ciphertext of no whole number of blocks, or with bad padding: where the
// final step of the EVP decryption would fail, with its line.
constexpr const char *bad_ciphertext = "EVP_DecryptFinal_ex error";

// Plaintexts up to this many bytes, with their padding, are copied into the
// output and encrypted there in one step; longer ones are encrypted from the
// input, and only their last block is padded on the side.
constexpr int in_place_limit = 1024;

// The kept contexts are set up once per thread under an error-queue guard
// (kept_contexts). What runs per call, re-keying a primed context and
// running whole blocks through it without padding, does not fail in OpenSSL
// for the arguments given here; bad ciphertext is found by the checks below,
// not by OpenSSL. So a call that succeeds, and one that fails on its data,
// never touch the caller's OpenSSL error queue, and the guard costs nothing
// per call.

// Re-keys the thread's context of k for this call. A failure frees the
// context before the line is logged, so nothing of the failed call reaches
// the next one (nor a call the log callback makes).
bool begin(cipher_lease &ctx, const direction &d, cipher_kind k, const unsigned char *key,
           const char *func) noexcept {
  if (ctx.get() == nullptr) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    return false;
  }
  unsigned char iv[16];
  fixed_iv(k, iv);
  // ECB takes no vector.
  const unsigned char *vector = k == cipher_kind::aes_256_ecb ? nullptr : iv;
  if (!ctx.ready() || EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, vector, d.enc) != 1) {
    ctx.discard();
    QS_LOG_ERROR(func, "%s", d.init_error);
    return false;
  }
  return true;
}

// One block of b (8 or 16) bytes of the value v.
void fill_block(unsigned char *block, unsigned char v, int b) noexcept {
  if (b == 16) {
    std::memset(block, v, 16);
  } else {
    std::memset(block, v, 8);
  }
}

// len bytes, whole blocks, through the context: exactly len bytes out.
bool update(cipher_lease &ctx, const direction &d, unsigned char *out, const unsigned char *in,
            int len, const char *func) noexcept {
  int n = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &n, in, len) != 1 || n != len) {
    ctx.discard();
    QS_LOG_ERROR(func, "%s", d.update_error);
    return false;
  }
  return true;
}

}  // namespace

int encrypt_into(cipher_kind k, const unsigned char *key, const unsigned char *in, int len,
                 unsigned char *out, const char *func, thread_contexts *t) noexcept {
  cipher_lease ctx(k, t);
  if (!begin(ctx, encrypting, k, key, func)) return -1;
  const int b = block_size(k);  // 8 or 16
  const int tail = len & (b - 1), whole = len - tail;
  const auto pad = static_cast<unsigned char>(b - tail);
  const int total = whole + b;
  if (total <= in_place_limit) {
    // The last block all padding first, then the plaintext over its start.
    fill_block(out + whole, pad, b);
    std::memcpy(out, in, static_cast<std::size_t>(len));
    if (!update(ctx, encrypting, out, out, total, func)) {
      OPENSSL_cleanse(out, static_cast<std::size_t>(total));
      return -1;
    }
    return total;
  }
  unsigned char last[16];
  fill_block(last, pad, b);
  std::memcpy(last, in + whole, static_cast<std::size_t>(tail));
  const bool done = update(ctx, encrypting, out, in, whole, func) &&
                    update(ctx, encrypting, out + whole, last, b, func);
  wipe(last, sizeof last);
  return done ? total : -1;
}

int decrypt_into(cipher_kind k, const unsigned char *key, const unsigned char *in, int len,
                 unsigned char *out, const char *func, thread_contexts *t) noexcept {
  cipher_lease ctx(k, t);
  if (!begin(ctx, decrypting, k, key, func)) return -1;
  const int b = block_size(k);  // 8 or 16
  if ((len & (b - 1)) != 0) {
    QS_LOG_ERROR(func, "%s", bad_ciphertext);
    return -1;
  }
  if (!update(ctx, decrypting, out, in, len, func)) {
    OPENSSL_cleanse(out, static_cast<std::size_t>(len));
    return -1;
  }
  const int pad = padding_length(out + len - b, b);
  if (pad < 0) {
    OPENSSL_cleanse(out, static_cast<std::size_t>(len));
    QS_LOG_ERROR(func, "%s", bad_ciphertext);
    return -1;
  }
  return len - pad;
}

int encrypt_into(cipher_kind k, const unsigned char *key, const unsigned char *in, int len,
                 unsigned char *out, const char *func) noexcept {
  return encrypt_into(k, key, in, len, out, func, this_thread());
}

int decrypt_into(cipher_kind k, const unsigned char *key, const unsigned char *in, int len,
                 unsigned char *out, const char *func) noexcept {
  return decrypt_into(k, key, in, len, out, func, this_thread());
}

}  // namespace quillsec::crypto
