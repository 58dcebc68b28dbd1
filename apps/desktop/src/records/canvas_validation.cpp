/*
 * Builds the errors of the canvas node checks and turns them into text. A factory sets the kind
 * and only the details that kind needs; the other members keep their defaults. fmt later switches
 * on the kind and reads those same details, so a new kind needs a factory and a case there.
 */
#include "records/canvas_validation.hpp"

#include <utility>

namespace lumenarch::records {

CanvasValidationError CanvasValidationError::payload_too_large(std::uint64_t limit) {
  CanvasValidationError e(Kind::PayloadTooLarge);
  // number_ is shared with unsupported_schema_version, so its meaning depends on the kind.
  e.number_ = limit;
  return e;
}

CanvasValidationError CanvasValidationError::invalid_json(std::string reader_text) {
  CanvasValidationError e(Kind::InvalidJson);
  e.text_ = std::move(reader_text);
  return e;
}

CanvasValidationError CanvasValidationError::unsupported_schema_version(std::uint64_t version) {
  CanvasValidationError e(Kind::UnsupportedSchemaVersion);
  e.number_ = version;
  return e;
}

CanvasValidationError CanvasValidationError::incompatible_role(std::string node_id,
                                                               std::optional<CanvasNodeRole> role,
                                                               CanvasNodeKind kind) {
  CanvasValidationError e(Kind::IncompatibleRole);
  e.text_ = std::move(node_id);
  e.role_ = role;
  e.node_kind_ = kind;
  return e;
}

// For example, payload_too_large(65536) gives "creative node payload exceeds 65536 bytes".
std::string CanvasValidationError::fmt() const {
  switch (kind_) {
    case Kind::PayloadTooLarge:
      return "creative node payload exceeds " + std::to_string(number_) + " bytes";
    case Kind::TextCardColumns:
      return "text card rows must have the same nonzero number of columns";
    case Kind::TextCardLineHeight:
      return "text card line height must be between 100 and 300 percent";
    case Kind::TextCardGridSizes:
      return "text card grid sizes must match the table and stay positive";
    case Kind::BubbleShape:
      return "bubble notes require one cell and an edge position between 0 and 100";
    case Kind::InvalidJson:
      return "invalid creative JSON: " + text_;
    case Kind::MissingSchemaVersion:
      return "creative node payload is missing integer schema_version";
    case Kind::UnsupportedSchemaVersion:
      return "unsupported creative node payload schema_version " + std::to_string(number_);
    case Kind::IncompatibleRole: {
      // A node without a role shows None, one with a role shows its name inside Some( ).
      std::string role = role_ ? "Some(" + std::string(enum_name(*role_)) + ")" : "None";
      return "node " + text_ + " has incompatible role " + role + " for kind " +
             std::string(enum_name(node_kind_));
    }
  }
  // Reached only if kind_ holds a value outside the enumeration, as every case returns.
  return {};
}

}  // namespace lumenarch::records
