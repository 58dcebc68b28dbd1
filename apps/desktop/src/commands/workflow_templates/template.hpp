#pragma once
// The workflow template document: a plan of nodes and edges with the inputs,
// parameters and outputs a user sees. Templates are shared as files, so the
// document is checked strictly and every refusal says only that the template
// is invalid, never which field or rule.
#include <cstddef>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"

namespace lumenarch::commands::workflow_templates {

inline constexpr std::string_view kInvalidTemplateMessage = "流程模板格式无效或包含不支持的字段";

// Limits shared with the export.
inline constexpr std::size_t kMaxDocumentBytes = 32'000'000;

// Succeeds when `document` is a valid template; otherwise the message-only
// error above. Checks run in a fixed order and stop at the first failure.
Status parse_template(const json::Value& document);

}  // namespace lumenarch::commands::workflow_templates
