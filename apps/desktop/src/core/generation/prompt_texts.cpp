/*
 * Assembles prompt texts and settles what accompanies them: provider family, reference images and
 * aspect ratio. reference_list_text produces the numbered list that codex_instruction and
 * with_reference_suffix accept as an optional part. The provider tests build on each other, with
 * continuation_family choosing by is_codex_family and then is_multi_image_provider.
 * merge_references combines paths, and node_ids_for finds the node ids that belong to a final list
 * of paths. Nothing is kept between calls, and only turn_ratio may look at a file.
 */
#include "core/generation/prompt_texts.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/generation/gen_job.hpp"
#include "core/visual_profile/records.hpp"
#include "media/probe.hpp"

namespace lumenarch::core::generation {

namespace {

// Appends one line per group, such as "必须保持：A：x；B：y" for two rules. The line break goes in front,
// and only when there is text already, so an empty group leaves no blank line.
void add_rule_line(std::string& lines, std::string_view label, std::span<const records::VisualRuleValue> rules) {
  if (rules.empty()) return;
  if (!lines.empty()) lines += '\n';
  lines += label;
  lines += "：";
  bool first = true;
  for (const auto& r : rules) {
    if (!first) lines += "；";
    first = false;
    lines += fmt::format("{}：{}", visual_profile::category_label(r.category), r.value);
  }
}

// A missing id matches nothing here; callers that treat it as a default test for it themselves.
bool is_one_of(const std::optional<std::string>& id, std::initializer_list<std::string_view> ids) {
  if (!id) return false;
  for (std::string_view v : ids)
    if (*id == v) return true;
  return false;
}

// A prefix test, so an id with more text after "lumenarch-cloud" counts too.
bool is_cloud(const std::optional<std::string>& id) { return id && id->starts_with("lumenarch-cloud"); }

}  // namespace

std::string capsule_prompt_text(std::string_view prompt, const records::VisualProfileCapsule& capsule) {
  std::string lines;
  add_rule_line(lines, "必须保持", capsule.must);
  add_rule_line(lines, "尽量遵循", capsule.prefer);
  add_rule_line(lines, "必须避免", capsule.avoid);
  // Without any rule the prompt comes back unchanged, with no heading or version.
  if (lines.empty()) return std::string(prompt);
  return fmt::format(
      "{}\n\n【品牌视觉规范 v{}】\n以下规则只补充本次任务未明确指定的部分；若与本次明确要求冲突，一律以本次要求为准。"
      "不得把常见内容主题自动加入画面。\n{}",
      prompt, capsule.version, lines);
}

std::optional<std::string> reference_list_text(std::span<const std::optional<std::string>> names) {
  // The list explains an order, which a single image does not have.
  if (names.size() < 2) return std::nullopt;
  std::string items;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) items += "、";
    // Numbers start at 1, and an unnamed image keeps its place so that later numbers still fit:
    // "a" and no name give "第 1 张 = a、第 2 张 = 未命名".
    items += fmt::format("第 {} 张 = {}", i + 1, names[i] ? *names[i] : std::string("未命名"));
  }
  return fmt::format("参考图按顺序：{}（提示词中的 @名字 按此对应）", items);
}

// Starts with "；" because codex_instruction inserts it at the end of a clause inside its
// parentheses; without a ratio the clause simply closes.
std::string ratio_hint(const std::optional<std::string>& ratio) {
  return ratio ? fmt::format("；画面比例为 {}", *ratio) : std::string();
}

std::string codex_instruction(std::string_view base_prompt, const std::optional<std::string>& ratio,
                              const std::optional<std::string>& reference_list) {
  if (!reference_list)
    return fmt::format(
        "请使用图像生成工具，根据以下提示词和参考图生成图片（张数完全以提示词要求为准；提示词未指定张数时生成一张{}）。\n\n{}",
        ratio_hint(ratio), base_prompt);
  // The prompt is an argument, never the format string, so braces typed in it stay as they are.
  // The list carries no full stop of its own, hence the "。" after it.
  return fmt::format(
      "请使用图像生成工具，根据以下提示词和参考图生成图片（张数完全以提示词要求为准；提示词未指定张数时生成一张{}）。{}。\n\n{}",
      ratio_hint(ratio), *reference_list, base_prompt);
}

std::string with_reference_suffix(std::string_view base_prompt, const std::optional<std::string>& reference_list) {
  if (!reference_list) return std::string(base_prompt);
  return fmt::format("{}\n\n（{}。）", base_prompt, *reference_list);
}

// A resumed conversation never gets the instruction. Otherwise a missing provider counts like
// "default"; "codex-cli" does not qualify here although is_codex_family accepts it.
bool wants_codex_instruction(const std::optional<std::string>& provider, const std::optional<std::string>& resume) {
  return !resume && (!provider || is_one_of(provider, {"default", "codex"}));
}

