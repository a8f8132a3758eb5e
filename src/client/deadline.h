// A point in time on the monotonic clock by which a whole call must end, and
// the share of it that each single wait may take.
#pragma once

#include <chrono>
#include <climits>

namespace quillsec {

class deadline {
 public:
  using clock = std::chrono::steady_clock;

  // No deadline: each wait keeps its own time-out.
  deadline() noexcept : start_(clock::now()) {}

  // Ends ms milliseconds from now; ms <= 0 gives no deadline.
  static deadline after_ms(int ms) noexcept {
    deadline d;
    if (ms > 0) {
      d.set_ = true;
      d.end_ = d.start_ + std::chrono::milliseconds(ms);
    }
    return d;
  }

  bool is_set() const noexcept { return set_; }
  bool expired() const noexcept { return set_ && clock::now() >= end_; }

  // Milliseconds left, rounded up (a wait given them does not end before
  // the deadline); 0 once it has passed; INT_MAX without a deadline.
  int remaining_ms() const noexcept {
    if (!set_) return INT_MAX;
    const auto left = end_ - clock::now();
    if (left <= clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  // The time-out of one wait: timeout_ms, cut to what is left. A negative
  // timeout_ms stays as it is (the wait rejects it).
  int wait_ms(int timeout_ms) const noexcept {
    if (timeout_ms < 0 || !set_) return timeout_ms;
    const int left = remaining_ms();
    return left < timeout_ms ? left : timeout_ms;
  }

  // Milliseconds since the deadline was made (since the call began).
  long long elapsed_ms() const noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start_).count();
  }

  clock::time_point end() const noexcept { return end_; }

 private:
  bool set_ = false;
  clock::time_point start_;
  clock::time_point end_{};
};

}  // namespace quillsec
