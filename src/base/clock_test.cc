/*
 * Tests the clock seam and the timefmt helpers. An injected FakeClock replaces the process clock
 * through SetClockForTesting, and each test that installs one clears it again with nullptr before
 * it ends. The other tests pin down how timefmt converts, formats and parses times. That covers
 * truncation toward the earlier second, clamping at the int64 bounds, and the local date and stamp
 * under different TZ values. The LocalDateTest fixture saves TZ before each test and restores it
 * afterwards, so a zone set by one case cannot leak into later tests.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>

#include "tests/support/fake_clock.h"
#include "tests/support/scoped_env.h"

namespace quarn {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kStamp = 1797101760;  // 2026-12-12T18:56:00Z

// Builds a WallTime `secs` whole seconds plus `nanos` nanoseconds after the Unix epoch. A negative
// `nanos` reaches back before the given second, so At(0, -1) is one nanosecond before the epoch.
WallTime At(int64_t secs, int64_t nanos = 0) {
  return timefmt::FromUnixSeconds(secs) + std::chrono::duration_cast<WallTime::duration>(nanoseconds(nanos));
}

TEST(ClockTest, InjectedClock) {
  quarn::testing::FakeClock fake(At(kStamp));
  // From here GetClock() returns the fake, so Sleep advances the fake's time instead of blocking.
  SetClockForTesting(&fake);
  EXPECT_EQ(GetClock().Now(), At(kStamp));
  GetClock().Sleep(milliseconds(250));
  // The sleep shows on the fake itself: its time moved forward by exactly the 250 ms asked for.
  EXPECT_EQ(fake.Now(), At(kStamp) + milliseconds(250));
  SetClockForTesting(nullptr);
  // With the fake removed the real clock is back. The check only asks for a time later than ten
  // 365-day years before kStamp, so it holds on any machine with a plausible clock.
  EXPECT_GT(timefmt::UnixSeconds(GetClock().Now()), kStamp - 10 * 365 * 86400);
}

TEST(ClockTest, TimeLeftUntilADeadline) {
  quarn::testing::FakeClock fake(At(kStamp));
  SetClockForTesting(&fake);
  const milliseconds cap(3000);
  // A deadline equal to now, or one already past as on the next line, leaves nothing: the result
  // stops at zero rather than going negative.
  EXPECT_EQ(TimeLeft(At(kStamp), cap), milliseconds(0));
  EXPECT_EQ(TimeLeft(At(kStamp) - seconds(1), cap), milliseconds(0));
  // A deadline 1.2 ms ahead (1200000 ns) gives 2 ms, not 1: the partial millisecond is rounded up.
  EXPECT_EQ(TimeLeft(At(kStamp, 1200000), cap), milliseconds(2));  // rounded up
  EXPECT_EQ(TimeLeft(At(kStamp) + milliseconds(2500), cap), milliseconds(2500));
  // Nine seconds ahead exceeds the 3000 ms cap, so the cap is returned; the next line checks that
  // the farthest WallTime also yields the cap.
  EXPECT_EQ(TimeLeft(At(kStamp) + seconds(9), cap), cap);
  EXPECT_EQ(TimeLeft(WallTime::max(), cap), cap);
  SetClockForTesting(nullptr);
}

TEST(TimefmtTest, UnixAndRFC3339Truncate) {
  EXPECT_EQ(timefmt::RFC3339(At(kStamp)), "2026-12-12T18:56:00Z");
  // A fraction never rounds the text up: 999999999 ns still prints the whole second it belongs to.
  EXPECT_EQ(timefmt::RFC3339(At(kStamp, 999999999)), "2026-12-12T18:56:00Z");
  EXPECT_EQ(timefmt::RFC3339(At(0)), "1970-01-01T00:00:00Z");
  // Half a second before the epoch lies in the second that starts at -1, so formatting and
  // UnixSeconds take the floor, not the value toward zero.
  EXPECT_EQ(timefmt::RFC3339(At(-1, 500000000)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(timefmt::UnixSeconds(At(kStamp, 999999999)), kStamp);
  EXPECT_EQ(timefmt::UnixMillis(At(kStamp, 999999999)), kStamp * 1000 + 999);
  EXPECT_EQ(timefmt::UnixSeconds(At(-1, 500000000)), -1);
  // One nanosecond before the epoch is millisecond -1 for the same reason: flooring, so a negative
  // instant never rounds up to 0.
  EXPECT_EQ(timefmt::UnixMillis(At(0, -1)), -1);
}

// SecondsSince yields now minus stamp in seconds, held to the int64 range instead of wrapping.
TEST(TimefmtTest, SecondsSinceHoldsAtTheBounds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Worked through: -1 - kMin is exactly kMax and -1 - kMax is exactly kMin, so both fit. 0 - kMin
  // is one past kMax and -2 - kMax is one below kMin, so both are held at the bound.
  struct Case {
    int64_t now, stamp, want;
  } cases[] = {
      {kStamp, kStamp - 300, 300},
      {kStamp, kStamp + 5, -5},
      {kStamp, kMax, kStamp - kMax},
      {-1, kMin, kMax},  // the bounds themselves, reached exactly
      {-1, kMax, kMin},
      {0, kMin, kMax},  // past the upper bound
      {kStamp, kMin, kMax},
      {-2, kMax, kMin},  // past the lower bound
  };
  for (const Case& c : cases) {
    // Both inputs are streamed on failure to show which case broke.
    EXPECT_EQ(timefmt::SecondsSince(At(c.now), c.stamp), c.want) << c.now << " " << c.stamp;
  }
}

// Accepted: a numeric offset, subtracted from the local time (+01:00 gives kStamp - 3600), with
// offset hours up to 24 and minutes up to 60; a one-digit hour; '.' or ',' before a fraction, with
// digits past the ninth dropped, not rounded. Rejected: lower-case T or Z; a space for T; missing
// seconds or zone; an offset without its colon or with one hour digit; trailing text; an empty
// fraction; out-of-range fields; leap days outside leap years; short fields; a signed year.
TEST(TimefmtTest, ParseRFC3339) {
  struct Case {
    const char* text;
    std::optional<int64_t> secs;  // nullopt: rejected
    // Nanoseconds expected from the fraction; cases without one leave it 0.
    int64_t nanos = 0;
  } cases[] = {
      {"2026-12-12T18:56:00Z", kStamp},
      {"2026-12-12T18:56:00+01:00", kStamp - 3600},
      {"2026-12-12T18:56:00-01:30", kStamp + 5400},
      {"2026-12-12T18:56:00+00:00", kStamp},
      {"2026-12-12T18:56:00-00:00", kStamp},
      {"2026-12-12T18:56:00+24:00", kStamp - 86400},
      {"2026-12-12T18:56:00+00:60", kStamp - 3600},
      {"2026-12-12T8:56:00Z", kStamp - 10 * 3600},  // one-digit hour
      {"2026-12-12T18:56:00.5Z", kStamp, 500000000},
      {"2026-12-12T18:56:00,25Z", kStamp, 250000000},
      {"2026-12-12T18:56:00.000000001Z", kStamp, 1},
      {"2026-12-12T18:56:00.1234567899999Z", kStamp, 123456789},
      {"2026-12-12T18:56:00.5+01:00", kStamp - 3600, 500000000},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2000-02-29T00:00:00Z", 951782400},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"", std::nullopt},
      {"2026-12-12t18:56:00Z", std::nullopt},
      {"2026-12-12T18:56:00z", std::nullopt},
      {"2026-12-12 18:56:00Z", std::nullopt},
      {"2026-12-12T18:56Z", std::nullopt},
      {"2026-12-12T18:56:00", std::nullopt},
      {"2026-12-12T18:56:00+0100", std::nullopt},
      {"2026-12-12T18:56:00+01", std::nullopt},
      {"2026-12-12T18:56:00 +01:00", std::nullopt},
      {"2026-12-12T18:56:00+25:00", std::nullopt},
      {"2026-12-12T18:56:00+00:61", std::nullopt},
      {"2026-12-12T18:56:00+1:00", std::nullopt},
      {"2026-12-12T18:56:00Z ", std::nullopt},
      {"2026-12-12T18:56:00ZZ", std::nullopt},
      {"2026-12-12T18:56:00.Z", std::nullopt},
      {"2026-12-12T18:56:00.", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-04-00T00:00:00Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2026-12-12T24:00:00Z", std::nullopt},
      {"2026-12-12T18:60:00Z", std::nullopt},
      {"2026-12-12T18:56:60Z", std::nullopt},
      {"2026-12-12T123:56:00Z", std::nullopt},
      {"2026-12-12T18:5:00Z", std::nullopt},
      {"2026-1-12T18:56:00Z", std::nullopt},
      {"2026-12-1T18:56:00Z", std::nullopt},
      {"26-12-12T18:56:00Z", std::nullopt},
      {"+2026-12-12T18:56:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = timefmt::ParseRFC3339(c.text);
    // A rejected case only needs an error; its message is not compared.
    if (!c.secs) {
      EXPECT_FALSE(r.ok()) << c.text;
      continue;
    }
    // ASSERT rather than EXPECT ends the test at the first wrongly rejected text, before *r would
    // be read from a failed result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, At(*c.secs, c.nanos)) << c.text;
  }
}

// The latest and earliest four-digit-year texts still parse, and their results keep their order
// against ordinary instants: one after kStamp, the other before the epoch.
TEST(TimefmtTest, ParseRFC3339BeyondClockRangeKeepsOrder) {
  auto far = timefmt::ParseRFC3339("9999-12-31T23:59:59Z");
  ASSERT_TRUE(far.ok());
  EXPECT_GT(*far, At(kStamp));
  auto early = timefmt::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(early.ok());
  EXPECT_LT(*early, At(0));
}

// Zero prints as "0s". Under 1000 ns a duration prints in nanoseconds; below a second it uses the
// next units up, with a decimal fraction trimmed of trailing zeros. From one minute it prints
// minutes and seconds, from one hour hours as well, with zero parts kept, as in "1h0m0s". A
// negative value gets a leading '-', and both int64 extremes print in full.
TEST(TimefmtTest, Duration) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\xC2\xB5s"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {std::chrono::microseconds(1500), "1.5ms"},
      {milliseconds(999), "999ms"},
      {seconds(15), "15s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {seconds(3600), "1h0m0s"},
      {milliseconds(1500), "1.5s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(1), "-1ns"},
      {seconds(3723) + milliseconds(4), "1h2m3.004s"},
      {std::chrono::hours(100), "100h0m0s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(timefmt::Duration(c.d), c.want) << c.d.count();
}

// The fixture saves TZ before each test and puts it back afterwards.
class LocalDateTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_.Save("TZ"); }
  void TearDown() override {
    saved_.Restore();
    // tzset makes the C library reread the restored TZ. Without it, local-time conversions later
    // in the process could still use the zone the last case set.
    tzset();
  }
  quarn::testing::EnvSaver saved_;
};

TEST_F(LocalDateTest, FollowsTZ) {
  // The zone cases need the system zone database; without the Tokyo file the test is skipped, not
  // failed.
  if (access("/usr/share/zoneinfo/Asia/Tokyo", R_OK) != 0) GTEST_SKIP() << "no zone data";
  const WallTime late = At(kStamp + 4 * 3600 + 30 * 60);  // 2026-12-12T23:26:00Z
  const WallTime early = At(kStamp - 17 * 3600);          // 2026-12-12T01:56:00Z
  struct Case {
    const char* tz;
    const char* late;
    const char* early;
  } cases[] = {
      {"Asia/Tokyo", "2026-12-13", "2026-12-12"},
      {":Asia/Tokyo", "2026-12-13", "2026-12-12"},
      {"America/Los_Angeles", "2026-12-12", "2026-12-11"},
      {"UTC", "2026-12-12", "2026-12-12"},
      {"", "2026-12-12", "2026-12-12"},
      {"No/Such_Zone", "2026-12-12", "2026-12-12"},
  };
  // A leading ':' names the same zone. An empty TZ and an unknown zone name both give the UTC
  // date, as the expectations show.
  for (const auto& c : cases) {
    // There is no tzset call here: the expectations rely on LocalDate following each new TZ value
    // by itself.
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(timefmt::LocalDate(late), c.late) << c.tz;
    EXPECT_EQ(timefmt::LocalDate(early), c.early) << c.tz;
  }
}

// LocalStamp writes local time as eight date digits, a dash and six time digits, dropping any
// fraction of a second.
TEST_F(LocalDateTest, StampFollowsTZAndTruncates) {
  if (access("/usr/share/zoneinfo/Asia/Tokyo", R_OK) != 0) GTEST_SKIP() << "no zone data";
  const WallTime late = At(kStamp + 4 * 3600 + 30 * 60 + 7, 999999999);  // 2026-12-12T23:26:07.999Z
  const WallTime early = At(kStamp - 17 * 3600 - 60);                     // 2026-12-12T01:55:00Z
  struct Case {
    const char* tz;
    const char* late;
    const char* early;
  } cases[] = {
      {"Asia/Tokyo", "20261213-082607", "20261212-105500"},
      {"America/Los_Angeles", "20261212-152607", "20261211-175500"},
      {"", "20261212-232607", "20261212-015500"},
      {"No/Such_Zone", "20261212-232607", "20261212-015500"},
  };
  // Tokyo, nine hours ahead of UTC, moves the late instant into the next day. Los Angeles, eight
  // hours behind at this time of year, moves the early one into the previous day.
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(timefmt::LocalStamp(late), c.late) << c.tz;
    EXPECT_EQ(timefmt::LocalStamp(early), c.early) << c.tz;
  }
  // The pre-epoch case runs under UTC so that its expected text depends on no zone.
  setenv("TZ", "UTC", 1);
  EXPECT_EQ(timefmt::LocalStamp(At(-1, 500000000)), "19691231-235959");  // before the epoch: floor
}

}  // namespace
}  // namespace quarn
