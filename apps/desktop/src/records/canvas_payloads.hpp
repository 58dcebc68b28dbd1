#pragma once
// The typed payloads stored in `payload_json` of canvas nodes (schema
// version 1), their readers, and the one place a stored payload is checked
// and read: `parse_node_payload`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "records/agent_group_payload.hpp"
#include "records/canvas_enums.hpp"
#include "records/canvas_validation.hpp"
#include "records/command_inputs.hpp"
#include "records/text_cells.hpp"

namespace lumenarch::records {

struct PromptNodePayloadV1 {
  std::uint8_t schema_version = 1;
  std::string text;
  std::optional<std::string> applied_prompt;
  std::optional<std::string> provider;
  std::optional<std::string> provider_session_id;
  std::optional<std::string> job_id;
  std::optional<std::string> turn_key;
  std::optional<std::string> ratio;
  std::optional<VisualProfileRefV1> visual_profile;
  std::optional<std::string> status;

  static json::ReadResult<PromptNodePayloadV1> deserialize(const json::Value& value) { return json::from_value<PromptNodePayloadV1>(value); }
  static const json::RecordInfo& json_record();
};

struct NoteNodePayloadV1 {
  std::uint8_t schema_version = 1;
  std::string text;
  std::optional<NoteType> note_type;
  std::vector<std::vector<CanvasTextCell>> cells;
  std::vector<std::string> member_ids;
  std::optional<std::uint16_t> line_height_percent;
  std::optional<CanvasBubbleTail> bubble_tail;
  std::optional<std::string> title;
  std::optional<std::vector<double>> column_widths;
  std::optional<std::vector<double>> row_heights;

  static json::ReadResult<NoteNodePayloadV1> deserialize(const json::Value& value) { return json::from_value<NoteNodePayloadV1>(value); }
  static const json::RecordInfo& json_record();
};

// The asset's name and pixel size kept inside its node.
struct AssetSnapshotV1 {
  std::string name;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  static const json::RecordInfo& json_record();
  // {"name","width","height"}, absent sizes as null.
  void to_json(json::Writer& w) const;
};

struct AssetNodePayloadV1 {
  std::uint8_t schema_version = 1;
  AssetSnapshotV1 snapshot;
  std::optional<AssetExecutionRefV1> execution;

  static json::ReadResult<AssetNodePayloadV1> deserialize(const json::Value& value) { return json::from_value<AssetNodePayloadV1>(value); }
  static const json::RecordInfo& json_record();
  // The stored form: {"schema_version","snapshot","execution"}, compact,
  // execution null when absent.
  void to_json(json::Writer& w) const;
};

// The typed reading of a node's stored payload, by node kind.
using CanvasNodePayload =
    std::variant<AssetNodePayloadV1, PromptNodePayloadV1, AgentGroupNodePayloadV1, NoteNodePayloadV1>;

// Checks and reads a stored payload for a node of `kind`, in this order:
// size limit of the kind, JSON syntax, a non-negative integer
// `schema_version` equal to 1, the record of the kind, and for notes the
// table rules. The first failure is returned.
std::expected<CanvasNodePayload, CanvasValidationError> parse_node_payload(CanvasNodeKind kind,
                                                                           std::string_view text);

// The table rules of a note (row shape, line height, bubble, grid sizes).
std::expected<void, CanvasValidationError> validate_note(const NoteNodePayloadV1& note);

}  // namespace lumenarch::records
