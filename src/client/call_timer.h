// The time budget of one request: a time-out for each wait and, optionally,
// a deadline for the whole call on the monotonic clock.
#pragma once

#include <chrono>
#include <climits>

namespace quillsec {

class call_timer {
 public:
  using clock = std::chrono::steady_clock;

  // Every wait gets timeout_ms; no deadline.
  explicit call_timer(int timeout_ms) noexcept : timeout_ms_(timeout_ms) {}
  // Every wait gets timeout_ms, or the time left until deadline when that
  // is less.
  call_timer(int timeout_ms, clock::time_point deadline) noexcept
      : timeout_ms_(timeout_ms), deadline_(deadline), has_deadline_(true) {}

  int timeout_ms() const noexcept { return timeout_ms_; }
  bool has_deadline() const noexcept { return has_deadline_; }
  clock::time_point deadline() const noexcept { return deadline_; }

  // Milliseconds until the deadline, rounded up so that a wait never ends
  // before it; 0 once it has passed. INT_MAX without a deadline.
  int left_ms() const noexcept {
    if (!has_deadline_) return INT_MAX;
    const auto left = deadline_ - clock::now();
    if (left <= clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  // What the next wait may take: min(timeout_ms, time left). A negative
  // timeout_ms stays as it is (the wait refuses it at once).
  int wait_ms() const noexcept {
    if (timeout_ms_ < 0 || !has_deadline_) return timeout_ms_;
    const int left = left_ms();
    return left < timeout_ms_ ? left : timeout_ms_;
  }

  // True once the call's deadline has passed (never without one).
  bool deadline_passed() const noexcept { return has_deadline_ && clock::now() >= deadline_; }

 private:
  int timeout_ms_;
  clock::time_point deadline_{};
  bool has_deadline_ = false;
};

}  // namespace quillsec
