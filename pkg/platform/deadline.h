#pragma once
// The run's single deadline: a point on the monotonic clock, created once by
// the command and shared read-only by every collection task and process.

#include <chrono>

namespace platform {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(Clock::time_point at) : at_(at) {}

  // A deadline `d` from now; a negative `d` gives one already passed.
  static Deadline After(std::chrono::nanoseconds d) { return Deadline(Clock::now() + d); }

  Clock::time_point At() const { return at_; }
  bool Expired() const { return Clock::now() >= at_; }

  // Time left until the deadline, zero once it has passed.
  std::chrono::nanoseconds Remaining() const {
    auto left = at_ - Clock::now();
    return left > Clock::duration::zero()
               ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
               : std::chrono::nanoseconds::zero();
  }

 private:
  Clock::time_point at_;
};

}  // namespace platform
