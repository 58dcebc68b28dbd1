#pragma once
// The failure of the canvas node checks. Callers wrap its text into the
// canvas error ("project canvas: {}"); it is never shown alone.

#include <cstdint>
#include <optional>
#include <string>

#include "records/canvas_enums.hpp"

namespace lumenarch::records {

class CanvasValidationError {
 public:
  enum class Kind {
    PayloadTooLarge,
    TextCardColumns,
    TextCardLineHeight,
    TextCardGridSizes,
    BubbleShape,
    InvalidJson,
    MissingSchemaVersion,
    UnsupportedSchemaVersion,
    IncompatibleRole,
  };

  static CanvasValidationError payload_too_large(std::uint64_t limit);
  static CanvasValidationError text_card_columns() { return CanvasValidationError(Kind::TextCardColumns); }
  static CanvasValidationError text_card_line_height() { return CanvasValidationError(Kind::TextCardLineHeight); }
  static CanvasValidationError text_card_grid_sizes() { return CanvasValidationError(Kind::TextCardGridSizes); }
  static CanvasValidationError bubble_shape() { return CanvasValidationError(Kind::BubbleShape); }
  // `reader_text`: the JSON reader's message (with its position when the
  // text did not parse, without one when a record could not be read).
  static CanvasValidationError invalid_json(std::string reader_text);
  static CanvasValidationError missing_schema_version() { return CanvasValidationError(Kind::MissingSchemaVersion); }
  static CanvasValidationError unsupported_schema_version(std::uint64_t version);
  static CanvasValidationError incompatible_role(std::string node_id, std::optional<CanvasNodeRole> role,
                                                 CanvasNodeKind kind);

  Kind kind() const { return kind_; }
  // The limit of PayloadTooLarge or the version of UnsupportedSchemaVersion.
  std::uint64_t number() const { return number_; }
  // The reader's text of InvalidJson or the node id of IncompatibleRole.
  const std::string& text() const { return text_; }
  std::optional<CanvasNodeRole> role() const { return role_; }
  CanvasNodeKind node_kind() const { return node_kind_; }

  // The display text with the placeholders filled.
  std::string fmt() const;

 private:
  explicit CanvasValidationError(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint64_t number_ = 0;
  std::string text_;
  std::optional<CanvasNodeRole> role_;
  CanvasNodeKind node_kind_ = CanvasNodeKind::Asset;
};

// Size limits of a stored node payload, in bytes.
inline constexpr std::uint64_t NOTE_PAYLOAD_LIMIT = 4194304;   // 0x400000
inline constexpr std::uint64_t OTHER_PAYLOAD_LIMIT = 65536;    // 0x10000

constexpr std::uint64_t payload_limit(CanvasNodeKind kind) {
  return kind == CanvasNodeKind::Note ? NOTE_PAYLOAD_LIMIT : OTHER_PAYLOAD_LIMIT;
}

}  // namespace lumenarch::records
