// The clock tests install (SetClockForTesting): wall time that moves only when
// told to, and a Sleep that moves it on by the pause instead of waiting. Safe
// to read from other threads, such as a sweep thread of the code under test.
#ifndef QUARN_TESTS_SUPPORT_FAKE_CLOCK_H_
#define QUARN_TESTS_SUPPORT_FAKE_CLOCK_H_

#include <atomic>
#include <chrono>

#include "base/clock.h"

namespace quarn::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime()) : now_(start.time_since_epoch()) {}
  WallTime Now() override { return WallTime(now_.load()); }
  void Sleep(std::chrono::milliseconds d) override { Advance(d); }
  void Advance(std::chrono::nanoseconds d) {
    now_ = now_.load() + std::chrono::duration_cast<WallTime::duration>(d);
  }
  void Set(WallTime t) { now_ = t.time_since_epoch(); }

 private:
  std::atomic<WallTime::duration> now_;
};

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_FAKE_CLOCK_H_