bool is_multi_image_provider(const std::optional<std::string>& provider) {
  return (provider && is_dreamina_provider(*provider)) || is_cloud(provider);
}

bool is_codex_family(const std::optional<std::string>& provider) {
  return !provider || is_one_of(provider, {"codex", "default", "codex-cli"});
}

// A missing provider ends up in the codex family, and an unknown one in none.
ContinuationFamily continuation_family(const std::optional<std::string>& provider) {
  if (is_codex_family(provider)) return ContinuationFamily::codex;
  if (is_multi_image_provider(provider)) return ContinuationFamily::merging;
  return ContinuationFamily::none;
}

// Latest outputs go in first, so at the limit it is the older references that are dropped. A
// repeated path keeps its first place: outputs a, b and references b, c give a, b, c.
std::vector<std::string> merge_references(std::span<const std::string> latest_outputs,
                                          std::span<const std::string> references) {
  std::vector<std::string> out;
  auto take = [&](const std::string& p) {
    if (out.size() >= kMaxMergedReferences) return;
    for (const auto& q : out)
      if (q == p) return;
    out.push_back(p);
  };
  for (const auto& p : latest_outputs) take(p);
  for (const auto& p : references) take(p);
  return out;
}

// Returns one entry per final path, empty where no id is known, so both lists can be walked by the
// same index.
std::vector<std::optional<std::string>> node_ids_for(std::span<const std::string> final_references,
                                                     std::span<const std::string> resolved_references,
                                                     std::span<const std::optional<std::string>> node_ids) {
  std::vector<std::optional<std::string>> out;
  out.reserve(final_references.size());
  for (const auto& path : final_references) {
    std::optional<std::string> node;
    // Paths and ids are paired by index; the surplus of the longer list is ignored.
    const std::size_t pairs = std::min(resolved_references.size(), node_ids.size());
    // The search does not stop at a match, so for a repeated path the last id present wins: ids
    // n1, n2 give n2, but n1 followed by none gives n1.
    for (std::size_t i = 0; i < pairs; ++i)
      if (node_ids[i] && resolved_references[i] == path) node = node_ids[i];
    out.push_back(std::move(node));
  }
  return out;
}

std::optional<std::string> nearest_ratio(std::uint32_t width, std::uint32_t height) {
  // A zero side would make the division or the logarithm below meaningless.
  if (width == 0 || height == 0) return std::nullopt;
  struct Entry {
    std::string_view text;
    double w, h;
  };
  static constexpr std::array<Entry, 7> kRatios{{{"1:1", 1, 1},
                                                 {"3:4", 3, 4},
                                                 {"4:3", 4, 3},
                                                 {"2:3", 2, 3},
                                                 {"3:2", 3, 2},
                                                 {"16:9", 16, 9},
                                                 {"9:16", 9, 16}}};
  // Logarithms make the distance a matter of proportion, so a wide image and its upright twin are
  // treated alike. 1000 x 800 is 1.25, about 0.22 from 1:1, 0.06 from 4:3 and 0.18 from 3:2, so
  // 4:3 is chosen.
  const double target = std::log(static_cast<double>(width) / static_cast<double>(height));
  std::string_view best;
  double best_distance = 0;
  for (const Entry& e : kRatios) {
    const double d = std::fabs(std::log(e.w / e.h) - target);
    // The first entry is always taken; after that only a strictly smaller distance replaces it, so
    // a tie stays with the earlier entry.
    if (best.empty() || d < best_distance) {
      best = e.text;
      best_distance = d;
    }
  }
  return std::string(best);
}

bool video_kind_takes_ratio(std::string_view kind) { return kind != "image2video" && kind != "frames2video"; }

std::optional<std::string> trimmed_ratio(const std::optional<std::string>& ratio) {
  if (!ratio) return std::nullopt;
  std::string_view t = base::utf8::trim(*ratio);
  // A ratio of blanks only counts as none given.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> turn_ratio(const std::optional<std::string>& given,
                                      const std::optional<records::VideoOptions>& video,
                                      std::span<const std::string> references) {
  // Video turns never look at the reference images: the two kinds without a ratio drop even a
  // given one, the others use the given one or 16:9.
  if (video) {
    if (!video_kind_takes_ratio(video->kind)) return std::nullopt;
    return trimmed_ratio(given).value_or("16:9");
  }
  // A given ratio wins over the images and is passed on trimmed, without being matched against the
  // known ratios.
  if (auto ratio = trimmed_ratio(given)) return ratio;
  if (references.empty()) return std::nullopt;
  auto probe = media::probe::probe_media(references.front());
  // An unreadable first image means no ratio rather than a failed turn; later references are not
  // tried.
  if (!probe) return std::nullopt;
  return nearest_ratio(probe->width, probe->height);
}

}  // namespace lumenarch::core::generation
