#pragma once
// Structured log lines: one line per event on standard output with time,
// level, target and message. Targets are module paths such as
// "lumenarch_desktop_lib::core::library". The filter comes from SPDLOG_LEVEL
// in directive syntax ("info", "a::b=debug,warn"); colour is off when
// NO_COLOR is set to a non-empty text. Line breaks inside a message are
// written as "\n" and "\r", so every event stays one line. Safe to call from
// any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumenarch::base::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);  // "TRACE" … "ERROR", "OFF"
std::optional<Level> parse_level(std::string_view text);  // case-insensitive

// One directive: an empty target applies to every target.
struct Directive {
  std::string target;
  Level level = Level::Info;
};

// A parsed filter. The directive whose target equals the event's target or is
// a "::"-prefix of it, with the most path segments, decides; with none, the
// bare level decides; without a bare level the event is off.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // Strict: comma-separated items, each a level or target=level (blank items
  // between commas are skipped). Anything else fails the whole text.
  static std::optional<Filter> parse(std::string_view text);
  // "info,lumenarch_desktop_lib=debug,lumenarch_desktop_lib::collect::ws_server=info"
  static Filter default_filter();
  // SPDLOG_LEVEL when set and valid, else the default filter.
  static Filter from_env();

  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

inline constexpr std::string_view kDefaultFilter =
    "info,lumenarch_desktop_lib=debug,lumenarch_desktop_lib::collect::ws_server=info";

// Colour switch: on only when standard output is a terminal and NO_COLOR
// is unset or empty.
bool colour_from_env();
bool colour_for(bool stdout_is_terminal);

// Installs the process logger on standard output. Until then events go only
// to captures. Calling again replaces filter and colour.
void init(const Filter& filter, bool colour);
// init(Filter::from_env(), colour_from_env()).
void init_from_env();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  emit(Level::Trace, target, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  emit(Level::Debug, target, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  emit(Level::Info, target, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  emit(Level::Warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  emit(Level::Error, target, f, std::forward<A>(a)...);
}

// Collects the events that pass its filter while it lives, as lines
// "LEVEL target: message" (no time). For tests; several may be active.
class Capture {
 public:
  explicit Capture(Filter filter = Filter({Directive{"", Level::Trace}}));
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumenarch::base::log

namespace lumenarch {
namespace log = base::log;
}
