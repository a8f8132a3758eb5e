#include "crypto/kept_contexts.h"

#include <atomic>
#include <utility>

namespace quillsec::crypto {
namespace {

constinit std::atomic<int> holding_threads{0};

constexpr int cipher_kinds = 3;

// What one thread keeps. Destroyed when the thread ends (the main thread's
// at exit); a call after that, from a later destructor of the same thread,
// still works but keeps nothing.
struct thread_contexts {
  EVP_CIPHER_CTX *cipher[cipher_kinds] = {};
  EVP_MD_CTX *md5 = nullptr;
  EVP_ENCODE_CTX *coder = nullptr;
  bool counted = false;
  bool ended = false;

  thread_contexts() = default;
  thread_contexts(const thread_contexts &) = delete;
  thread_contexts &operator=(const thread_contexts &) = delete;
  ~thread_contexts() {
    ended = true;
    for (EVP_CIPHER_CTX *&c : cipher) EVP_CIPHER_CTX_free(std::exchange(c, nullptr));
    EVP_MD_CTX_free(std::exchange(md5, nullptr));
    EVP_ENCODE_CTX_free(std::exchange(coder, nullptr));
    if (counted) holding_threads.fetch_sub(1, std::memory_order_relaxed);
  }

  // Takes the kept object out of its place, leaving null.
  template <class T>
  T *take(T *&place) noexcept {
    return std::exchange(place, nullptr);
  }
  // Puts p back into an empty place; true when kept, false when the caller
  // must free it.
  template <class T>
  bool give_back(T *&place, T *p) noexcept {
    if (ended || place != nullptr) return false;
    place = p;
    if (!counted) {
      counted = true;
      holding_threads.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  }
};

thread_local thread_contexts kept;

int index(cipher_kind k) noexcept {
  return static_cast<int>(k);
}

}  // namespace

cipher_lease::cipher_lease(cipher_kind k) noexcept
    : kind_(k), ctx_(kept.take(kept.cipher[index(k)])), primed_(ctx_ != nullptr) {
  // Only primed contexts are kept.
  if (ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
}

bool cipher_lease::ready() noexcept {
  if (ctx_ == nullptr) return false;
  if (primed_) return true;
  // The algorithm once, without key or vector; each call then sets both.
  if (EVP_CipherInit_ex(ctx_, cipher(kind_), nullptr, nullptr, nullptr, 1) != 1) {
    discard();
    return false;
  }
  primed_ = true;
  return true;
}

void cipher_lease::discard() noexcept {
  EVP_CIPHER_CTX_free(std::exchange(ctx_, nullptr));
  primed_ = false;
}

cipher_lease::~cipher_lease() {
  if (ctx_ == nullptr) return;
  if (!primed_ || !kept.give_back(kept.cipher[index(kind_)], ctx_)) EVP_CIPHER_CTX_free(ctx_);
}

digest_lease::digest_lease() noexcept : ctx_(kept.take(kept.md5)) {
  if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
}

void digest_lease::discard() noexcept {
  EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
}

digest_lease::~digest_lease() {
  if (ctx_ != nullptr && !kept.give_back(kept.md5, ctx_)) EVP_MD_CTX_free(ctx_);
}

coder_lease::coder_lease() noexcept : ctx_(kept.take(kept.coder)) {
  if (ctx_ == nullptr) ctx_ = EVP_ENCODE_CTX_new();
}

coder_lease::~coder_lease() {
  if (ctx_ != nullptr && !kept.give_back(kept.coder, ctx_)) EVP_ENCODE_CTX_free(ctx_);
}

namespace testing {

int threads_with_contexts() noexcept {
  return holding_threads.load(std::memory_order_relaxed);
}

}  // namespace testing
}  // namespace quillsec::crypto
