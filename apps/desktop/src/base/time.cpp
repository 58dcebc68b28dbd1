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
  errno = 0;
  const std::tm* ok = local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm);
  if (!ok) return fail(AppError::io_errno(errno ? errno : EOVERFLOW));
  return tm;
}

DateParts parts_of(const std::tm& tm) {
  DateParts p;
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
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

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
