// MD5 hex digests, used by ssl_md5_digest and the payload codec's trailer.
#pragma once

#include <openssl/evp.h>

namespace quillsec::crypto {

struct thread_contexts;

// The MD5 algorithm, fetched once from the library's context and shared
// read-only; null when it could not be fetched.
const EVP_MD *md5() noexcept;

// MD5 of len > 0 bytes at data as 32 lowercase hex characters and a NUL in
// hex_out (33 bytes). On failure logs the lines of ssl_md5_digest
// ("EVP_DigestInit_ex error", ...) under that function-name field and leaves
// hex_out untouched. Returns 0 or -1. t is the calling thread's record
// (this_thread()); without it the call finds it itself.
int md5_hex(const unsigned char *data, int len, char *hex_out, thread_contexts *t) noexcept;
int md5_hex(const unsigned char *data, int len, char *hex_out) noexcept;

}  // namespace quillsec::crypto
