#include "crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "buffer.h"
#include "crypto/algorithms.h"
#include "crypto/errors.h"
#include "log.h"

namespace quillsec::crypto {
namespace {

// PKCS #1 v1.5 padding takes 11 bytes of every block.
constexpr int padding_bytes = 11;

// Hands the caller's pass phrase to the PEM reader. Without one the read
// fails (as a wrong phrase does) instead of OpenSSL prompting on the
// terminal.
int pass_phrase(char *buf, int size, int /*rwflag*/, void *user) {
  if (user == nullptr || size <= 0) return -1;
  const char *phrase = static_cast<const char *>(user);
  const std::size_t n = strnlen(phrase, static_cast<std::size_t>(size));
  std::memcpy(buf, phrase, n);
  return static_cast<int>(n);
}

// Empties the calling thread's OpenSSL error queue into ERROR lines, one per
// entry with OpenSSL's text (and the entry's extra data, if any). Never on
// standard output: that belongs to the host program.
void log_error_queue() noexcept {
  const char *data = nullptr;
  int flags = 0;
  for (int i = 0; i < 64; ++i) {
    const unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    if (e == 0) return;
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    const bool has_data = (flags & ERR_TXT_STRING) != 0 && data != nullptr && data[0] != '\0';
    QS_LOG_ERROR("ssl_create_rsa_ctx", "%s%s%s", text, has_data ? ":" : "", has_data ? data : "");
  }
  ERR_clear_error();
}

ossl_unique<EVP_PKEY> read_key(const char *key_file, const char *passphrase, int type) noexcept {
  // Without the library's own context no key is read: a null context would
  // mean the host program's default one.
  if (libctx() == nullptr) return nullptr;
  ossl_unique<BIO> bio(BIO_new(BIO_s_file()));
  if (!bio || BIO_read_filename(bio.get(), key_file) != 1) return nullptr;
  void *user = const_cast<char *>(passphrase);
  ossl_unique<EVP_PKEY> key(
      type == 1
          ? PEM_read_bio_PUBKEY_ex(bio.get(), nullptr, pass_phrase, user, libctx(), nullptr)
          : PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, pass_phrase, user, libctx(), nullptr));
  // Only RSA keys are keys here; any other kind reads as no key.
  if (key && !EVP_PKEY_is_a(key.get(), "RSA")) {
    key.reset();
    ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY);
  }
  if (!key) log_error_queue();
  return key;
}

// One RSA operation of a direction: public encrypt, private encrypt (sign
// without a digest), private decrypt, public decrypt (verify-recover).
enum class rsa_op { public_encrypt, private_encrypt, private_decrypt, public_decrypt };

class rsa_operation {
 public:
  rsa_operation(const ssl_rsa_ctx &ctx, rsa_op op) noexcept
      : op_(op), pctx_(EVP_PKEY_CTX_new_from_pkey(libctx(), ctx.key.get(), nullptr)) {
    if (!pctx_) return;
    int rc = 0;
    switch (op_) {
      case rsa_op::public_encrypt:
        rc = EVP_PKEY_encrypt_init(pctx_.get());
        break;
      case rsa_op::private_encrypt:
        rc = EVP_PKEY_sign_init(pctx_.get());
        break;
      case rsa_op::private_decrypt:
        rc = EVP_PKEY_decrypt_init(pctx_.get());
        break;
      case rsa_op::public_decrypt:
        rc = EVP_PKEY_verify_recover_init(pctx_.get());
        break;
    }
    if (rc <= 0 || EVP_PKEY_CTX_set_rsa_padding(pctx_.get(), RSA_PKCS1_PADDING) <= 0) {
      pctx_.reset();
      return;
    }
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    // A bad block fails the call rather than decrypting to random bytes.
    if (op_ == rsa_op::private_decrypt) {
      unsigned int off = 0;
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &off),
          OSSL_PARAM_construct_end()};
      if (EVP_PKEY_CTX_set_params(pctx_.get(), params) <= 0) pctx_.reset();
    }
#endif
  }
  rsa_operation(const rsa_operation &) = delete;
  rsa_operation &operator=(const rsa_operation &) = delete;

  bool ready() const noexcept {
    return pctx_ != nullptr;
  }

  // Runs the operation on n bytes into out (room bytes). Returns the bytes
  // produced, or -1.
  long run(const unsigned char *in, int n, unsigned char *out, std::size_t room) noexcept {
    std::size_t out_len = room;
    const auto in_len = static_cast<std::size_t>(n);
    int rc = 0;
    switch (op_) {
      case rsa_op::public_encrypt:
        rc = EVP_PKEY_encrypt(pctx_.get(), out, &out_len, in, in_len);
        break;
      case rsa_op::private_encrypt:
        rc = EVP_PKEY_sign(pctx_.get(), out, &out_len, in, in_len);
        break;
      case rsa_op::private_decrypt:
        rc = EVP_PKEY_decrypt(pctx_.get(), out, &out_len, in, in_len);
        break;
      case rsa_op::public_decrypt:
        rc = EVP_PKEY_verify_recover(pctx_.get(), out, &out_len, in, in_len);
        break;
    }
    if (rc <= 0 || out_len > room) return -1;
    return static_cast<long>(out_len);
  }

 private:
  rsa_op op_;
  ossl_unique<EVP_PKEY_CTX> pctx_;
};

