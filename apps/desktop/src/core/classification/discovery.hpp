#pragma once
// New tags proposed by the cloud's image understanding for an image that fit
// no label: the fixed instruction listing every existing tag, and the strict
// reading of the proposals. The request itself is workers/classification's
// discover_tags.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/command_inputs.hpp"
#include "records/row_readers.hpp"

namespace lumenarch::core::classification {

inline constexpr std::size_t kMaxInstructionUnits = 20000;  // UTF-16 code units
inline constexpr std::size_t kMaxProposals = 3;
inline constexpr std::size_t kMaxDefinitionChars = 600;
// The no-match label of the Vexo service; never a tag.
inline constexpr std::string_view kNoMatchLabel = "无已有匹配标签";

// The instruction with every label (name and description) as compact JSON
// at its end; refused when it passes 20000 UTF-16 units.
Result<std::string> discovery_instruction(std::span<const records::LocalLabel> labels);

// The reply (possibly in a fenced block) read as {"tags":[{name,definition}]}:
// at most 3 entries, names normalised, definitions trimmed; entries named
// like an existing label, like an earlier entry (ASCII case ignored) or like
// the no-match label are dropped.
Result<std::vector<records::NewLabel>> parse_tag_proposals(std::string_view text,
                                                           std::span<const records::LocalLabel> labels);

}  // namespace lumenarch::core::classification
