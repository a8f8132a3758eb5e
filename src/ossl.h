// Owning pointers for OpenSSL objects: each type's free function is named
// once here, and every object the library makes lives in one of these until
// it is freed or handed to a caller.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace quillsec {

template <class T>
struct ossl_free;

template <class T>
struct ossl_deleter {
  void operator()(T *p) const noexcept { ossl_free<T>::release(p); }
};

template <class T>
using ossl_unique = std::unique_ptr<T, ossl_deleter<T>>;

#define QUILLSEC_MAKE_DELETER(type, fn)              \
  template <>                                        \
  struct ossl_free<type> {                           \
    static void release(type *p) noexcept { fn(p); } \
  }

QUILLSEC_MAKE_DELETER(BIO, BIO_free_all);
QUILLSEC_MAKE_DELETER(EVP_CIPHER, EVP_CIPHER_free);
QUILLSEC_MAKE_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
QUILLSEC_MAKE_DELETER(EVP_ENCODE_CTX, EVP_ENCODE_CTX_free);
QUILLSEC_MAKE_DELETER(EVP_MD, EVP_MD_free);
QUILLSEC_MAKE_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
QUILLSEC_MAKE_DELETER(EVP_PKEY, EVP_PKEY_free);
QUILLSEC_MAKE_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
QUILLSEC_MAKE_DELETER(OSSL_LIB_CTX, OSSL_LIB_CTX_free);
QUILLSEC_MAKE_DELETER(SSL, SSL_free);
QUILLSEC_MAKE_DELETER(SSL_CTX, SSL_CTX_free);
QUILLSEC_MAKE_DELETER(X509, X509_free);

#undef QUILLSEC_MAKE_DELETER

}  // namespace quillsec
