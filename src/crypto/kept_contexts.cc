/*
 * Makes the per-thread records and the OpenSSL contexts that leases borrow from them. A new record
 * is registered with the platform together with the function that deletes it, and starts out
 * empty. A lease that finds nothing kept gets a new context from here, and a cipher lease must
 * also prime it before it can be kept.
 */
#include "crypto/kept_contexts.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <atomic>
#include <new>

#include "crypto/errors.h"

namespace quillsec::crypto {
namespace {

// Relaxed order is enough: the count guards no other data.
constinit std::atomic<int> holding_threads{0};

void release(void *p) {
  delete static_cast<thread_contexts *>(p);
}

template <class T, T *(*make)()>
ossl_unique<T> fresh() noexcept {
  error_queue_guard errors;
  ossl_unique<T> p(make());
  if (p == nullptr) errors.failed();
  return p;
}

}  // namespace

thread_contexts::thread_contexts() noexcept {
  holding_threads.fetch_add(1, std::memory_order_relaxed);
}

thread_contexts::~thread_contexts() {
  holding_threads.fetch_sub(1, std::memory_order_relaxed);
}

thread_contexts *new_thread_record() noexcept {
  auto *t = new (std::nothrow) thread_contexts;
  // A record the platform did not take would have nobody to release it, so it is deleted and the
  // caller gets null.
  if (t != nullptr && !platform::thread_state_set(t, release)) {
    delete t;
    t = nullptr;
  }
  return t;
}

namespace detail {

ossl_unique<EVP_CIPHER_CTX> new_cipher_context() noexcept {
  return fresh<EVP_CIPHER_CTX, EVP_CIPHER_CTX_new>();
}
ossl_unique<EVP_MD_CTX> new_digest_context() noexcept {
  return fresh<EVP_MD_CTX, EVP_MD_CTX_new>();
}
ossl_unique<EVP_ENCODE_CTX> new_coder_context() noexcept {
  return fresh<EVP_ENCODE_CTX, EVP_ENCODE_CTX_new>();
}

}  // namespace detail

bool cipher_lease::prime() noexcept {
  if (ctx_ == nullptr) return false;
  // The algorithm once, without key or vector; each call then sets both.
  // Padding is switched off in the cipher itself: the flag that
  // EVP_CIPHER_CTX_set_padding sets would make every later re-keying set it
  // again.
  error_queue_guard errors;
  unsigned int padding = 0;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &padding),
                               OSSL_PARAM_construct_end()};
  const EVP_CIPHER *c = cipher(kind_);
  // The final 1 (encrypt) is only a placeholder, as the direction is set again with each key.
  if (c == nullptr || EVP_CipherInit_ex(ctx_.get(), c, nullptr, nullptr, nullptr, 1) != 1 ||
      EVP_CIPHER_CTX_set_params(ctx_.get(), params) != 1) {
    errors.failed();
    // Frees the half-prepared context, so the lease's destructor has nothing to keep.
    discard();
    return false;
  }
  primed_ = true;
  return true;
}

namespace testing {

int threads_with_contexts() noexcept {
  return holding_threads.load(std::memory_order_relaxed);
}

}  // namespace testing
}  // namespace quillsec::crypto
