#include "crypto/kept_contexts.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <atomic>
#include <new>
#include <utility>

#include "crypto/errors.h"
#include "platform/platform.h"

namespace quillsec::crypto {
namespace {

constinit std::atomic<int> holding_threads{0};

constexpr int cipher_kinds = 3;

}  // namespace

// What one thread keeps, made at its first call and released by the
// platform when the thread ends.
struct thread_contexts {
  ossl_unique<EVP_CIPHER_CTX> cipher[cipher_kinds];
  ossl_unique<EVP_MD_CTX> md5;
  ossl_unique<EVP_ENCODE_CTX> coder;

  thread_contexts() noexcept { holding_threads.fetch_add(1, std::memory_order_relaxed); }
  thread_contexts(const thread_contexts &) = delete;
  thread_contexts &operator=(const thread_contexts &) = delete;
  ~thread_contexts() { holding_threads.fetch_sub(1, std::memory_order_relaxed); }
};

namespace {

void release(void *p) {
  delete static_cast<thread_contexts *>(p);
}

// Takes the object kept in place (none when there is no record).
template <class T>
ossl_unique<T> take(thread_contexts *t, ossl_unique<T> thread_contexts::*place) noexcept {
  return t != nullptr ? std::move(t->*place) : nullptr;
}
ossl_unique<EVP_CIPHER_CTX> take_cipher(thread_contexts *t, cipher_kind k) noexcept {
  return t != nullptr ? std::move(t->cipher[static_cast<int>(k)]) : nullptr;
}

// Keeps p in place if that is empty; otherwise p is freed here.
template <class T>
void give_back(ossl_unique<T> &place, ossl_unique<T> p) noexcept {
  if (place == nullptr) place = std::move(p);
}

// A new context; what OpenSSL reports when it cannot make one is dropped.
template <class T, T *(*make)()>
ossl_unique<T> fresh() noexcept {
  error_queue_guard errors;
  ossl_unique<T> p(make());
  if (p == nullptr) errors.failed();
  return p;
}

}  // namespace

thread_contexts *this_thread() noexcept {
  if (void *p = platform::thread_state_get()) return static_cast<thread_contexts *>(p);
  auto *t = new (std::nothrow) thread_contexts;
  if (t != nullptr && !platform::thread_state_set(t, release)) {
    delete t;
    t = nullptr;
  }
  return t;
}

cipher_lease::cipher_lease(cipher_kind k, thread_contexts *t) noexcept
    : kind_(k), kept_(t), ctx_(take_cipher(t, k)), primed_(ctx_ != nullptr) {
  // Only primed contexts are kept.
  if (ctx_ == nullptr) ctx_ = fresh<EVP_CIPHER_CTX, EVP_CIPHER_CTX_new>();
}

bool cipher_lease::ready() noexcept {
  if (ctx_ == nullptr) return false;
  if (primed_) return true;
  // The algorithm once, without key or vector; each call then sets both.
  // Padding is switched off in the cipher itself: the flag that
  // EVP_CIPHER_CTX_set_padding sets would make every later re-keying set it
  // again.
  error_queue_guard errors;
  unsigned int padding = 0;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &padding),
                               OSSL_PARAM_construct_end()};
  const EVP_CIPHER *c = cipher(kind_);
  if (c == nullptr || EVP_CipherInit_ex(ctx_.get(), c, nullptr, nullptr, nullptr, 1) != 1 ||
      EVP_CIPHER_CTX_set_params(ctx_.get(), params) != 1) {
    errors.failed();
    discard();
    return false;
  }
  primed_ = true;
  return true;
}

void cipher_lease::discard() noexcept {
  ctx_.reset();
  primed_ = false;
}

cipher_lease::~cipher_lease() {
  if (ctx_ != nullptr && primed_ && kept_ != nullptr)
    give_back(kept_->cipher[static_cast<int>(kind_)], std::move(ctx_));
}

digest_lease::digest_lease(thread_contexts *t) noexcept
    : kept_(t), ctx_(take(t, &thread_contexts::md5)) {
  if (ctx_ == nullptr) ctx_ = fresh<EVP_MD_CTX, EVP_MD_CTX_new>();
}

void digest_lease::discard() noexcept {
  ctx_.reset();
}

digest_lease::~digest_lease() {
  if (ctx_ != nullptr && kept_ != nullptr) give_back(kept_->md5, std::move(ctx_));
}

coder_lease::coder_lease(thread_contexts *t) noexcept
    : kept_(t), ctx_(take(t, &thread_contexts::coder)) {
  if (ctx_ == nullptr) ctx_ = fresh<EVP_ENCODE_CTX, EVP_ENCODE_CTX_new>();
}

coder_lease::~coder_lease() {
  if (ctx_ != nullptr && kept_ != nullptr) give_back(kept_->coder, std::move(ctx_));
}

namespace testing {

int threads_with_contexts() noexcept {
  return holding_threads.load(std::memory_order_relaxed);
}

}  // namespace testing
}  // namespace quillsec::crypto
