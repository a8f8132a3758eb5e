#include "crypto/algorithms.h"

#include <openssl/err.h>
#include <openssl/provider.h>

namespace quillsec::crypto {
namespace {

algorithm_set *make_algorithms() noexcept {
  // Never freed: other threads may still use the algorithms while the
  // process exits, and ssl_uninit must not take them away.
  static algorithm_set set;
  // Nothing that fails here may leave entries in the caller's error queue.
  ERR_set_mark();
  set.libctx = OSSL_LIB_CTX_new();
  // DES-CBC alone comes from a context that also has the legacy provider:
  // with it loaded, every fetch of the main context (a TLS handshake makes
  // several) would search it too, which costs a resumed handshake about 5 %.
  // It is kept in the set even when the fetch fails (the legacy module
  // may not load, e.g. with no descriptor left), like the main context.
  set.legacy_libctx = OSSL_LIB_CTX_new();
  if (set.legacy_libctx != nullptr) {
    OSSL_PROVIDER_load(set.legacy_libctx, "default");
    OSSL_PROVIDER_load(set.legacy_libctx, "legacy");
    set.des_cbc = EVP_CIPHER_fetch(set.legacy_libctx, "DES-CBC", nullptr);
  }
  if (set.libctx != nullptr) {
    // The providers stay loaded for the life of the context.
    OSSL_PROVIDER_load(set.libctx, "default");
    set.aes_128_cbc = EVP_CIPHER_fetch(set.libctx, "AES-128-CBC", nullptr);
    set.aes_256_ecb = EVP_CIPHER_fetch(set.libctx, "AES-256-ECB", nullptr);
    set.md5 = EVP_MD_fetch(set.libctx, "MD5", nullptr);
  }
  ERR_pop_to_mark();
  return &set;
}

}  // namespace

const algorithm_set &algorithms() noexcept {
  // A function-local static is initialised exactly once, even when several
  // threads get here first at the same time.
  static const algorithm_set *const set = make_algorithms();
  return *set;
}

}  // namespace quillsec::crypto