// Cuts len bytes of in into pieces of at most piece bytes, runs each through
// op and appends the results to out (room bytes). Returns the bytes
// produced, or -1 when an operation fails or its result would not fit.
std::int64_t run_blocks(const ssl_rsa_ctx &ctx, rsa_op op, int piece, const unsigned char *in,
                        int len, unsigned char *out, std::int64_t room) noexcept {
  rsa_operation operation(ctx, op);
  if (!operation.ready()) return -1;
  const int k = ctx.block_size;
  buffer_ptr scratch = new_buffer(static_cast<std::int64_t>(k) + 1);
  if (!scratch) return -1;
  const auto scratch_size = static_cast<std::size_t>(k) + 1;
  std::int64_t produced = -1;
  std::int64_t in_off = 0;
  std::int64_t out_off = 0;
  while (in_off < len) {
    const int n = static_cast<int>(len - in_off < piece ? len - in_off : piece);
    std::memset(scratch.get(), 0, scratch_size);
    const long got = operation.run(in + in_off, n, scratch.get(), scratch_size);
    if (got < 0 || got > room - out_off) break;
    std::memcpy(out + out_off, scratch.get(), static_cast<std::size_t>(got));
    out_off += got;
    in_off += n;
  }
  if (in_off >= len) produced = out_off;
  OPENSSL_cleanse(scratch.get(), scratch_size);
  return produced;
}

// The reasons of the block cipher's failures that have no line.
int unknown_type(int type) noexcept {
  if (type == 0) {
    QS_REASON(cause, "the context has no key: its file could not be read");
  } else {
    QS_REASON(cause, "the context's type %d is neither 1 (public key) nor 2 (private key)", type);
  }
  return -1;
}

void block_failed(const char *what) noexcept {
  const unsigned long e = ERR_peek_error();
  const char *why = e != 0 ? ERR_reason_error_string(e) : nullptr;
  QS_REASON(cause, "an RSA block does not %s%s%s", what, why != nullptr ? ": " : "",
            why != nullptr ? why : "");
}

}  // namespace

ssl_rsa_ctx *create_rsa_ctx(const char *key_file, const char *passphrase, int type) noexcept {
  auto *ctx = new (std::nothrow) ssl_rsa_ctx;
  if (ctx == nullptr) return nullptr;
  if (key_file == nullptr || key_file[0] == '\0') return ctx;
  error_queue_guard errors;
  ctx->key = read_key(key_file, passphrase, type);
  if (!ctx->key) errors.failed();
  if (ctx->key) {
    ctx->type = type;
    ctx->block_size = EVP_PKEY_get_size(ctx->key.get());
  }
  return ctx;
}

int rsa_encrypt(const ssl_rsa_ctx &ctx, const unsigned char *in, int len, unsigned char **out,
                int *out_len) noexcept {
  static constexpr const char *func = "ssl_rsa_encrypt";
  *out = nullptr;
  *out_len = 0;
  const int k = ctx.block_size;
  // A key of 11 bytes or less leaves no room for data in a padded block.
  if (!ctx.key || k <= padding_bytes) {
    QS_LOG_ERROR(func, "get_rsa_block_size error");
    return -1;
  }
  const int chunk = k - padding_bytes;
  const std::int64_t size = (static_cast<std::int64_t>(len) / chunk + 1) * k + 1;
  buffer_ptr buf = new_buffer(size);
  if (!buf) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    return -1;
  }
  if (ctx.type != 1 && ctx.type != 2) return unknown_type(ctx.type);
  error_queue_guard errors;
  const rsa_op op = ctx.type == 1 ? rsa_op::public_encrypt : rsa_op::private_encrypt;
  // The result leaves at least one zero byte at the end of the buffer.
  const std::int64_t produced = run_blocks(ctx, op, chunk, in, len, buf.get(), size - 1);
  if (produced < 0) {
    block_failed("encrypt");
    errors.failed();
    return -1;
  }
  *out_len = static_cast<int>(produced);
  *out = buf.release();
  return 0;
}

int rsa_decrypt(const ssl_rsa_ctx &ctx, const unsigned char *in, int len, unsigned char **out,
                int *out_len) noexcept {
  *out = nullptr;
  *out_len = 0;
  // Room for the most the blocks can yield: k - 11 bytes for every whole
  // block and for a short trailing one, and never less than len + 1.
  const int k = ctx.block_size;
  std::int64_t size = static_cast<std::int64_t>(len) + 1;
  if (ctx.key && k > padding_bytes) {
    const std::int64_t blocks = len / k + (len % k != 0 ? 1 : 0);
    const std::int64_t most = blocks * (k - padding_bytes) + 1;
    if (most > size) size = most;
  }
  buffer_ptr buf = new_buffer(size);
  if (!buf) {
    QS_LOG_ERROR("ssl_rsa_decrypt", "Failed to allocate memory");
    return -1;
  }
  if (ctx.type != 1 && ctx.type != 2) return unknown_type(ctx.type);
  // No key, or one too short for a padded block: the blocks cannot be
  // decrypted.
  if (!ctx.key || k <= padding_bytes) {
    QS_REASON(cause, "the context has no key that can decrypt a block");
    return -1;
  }
  error_queue_guard errors;
  const rsa_op op = ctx.type == 1 ? rsa_op::public_decrypt : rsa_op::private_decrypt;
  const std::int64_t produced = run_blocks(ctx, op, k, in, len, buf.get(), size - 1);
  if (produced < 0) {
    block_failed("decrypt");
    errors.failed();
    OPENSSL_cleanse(buf.get(), static_cast<std::size_t>(size));
    return -1;
  }
  *out_len = static_cast<int>(produced);
  *out = buf.release();
  return 0;
}

}  // namespace quillsec::crypto
