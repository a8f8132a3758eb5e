#include "crypto/digest.h"

#include <cstring>

#include "crypto/algorithms.h"
#include "crypto/errors.h"
#include "crypto/kept_contexts.h"
#include "log.h"

namespace quillsec::crypto {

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
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    hex_out[2 * i] = hex[digest[i] >> 4];
    hex_out[2 * i + 1] = hex[digest[i] & 0x0F];
  }
  hex_out[2 * n] = '\0';
  return 0;
}

int md5_hex(const unsigned char *data, int len, char *hex_out) noexcept {
  return md5_hex(data, len, hex_out, this_thread());
}

}  // namespace quillsec::crypto
