/*
 * Decides which log events pass a directive filter and hands them to a spdlog logger on standard
 * output and to the live captures. Both kinds of receiver sit in one registry: init swaps the
 * logger and a Capture adds or removes itself under the exclusive lock, while enabled and write go
 * through them under the shared lock. The header's emit asks enabled before it formats anything;
 * write then tests each receiver's filter again, since one may want an event that another refuses.
 */
#include "base/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>
#include <spdlog/spdlog.h>

#include "base/ascii.hpp"

namespace lumenarch::base::log {

namespace {

// The result is a view into the caller's text and must not outlive it; blank input gives an empty
// view.
std::string_view trim_ascii(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A module path: segments of letters, digits, '_' or '-', joined by "::".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  std::size_t pos = 0;
  while (true) {
    // A missing "::" makes the rest of the text the last segment. For "a::" the second round
    // starts at 3, the text's size, so end equals pos and the empty segment is refused.
    const std::size_t end = std::min(t.find("::", pos), t.size());
    if (end == pos) return false;
    for (std::size_t i = pos; i < end; ++i) {
      const char c = t[i];
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
      if (!ok) return false;
    }
    if (end == t.size()) return true;
    pos = end + 2;
  }
}

// The prefix must stop at a segment border: "a::b" covers "a::b" and "a::b::c" but not "a::bc".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// The level column, right-aligned in five characters like " INFO".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::warn: name = " WARN"; break;
      default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones custom flags when it compiles a pattern or copies a formatter; this flag has no
  // state of its own, so a new object will do.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Filter and logger are replaced together through one pointer, so no event is judged by a new
// filter and written by an old logger.
struct Installed {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

struct Registry {
  std::shared_mutex mu;
  // Null until init has run.
  std::shared_ptr<Installed> installed;
  // Not owned: each pointer belongs to a live Capture, whose destructor takes it out before the
  // Impl is released.
  std::vector<Capture::Impl*> captures;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives past static destructors of other users
  return *r;
}

}  // namespace

// The filter is set before the Impl is registered and stays unchanged, so it is read without mu.
// The mutex guards only the lines, which several writers may append to at once while sharing the
// registry lock.
struct Capture::Impl {
  Filter filter;
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off}};
  for (const auto& [name, level] : kLevels)
    if (ascii::iequal(text, name)) return level;
  return std::nullopt;
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

std::optional<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> out;
  std::size_t pos = 0;
  // With "<=" the position just past the text still counts as an item, so "info," ends in a blank
  // item that is skipped, and empty text yields nothing and fails below.
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find(',', pos), text.size());
    const std::string_view item = trim_ascii(text.substr(pos, end - pos));
    pos = end + 1;
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(item);
      if (!level) return std::nullopt;
      out.push_back({"", *level});
      continue;
    }
    const std::string_view target = trim_ascii(item.substr(0, eq));
    const auto level = parse_level(trim_ascii(item.substr(eq + 1)));
    // An empty target as in "=debug" is refused here, so an empty target in the list can only mean
    // a bare level.
    if (!valid_target(target) || !level) return std::nullopt;
    out.push_back({std::string(target), *level});
  }
  if (out.empty()) return std::nullopt;
  return Filter(std::move(out));
}

// The result is dereferenced unchecked, so any edit of kDefaultFilter must keep it parseable.
Filter Filter::default_filter() { return *parse(kDefaultFilter); }

Filter Filter::from_env() {
  if (const char* v = std::getenv("SPDLOG_LEVEL"))
    if (auto f = parse(v)) return *f;
  return default_filter();
}

// Every matching directive is a prefix of the same target, so comparing text lengths also compares
// segment counts. With the default filter, "lumenarch_desktop_lib::core" gets Debug,
// "lumenarch_desktop_lib::collect::ws_server" gets Info from the longer match, and an unrelated
// target gets the bare Info.
Level Filter::level_for(std::string_view target) const {
  std::optional<Level> bare;
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      // Of several bare levels the last one counts.
      bare = d.level;
    } else if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) {
      best = &d;  // longer prefix is more specific; a repeated target keeps its last level
    }
  }
  if (best) return best->level;
  return bare.value_or(Level::Off);
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  const Level min = level_for(target);
  // Relies on the enumerators rising in severity: Warn (3) passes a minimum of Info (2), Debug (1)
  // does not.
  return min != Level::Off && level >= min;
}

