/*
 * Reads the system clock, converts Unix times to calendar parts or text, and parses RFC 3339 text
 * back to an instant. Conversions from Unix time go through to_tm, which turns a failed C library
 * call into an error that the callers pass on. Parsing does its own calendar arithmetic and uses
 * neither the C library nor the local time zone.
 */
#include "base/time.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace lumenarch::base::time {

namespace {
Result<std::tm> to_tm(std::int64_t unix_seconds, bool local) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // Cleared first so that a stale errno is not reported; a failure that sets none counts as
  // EOVERFLOW.
  errno = 0;
  const std::tm* ok = local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm);
  if (!ok) return fail(AppError::io_errno(errno ? errno : EOVERFLOW));
  return tm;
}

DateParts parts_of(const std::tm& tm) {
  DateParts p;
  // struct tm counts years from 1900 and months from 0. Weekday (0 is Sunday) and yearday (0 is
  // January 1) stay zero-based.
  p.year = tm.tm_year + 1900;
  p.month = tm.tm_mon + 1;
  p.day = tm.tm_mday;
  p.hour = tm.tm_hour;
  p.minute = tm.tm_min;
  p.second = tm.tm_sec;
  p.weekday = tm.tm_wday;
  p.yearday = tm.tm_yday;
  p.utc_offset_seconds = tm.tm_gmtoff;
  return p;
}

Result<std::string> format_tm(const std::tm& tm, std::string_view format) {
  if (format.empty()) return std::string();
  const std::string f(format);
  // strftime gives 0 both for "too small" and for an empty result; grow a few
  // times, then take the empty text as the answer.
  for (std::size_t cap = 128; cap <= 65536; cap *= 4) {
    // The sizes tried are 128, 512, 2048, 8192 and 32768 bytes, each including the terminating
    // null.
    std::string buf(cap, '\0');
    const std::size_t n = std::strftime(buf.data(), buf.size(), f.c_str(), &tm);
    if (n > 0) {
      buf.resize(n);
      return buf;
    }
  }
  return std::string();
}

// Floor division, so times before 1970 split into seconds and a positive fraction.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division rounds towards zero: -1500 / 1000 gives -1 with a remainder, so q drops to -2 and
  // the caller is left with +500.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day last; January and February belong to the
  // year before. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // From March on, -3 converts to unsigned and the sum wraps back into range: m = 3 gives 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month must be 1 to 12, as it indexes the table; the parser checks it before calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `at`, moving past them.
std::optional<unsigned> digits(std::string_view s, std::size_t& at, std::size_t n) {
  // Needs at <= s.size(), or the unsigned subtraction wraps. On failure the position stays where
  // it was.
  if (s.size() - at < n) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  at += n;
  return v;
}

bool take(std::string_view s, std::size_t& at, char c) {
  // A mismatch moves nothing, so callers can try one character after another, such as 'T' then
  // 't'.
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

Instant now_instant() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // Flooring keeps the nanoseconds within 0 to 999999999, also for a clock set before 1970.
  const std::int64_t secs = floor_div(ns, 1'000'000'000);
  return Instant{secs, static_cast<std::uint32_t>(ns - secs * 1'000'000'000)};
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  std::size_t at = 0;
  const auto year = digits(s, at, 4);
  if (!year || !take(s, at, '-')) return std::nullopt;
  const auto month = digits(s, at, 2);
  if (!month || *month < 1 || *month > 12 || !take(s, at, '-')) return std::nullopt;
  const auto day = digits(s, at, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (!take(s, at, 'T') && !take(s, at, 't')) return std::nullopt;
  const auto hour = digits(s, at, 2);
  if (!hour || *hour > 23 || !take(s, at, ':')) return std::nullopt;
  const auto minute = digits(s, at, 2);
  if (!minute || *minute > 59 || !take(s, at, ':')) return std::nullopt;
  const auto second = digits(s, at, 2);
  // Second 60 is accepted for leap seconds and in any minute; the sum below carries it into the
  // next minute.
  if (!second || *second > 60) return std::nullopt;

  std::uint32_t nanos = 0;
  if (take(s, at, '.')) {
    std::size_t count = 0;
    // Digits after the ninth are consumed but dropped, so the fraction is cut, not rounded.
    // Shorter ones are scaled up below: ".5" becomes 500000000.
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++count)
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[at] - '0');
    if (count == 0) return std::nullopt;
    for (; count < 9; ++count) nanos *= 10;
  }

  std::int64_t offset = 0;
  if (!take(s, at, 'Z') && !take(s, at, 'z')) {
    const bool east = take(s, at, '+');
    if (!east && !take(s, at, '-')) return std::nullopt;
    const auto oh = digits(s, at, 2);
    if (!oh || *oh > 23 || !take(s, at, ':')) return std::nullopt;
    const auto om = digits(s, at, 2);
    if (!om || *om > 59) return std::nullopt;
    offset = (east ? 1 : -1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  }
  // Trailing text makes the whole input invalid.
  if (at != s.size()) return std::nullopt;

  const std::int64_t local = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  // The offset is how far local time is ahead of UTC, hence the subtraction: 12:00:00+02:00 is
  // 10:00:00 UTC.
  return Instant{local - offset, nanos};
}

std::int64_t now_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t now_unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Result<DateParts> local_parts(std::int64_t unix_seconds) {
  TRY_ASSIGN(auto tm, to_tm(unix_seconds, true));
  return parts_of(tm);
}

Result<DateParts> utc_parts(std::int64_t unix_seconds) {
  TRY_ASSIGN(auto tm, to_tm(unix_seconds, false));
  return parts_of(tm);
}

Result<std::string> format_local(std::int64_t unix_seconds, std::string_view strftime_format) {
  TRY_ASSIGN(auto tm, to_tm(unix_seconds, true));
  return format_tm(tm, strftime_format);
}

Result<std::string> format_utc(std::int64_t unix_seconds, std::string_view strftime_format) {
  TRY_ASSIGN(auto tm, to_tm(unix_seconds, false));
  return format_tm(tm, strftime_format);
}

std::string rfc3339_utc(std::int64_t unix_millis, Fraction fraction) {
  // Flooring keeps ms within 0 to 999: -1 splits into second -1 and 999 ms, written as
  // 1969-12-31T23:59:59.999Z.
  const std::int64_t secs = floor_div(unix_millis, 1000);
  const std::int64_t ms = unix_millis - secs * 1000;
  // Any 64-bit millisecond count is within the years gmtime_r can represent.
  const DateParts p = utc_parts(secs).value_or(DateParts{});
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day,
                                p.hour, p.minute, p.second);
  if (fraction == Fraction::Millis) out += fmt::format(".{:03}", ms);
  out += 'Z';
  return out;
}

}  // namespace lumenarch::base::time
