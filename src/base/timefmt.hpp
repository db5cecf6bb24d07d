#pragma once
// Time texts the system writes and reads, and the one clock it reads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The wall clock. Every part of the system asks here, so a test can fix the time.
SystemTime now();
// Current Unix time in whole seconds, cut to signed 32 bits (wrapping).
std::int32_t nowUnix32();
// Tests only: fixes the clock at `t`, or with nullopt returns to the real clock.
void setClockForTest(std::optional<SystemTime> t);

// RFC 3339 in local time with a fraction of 1..9 digits, trailing zeros dropped (none when zero),
// and the local offset as "+hh:mm" (or "Z" for UTC): "2026-12-20T04:10:07.123+08:00".
std::string formatRFC3339Local(SystemTime t);
// Parses an RFC 3339 date-time with optional fraction; nullopt when it does not parse.
std::optional<SystemTime> parseRFC3339(std::string_view text);

// Local time as "2006-01-02 15:04:05.999999999 -0700 MST": fraction only when non-zero, trailing
// zeros dropped; then the numeric offset and the zone abbreviation.
std::string formatLocalTimeText(SystemTime t);

// HTTP date in GMT: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string formatHTTPDate(SystemTime t);
// Parses an HTTP date (IMF-fixdate, RFC 850 or asctime form); nullopt when it does not parse.
std::optional<std::int64_t> parseHTTPDate(std::string_view text);

}  // namespace base