bool colour_from_env() { return colour_for(::isatty(STDOUT_FILENO) == 1); }

bool colour_for(bool stdout_is_terminal) {
  // Escapes belong on a terminal only: a log piped into a file or a
  // journal stays plain text.
  if (!stdout_is_terminal) return false;
  const char* v = std::getenv("NO_COLOR");
  // Any non-empty value turns colour off, even "0".
  return v == nullptr || *v == '\0';
}

void init(const Filter& filter, bool colour) {
  // The mode is forced either way, so the sink makes no terminal check of its own and the caller's
  // choice stands.
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be added before the pattern is set, because setting it compiles the pattern.
  // Only the level is coloured, as "%^" and "%$" enclose just that column.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("lumenarch", std::move(sink));
  logger->set_level(spdlog::level::trace);  // the Filter decides
  // Flushing after each line makes it appear at once even when standard output is a pipe or a
  // file.
  logger->flush_on(spdlog::level::trace);
  auto installed = std::make_shared<Installed>(Installed{filter, std::move(logger)});
  auto& r = registry();
  // Waits for writers still using the previous logger, so it is not released under them.
  std::unique_lock lock(r.mu);
  r.installed = std::move(installed);
}

void init_from_env() { init(Filter::from_env(), colour_from_env()); }

bool enabled(Level level, std::string_view target) {
  auto& r = registry();
  std::shared_lock lock(r.mu);
  if (r.installed && r.installed->filter.enabled(level, target)) return true;
  for (const auto* c : r.captures)
    if (c->filter.enabled(level, target)) return true;
  return false;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Off) return;
  auto& r = registry();
  std::shared_lock lock(r.mu);
  std::string line;
  // Built by the first receiver that wants the event and reused by the others; once built it holds
  // at least ": ", so empty means not built yet.
  const auto text = [&]() -> const std::string& {
    if (line.empty()) {
      line.reserve(target.size() + 2 + message.size());
      line.append(target).append(": ");
      // One event is one line: a line break inside a message (a file name,
      // a tool's output) must not pass for a line of its own.
      for (char c : message) {
        if (c == '\n') line += "\\n";
        else if (c == '\r') line += "\\r";
        else line += c;
      }
    }
    return line;
  };
  if (r.installed && r.installed->filter.enabled(level, target)) {
    try {
      // Passed as finished text, not as a format string, so braces in a message are printed as
      // they are.
      r.installed->logger->log(to_spdlog(level), spdlog::string_view_t(text()));
    } catch (...) {
      // A log line that cannot be written must not take the caller down.
    }
  }
  for (auto* c : r.captures) {
    if (!c->filter.enabled(level, target)) continue;
    // The registry lock is only shared here, so another thread may be appending to the same
    // capture. The order is registry first, then capture.
    std::lock_guard cl(c->mu);
    c->lines.push_back(fmt::format("{} {}", level_name(level), text()));
  }
}

Capture::Capture(Filter filter) : impl_(std::make_shared<Impl>()) {
  // Must come before the registration below: a writer may read the filter as soon as the lock is
  // released.
  impl_->filter = std::move(filter);
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.captures.push_back(impl_.get());
}

Capture::~Capture() {
  auto& r = registry();
  // Once the exclusive lock is held no writer is still using the pointer, so the Impl can go after
  // the erase.
  std::unique_lock lock(r.mu);
  std::erase(r.captures, impl_.get());
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}

// The needle is sought within single stored lines, level and target included. Breaks in messages
// are stored escaped, so a needle holding a real line break finds nothing.
bool Capture::contains(std::string_view needle) const {
  std::lock_guard lock(impl_->mu);
  return std::any_of(impl_->lines.begin(), impl_->lines.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

}  // namespace lumenarch::base::log
