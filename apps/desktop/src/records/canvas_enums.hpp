#pragma once
// The enumerations of the project canvas: their stored texts (database
// columns and JSON), their member names (used in messages) and the labels
// the row readers name when a stored text is unknown.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "json/enum.hpp"

namespace lumenarch::records {

enum class CanvasNodeKind { Asset, Prompt, AgentGroup, Note };
enum class CanvasNodeRole { Reference, Output, Intermediate, Final };
enum class CanvasEdgeKind { Input, Produced, Continued, Retry, Branch, AgentStep };
enum class CanvasGroupRole { Base, Style, Composition, Candidate, Rejected };
enum class CreativeThreadOrigin { Direct, GenerationBackfill, AgentBackfill, MergedLegacy };
using ThreadOrigin = CreativeThreadOrigin;
enum class CanvasViewMode { Canvas, Timeline };
enum class TimelineScope { Focused, All };
enum class CanvasTitleSource { Default, FirstPrompt, Manual };

// Per enumeration: `texts` (stored texts in declaration order), `names`
// (member names in the same order), `label` (the row readers' label; empty
// where no table stores the enumeration) and `type_name`.
template <class E>
struct EnumInfo;

template <>
struct EnumInfo<CanvasNodeKind> {
  static constexpr std::string_view type_name = "CanvasNodeKind";
  static constexpr std::string_view label = "node kind";
  static constexpr std::array<std::string_view, 4> texts{"asset", "prompt", "agent_group", "note"};
  static constexpr std::array<std::string_view, 4> names{"Asset", "Prompt", "AgentGroup", "Note"};
};

template <>
struct EnumInfo<CanvasNodeRole> {
  static constexpr std::string_view type_name = "CanvasNodeRole";
  static constexpr std::string_view label = "node role";
  static constexpr std::array<std::string_view, 4> texts{"reference", "output", "intermediate", "final"};
  static constexpr std::array<std::string_view, 4> names{"Reference", "Output", "Intermediate", "Final"};
};

template <>
struct EnumInfo<CanvasEdgeKind> {
  static constexpr std::string_view type_name = "CanvasEdgeKind";
  static constexpr std::string_view label = "edge kind";
  static constexpr std::array<std::string_view, 6> texts{"input", "produced", "continued",
                                                         "retry", "branch",   "agent_step"};
  static constexpr std::array<std::string_view, 6> names{"Input", "Produced", "Continued",
                                                         "Retry", "Branch",   "AgentStep"};
};

template <>
struct EnumInfo<CanvasGroupRole> {
  static constexpr std::string_view type_name = "CanvasGroupRole";
  static constexpr std::string_view label = "group role";
  static constexpr std::array<std::string_view, 5> texts{"base", "style", "composition", "candidate",
                                                         "rejected"};
  static constexpr std::array<std::string_view, 5> names{"Base", "Style", "Composition", "Candidate",
                                                         "Rejected"};
};

template <>
struct EnumInfo<CreativeThreadOrigin> {
  static constexpr std::string_view type_name = "CreativeThreadOrigin";
  static constexpr std::string_view label = "thread origin";
  static constexpr std::array<std::string_view, 4> texts{"direct", "generation_backfill",
                                                         "agent_backfill", "merged_legacy"};
  static constexpr std::array<std::string_view, 4> names{"Direct", "GenerationBackfill",
                                                         "AgentBackfill", "MergedLegacy"};
};

template <>
struct EnumInfo<CanvasViewMode> {
  static constexpr std::string_view type_name = "CanvasViewMode";
  static constexpr std::string_view label = "view mode";
  static constexpr std::array<std::string_view, 2> texts{"canvas", "timeline"};
  static constexpr std::array<std::string_view, 2> names{"Canvas", "Timeline"};
};

template <>
struct EnumInfo<TimelineScope> {
  static constexpr std::string_view type_name = "TimelineScope";
  static constexpr std::string_view label = "timeline scope";
  static constexpr std::array<std::string_view, 2> texts{"focused", "all"};
  static constexpr std::array<std::string_view, 2> names{"Focused", "All"};
};

template <>
struct EnumInfo<CanvasTitleSource> {
  static constexpr std::string_view type_name = "CanvasTitleSource";
  static constexpr std::string_view label = "";
  static constexpr std::array<std::string_view, 3> texts{"default", "first_prompt", "manual"};
  static constexpr std::array<std::string_view, 3> names{"Default", "FirstPrompt", "Manual"};
};

// The stored text of a member ("agent_group").
template <class E>
constexpr std::string_view enum_text(E e) {
  return EnumInfo<E>::texts[static_cast<std::size_t>(e)];
}

// The member name ("AgentGroup"), as messages print it.
template <class E>
constexpr std::string_view enum_name(E e) {
  return EnumInfo<E>::names[static_cast<std::size_t>(e)];
}

// The member whose stored text equals `text` exactly (case-sensitive).
template <class E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& texts = EnumInfo<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// The JSON module's text table of each enumeration above, found by
// argument-dependent lookup (readers and writers of the JSON kit use it).
template <class E>
  requires requires { EnumInfo<E>::texts; }
const json::EnumInfo& json_enum(std::type_identity<E>) {
  static const json::EnumInfo info = [] {
    json::EnumInfo i;
    const auto& texts = EnumInfo<E>::texts;
    for (std::size_t k = 0; k < texts.size(); ++k) {
      i.names.push_back(texts[k]);
      i.values.push_back(static_cast<std::int64_t>(k));
    }
    return i;
  }();
  return info;
}

}  // namespace lumenarch::records
