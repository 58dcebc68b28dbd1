#pragma once
// Small records that commands and stored payloads of several subsystems
// read: proposed labels, video options, HTML layout options, a workflow
// card's session scope, a visual-profile reference and a cloud agent run's
// reference image. The readers check keys and types; callers check values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace lumenarch::records {

// A label proposed for local classification (closed). Read from the text
// of a model's reply, so a repeated key is refused.
struct NewLabel {
  std::string name;
  std::string definition;

  static const json::RecordInfo& json_record();
  // A JSON array of labels from text, in order.
  static json::ReadResult<std::vector<NewLabel>> read_list_text(std::string_view text);
  friend bool operator==(const NewLabel&, const NewLabel&) = default;
};

// The video settings of a generation request (closed, snake_case).
struct VideoOptions {
  std::string kind;
  std::string model_version;
  std::uint32_t duration = 0;
  std::string video_resolution;

  static const json::RecordInfo& json_record();
  // Missing or null gives none.
  static json::ReadResult<std::optional<VideoOptions>> read_opt(const json::Value& v);
  // The four keys in declaration order.
  void to_json(json::Writer& w) const;
  friend bool operator==(const VideoOptions&, const VideoOptions&) = default;
};

// Page layout and capture settings of an HTML layout run (open, camelCase).
struct HtmlLayoutOptions {
  std::uint32_t viewport_width = 0;
  std::uint32_t viewport_height = 0;
  std::uint8_t device_scale_factor = 0;
  std::string capture_mode;
  std::optional<std::uint32_t> slice_height;
  std::optional<std::uint32_t> overlap;
  std::string background;

  static const json::RecordInfo& json_record();
  static json::ReadResult<std::optional<HtmlLayoutOptions>> read_opt(const json::Value& v);
  friend bool operator==(const HtmlLayoutOptions&, const HtmlLayoutOptions&) = default;
};

// The project and canvas node of a workflow card's session (closed, camelCase).
struct WorkflowSessionScope {
  std::string project_id;
  std::string node_id;

  static const json::RecordInfo& json_record();
  static json::ReadResult<std::optional<WorkflowSessionScope>> read_opt(const json::Value& v);
  friend bool operator==(const WorkflowSessionScope&, const WorkflowSessionScope&) = default;
};

// One version of a visual profile (closed, snake_case).
struct VisualProfileRefV1 {
  std::string profile_id;
  std::int64_t version = 0;
  std::string hash;

  static const json::RecordInfo& json_record();
  // JSON null gives none; anything else is read as the record.
  static json::ReadResult<std::optional<VisualProfileRefV1>> read_opt(const json::Value& v);
  // The object with `profile_id`, `version`, `hash` in that order.
  void to_json(json::Writer& w) const;
  friend bool operator==(const VisualProfileRefV1&, const VisualProfileRefV1&) = default;
};

// One reference image of a cloud agent run as `cloud_agent_start` receives
// it (open, camelCase).
struct CloudAgentReferenceRequest {
  std::optional<std::string> node_id;
  std::string asset_id;
  std::optional<std::string> prompt_token;

  static const json::RecordInfo& json_record();
  // The `references` argument: a JSON array, in order.
  static json::ReadResult<std::vector<CloudAgentReferenceRequest>> read_list(const json::Value& v);
  friend bool operator==(const CloudAgentReferenceRequest&, const CloudAgentReferenceRequest&) = default;
};

}  // namespace lumenarch::records
