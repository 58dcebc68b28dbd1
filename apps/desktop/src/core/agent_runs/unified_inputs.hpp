#pragma once
// The inputs of a new unified agent run before anything is written or sent:
// the checks of its HTML output, text rewrite and ratio, the goal with its
// mentions rewritten to ordinal tokens, and the input manifest uploaded
// beside the reference images.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/command_inputs.hpp"
#include "records/job_records.hpp"
#include "records/preferences.hpp"

namespace lumenarch::core::agent_runs {

inline constexpr std::size_t kMaxIntentChars = 4000;
inline constexpr std::size_t kMaxRewriteUnits = 16000;
inline constexpr std::size_t kMaxManifestBytes = 65536;
inline constexpr std::string_view kIdempotencyPrefix = "desktop-unified-agent-";

struct AgentRatio {
  std::string_view text;
  double quotient;  // width over height
};
inline constexpr AgentRatio kAgentRatios[] = {{"1:1", 1.0},         {"3:4", 0.75},       {"4:3", 4.0 / 3.0},
                                              {"2:3", 2.0 / 3.0},   {"3:2", 1.5},        {"16:9", 16.0 / 9.0},
                                              {"9:16", 0.5625}};

// The values the cloud can render and capture; nothing is adjusted.
Status check_html_options(const records::HtmlLayoutOptions& options);

// A rewrite takes 1 to 16000 UTF-16 units of text and nothing else.
Status check_text_rewrite(const records::AgentTextRewrite& rewrite, std::size_t reference_count,
                          bool has_visual_profile);

// The trimmed ratio, none for an absent or blank one.
Result<std::optional<std::string>> check_ratio(const std::optional<std::string>& ratio);

// "@图{n}".
std::string ordinal_token(std::size_t ordinal);

struct MentionPair {
  std::string mention;
  std::string replacement;
  friend bool operator==(const MentionPair&, const MentionPair&) = default;
};
// "@token" → the ordinal token of reference `index` (from 0), none when the
// reference has no usable token.
std::optional<MentionPair> mention_pair(const records::CloudAgentReferenceRequest& reference, std::size_t index);

// The trimmed intent (1 to 4000 characters) with each reference's mention
// rewritten, longer mentions first.
Result<std::string> normalize_intent(std::string_view intent,
                                     std::span<const records::CloudAgentReferenceRequest> references);

using ManifestReference = records::CloudAgentUploadedReference;
// One entry per JPEG in order, each with a fresh artifact id.
std::vector<ManifestReference> manifest_references(std::span<const std::string> images);

struct UnifiedInputManifest {
  std::uint8_t schema_version = 1;
  std::string goal;
  std::optional<records::AgentTextRewrite> text_rewrite = {};
  std::vector<ManifestReference> references = {};
  std::optional<std::string> ratio = {};
  records::HtmlLayoutOptions html_output;
  std::optional<records::VisualProfileCapsule> visual_profile_capsule = {};
};
// The compact manifest text; absent optional entries are left out.
Result<std::string> write_unified_manifest(const UnifiedInputManifest& manifest);
// At most kMaxManifestBytes.
Status check_manifest_size(std::string_view manifest);

// The create call's key: the prefix and the launch id, or a fresh ULID.
std::string unified_idempotency_key(const std::optional<std::string>& launch_id);

}  // namespace lumenarch::core::agent_runs
