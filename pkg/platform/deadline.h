#pragma once
// The run's single deadline: a point on the monotonic clock, created once by
// the command and shared read-only by every collection task and process.

#include <chrono>

namespace platform {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(Clock::time_point at) : at_(at) {}

  // A deadline `d` from now; a negative `d` gives one already passed. Spans
  // beyond the clock's range give its first or last point instead.
  static Deadline After(std::chrono::nanoseconds d) {
    const Clock::time_point now = Clock::now();
    const auto since = now.time_since_epoch();
    const auto step = std::chrono::duration_cast<Clock::duration>(d);
    if (step > Clock::duration::zero() && since > Clock::duration::max() - step) {
      return Deadline(Clock::time_point::max());
    }
    if (step < Clock::duration::zero() && since < Clock::duration::min() - step) {
      return Deadline(Clock::time_point::min());
    }
    return Deadline(now + step);
  }

  Clock::time_point At() const { return at_; }
  bool Expired() const { return Clock::now() >= at_; }

  // Time left until the deadline, zero once it has passed.
  std::chrono::nanoseconds Remaining() const {
    const Clock::time_point now = Clock::now();
    // Compared first: at_ - now could overflow for a deadline at the clock's start.
    if (now >= at_) return std::chrono::nanoseconds::zero();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at_ - now);
  }

 private:
  Clock::time_point at_;
};

}  // namespace platform
