/*
 * Tests the log from filter text to printed line. The filter tests parse directives and ask which
 * target and level pass; the capture tests collect lines in memory, also from many threads; the
 * last test redirects standard output to a file and matches the exact lines. Environment variables
 * are changed through ScopedEnv.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/test_support.hpp"

namespace lg = lumenarch::log;
using lumenarch::testing::ScopedEnv;
using lg::Level;

namespace {
// Two targets that the default filter treats differently: debug lines pass for kLib, while kWs
// starts at info.
constexpr const char* kLib = "lumenarch_desktop_lib::core::library";
constexpr const char* kWs = "lumenarch_desktop_lib::collect::ws_server";

// Counts how often it is turned into text. The counter is mutable because the formatter receives a
// const reference.
struct Probe {
  mutable int formatted = 0;
};
}  // namespace

template <>
struct fmt::formatter<Probe> : fmt::formatter<std::string_view> {
  auto format(const Probe& p, fmt::format_context& ctx) const {
    ++p.formatted;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

// A directive covers its target and whatever lies below it at a "::" border, so
// "lumenarch_desktop_libx" is not covered by "lumenarch_desktop_lib". Among those that cover a
// target the longest decides: for "a::b::c", "a::b=error" beats "a=trace" although it stands
// first.
TEST(LogFilter, DirectivesDecideByMostSpecificPrefix) {
  struct Case { const char* filter; const char* target; Level level; bool on; };
  const Case cases[] = {
      {lg::kDefaultFilter.data(), kLib, Level::Debug, true},
      {lg::kDefaultFilter.data(), "lumenarch_desktop_lib", Level::Debug, true},
      {lg::kDefaultFilter.data(), kWs, Level::Debug, false},
      {lg::kDefaultFilter.data(), kWs, Level::Info, true},
      {lg::kDefaultFilter.data(), "lumenarch_desktop_lib::collect::ws_server::conn", Level::Debug, false},
      {lg::kDefaultFilter.data(), "lumenarch_desktop_lib::collect", Level::Debug, true},
      {lg::kDefaultFilter.data(), "lumenarch_desktop_libx", Level::Debug, false},
      {lg::kDefaultFilter.data(), "hyper::client", Level::Info, true},
      {lg::kDefaultFilter.data(), "hyper::client", Level::Debug, false},
      {"warn", kLib, Level::Info, false},
      {"warn", kLib, Level::Error, true},
      {"lumenarch_desktop_lib=trace", kLib, Level::Trace, true},
      {"lumenarch_desktop_lib=trace", "other", Level::Error, false},  // no bare level: off
      {" INFO , lumenarch_desktop_lib::core=TRACE ", kLib, Level::Trace, true},
      {"debug,lumenarch_desktop_lib=off", kLib, Level::Error, false},
      {"a=debug,a=error", "a::b", Level::Warn, false},  // a repeated target keeps its last level
      {"a::b=error,a=trace", "a::b::c", Level::Debug, false},  // specificity, not order
      {"off", kLib, Level::Error, false},
  };
  for (const auto& c : cases) {
    const auto f = lg::Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.on)
        << c.filter << " / " << c.target << " / " << lg::level_name(c.level);
  }
}

TEST(LogFilter, TextThatDoesNotParseGivesTheDefault) {
  // One bad directive makes the whole text invalid: "info,a=loud" is not read as "info".
  for (const char* bad : {"", "  ", ",", "verbose", "lumenarch_desktop_lib", "a=", "=debug",
                          "a=debug=x", "a b=info", "a:::b=info", "a::=info", "info,a=loud",
                          "a=info;b=debug"}) {
    EXPECT_FALSE(lg::Filter::parse(bad)) << bad;
    ScopedEnv env("SPDLOG_LEVEL", bad);
    const auto f = lg::Filter::from_env();
    // The three answers together mark the default filter. Had "info" been kept from "info,a=loud",
    // this first line would be off.
    EXPECT_TRUE(f.enabled(Level::Debug, kLib)) << bad;
    EXPECT_FALSE(f.enabled(Level::Debug, kWs)) << bad;
    EXPECT_FALSE(f.enabled(Level::Debug, "other")) << bad;
  }
  {
    ScopedEnv env("SPDLOG_LEVEL", "error");
    EXPECT_FALSE(lg::Filter::from_env().enabled(Level::Warn, kLib));
  }
  ScopedEnv unset("SPDLOG_LEVEL", nullptr);
  EXPECT_TRUE(lg::Filter::from_env().enabled(Level::Debug, kLib));
}

TEST(LogFilter, ColourSwitch) {
  struct Case { const char* value; bool terminal; bool colour; };
  // A value that is not empty turns colour off, even "0", while an empty one counts as unset.
  // Without a terminal there is no colour either way.
  for (const Case c : {Case{nullptr, true, true}, Case{"", true, true}, Case{"1", true, false},
                       Case{"0", true, false}, Case{nullptr, false, false}, Case{"", false, false}}) {
    ScopedEnv env("NO_COLOR", c.value);
    EXPECT_EQ(lg::colour_for(c.terminal), c.colour)
        << (c.value ? c.value : "(unset)") << (c.terminal ? " on a terminal" : " into a file");
  }
}

TEST(Log, CaptureFromManyThreads) {
  // Both captures are active at once and filter on their own: the first takes debug lines too, the
  // second starts at info.
  lg::Capture all;
  lg::Capture infos(*lg::Filter::parse("info"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) {
        lg::debug(kLib, "thread {} line {}", t, i);
        if (i % 50 == 0) lg::info(kWs, "thread {} milestone {}", t, i);
      }
    });
  for (auto& th : threads) th.join();
  const auto lines = all.lines();
  // Eight threads write 250 debug lines each, and one info line each at i = 0, 50, 100, 150 and
  // 200, so 2000 + 40 lines and none lost.
  EXPECT_EQ(lines.size(), 8u * 250 + 8 * 5);
  EXPECT_TRUE(all.contains("DEBUG lumenarch_desktop_lib::core::library: thread 3 line 249"));
  EXPECT_EQ(infos.lines().size(), 8u * 5);
  EXPECT_TRUE(infos.contains("INFO lumenarch_desktop_lib::collect::ws_server: thread 0 milestone 200"));
}

TEST(Log, FilteredLinesAreNotFormatted) {
  lg::Capture infos(*lg::Filter::parse("info"));
  Probe probe;
  EXPECT_FALSE(lg::enabled(Level::Debug, kLib));
  lg::debug(kLib, "value {}", probe);
  // The level is checked before the arguments are turned into text, so a line that is filtered out
  // costs no formatting.
  EXPECT_EQ(probe.formatted, 0);
  lg::info(kLib, "value {}", probe);
  EXPECT_EQ(probe.formatted, 1);
  EXPECT_EQ(infos.lines(), std::vector<std::string>{"INFO lumenarch_desktop_lib::core::library: value probe"});
}

TEST(Log, OneLinePerEventOnStdout) {
  lumenarch::testing::TempDir dir;
  const auto file = dir / "out.txt";
  // Text still buffered from before has to go out now, or it would land in the file once
  // descriptor 1 points there.
  std::fflush(stdout);
  // The descriptor is swapped rather than the stream, so output is caught however it is written to
  // standard output. The copy is what brings the real one back at the end.
  const int saved = ::dup(1);
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  ::dup2(::fileno(f), 1);

  lg::init(lg::Filter::default_filter(), false);
  lg::info(kLib, "library at {} ; fts5_enabled={}", "/tmp/x", true);
  lg::debug(kWs, "hidden");
  lg::warn("lumenarch_desktop_lib::app", "two\nlines");
  // A second init takes effect over the first; the filter is the same but colour is on for the
  // line that follows.
  lg::init(lg::Filter::default_filter(), true);
  lg::error(kLib, "coloured");

  // Flushed while descriptor 1 is still the file, so that the last lines end up there and not on
  // the real output.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);

  const std::string out = lumenarch::testing::read_file(file);
  // The whole output has to match, so the kWs debug line must be missing. Levels are right-aligned
  // to five characters, hence two spaces before INFO and WARN, and a line break inside a message
  // is written as a backslash and an n, which keeps an event on one line.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d  INFO lumenarch_desktop_lib::core::library: library at /tmp/x ; fts5_enabled=true\n)"
      R"(\d{4}-\d\d-\d\dT\S+  WARN lumenarch_desktop_lib::app: two\\nlines\n)"
      R"(\d{4}-\d\d-\d\dT\S+ (\x1b\[[0-9;]+m)+ERROR\x1b\[m lumenarch_desktop_lib::core::library: coloured\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}
