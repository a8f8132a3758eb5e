// The three block ciphers behind the exported cipher functions and the
// payload codec: DES-CBC, AES-128-CBC and AES-256-ECB, with PKCS #7 padding
// and the library's fixed initialisation vectors.
#pragma once

#include <openssl/evp.h>

namespace quillsec::crypto {

enum class cipher_kind { des_cbc, aes_128_cbc, aes_256_ecb };

struct thread_contexts;

// Block size in bytes: 8, 16, 16.
constexpr int block_size(cipher_kind k) noexcept {
  return k == cipher_kind::des_cbc ? 8 : 16;
}

// Key length in bytes: 8, 16, 32.
int key_size(cipher_kind k) noexcept;

// The algorithm, fetched once from the library's context and shared
// read-only; null when it could not be fetched.
const EVP_CIPHER *cipher(cipher_kind k) noexcept;

// The library's fixed vector: DES-CBC 8 bytes, AES-128-CBC 16 bytes (the
// last eight zero), zeros for ECB. All 16 bytes of iv are written.
void fixed_iv(cipher_kind k, unsigned char iv[16]) noexcept;

// Encrypts len > 0 bytes of in into out, which has room for
// (len / B + 1) * B bytes and does not overlap in, with the first 8/16/32
// key bytes, the fixed vector and PKCS #7 padding. On failure logs "Failed
// to allocate memory", "EVP_EncryptInit_ex error" or "EVP_EncryptUpdate
// error" under the function-name field func, and out holds nothing of the
// plaintext. Returns the ciphertext length, or -1. t is the calling
// thread's record (this_thread()); without it the call finds it itself.
int encrypt_into(cipher_kind k, const unsigned char *key, const unsigned char *in, int len,
                 unsigned char *out, const char *func, thread_contexts *t) noexcept;
int encrypt_into(cipher_kind k, const unsigned char *key, const unsigned char *in, int len,
                 unsigned char *out, const char *func) noexcept;

// Decrypts len > 0 bytes of in into out (room for len bytes, no overlap
// with in) and checks and strips the padding. Returns the plaintext length
// (0 possible), or -1 with the matching "EVP_Decrypt..." line under func
// ("EVP_DecryptFinal_ex error" for a length that is no whole number of
// blocks and for bad padding, as the final step of the EVP decryption
// reports them); out is then cleared.
int decrypt_into(cipher_kind k, const unsigned char *key, const unsigned char *in, int len,
                 unsigned char *out, const char *func, thread_contexts *t) noexcept;
int decrypt_into(cipher_kind k, const unsigned char *key, const unsigned char *in, int len,
                 unsigned char *out, const char *func) noexcept;

// The PKCS #7 padding at the end of a decrypted last block of b bytes: its
// length (1 to b), or -1 when the block ends in no valid padding. Every
// byte of the block is read, whatever the padding.
int padding_length(const unsigned char *last_block, int b) noexcept;

}  // namespace quillsec::crypto
