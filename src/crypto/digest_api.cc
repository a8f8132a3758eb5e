// The exported digest and random-key functions.
#include <openssl/rand.h>

#include "crypto/algorithms.h"
#include "crypto/digest.h"
#include "crypto/errors.h"
#include "crypto/kept_contexts.h"
#include "log.h"
#include "quillsec.h"

// On success hex_out holds 33 bytes, the text and its NUL, while hex_len gets 32, the length
// without the NUL. On failure hex_len is not written.
extern "C" QUILLSEC_API int ssl_md5_digest(const unsigned char *data, int len, char *hex_out,
                                           int *hex_len) noexcept {
  QS_PUBLIC_CALL("ssl_md5_digest");
  if (data == nullptr || len <= 0 || hex_out == nullptr || hex_len == nullptr) {
    QS_LOG_ERROR("ssl_md5_digest", "ssl_md5_digest parameter error");
    return -1;
  }
  if (quillsec::crypto::md5_hex(data, len, hex_out, quillsec::crypto::this_thread()) != 0)
    return -1;
  *hex_len = 32;
  return 0;
}

// A len of 0 wraps to the largest unsigned value and a negative one stays far above 254, so the
// range test rejects both, just as it does 256 (255 > 254).
extern "C" QUILLSEC_API int ssl_generate_key(unsigned char *buf, int len) noexcept {
  QS_PUBLIC_CALL("ssl_generate_key");
  // One unsigned comparison accepts exactly 1 to 255.
  if (buf == nullptr || static_cast<unsigned int>(len) - 1u > 254u) {
    QS_LOG_ERROR("ssl_generate_key", "ssl_generate_key parameter error");
    return -1;
  }
  // Drawn from the library's own context, never the host program's default.
  OSSL_LIB_CTX *ctx = quillsec::crypto::libctx();
  // RAND_bytes_ex would take a null context to mean the default one.
  if (ctx == nullptr) return -1;
  quillsec::crypto::error_queue_guard errors;
  if (RAND_bytes_ex(ctx, buf, static_cast<unsigned int>(len), 0) != 1) {
    errors.failed();
    return -1;
  }
  return 0;
}
