// The RSA key context behind ssl_create_rsa_ctx and the block cipher over
// it: data of any length cut into PKCS #1 v1.5 blocks.
#pragma once

#include <openssl/evp.h>

#include "ossl.h"
#include "quillsec.h"

// The record behind the public ssl_rsa_ctx handle. Its members never change
// after ssl_create_rsa_ctx, so several threads may use one context at once.
struct ssl_rsa_ctx_st {
  ssl_rsa_ctx_st() = default;
  ssl_rsa_ctx_st(const ssl_rsa_ctx_st &) = delete;
  ssl_rsa_ctx_st &operator=(const ssl_rsa_ctx_st &) = delete;

  quillsec::ossl_unique<EVP_PKEY> key;  // null when no RSA key could be read
  int type = 0;                         // 1 public, 2 private, 0 no key, else as passed
  int block_size = 0;                   // modulus bytes, taken when the key is read
};

namespace quillsec::crypto {

// A new context, with the key of key_file when it can be read (see
// ssl_create_rsa_ctx); null only when the record cannot be allocated.
ssl_rsa_ctx *create_rsa_ctx(const char *key_file, const char *passphrase, int type) noexcept;

// The block cipher of ssl_rsa_encrypt and ssl_rsa_decrypt. The context,
// in, out and out_len are not null and len > 0.
int rsa_encrypt(const ssl_rsa_ctx &ctx, const unsigned char *in, int len, unsigned char **out,
                int *out_len) noexcept;
int rsa_decrypt(const ssl_rsa_ctx &ctx, const unsigned char *in, int len, unsigned char **out,
                int *out_len) noexcept;

}  // namespace quillsec::crypto
