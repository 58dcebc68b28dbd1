#pragma once
// The capsule of a confirmed profile handed to generation and agents, and
// the canonical JSON text its hash is taken over.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/visual_profile/records.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"
#include "records/job_records.hpp"

namespace lumenarch::core::visual_profile {

inline constexpr std::string_view kNotConfirmedMessage = "只有已确认的视觉设定可以用于生成";

// The rules of one polarity word in the given order, values trimmed.
std::vector<records::VisualRuleValue> collect_rules(std::span<const VisualRule> rules, std::string_view polarity);

// Builds the capsule of a confirmed profile under the lock it takes.
Result<records::VisualProfileCapsule> generation_capsule(db::DbState& db, std::string_view profile_id);

// The canonical text of any value: no white space, object keys in byte
// order, only the quotation mark, the backslash and control characters
// escaped.
std::string canonical_json(const json::Value& value);


}  // namespace lumenarch::core::visual_profile
