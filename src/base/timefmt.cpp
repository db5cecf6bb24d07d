/*
 * Converts between instants, counted in nanoseconds since 1970, and date texts, and holds the
 * clock that tests can fix. The formatters cut an instant into whole seconds and a fraction, then
 * let the C library break the seconds into local or GMT calendar fields. The parsers go the other
 * way and turn calendar fields into a day count by arithmetic alone, so the process's time zone
 * has no say in the result. The fixed clock is state shared by all threads.
 */
#include "base/timefmt.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace base {
namespace {

std::atomic<bool> clockFixed{false};
std::atomic<std::int64_t> fixedNanos{0};

// `nanos` must be from 0 to 999999999. Padding to nine digits comes before dropping zeros, so
// 1000000 gives ".001" and not ".1".
std::string fraction(std::int64_t nanos) {
  if (nanos == 0) return {};
  std::string f = fmt::format(".{:09}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

// Rounds the seconds down rather than toward zero, so `nanos` is never negative, even before 1970:
// an instant of -1 ns becomes -1 s and 999999999 ns.
void split(SystemTime t, std::time_t& secs, std::int64_t& nanos) {
  auto ns = t.time_since_epoch().count();
  secs = static_cast<std::time_t>(ns / 1000000000);
  nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
}

// Indexed by tm_wday, where Sunday is 0.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, which puts a leap day at the end of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of that year, from 0: March 1 gives 2 / 5 = 0, April 1 gives 155 / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. The last number is the count from 0000-03-01 to
  // 1970-01-01, so 1970-01-01 itself gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Takes exactly `n` digits, with no sign or blank. On failure `out` may hold part of a number.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

SystemTime now() {
  if (clockFixed.load(std::memory_order_relaxed)) {
    return SystemTime(std::chrono::nanoseconds(fixedNanos.load()));
  }
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::int32_t nowUnix32() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(secs));
}

void setClockForTest(std::optional<SystemTime> t) {
  if (t) fixedNanos.store(t->time_since_epoch().count());
  clockFixed.store(t.has_value());
}

std::string formatRFC3339Local(SystemTime t) {
  std::time_t secs;
  std::int64_t nanos;
  split(t, secs, nanos);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Seconds east of UTC. The sign is taken off before dividing, so -12600 prints as "-03:30".
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  long abs = off < 0 ? -off : off;
  std::string zone = off == 0 ? std::string(1, 'Z')
                              : fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs / 60) % 60);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(nanos), zone);
}

std::optional<SystemTime> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size check stands before the first index into `s`; a shorter text never reaches s[4].
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are skipped, so a long fraction is cut, not rounded. ".25" adds 2 *
      // 100000000 and 5 * 10000000.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    // Local time is ahead of UTC by this much, so it is subtracted below: 06:13:20+08:00 is
    // 22:13:20 UTC on the day before.
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return SystemTime(std::chrono::nanoseconds(secs * 1000000000 + nanos));
}

// Unlike formatRFC3339Local(), this writes a zero offset in digits, as "+0000".
std::string formatLocalTimeText(SystemTime t) {
  std::time_t secs;
  std::int64_t nanos;
  split(t, secs, nanos);
  std::tm tm{};
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {}{:02}{:02} {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(nanos),
                     sign, a / 3600, (a / 60) % 60, tm.tm_zone ? tm.tm_zone : "UTC");
}

// Names come from the tables above, so the process's locale cannot change them.
std::string formatHTTPDate(SystemTime t) {
  std::time_t secs;
  std::int64_t nanos;
  split(t, secs, nanos);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
  std::string s(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A fresh tm for each form keeps fields set by a failed attempt out of the next.
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    if (end && *end == '\0') {
      // mktime() would take the fields as local time; this sum takes them as GMT.
      return daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 +
             tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    }
  }
  return std::nullopt;
}

}  // namespace base
