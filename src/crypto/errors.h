// Keeps the calling thread's OpenSSL error queue as the caller left it: the
// entries that OpenSSL adds during one of our calls are dropped when the
// guard goes out of scope, after the call has logged what it needs.
#pragma once

#include <openssl/err.h>

namespace quillsec::crypto {

class error_queue_guard {
 public:
  error_queue_guard() noexcept { ERR_set_mark(); }
  ~error_queue_guard() { ERR_pop_to_mark(); }
  error_queue_guard(const error_queue_guard &) = delete;
  error_queue_guard &operator=(const error_queue_guard &) = delete;
};

}  // namespace quillsec::crypto
