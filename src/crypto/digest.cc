#include "crypto/digest.h"

#include <cstring>

#include "crypto/algorithms.h"
#include "crypto/errors.h"
#include "crypto/kept_contexts.h"
#include "log.h"

namespace quillsec::crypto {
namespace {

// "00" to "ff": the two lowercase hex characters of each byte value.
struct hex_table {
  char text[256][2];
};
constexpr hex_table make_hex_table() noexcept {
  constexpr char digits[] = "0123456789abcdef";
  hex_table t{};
  for (int b = 0; b < 256; ++b) {
    t.text[b][0] = digits[b >> 4];
    t.text[b][1] = digits[b & 0x0F];
  }
  return t;
}
constexpr hex_table hex_pairs = make_hex_table();

}  // namespace

const EVP_MD *md5() noexcept {
  return algorithms().md5;
}

int md5_hex(const unsigned char *data, int len, char *hex_out, thread_contexts *t) noexcept {
  static constexpr const char *func = "ssl_md5_digest";
  // The thread's kept context; a failure frees it.
  digest_lease ctx(t);
  if (ctx.get() == nullptr) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    return -1;
  }
  {
    // The initialisation makes the provider's context anew each time, and
    // so can fail for want of memory; what OpenSSL adds to the error queue
    // then is dropped. Updating and finishing an MD5 digest do not fail.
    error_queue_guard errors;
    if (EVP_DigestInit_ex(ctx.get(), md5(), nullptr) != 1) {
      ctx.discard();
      QS_LOG_ERROR(func, "EVP_DigestInit_ex error");
      errors.failed();
      return -1;
    }
  }
  if (EVP_DigestUpdate(ctx.get(), data, static_cast<std::size_t>(len)) != 1) {
    ctx.discard();
    QS_LOG_ERROR(func, "EVP_DigestUpdate error");
    return -1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1) {
    ctx.discard();
    QS_LOG_ERROR(func, "EVP_DigestFinal_ex error");
    return -1;
  }
  // MD5 gives 16 bytes; anything else would not fit the 33-byte text.
  if (n != 16) return -1;
  for (int i = 0; i < 16; ++i) std::memcpy(hex_out + 2 * i, hex_pairs.text[digest[i]], 2);
  hex_out[32] = '\0';
  return 0;
}

int md5_hex(const unsigned char *data, int len, char *hex_out) noexcept {
  return md5_hex(data, len, hex_out, this_thread());
}

}  // namespace quillsec::crypto
