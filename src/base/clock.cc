/*
 * Provides the process-wide clock, which tests can swap through an atomic pointer, and the time
 * conversions and text formats built on it. GetClock reads the pointer on each call, so an
 * installed test clock governs every later call, TimeLeft included. The timefmt functions convert
 * time points to and from Unix seconds, format UTC and local stamps through gmtime_r and
 * localtime_r, parse RFC 3339 by hand with civil-date arithmetic, and build durations backwards
 * before reversing them.
 */
#include "base/clock.h"

#include <atomic>
#include <ctime>
#include <limits>
#include <thread>

#include "base/text.h"

namespace quarn {

namespace {

class RealClock : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// Null means the real clock. The release store and acquire load let a thread that sees the pointer
// also see the clock as it was set up before installing.
std::atomic<Clock*> testClock{nullptr};

}  // namespace

Clock& GetClock() {
  Clock* c = testClock.load(std::memory_order_acquire);
  if (c != nullptr) return *c;
  // Created once on first use and never deleted, so it stays usable even during static
  // destruction.
  static RealClock* const kReal = new RealClock();
  return *kReal;
}

void SetClockForTesting(Clock* c) { testClock.store(c, std::memory_order_release); }

std::chrono::milliseconds TimeLeft(WallTime deadline, std::chrono::milliseconds cap) {
  const WallTime now = GetClock().Now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  // The cap is compared before converting, so no rounding is done for far deadlines. With 1.2 ms
  // left this gives 2 ms; with 10 s left and a 500 ms cap it gives 500 ms.
  if (deadline - now >= cap) return cap;
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

namespace timefmt {

namespace {

using std::chrono::duration_cast;
using std::chrono::floor;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so the leap day ends the year and January and February belong to the
  // year before. Check: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  // Rounds the 400-year cycle toward minus infinity for negative years.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // The days before the month in the March-based year: March 0, April 155/5 = 31.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Whether s[i] exists and is a digit.
bool DigitAt(std::string_view s, size_t i) { return i < s.size() && text::IsDigit(s[i]); }

// Reads one or two digits, exactly two when `fixed`.
bool GetNum(std::string_view* s, bool fixed, int* out) {
  // When not `fixed`, a third digit is left for the caller, so hour "123" reads 12 and the ':'
  // check then fails.
  if (!DigitAt(*s, 0)) return false;
  if (!DigitAt(*s, 1)) {
    if (fixed) return false;
    *out = (*s)[0] - '0';
    s->remove_prefix(1);
    return true;
  }
  *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return true;
}

bool Skip(std::string_view* s, char c) {
  if (s->empty() || (*s)[0] != c) return false;
  s->remove_prefix(1);
  return true;
}

std::tm BrokenDownUTC(WallTime t) {
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

std::tm BrokenDownLocal(WallTime t) {
  // tzset makes localtime_r follow the current TZ; it only rereads the zone
  // when TZ changed.
  tzset();
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Writes the last `prec` digits of *v as a fraction, trailing zeros dropped,
// to the reversed *rev, and leaves the whole part in *v.
void FmtFrac(std::string* rev, uint64_t* v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(*v % 10);
    print = print || digit != 0;
    if (print) rev->push_back(static_cast<char>('0' + digit));
    *v /= 10;
  }
  if (print) rev->push_back('.');
}

void FmtInt(std::string* rev, uint64_t v) {
  // Without this the loop would push nothing for zero.
  if (v == 0) {
    rev->push_back('0');
    return;
  }
  while (v > 0) {
    rev->push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

int64_t UnixSeconds(WallTime t) {
  return floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t UnixMillis(WallTime t) {
  return floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallTime FromUnixSeconds(int64_t s) { return WallTime(std::chrono::seconds(s)); }

int64_t SecondsSince(WallTime now, int64_t stamp) {
  int64_t age = 0;
  if (__builtin_sub_overflow(UnixSeconds(now), stamp, &age)) {
    // Overflow only happens for far stamps; a very negative stamp means a huge age, so the result
    // is held at max.
    return stamp < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return age;
}

std::string RFC3339(WallTime t) {
  std::tm tm = BrokenDownUTC(t);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Result<WallTime> ParseRFC3339(std::string_view s) {
  const std::string quoted = "parsing time \"" + std::string(s) + "\" as \"2006-01-02T15:04:05Z07:00\"";
  const Error bad(quoted + ": cannot parse");
  std::string_view v = s;
  // YYYY-MM-DDTHH:MM:SS
  if (!DigitAt(v, 0) || !DigitAt(v, 1) || !DigitAt(v, 2) || !DigitAt(v, 3)) return bad;
  int year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  v.remove_prefix(4);
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Skip(&v, '-') || !GetNum(&v, true, &month)) return bad;
  // Month is checked at once, but day is checked only after the whole text parses, since its limit
  // needs year and month.
  if (month < 1 || month > 12) return Error(quoted + ": month out of range");
  if (!Skip(&v, '-') || !GetNum(&v, true, &day)) return bad;
  if (!Skip(&v, 'T') || !GetNum(&v, false, &hour)) return bad;
  if (hour > 23) return Error(quoted + ": hour out of range");
  if (!Skip(&v, ':') || !GetNum(&v, true, &minute)) return bad;
  if (minute > 59) return Error(quoted + ": minute out of range");
  if (!Skip(&v, ':') || !GetNum(&v, true, &second)) return bad;
  if (second > 59) return Error(quoted + ": second out of range");
  // Optional fraction: '.' or ',' and at least one digit; digits past the
  // ninth are ignored.
  int64_t nanos = 0;
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && DigitAt(v, 1)) {
    size_t n = 1;
    // The first digit is worth tenths of a second in nanoseconds, so ".5" gives 500000000. After
    // nine digits the scale is 0 and further digits are only skipped.
    int64_t scale = 100000000;
    while (DigitAt(v, n)) {
      if (scale > 0) {
        nanos += (v[n] - '0') * scale;
        scale /= 10;
      }
      ++n;
    }
    v.remove_prefix(n);
  }
  // Zone: 'Z' or ±hh:mm.
  int64_t offset = 0;
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    // Needs all six characters of "+hh:mm"; digits are checked by GetNum below.
    if (v.size() < 6 || v[3] != ':' || (v[0] != '+' && v[0] != '-')) return bad;
    std::string_view hh = v.substr(1, 2);
    std::string_view mm = v.substr(4, 2);
    int oh = 0, om = 0;
    if (!GetNum(&hh, true, &oh) || !GetNum(&mm, true, &om)) return bad;
    if (oh > 24) return Error(quoted + ": time zone offset hour out of range");
    if (om > 60) return Error(quoted + ": time zone offset minute out of range");
    // Subtracted in the seconds sum below, so 10:00+02:00 becomes 08:00Z.
    offset = (oh * 60 + om) * 60;
    if (v[0] == '-') offset = -offset;
    v.remove_prefix(6);
  }
  if (!v.empty()) return Error(quoted + ": extra text: \"" + std::string(v) + "\"");
  if (day < 1 || day > DaysIn(month, year)) return Error(quoted + ": day out of range");

  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The clock's range (about 1678 to 2262 with nanosecond ticks) is narrower
  // than the years the text can name: saturate, which keeps comparisons right.
  using Rep = WallTime::duration::rep;
  constexpr int64_t kTicksPerSecond = WallTime::duration::period::den / WallTime::duration::period::num;
  // One second below the limit, so adding the sub-second nanos cannot overflow the tick count.
  constexpr int64_t kMaxSecs = std::numeric_limits<Rep>::max() / kTicksPerSecond - 1;
  if (secs > kMaxSecs) return WallTime::max();
  if (secs < -kMaxSecs) return WallTime::min();
  auto d = std::chrono::seconds(secs) +
           duration_cast<WallTime::duration>(std::chrono::nanoseconds(nanos));
  return WallTime(duration_cast<WallTime::duration>(d));
}

std::string LocalDate(WallTime t) {
  std::tm tm = BrokenDownLocal(t);
  char buf[32];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string LocalStamp(WallTime t) {
  std::tm tm = BrokenDownLocal(t);
  char buf[48];
  snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string Duration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negating as unsigned keeps INT64_MIN defined.
  uint64_t u = neg ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string rev;  // built from the last character to the first
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    rev.push_back('s');
    // The unit follows the size: 1500 ns takes precision 3 and prints "1.5µs".
    if (u < 1000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes go in reversed because the whole string is reversed at the end.
      rev.append("\xB5\xC2");  // U+00B5, reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    FmtFrac(&rev, &u, prec);
    FmtInt(&rev, u);
  } else {
    // For 3723.5 s this gives ".5", then 3, 2 and 1: "1h2m3.5s". Lower fields are still printed
    // when zero, so 60 s gives "1m0s".
    rev.push_back('s');
    FmtFrac(&rev, &u, 9);
    FmtInt(&rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      FmtInt(&rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        FmtInt(&rev, u);
      }
    }
  }
  // Pushed last so it comes first after the reversal.
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace timefmt
}  // namespace quarn
