// Wipes secrets from the library's own short-lived buffers (key copies,
// plaintext work buffers) on the paths every call takes: a plain memset that
// the compiler may not drop, as the buffer escapes into an empty assembler
// statement that may read all memory. OPENSSL_cleanse does the same 8 bytes
// at a time, which on a 1 KiB buffer costs more than decrypting it.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstring>

namespace quillsec::crypto {

inline void wipe(void *p, std::size_t n) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  OPENSSL_cleanse(p, n);
#endif
}

}  // namespace quillsec::crypto
