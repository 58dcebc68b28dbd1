/*
 * Writes the instruction that shows a cloud model the existing tags, and reads the new tags it
 * proposes. Both functions should get the same labels: the first lists them in the instruction,
 * the second drops proposals that repeat them. A malformed reply is refused as a whole, while a
 * well-formed entry that merely repeats a name is skipped, so an empty list is a valid result.
 */
#include "core/classification/discovery.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "core/classification/prompts.hpp"
#include "core/classification/store.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::core::classification {

namespace utf8 = base::utf8;

namespace {

AppError text(std::string_view s) { return AppError::other(std::string(s)); }

constexpr std::string_view kFence = "```";

// The reply without a surrounding fenced block; an opening fence without
// its closing one leaves the text as it was.
std::string_view unfenced(std::string_view raw) {
  const std::string_view trimmed = utf8::trim(raw);
  std::string_view rest;
  // The longer opening is tested first, because "```json" also starts with the plain fence and
  // would leave "json" in front of the text.
  if (trimmed.starts_with("```json")) rest = utf8::trim(trimmed.substr(7));
  else if (trimmed.starts_with(kFence)) rest = utf8::trim(trimmed.substr(3));
  else return trimmed;
  if (!rest.ends_with(kFence)) return trimmed;
  return utf8::trim(rest.substr(0, rest.size() - 3));
}

bool only_members(const json::Value& v, std::initializer_list<std::string_view> keys) {
  // Equal size plus the presence of every key means exactly this set of members, provided the keys
  // passed in are distinct.
  if (!v.is_object() || v.as_object().size() != keys.size()) return false;
  for (std::string_view k : keys)
    if (!v.as_object().contains(k)) return false;
  return true;
}

}  // namespace

Result<std::string> discovery_instruction(std::span<const records::LocalLabel> labels) {
  std::string out;
  for (std::string_view line : prompts::kDiscoveryLines) {
    out += line;
    out += '\n';
  }
  json::Writer w(out);
  w.begin_array();
  for (const auto& l : labels) {
    w.begin_object();
    w.field("definition", l.description);
    w.field("name", l.name);
    w.end_object();
  }
  w.end_array();
  // Measured on the whole text, fixed lines and labels together. A character outside the Basic
  // Multilingual Plane counts as two units.
  if (utf8::utf16_length(out) > kMaxInstructionUnits)
    return fail(text("已有标签及说明过长，超出 Cloud 分类指令限制；请精简标签说明后重试"));
  return out;
}

Result<std::vector<records::NewLabel>> parse_tag_proposals(std::string_view reply,
                                                           std::span<const records::LocalLabel> labels) {
  auto parsed = json::parse(unfenced(reply));
  const AppError invalid = text("Cloud 分类未返回有效标签 JSON");
  if (!parsed || !only_members(*parsed, {"tags"}) || !(*parsed)["tags"].is_array()) return fail(invalid);
  const json::Array& entries = (*parsed)["tags"].as_array();
  for (const json::Value& e : entries) {
    if (!only_members(e, {"name", "definition"}) || !e["name"].is_string() || !e["definition"].is_string())
      return fail(invalid);
  }
  // Counts the entries as sent, before any are dropped: four entries fail even if two share a
  // name.
  if (entries.size() > kMaxProposals) return fail(text("Cloud 分类返回超过 3 个新标签，此图未写入结果"));

  std::vector<records::NewLabel> accepted;
  for (const json::Value& e : entries) {
    TRY_ASSIGN(std::string name, normalize_tag_name(e["name"].as_string()));
    const std::string_view definition = utf8::trim(e["definition"].as_string());
    // Checked before the entry can be dropped, so a bad definition fails the reply even when its
    // name repeats an existing label.
    if (definition.empty() || utf8::char_count(definition) > kMaxDefinitionChars)
      return fail(text("Cloud 分类标签说明为空或超过 600 字"));
    auto same = [&](std::string_view other) { return base::ascii::iequal(other, name); };
    if (name == kNoMatchLabel) continue;
    if (std::any_of(labels.begin(), labels.end(), [&](const auto& l) { return same(l.name); })) continue;
    if (std::any_of(accepted.begin(), accepted.end(), [&](const auto& a) { return same(a.name); })) continue;
    // The name is moved only here, after the comparisons through same, which holds it by
    // reference.
    accepted.push_back(records::NewLabel{std::move(name), std::string(definition)});
  }
  return accepted;
}

}  // namespace lumenarch::core::classification
