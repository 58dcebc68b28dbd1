#pragma once
// The texts a generation turn sends besides the user's prompt, and the pure
// rules of a turn's plan: which providers continue a session and how, the
// merge of the last outputs with the current references, the node ids after
// the merge and the ratio read from a reference's size.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/command_inputs.hpp"
#include "records/job_records.hpp"

namespace lumenarch::core::generation {

// The prompt with the capsule's rules, or the prompt unchanged when the
// capsule has none.
std::string capsule_prompt_text(std::string_view prompt, const records::VisualProfileCapsule& capsule);

// None for fewer than two references.
std::optional<std::string> reference_list_text(std::span<const std::optional<std::string>> names);

// "；画面比例为 …", or empty without a ratio.
std::string ratio_hint(const std::optional<std::string>& ratio);

// The instruction around a fresh Codex turn's prompt.
std::string codex_instruction(std::string_view base_prompt, const std::optional<std::string>& ratio,
                              const std::optional<std::string>& reference_list);

// The base prompt with the reference list appended, or unchanged without one.
std::string with_reference_suffix(std::string_view base_prompt, const std::optional<std::string>& reference_list);

// Whether the prompt gets the Codex instruction: provider absent, "default"
// or "codex", and no session to resume.
bool wants_codex_instruction(const std::optional<std::string>& provider, const std::optional<std::string>& resume);

// The multi-image providers: "jimeng", "dreamina" and every cloud id.
bool is_multi_image_provider(const std::optional<std::string>& provider);

// How a session is continued on a provider.
enum class ContinuationFamily {
  none,     // not continued
  codex,    // resumes a Codex thread, hands over another provider's outputs
  merging,  // merges the latest outputs into the references
};
ContinuationFamily continuation_family(const std::optional<std::string>& provider);
// The Codex family: "codex", "default", "codex-cli" and an absent provider.
bool is_codex_family(const std::optional<std::string>& provider);

inline constexpr std::size_t kMaxMergedReferences = 10;

// The latest outputs first, then the references, each path once, at most ten.
std::vector<std::string> merge_references(std::span<const std::string> latest_outputs,
                                          std::span<const std::string> references);

// One node id per final reference: the node of the last pair naming that
// path with a node, else none.
std::vector<std::optional<std::string>> node_ids_for(std::span<const std::string> final_references,
                                                     std::span<const std::string> resolved_references,
                                                     std::span<const std::optional<std::string>> node_ids);

// The listed ratio nearest to width:height by logarithm; the earlier one on
// a tie. None when a side is zero.
std::optional<std::string> nearest_ratio(std::uint32_t width, std::uint32_t height);

// The video kinds that take no ratio: "image2video" and "frames2video".
bool video_kind_takes_ratio(std::string_view kind);

// The given ratio trimmed, none when blank.
std::optional<std::string> trimmed_ratio(const std::optional<std::string>& ratio);

// The ratio of a turn. Video: none for the kinds without one, else the
// given ratio or "16:9". Image: the given ratio, else the nearest to the
// first reference's size; a probe that fails gives none.
std::optional<std::string> turn_ratio(const std::optional<std::string>& given,
                                      const std::optional<records::VideoOptions>& video,
                                      std::span<const std::string> references);

}  // namespace lumenarch::core::generation
