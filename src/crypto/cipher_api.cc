// The exported symmetric cipher functions: DES-CBC, AES-128-CBC and
// AES-256-ECB over caller buffers, each result in a library-allocated buffer.

#include <cstdint>
#include <cstring>

#include "buffer.h"
#include "crypto/cipher.h"
#include "crypto/kept_contexts.h"
#include "crypto/wipe.h"
#include "log.h"
#include "quillsec.h"

namespace quillsec::crypto {
namespace {

// What tells the six functions apart.
struct cipher_call {
  cipher_kind kind;
  const char *func;         // function-name field of every line
  const char *param_error;  // the parameter-error text
  bool des;                 // string key, and a 0-byte result is a success
};

// The key bytes handed to OpenSSL. A DES key is a NUL-terminated string;
// one shorter than 8 bytes is used zero-padded, so nothing beyond its NUL is
// read. AES keys are used in place.
class key_material {
 public:
  key_material(const cipher_call &c, const char *key) noexcept {
    if (c.des) {
      std::memcpy(des_key_, key, strnlen(key, sizeof des_key_));
      bytes_ = des_key_;
    } else {
      bytes_ = reinterpret_cast<const unsigned char *>(key);
    }
  }
  ~key_material() {
    if (bytes_ == des_key_) wipe(des_key_, sizeof des_key_);
  }
  key_material(const key_material &) = delete;
  key_material &operator=(const key_material &) = delete;
  const unsigned char *bytes() const noexcept { return bytes_; }

 private:
  unsigned char des_key_[8] = {};
  const unsigned char *bytes_;
};

bool valid(const cipher_call &c, const char *key, const unsigned char *in, int len,
           unsigned char **out, int *out_len) noexcept {
  if (key == nullptr || in == nullptr || len <= 0 || out == nullptr || out_len == nullptr)
    return false;
  return !c.des || key[0] != '\0';
}

int encrypt(const cipher_call &c, const char *key, const unsigned char *in, int len,
            unsigned char **out, int *out_len) noexcept {
  if (!valid(c, key, in, len, out, out_len)) {
    QS_LOG_ERROR(c.func, "%s", c.param_error);
    return -1;
  }
  *out = nullptr;
  *out_len = 0;
  const std::int64_t b = block_size(c.kind);
  // b is 8 or 16: whole blocks by a mask.
  const std::int64_t size = (len & ~(b - 1)) + b;
  buffer_ptr buf = new_unfilled_buffer(size);
  if (!buf) {
    QS_LOG_ERROR(c.func, "Failed to allocate memory");
    return -1;
  }
  const key_material k(c, key);
  // The ciphertext fills the buffer exactly.
  const int n = encrypt_into(c.kind, k.bytes(), in, len, buf.get(), c.func, this_thread());
  if (n < 0) return -1;
  *out_len = n;
  *out = buf.release();
  return 0;
}

int decrypt(const cipher_call &c, const char *key, const unsigned char *in, int len,
            unsigned char **out, int *out_len) noexcept {
  if (!valid(c, key, in, len, out, out_len)) {
    QS_LOG_ERROR(c.func, "%s", c.param_error);
    return -1;
  }
  *out = nullptr;
  // The plaintext is shorter than the buffer by its padding; the rest is
  // cleared below.
  buffer_ptr buf = new_unfilled_buffer(len);
  if (!buf) {
    QS_LOG_ERROR(c.func, "Failed to allocate memory");
    return -1;
  }
  const key_material k(c, key);
  // A failed decryption has cleared the buffer; an empty AES plaintext
  // leaves only the padding there.
  const int n = decrypt_into(c.kind, k.bytes(), in, len, buf.get(), c.func, this_thread());
  if (n < 0 || (n == 0 && !c.des)) return -1;
  std::memset(buf.get() + n, 0, static_cast<std::size_t>(len - n));
  *out_len = n;
  *out = buf.release();
  return 0;
}

constexpr cipher_call des_enc{cipher_kind::des_cbc, "ssl_des_encrypt",
                              "ssl_des_encrypt parameter error", true};
constexpr cipher_call des_dec{cipher_kind::des_cbc, "ssl_des_decrypt",
                              "ssl_des_decrypt parameter error", true};
constexpr cipher_call aes_enc{cipher_kind::aes_128_cbc, "ssl_aes_encrypt",
                              "ssl_aes_encrypt parameter error", false};
constexpr cipher_call aes_dec{cipher_kind::aes_128_cbc, "ssl_aes_decrypt",
                              "ssl_aes_decrypt parameter error", false};
// The ECB pair logs the AES-128 pair's parameter-error texts.
constexpr cipher_call ecb_enc{cipher_kind::aes_256_ecb, "ssl_aes_ecb256_encrypt",
                              "ssl_aes_encrypt parameter error", false};
constexpr cipher_call ecb_dec{cipher_kind::aes_256_ecb, "ssl_aes_ecb256_decrypt",
                              "ssl_aes_decrypt parameter error", false};

}  // namespace
}  // namespace quillsec::crypto

using namespace quillsec::crypto;

extern "C" QUILLSEC_API int ssl_des_encrypt(const char *key, const unsigned char *in, int len,
                                            unsigned char **out, int *out_len) noexcept {
  QS_PUBLIC_CALL("ssl_des_encrypt");
  return encrypt(des_enc, key, in, len, out, out_len);
}

extern "C" QUILLSEC_API int ssl_des_decrypt(const char *key, const unsigned char *in, int len,
                                            unsigned char **out, int *out_len) noexcept {
  QS_PUBLIC_CALL("ssl_des_decrypt");
  return decrypt(des_dec, key, in, len, out, out_len);
}

extern "C" QUILLSEC_API int ssl_aes_encrypt(const char *key, const unsigned char *in, int len,
                                            unsigned char **out, int *out_len) noexcept {
  QS_PUBLIC_CALL("ssl_aes_encrypt");
  return encrypt(aes_enc, key, in, len, out, out_len);
}

extern "C" QUILLSEC_API int ssl_aes_decrypt(const char *key, const unsigned char *in, int len,
                                            unsigned char **out, int *out_len) noexcept {
  QS_PUBLIC_CALL("ssl_aes_decrypt");
  return decrypt(aes_dec, key, in, len, out, out_len);
}

extern "C" QUILLSEC_API int ssl_aes_ecb256_encrypt(const char *key, const unsigned char *in,
                                                   int len, unsigned char **out,
                                                   int *out_len) noexcept {
  QS_PUBLIC_CALL("ssl_aes_ecb256_encrypt");
  return encrypt(ecb_enc, key, in, len, out, out_len);
}

extern "C" QUILLSEC_API int ssl_aes_ecb256_decrypt(const char *key, const unsigned char *in,
                                                   int len, unsigned char **out,
                                                   int *out_len) noexcept {
  QS_PUBLIC_CALL("ssl_aes_ecb256_decrypt");
  return decrypt(ecb_dec, key, in, len, out, out_len);
}
