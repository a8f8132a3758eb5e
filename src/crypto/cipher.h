// The three block ciphers behind the exported cipher functions and the
// payload codec: DES-CBC, AES-128-CBC and AES-256-ECB, with PKCS #7 padding
// and the library's fixed initialisation vectors.
#pragma once

#include <openssl/evp.h>

namespace quillsec::crypto {

enum class cipher_kind { des_cbc, aes_128_cbc, aes_256_ecb };

// Block size in bytes: 8, 16, 16.
int block_size(cipher_kind k) noexcept;

// Key length in bytes: 8, 16, 32.
int key_size(cipher_kind k) noexcept;

// The algorithm, fetched once from the library's context and shared
// read-only; null when it could not be fetched.
const EVP_CIPHER *cipher(cipher_kind k) noexcept;

// The library's fixed vector: DES-CBC 8 bytes, AES-128-CBC 16 bytes (the
// last eight zero), zeros for ECB. All 16 bytes of iv are written.
void fixed_iv(cipher_kind k, unsigned char iv[16]) noexcept;

// Encrypts len > 0 bytes of in into out, which has room for
// (len / B + 1) * B bytes, with the first 8/16/32 key bytes and the fixed
// vector. On failure logs "Failed to allocate memory", "EVP_EncryptInit_ex
// error", "EVP_EncryptUpdate error" or "EVP_EncryptFinal_ex error" under the
// function-name field func. Returns the ciphertext length, or -1.
int encrypt_into(cipher_kind k, const unsigned char *key, const unsigned char *in, int len,
                 unsigned char *out, const char *func) noexcept;

// Decrypts len > 0 bytes of in into out (room for len bytes). Returns the
// plaintext length (0 possible) or -1, with the matching "EVP_Decrypt..."
// lines under func.
int decrypt_into(cipher_kind k, const unsigned char *key, const unsigned char *in, int len,
                 unsigned char *out, const char *func) noexcept;

}  // namespace quillsec::crypto
