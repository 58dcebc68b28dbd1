/*
 * Checks the time helpers in both directions: milliseconds to RFC 3339 text, RFC 3339 text to an
 * instant, and seconds to calendar parts in local time and UTC. Most expectations use fixed
 * instants, many of them around 1700000000, so the writer and the reader can be compared by eye.
 * The local-time test swaps the process's TZ variable and must put it back, because that state is
 * shared with the other tests.
 */
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/time.hpp"

namespace t = lumenarch::base::time;

TEST(Time, Rfc3339InUtc) {
  struct Case { std::int64_t millis; t::Fraction f; const char* text; };
  // Times before 1970 round down: -1 ms is second -1 plus 999 ms, hence 23:59:59.999.
  const Case cases[] = {
      {0, t::Fraction::Seconds, "1970-01-01T00:00:00Z"},
      {1700000000123, t::Fraction::Millis, "2023-11-14T22:13:20.123Z"},
      {1700000000123, t::Fraction::Seconds, "2023-11-14T22:13:20Z"},
      {-1, t::Fraction::Millis, "1969-12-31T23:59:59.999Z"},
      {951782400000, t::Fraction::Seconds, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::rfc3339_utc(c.millis, c.f), c.text);
}

TEST(Time, LocalPartsFollowTheZone) {
  // Changes TZ for this test process only; restored at the end.
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; nullopt keeps "unset" apart from
  // "empty".
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // POSIX zone signs are reversed: CST-8 is eight hours ahead of UTC, so 22:13 on the 14th becomes
  // 06:13 on the 15th.
  setenv("TZ", "CST-8", 1);
  tzset();

  auto parts = t::local_parts(1700000000);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->year, 2023);
  EXPECT_EQ(parts->month, 11);
  EXPECT_EQ(parts->day, 15);
  EXPECT_EQ(parts->hour, 6);
  EXPECT_EQ(parts->minute, 13);
  EXPECT_EQ(parts->utc_offset_seconds, 8 * 3600);
  EXPECT_EQ(t::format_local(0, "%Y-%m-%d %H:%M:%S").value(), "1970-01-01 08:00:00");
  EXPECT_EQ(t::format_utc(0, "%Y-%m-%d %H:%M:%S").value(), "1970-01-01 00:00:00");
  EXPECT_EQ(t::format_local(0, "").value(), "");

  if (saved) setenv("TZ", saved->c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Time, NowIsConsistent) {
  const auto ms = t::now_unix_millis();
  const auto s = t::now_unix_seconds();
  EXPECT_GT(s, 1700000000);
  // Milliseconds are read first, so the later reading in seconds may be equal or slightly ahead,
  // here by up to 2.
  EXPECT_LE(ms / 1000, s);
  EXPECT_GE(ms / 1000 + 2, s);
}

TEST(Time, Rfc3339ReaderTakesOffsetsAndFractionsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<t::Instant> at;
  };
  // An offset is subtracted to reach UTC: 20:43:20-01:30 is 22:13:20Z. Digits past the ninth are
  // cut, not rounded, so .0000000019 is 1 ns.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", t::Instant{0, 0}},
      {"2023-11-14T22:13:20.123Z", t::Instant{1700000000, 123'000'000}},
      {"2023-11-15T06:13:20+08:00", t::Instant{1700000000, 0}},
      {"2023-11-14T20:43:20-01:30", t::Instant{1700000000, 0}},
      {"2023-11-14t22:13:20.0000000019z", t::Instant{1700000000, 1}},
      {"2000-02-29T00:00:00Z", t::Instant{951782400, 0}},
      {"1969-12-31T23:59:59.5Z", t::Instant{-1, 500'000'000}},
      {"2016-12-31T23:59:60Z", t::Instant{1483228800, 0}},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
      {"2023-11-14", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20+0800", std::nullopt},
      {"2023-11-14T22:13:20+24:00", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2023-13-01T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20Z ", std::nullopt},
      {"+2023-11-14T22:13:20Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = t::parse_rfc3339(c.text);
    // Fatal on a mismatch, so c.at holds a value whenever read does.
    ASSERT_EQ(read.has_value(), c.at.has_value());
    if (read) {
      EXPECT_EQ(read->seconds, c.at->seconds);
      EXPECT_EQ(read->nanos, c.at->nanos);
    }
  }
}
