// One OpenSSL context per thread and algorithm, kept between calls so that a
// small one-shot pays only for re-keying, not for making, initialising and
// freeing a context. A call finds its thread's record once (this_thread())
// and borrows the contexts it needs through leases, which give them back
// when they end; a context that saw an OpenSSL failure is freed instead (the
// next call starts from a fresh one). A call made while a context is out (a
// log callback calling back in) gets a fresh one of its own. The contexts go
// when their thread ends.
#pragma once

#include <openssl/evp.h>

#include "crypto/cipher.h"
#include "ossl.h"

namespace quillsec::crypto {

struct thread_contexts;

// The calling thread's record, made on its first call; null when nothing
// can be kept (no memory, or the thread is ending): every lease then makes
// a context of its own.
thread_contexts *this_thread() noexcept;

// The thread's cipher context of one algorithm, set up once for it with
// PKCS #7 padding switched off (the callers pad and check the padding
// themselves, so that no OpenSSL call fails on bad data); direction, key and
// vector are set per call with EVP_CipherInit_ex(ctx, nullptr, nullptr, key,
// iv, enc).
class cipher_lease {
 public:
  cipher_lease(cipher_kind k, thread_contexts *t) noexcept;
  ~cipher_lease();
  cipher_lease(const cipher_lease &) = delete;
  cipher_lease &operator=(const cipher_lease &) = delete;

  // Null when no context could be made.
  EVP_CIPHER_CTX *get() const noexcept { return ctx_.get(); }
  // False when the algorithm could not be set on a new context; the lease
  // then holds nothing. Leaves the OpenSSL error queue as it was.
  bool ready() noexcept;
  // The context is freed, not given back.
  void discard() noexcept;

 private:
  cipher_kind kind_;
  thread_contexts *kept_;
  ossl_unique<EVP_CIPHER_CTX> ctx_;
  bool primed_;
};

// The thread's MD5 digest context, initialised by the caller per use.
class digest_lease {
 public:
  explicit digest_lease(thread_contexts *t) noexcept;
  ~digest_lease();
  digest_lease(const digest_lease &) = delete;
  digest_lease &operator=(const digest_lease &) = delete;

  EVP_MD_CTX *get() const noexcept { return ctx_.get(); }
  void discard() noexcept;

 private:
  thread_contexts *kept_;
  ossl_unique<EVP_MD_CTX> ctx_;
};

// The thread's Base64 coding context of the streaming coder; each use starts
// with EVP_EncodeInit or EVP_DecodeInit, which reset it completely.
class coder_lease {
 public:
  explicit coder_lease(thread_contexts *t) noexcept;
  ~coder_lease();
  coder_lease(const coder_lease &) = delete;
  coder_lease &operator=(const coder_lease &) = delete;

  EVP_ENCODE_CTX *get() const noexcept { return ctx_.get(); }

 private:
  thread_contexts *kept_;
  ossl_unique<EVP_ENCODE_CTX> ctx_;
};

namespace testing {
// Threads that hold kept contexts right now (for tests that threads which
// end release theirs).
int threads_with_contexts() noexcept;
}  // namespace testing

}  // namespace quillsec::crypto
