#pragma once
// The canvas workflow document of a project: the check the interface's
// document must pass before it is stored, and the library assets it names.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"

namespace lumenarch::commands::canvas_workflow {

inline constexpr std::string_view kInvalidMessage = "工作流数据无效";
inline constexpr std::string_view kCycleMessage = "工作流包含循环";
inline constexpr std::size_t kMaxNodes = 500;
// Measured on the compact text, the bytes a save stores.
inline constexpr std::size_t kMaxDocumentBytes = 2'000'000;

// Asset ids the document references, repeats collapsed.
using AssetIds = std::set<std::string>;

// Checks the whole document (nodes, bindings, outputs, the dependency graph,
// then the runs) and answers its referenced asset ids. A refusal displays
// kInvalidMessage, or kCycleMessage when only the dependency graph is at
// fault. Pure: no database, no side effects.
Result<AssetIds> parse_document(const json::Value& document);

}  // namespace lumenarch::commands::canvas_workflow
