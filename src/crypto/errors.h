// Keeps the calling thread's OpenSSL error queue as the caller left it: the
// entries that OpenSSL adds during a failing call of ours are dropped when
// the guard goes out of scope, after the call has logged what it needs.
#pragma once

#include <openssl/err.h>

namespace quillsec::crypto {

class error_queue_guard {
 public:
  // Marking the queue costs about as much as a small cipher call, so it is
  // marked only when it already holds entries; an empty queue is simply
  // emptied again after a failure.
  error_queue_guard() noexcept : marked_(ERR_peek_last_error() != 0) {
    if (marked_) ERR_set_mark();
  }
  ~error_queue_guard() {
    if (marked_) {
      ERR_pop_to_mark();
    } else if (failed_) {
      ERR_clear_error();
    }
  }
  error_queue_guard(const error_queue_guard &) = delete;
  error_queue_guard &operator=(const error_queue_guard &) = delete;

  // The call fails: what OpenSSL added goes when the guard does.
  void failed() noexcept { failed_ = true; }

 private:
  bool marked_;
  bool failed_ = false;
};

}  // namespace quillsec::crypto
