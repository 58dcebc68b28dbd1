// List helpers shared by generation, classification, visual profiles and
// cloud agent runs.
#include <unordered_set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "records/job_records.hpp"

namespace lumenarch::records {

// The trim gives a view into `text`; copying it into a string lets the result outlive the
// argument.
std::string trim_white_space(std::string_view text) { return std::string(base::utf8::trim(text)); }

std::vector<std::string> next_unique_texts(std::span<const std::string> first,
                                           std::span<const std::string> second, std::size_t limit) {
  std::vector<std::string> out;
  // The set holds views into the two input lists, not into `out`, whose strings can move when it
  // grows. With {a, b, a}, then {b, c} and limit 3, the result is a, b, c.
  std::unordered_set<std::string_view> seen;
  for (auto list : {first, second}) {
    for (const auto& t : list) {
      // Tested before each insert, so a limit of 0 gives an empty list.
      if (out.size() >= limit) return out;
      if (seen.insert(t).second) out.push_back(t);
    }
  }
  return out;
}

std::vector<std::string> collect_asset_strings(std::span<const AssetRecord> assets) {
  std::vector<std::string> out;
  out.reserve(assets.size());
  for (const auto& a : assets) out.push_back(a.id);
  return out;
}

// Assets without a path leave no gap, so positions in the result need not match those in `assets`.
std::vector<std::string> collect_reference_paths(std::span<const AssetRecord> assets) {
  std::vector<std::string> out;
  for (const auto& a : assets)
    if (a.store_path) out.push_back(*a.store_path);
  return out;
}

std::optional<json::Value> parse_json_line(std::string_view line) {
  auto v = json::parse(base::utf8::trim(line));
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::vector<json::Value> collect_orphan_tasks(std::string_view output) {
  std::vector<json::Value> out;
  while (!output.empty()) {
    std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // Without the npos case, `nl + 1` would wrap to 0 and the last line would be read again
    // forever.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Blank lines and plain log text fail to parse and are dropped, while the lines after them are
    // still read.
    if (auto v = parse_json_line(line)) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<std::string> collect_capsule_lines(std::span<const VisualRuleValue> rules) {
  std::vector<std::string> out;
  out.reserve(rules.size());
  for (const auto& r : rules) out.push_back(r.category + "=" + r.value);
  return out;
}

std::optional<std::pair<std::string, std::string>> numbered_name(std::size_t position,
                                                                 const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string_view n = base::utf8::trim(*name);
  while (!n.empty() && n.front() == '@') n.remove_prefix(1);
  // A name of just "@" ends here. For position 2, " @@cat " gives "@cat" and "@图2".
  if (n.empty()) return std::nullopt;
  return std::pair{fmt::format("@{}", n), fmt::format("@图{}", position)};
}

}  // namespace lumenarch::records
