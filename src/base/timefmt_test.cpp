/*
 * Checks the time texts and the clock against one known second, written out in each form and in
 * several zones. The local-time tests share a fixture that changes TZ and then restores it,
 * because the zone belongs to the whole process. The clock test likewise goes back to the real
 * clock before it ends.
 */
#include "base/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kT = 1700000000;  // 2023-11-14 22:13:20 UTC

SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return SystemTime(nanoseconds(secs * 1000000000 + nanos));
}

// Runs the test in a fixed time zone (a POSIX zone text, so no zone database is needed).
class LocalTimeTest : public testing::Test {
 protected:
  // nullopt records that TZ was not set, so TearDown() removes it instead of leaving an empty
  // text.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX zone texts count hours west of Greenwich, so "CST-8" lies eight hours ahead of UTC and
    // prints as +08:00.
    useZone("CST-8");
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    // localtime_r() need not look at TZ again by itself; tzset() makes the change count.
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalTimeTest, FormatsRFC3339InLocalTime) {
  EXPECT_EQ(formatRFC3339Local(at(kT)), "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(formatRFC3339Local(at(kT, 123000000)), "2023-11-15T06:13:20.123+08:00");
  EXPECT_EQ(formatRFC3339Local(at(kT, 1)), "2023-11-15T06:13:20.000000001+08:00");
  useZone("UTC0");
  EXPECT_EQ(formatRFC3339Local(at(kT)), "2023-11-14T22:13:20Z");
  useZone("NST+3:30");
  EXPECT_EQ(formatRFC3339Local(at(kT)), "2023-11-14T18:43:20-03:30");
}

TEST_F(LocalTimeTest, FormatsTheLocalTimeText) {
  EXPECT_EQ(formatLocalTimeText(at(kT)), "2023-11-15 06:13:20 +0800 CST");
  EXPECT_EQ(formatLocalTimeText(at(kT, 500000000)), "2023-11-15 06:13:20.5 +0800 CST");
}

TEST(ParseRFC3339, ReadsOffsetsAndFractions) {
  struct Case {
    const char* text;
    std::optional<SystemTime> time;
  };
  // The first five are valid and name the same second, one with a fraction. The others are
  // refused: a blank for the T, no zone, month 13, a point without digits, an offset without its
  // colon, and no date at all.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", at(kT)},
      {"2023-11-15T06:13:20+08:00", at(kT)},
      {"2023-11-14T18:43:20-03:30", at(kT)},
      {"2023-11-14T22:13:20.25Z", at(kT, 250000000)},
      {"2023-11-14t22:13:20z", at(kT)},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-13-14T22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20+0800", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.text), c.time) << c.text;
}

TEST(HTTPDate, FormatsInGMTAndReadsTheThreeForms) {
  EXPECT_EQ(formatHTTPDate(at(kT, 999)), "Tue, 14 Nov 2023 22:13:20 GMT");
  for (const char* text : {"Tue, 14 Nov 2023 22:13:20 GMT", "Tuesday, 14-Nov-23 22:13:20 GMT",
                           "Tue Nov 14 22:13:20 2023"}) {
    EXPECT_EQ(parseHTTPDate(text), kT) << text;
  }
  EXPECT_EQ(parseHTTPDate("14 Nov 2023"), std::nullopt);
  EXPECT_EQ(parseHTTPDate(""), std::nullopt);
}

TEST(Clock, CanBeFixedForTests) {
  setClockForTest(at(kT, 7));
  EXPECT_EQ(now(), at(kT, 7));
  EXPECT_EQ(nowUnix32(), kT);
  // The shift binds before the `|`, so this is 2^32 + 5 seconds.
  setClockForTest(at(std::int64_t{1} << 32 | 5));
  EXPECT_EQ(nowUnix32(), 5);  // cut to 32 bits
  // Without this, later tests in the same process would still see the fixed time.
  setClockForTest(std::nullopt);
  EXPECT_NE(now(), at(kT, 7));
}

}  // namespace
}  // namespace base
