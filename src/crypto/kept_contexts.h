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

#include <utility>

#include "crypto/cipher.h"
#include "ossl.h"
#include "platform/platform.h"

namespace quillsec::crypto {

inline constexpr int cipher_kinds = 3;

// What one thread keeps, made at its first call and released by the
// platform when the thread ends. Every cipher context in it has been set up
// for its algorithm.
struct thread_contexts {
  ossl_unique<EVP_CIPHER_CTX> cipher[cipher_kinds];
  ossl_unique<EVP_MD_CTX> md5;
  ossl_unique<EVP_ENCODE_CTX> coder;

  thread_contexts() noexcept;
  thread_contexts(const thread_contexts &) = delete;
  thread_contexts &operator=(const thread_contexts &) = delete;
  ~thread_contexts();
};

// The calling thread's record, made on its first call; null when nothing
// can be kept (no memory, or the thread is ending): every lease then makes
// a context of its own.
thread_contexts *new_thread_record() noexcept;
inline thread_contexts *this_thread() noexcept {
  if (void *p = platform::thread_state_get()) return static_cast<thread_contexts *>(p);
  return new_thread_record();
}

namespace detail {

// Takes the context kept in place (none when there is no record).
template <class T>
ossl_unique<T> take(thread_contexts *t, ossl_unique<T> thread_contexts::*place) noexcept {
  return t != nullptr ? std::move(t->*place) : nullptr;
}
// Keeps p in place if that is empty; otherwise p is freed here.
template <class T>
void give_back(thread_contexts *t, ossl_unique<T> thread_contexts::*place,
               ossl_unique<T> p) noexcept {
  if (t != nullptr && t->*place == nullptr) t->*place = std::move(p);
}

// New contexts; what OpenSSL reports when it cannot make one is dropped.
ossl_unique<EVP_CIPHER_CTX> new_cipher_context() noexcept;
ossl_unique<EVP_MD_CTX> new_digest_context() noexcept;
ossl_unique<EVP_ENCODE_CTX> new_coder_context() noexcept;

}  // namespace detail

// The thread's cipher context of one algorithm, set up once for it with
// PKCS #7 padding switched off (the callers pad and check the padding
// themselves, so that no OpenSSL call fails on bad data); direction, key and
// vector are set per call with EVP_CipherInit_ex(ctx, nullptr, nullptr, key,
// iv, enc).
class cipher_lease {
 public:
  cipher_lease(cipher_kind k, thread_contexts *t) noexcept
      : kind_(k),
        kept_(t),
        ctx_(t != nullptr ? std::move(t->cipher[index()]) : nullptr),
        primed_(ctx_ != nullptr) {
    if (!primed_) ctx_ = detail::new_cipher_context();
  }
  ~cipher_lease() {
    // Only primed contexts are kept.
    if (primed_ && kept_ != nullptr && kept_->cipher[index()] == nullptr)
      kept_->cipher[index()] = std::move(ctx_);
  }
  cipher_lease(const cipher_lease &) = delete;
  cipher_lease &operator=(const cipher_lease &) = delete;

  // Null when no context could be made.
  EVP_CIPHER_CTX *get() const noexcept { return ctx_.get(); }
  // False when the algorithm could not be set on a new context; the lease
  // then holds nothing. Leaves the OpenSSL error queue as it was.
  bool ready() noexcept { return primed_ || prime(); }
  // The context is freed, not given back.
  void discard() noexcept {
    ctx_.reset();
    primed_ = false;
  }

 private:
  int index() const noexcept { return static_cast<int>(kind_); }
  bool prime() noexcept;

  cipher_kind kind_;
  thread_contexts *kept_;
  ossl_unique<EVP_CIPHER_CTX> ctx_;
  bool primed_;
};

// The thread's MD5 digest context, initialised by the caller per use.
class digest_lease {
 public:
  explicit digest_lease(thread_contexts *t) noexcept
      : kept_(t), ctx_(detail::take(t, &thread_contexts::md5)) {
    if (ctx_ == nullptr) ctx_ = detail::new_digest_context();
  }
  ~digest_lease() {
    if (ctx_ != nullptr) detail::give_back(kept_, &thread_contexts::md5, std::move(ctx_));
  }
  digest_lease(const digest_lease &) = delete;
  digest_lease &operator=(const digest_lease &) = delete;

  EVP_MD_CTX *get() const noexcept { return ctx_.get(); }
  // The context is freed, not given back.
  void discard() noexcept { ctx_.reset(); }

 private:
  thread_contexts *kept_;
  ossl_unique<EVP_MD_CTX> ctx_;
};

// The thread's Base64 coding context of the streaming coder; each use starts
// with EVP_EncodeInit or EVP_DecodeInit, which reset it completely.
class coder_lease {
 public:
  explicit coder_lease(thread_contexts *t) noexcept
      : kept_(t), ctx_(detail::take(t, &thread_contexts::coder)) {
    if (ctx_ == nullptr) ctx_ = detail::new_coder_context();
  }
  ~coder_lease() {
    if (ctx_ != nullptr) detail::give_back(kept_, &thread_contexts::coder, std::move(ctx_));
  }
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
