/*
 * Checks and shapes what a user supplies for a unified agent run, then writes it as a JSON
 * manifest. The checks return an error and never correct a value. Mentions in the goal and entries
 * in the manifest share one numbering from 1, so references and images must be passed in the same
 * order. The size check works on the finished manifest text.
 */
#include "core/agent_runs/unified_inputs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "core/visual_profile/capsule.hpp"
#include "json/write.hpp"

namespace lumenarch::core::agent_runs {

namespace utf8 = base::utf8;

namespace {

// One message serves each reason for refusal, so the caller cannot tell them apart.
constexpr std::string_view kRewriteRefused = "文本改写需要 1–16000 字原文，不支持图片或视觉规范输入";

Status refuse(std::string_view message) { return fail(AppError::other(std::string(message))); }

// Every occurrence of `from`, left to right without overlap.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  // The search resumes after the match in the source text, so inserted text is not scanned again
  // in the same call. `from` must not be empty, or the position would never advance; mentions hold
  // at least "@" and one more character.
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

Status check_html_options(const records::HtmlLayoutOptions& o) {
  // Both ends of each range are allowed, so 320 by 240 passes.
  const bool viewport_ok = o.viewport_width >= 320 && o.viewport_width <= 2400 && o.viewport_height >= 240 &&
                           o.viewport_height <= 4000 && (o.device_scale_factor == 1 || o.device_scale_factor == 2) &&
                           (o.background == "opaque" || o.background == "transparent");
  if (!viewport_ok) return refuse("HTML 排版视口或背景参数无效");
  if (o.capture_mode == "full_page_and_slices") {
    if (!o.slice_height) return refuse("切片模式必须设置切片高度");
    const std::uint32_t slice = *o.slice_height;
    const std::uint32_t overlap = o.overlap.value_or(0);
    // The overlap must be smaller than the slice, or the next slice would not move down the page:
    // a slice of 200 with overlap 199 passes, with 200 it is refused.
    if (slice < 200 || slice > 4000 || overlap > 200 || overlap >= slice) return refuse("HTML 排版切片参数无效");
    return {};
  }
  if (o.capture_mode == "full_page" || o.capture_mode == "viewport") {
    // Presence alone is refused here, even an overlap of 0.
    if (o.slice_height || o.overlap) return refuse("非切片模式不能设置切片参数");
    return {};
  }
  return refuse("HTML 排版截图模式无效");
}

Status check_text_rewrite(const records::AgentTextRewrite& rewrite, std::size_t reference_count,
                          bool has_visual_profile) {
  // The length counts UTF-16 units, so a character outside the basic plane counts twice: 8000 such
  // emoji just fit.
  if (utf8::is_blank(rewrite.source) || utf8::utf16_length(rewrite.source) > kMaxRewriteUnits ||
      reference_count > 0 || has_visual_profile)
    return refuse(kRewriteRefused);
  return {};
}

// After trimming, the text must equal a table entry: " 16:9 " gives "16:9", while "16 : 9" is an
// error.
Result<std::optional<std::string>> check_ratio(const std::optional<std::string>& ratio) {
  if (!ratio) return std::optional<std::string>();
  const std::string_view trimmed = utf8::trim(*ratio);
  if (trimmed.empty()) return std::optional<std::string>();
  for (const AgentRatio& r : kAgentRatios)
    if (r.text == trimmed) return std::optional<std::string>(std::string(trimmed));
  return fail(AppError::other("Agent 画面比例无效"));
}

std::string ordinal_token(std::size_t ordinal) { return fmt::format("@图{}", ordinal); }

std::optional<MentionPair> mention_pair(const records::CloudAgentReferenceRequest& reference, std::size_t index) {
  if (!reference.prompt_token) return std::nullopt;
  std::string_view token = utf8::trim(*reference.prompt_token);
  while (token.starts_with('@')) token.remove_prefix(1);
  // Leading "@" signs are stripped first, so "@@cat" and "cat" both become "@cat", and a token of
  // "@" alone gives no pair.
  if (token.empty()) return std::nullopt;
  return MentionPair{fmt::format("@{}", token), ordinal_token(index + 1)};
}

Result<std::string> normalize_intent(std::string_view intent,
                                     std::span<const records::CloudAgentReferenceRequest> references) {
  const std::string_view trimmed = utf8::trim(intent);
  const std::size_t chars = utf8::char_count(trimmed);
  // Counted after trimming and before the mentions are rewritten, so the returned goal may be
  // longer than the limit.
  if (chars == 0 || chars > kMaxIntentChars) return fail(AppError::other("Agent 意图须为 1–4000 个字符"));
  std::vector<MentionPair> pairs;
  for (std::size_t i = 0; i < references.size(); ++i)
    if (auto pair = mention_pair(references[i], i)) pairs.push_back(std::move(*pair));
  // With references cat and cat2, replacing "@cat" first would turn "@cat2" into "@图12"; longest
  // first gives "@图2". The stable sort keeps reference order among equal lengths, so a mention
  // shared by two references goes to the earlier one.
  std::stable_sort(pairs.begin(), pairs.end(), [](const MentionPair& a, const MentionPair& b) {
    return utf8::char_count(a.mention) > utf8::char_count(b.mention);
  });
  std::string goal(trimmed);
  for (const MentionPair& p : pairs) goal = replace_all(goal, p.mention, p.replacement);
  return goal;
}

// Size and hash are taken from the bytes passed in, so these must be the exact bytes uploaded. The
// MIME type is fixed and not detected.
std::vector<ManifestReference> manifest_references(std::span<const std::string> images) {
  std::vector<ManifestReference> out;
  out.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::size_t n = i + 1;
    out.push_back(ManifestReference{.artifact_id = base::ids::new_uuid_v4(),
                                    .token = ordinal_token(n),
                                    .ordinal = n,
                                    .mime = "image/jpeg",
                                    .bytes = images[i].size(),
                                    .sha256 = base::sha256_hex(images[i])});
  }
  return out;
}

// The writer appends straight to `out`, so the calls set the order of the keys, and each
// begin_object needs its end_object.
Result<std::string> write_unified_manifest(const UnifiedInputManifest& m) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.field("schemaVersion", m.schema_version);
  w.field("goal", m.goal);
  if (m.text_rewrite) {
    w.key("textRewrite");
    w.begin_object();
    w.field("source", m.text_rewrite->source);
    w.end_object();
  }
  records::write_references_entry(w, m.references);
  w.field_if("ratio", m.ratio);
  w.key("htmlOutput");
  w.begin_object();
  records::write_viewport(w, m.html_output);
  records::write_capture(w, m.html_output);
  w.field("background", m.html_output.background);
  w.end_object();
  if (m.visual_profile_capsule) w.field("visualProfileCapsule", *m.visual_profile_capsule);
  w.end_object();
  return out;
}

Status check_manifest_size(std::string_view manifest) {
  // Counts bytes, not characters, and exactly 65536 passes. At three bytes per Chinese character,
  // a 16000-character rewrite and a 4000-character goal already take 60000.
  if (manifest.size() > kMaxManifestBytes) return refuse("统一 Agent 输入清单过大");
  return {};
}

// The same launch id gives the same key again. Without one, each call gives a new key, so a caller
// that repeats a request must keep the first.
std::string unified_idempotency_key(const std::optional<std::string>& launch_id) {
  return std::string(kIdempotencyPrefix) + (launch_id ? *launch_id : base::ids::new_ulid_string());
}

}  // namespace lumenarch::core::agent_runs
