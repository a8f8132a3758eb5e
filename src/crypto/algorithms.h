// The library's own OpenSSL library context and the algorithms fetched from
// it. The context loads the default provider; DES-CBC, which lives in the
// legacy provider, is fetched from a second context that loads both (and is
// kept with it). The host program's default context and its providers are
// never touched. Everything here is made once, thread-safely, on first use,
// whether or not ssl_init was called, and kept until the process ends.
#pragma once

#include <openssl/evp.h>

namespace quillsec::crypto {

struct algorithm_set {
  OSSL_LIB_CTX *libctx = nullptr;
  OSSL_LIB_CTX *legacy_libctx = nullptr;  // DES-CBC's own context
  EVP_CIPHER *des_cbc = nullptr;
  EVP_CIPHER *aes_128_cbc = nullptr;
  EVP_CIPHER *aes_256_ecb = nullptr;
  EVP_MD *md5 = nullptr;
};

// The shared, read-only set. A member is null when OpenSSL could not make
// it (no memory, a provider module missing); the operations that need it
// then fail at their init step.
const algorithm_set &algorithms() noexcept;

// The library context, or null when it could not be made.
inline OSSL_LIB_CTX *libctx() noexcept {
  return algorithms().libctx;
}

}  // namespace quillsec::crypto
