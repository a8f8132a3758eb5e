// The exported RSA functions: key contexts from PEM files and the block
// cipher over them.
#include "crypto/rsa.h"
#include "log.h"
#include "quillsec.h"

namespace {

// Every parameter-error line of this family has this text, under the
// function's own name.
constexpr const char *param_error = "ssl_destory_rsa_ctx parameter error";

// Shared by encrypt and decrypt to establish what the block cipher requires. A len of 0 or below
// is refused, so empty input is an error, not an empty result. The key is not looked at: a context
// whose key is null passes.
bool valid(const ssl_rsa_ctx *ctx, const unsigned char *in, int len, unsigned char **out,
           const int *out_len) noexcept {
  return ctx != nullptr && in != nullptr && len > 0 && out != nullptr && out_len != nullptr;
}

}  // namespace

extern "C" QUILLSEC_API ssl_rsa_ctx *ssl_create_rsa_ctx(const char *key_file,
                                                        const char *passphrase, int type) noexcept {
  // The guard comes first so that ERROR lines logged while the key is read count towards this
  // call's reason.
  QS_PUBLIC_CALL("ssl_create_rsa_ctx");
  return quillsec::crypto::create_rsa_ctx(key_file, passphrase, type);
}

extern "C" QUILLSEC_API int ssl_destory_rsa_ctx(ssl_rsa_ctx *ctx) noexcept {
  QS_PUBLIC_CALL("ssl_destory_rsa_ctx");
  if (ctx == nullptr) {
    QS_LOG_ERROR("ssl_destory_rsa_ctx", "%s", param_error);
    return -1;
  }
  // Frees the key along with the record through its owning member, so no other thread may still be
  // using ctx.
  delete ctx;
  return 0;
}

extern "C" QUILLSEC_API int ssl_get_rsa_type(ssl_rsa_ctx *ctx) noexcept {
  QS_PUBLIC_CALL("ssl_get_rsa_type");
  if (ctx == nullptr) {
    // Offered to the guard's report, this line becomes the thread's last error text.
    QS_LOG_ERROR("ssl_get_rsa_type", "%s", param_error);
    return -1;
  }
  return ctx->type;
}

extern "C" QUILLSEC_API int ssl_rsa_encrypt(ssl_rsa_ctx *ctx, const unsigned char *in, int len,
                                            unsigned char **out, int *out_len) noexcept {
  QS_PUBLIC_CALL("ssl_rsa_encrypt");
  // On refusal *out and *out_len are left untouched, so the caller must go by the return value.
  if (!valid(ctx, in, len, out, out_len)) {
    QS_LOG_ERROR("ssl_rsa_encrypt", "%s", param_error);
    return -1;
  }
  return quillsec::crypto::rsa_encrypt(*ctx, in, len, out, out_len);
}

extern "C" QUILLSEC_API int ssl_rsa_decrypt(ssl_rsa_ctx *ctx, const unsigned char *in, int len,
                                            unsigned char **out, int *out_len) noexcept {
  QS_PUBLIC_CALL("ssl_rsa_decrypt");
  if (!valid(ctx, in, len, out, out_len)) {
    QS_LOG_ERROR("ssl_rsa_decrypt", "%s", param_error);
    return -1;
  }
  return quillsec::crypto::rsa_decrypt(*ctx, in, len, out, out_len);
}
