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
QUILLSEC_MAKE_DELETER(SSL_SESSION, SSL_SESSION_free);
QUILLSEC_MAKE_DELETER(X509, X509_free);
QUILLSEC_MAKE_DELETER(X509_STORE, X509_STORE_free);
QUILLSEC_MAKE_DELETER(ASN1_OCTET_STRING, ASN1_OCTET_STRING_free);

#undef QUILLSEC_MAKE_DELETER

// A stack of certificates or names owns them.
template <>
struct ossl_free<STACK_OF(X509)> {
  static void release(STACK_OF(X509) * p) noexcept { sk_X509_pop_free(p, X509_free); }
};
template <>
struct ossl_free<STACK_OF(X509_NAME)> {
  static void release(STACK_OF(X509_NAME) * p) noexcept {
    sk_X509_NAME_pop_free(p, X509_NAME_free);
  }
};

}  // namespace quillsec
