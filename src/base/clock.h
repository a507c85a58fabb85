// Time: an injectable clock, and the time stamps and durations of our files and
// messages.
#ifndef QUARN_BASE_CLOCK_H_
#define QUARN_BASE_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarn {

using WallTime = std::chrono::system_clock::time_point;

// The wall clock, and the pauses that wait on it (a test's clock moves on by
// the pause instead of waiting).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};

// The process-wide clock (the real one unless a test installs another).
Clock& GetClock();
// Installs `c` (not owned; nullptr restores the real clock). Tests only.
void SetClockForTesting(Clock* c);

// The time from now (by the process-wide clock) to `deadline`, rounded up to
// whole milliseconds and at most `cap`; zero once the deadline has come, so
// that a request given it is one not to make.
std::chrono::milliseconds TimeLeft(WallTime deadline, std::chrono::milliseconds cap);

namespace timefmt {

int64_t UnixSeconds(WallTime t);
int64_t UnixMillis(WallTime t);
WallTime FromUnixSeconds(int64_t s);
// The seconds from the Unix time `stamp` to `now`, negative for a stamp after
// `now`, held at the int64 bounds where the difference would pass them: an
// age read from a file is then never undefined and never wraps around.
int64_t SecondsSince(WallTime now, int64_t stamp);

// RFC 3339 in UTC, seconds truncated: "2026-12-12T18:56:00Z".
std::string RFC3339(WallTime t);
// An RFC 3339 time stamp: "YYYY-MM-DDTHH:MM:SS" (the hour may have one
// digit), an optional fraction ("." or "," and digits; those past the ninth
// ignored), then "Z" or "+hh:mm" / "-hh:mm". Errors read "parsing time
// \"<s>\" as \"2006-01-02T15:04:05Z07:00\": <cause>" (cannot parse, a field
// out of range, extra text). Times past the clock's range are held at its ends.
Result<WallTime> ParseRFC3339(std::string_view s);
// Local calendar date "YYYY-MM-DD" (TZ honoured).
std::string LocalDate(WallTime t);
// Local date and time "YYYYMMDD-HHMMSS", seconds truncated (TZ honoured).
std::string LocalStamp(WallTime t);
// A duration as "72h3m0.5s": hours, minutes and seconds with the seconds'
// fraction, its trailing zeros dropped; under a second in "ms", "\u00b5s" or
// "ns" with a fraction as needed; "0s" for zero; a leading "-" when negative.
std::string Duration(std::chrono::nanoseconds d);

}  // namespace timefmt
}  // namespace quarn

#endif  // QUARN_BASE_CLOCK_H_
