#pragma once
// Wall-clock time as Unix seconds/milliseconds and calendar parts in the local
// time zone (localtime_r, so the TZ rules of the system apply) or in UTC.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::base::time {

std::int64_t now_unix_seconds();
std::int64_t now_unix_millis();

struct DateParts {
  int year = 1970;
  int month = 1;    // 1-12
  int day = 1;      // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0 = Sunday
  int yearday = 0;  // 0-365
  long utc_offset_seconds = 0;  // east of UTC; 0 for UTC parts
};

// Calendar parts of a Unix time. Fails only for a time the C library cannot
// represent (Io error with its errno).
Result<DateParts> local_parts(std::int64_t unix_seconds);
Result<DateParts> utc_parts(std::int64_t unix_seconds);

// strftime formatting of a Unix time, e.g. "%Y-%m-%d %H:%M:%S".
Result<std::string> format_local(std::int64_t unix_seconds, std::string_view strftime_format);
Result<std::string> format_utc(std::int64_t unix_seconds, std::string_view strftime_format);

enum class Fraction { Seconds, Millis };
// RFC 3339 in UTC with a "Z" suffix: "2024-05-01T08:09:10Z" or, with
// Fraction::Millis, "2024-05-01T08:09:10.123Z". Negative times are before 1970.
std::string rfc3339_utc(std::int64_t unix_millis, Fraction fraction = Fraction::Seconds);

// A moment as whole Unix seconds and the nanoseconds past them.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 to 999,999,999
  auto operator<=>(const Instant&) const = default;
};

Instant now_instant();

// Reads an RFC 3339 date-time: "2024-05-01T08:09:10Z", with an optional
// fraction of any length (digits past nanoseconds are dropped) and "Z" or a
// "+hh:mm"/"-hh:mm" offset; "T" and "Z" may be lower case, second 60 is a
// leap second. None for anything else, an impossible date included.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace lumenarch::base::time
