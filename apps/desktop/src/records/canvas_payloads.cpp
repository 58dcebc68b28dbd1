/*
 * Turns the stored payload text of a canvas node into a typed record, and writes asset payloads
 * back as JSON. Control enters at parse_node_payload, which checks size, syntax and version on the
 * plain JSON value before it picks a record by node kind. The json_record tables tell
 * json::from_value which keys a record takes. Notes also pass through validate_note, because their
 * cells and sizes must agree with each other. Failures travel back as CanvasValidationError
 * values.
 */
#include "records/canvas_payloads.hpp"

#include <cmath>

#include "json/parse.hpp"

namespace lumenarch::records {

const json::RecordInfo& PromptNodePayloadV1::json_record() {
  using R = PromptNodePayloadV1;
  // A function-local static, so the table is built on first use and later calls return the same
  // object. Unknown::Reject turns a key outside the table into an error, so a new member needs an
  // entry here before payloads may carry it.
  static const auto info = json::record<R>("PromptNodePayloadV1", json::Unknown::Reject, {
      json::required<&R::schema_version>("schema_version"),
      json::required<&R::text>("text"),
      json::optional<&R::applied_prompt>("applied_prompt"),
      json::optional<&R::provider>("provider"),
      json::optional<&R::provider_session_id>("provider_session_id"),
      json::optional<&R::job_id>("job_id"),
      json::optional<&R::turn_key>("turn_key"),
      json::optional<&R::ratio>("ratio"),
      json::optional<&R::visual_profile>("visual_profile"),
      json::optional<&R::status>("status"),
  });
  return info;
}

const json::RecordInfo& NoteNodePayloadV1::json_record() {
  using R = NoteNodePayloadV1;
  // cells and member_ids are plain vectors, hence defaulted and not optional: without their keys
  // they stay empty.
  static const auto info = json::record<R>("NoteNodePayloadV1", json::Unknown::Reject, {
      json::required<&R::schema_version>("schema_version"),
      json::required<&R::text>("text"),
      json::optional<&R::note_type>("note_type"),
      json::defaulted<&R::cells>("cells"),
      json::defaulted<&R::member_ids>("member_ids"),
      json::optional<&R::line_height_percent>("line_height_percent"),
      json::optional<&R::bubble_tail>("bubble_tail"),
      json::optional<&R::title>("title"),
      json::optional<&R::column_widths>("column_widths"),
      json::optional<&R::row_heights>("row_heights"),
  });
  return info;
}

const json::RecordInfo& AssetSnapshotV1::json_record() {
  using R = AssetSnapshotV1;
  static const auto info = json::record<R>("AssetSnapshotV1", json::Unknown::Reject, {
      json::required<&R::name>("name"),
      json::optional<&R::width>("width"),
      json::optional<&R::height>("height"),
  });
  return info;
}

void AssetSnapshotV1::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("name", name);
  w.field("width", width);
  w.field("height", height);
  w.end_object();
}

// Writes the same three keys that json_record reads; a key renamed in only one of the two would
// make the strict reader refuse the written text.
void AssetNodePayloadV1::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("schema_version", schema_version);
  w.field("snapshot", snapshot);
  w.field("execution", execution);
  w.end_object();
}

const json::RecordInfo& AssetNodePayloadV1::json_record() {
  using R = AssetNodePayloadV1;
  static const auto info = json::record<R>("AssetNodePayloadV1", json::Unknown::Reject, {
      json::required<&R::schema_version>("schema_version"),
      json::required<&R::snapshot>("snapshot"),
      json::optional<&R::execution>("execution"),
  });
  return info;
}

namespace {

using Invalid = std::unexpected<CanvasValidationError>;

template <class P>
std::expected<CanvasNodePayload, CanvasValidationError> read_as(const json::Value& v) {
  // A value that does not fit the record gives InvalidJson as well, the same kind as a syntax
  // error.
  auto r = json::from_value<P>(v);
  if (!r) return Invalid(CanvasValidationError::invalid_json(r.error().display()));
  return CanvasNodePayload(std::move(*r));
}

// The isfinite test is there for infinity, which would pass d > 0; NaN fails both.
bool positive_finite(double d) { return std::isfinite(d) && d > 0; }

// Absent sizes fit any table. A present list needs exactly count entries, so an empty list fits
// only a count of 0.
bool grid_fits(const std::optional<std::vector<double>>& sizes, std::size_t count) {
  if (!sizes) return true;
  if (sizes->size() != count) return false;
  for (double d : *sizes)
    if (!positive_finite(d)) return false;
  return true;
}

}  // namespace

std::expected<void, CanvasValidationError> validate_note(const NoteNodePayloadV1& note) {
  const bool images = note.note_type == NoteType::Images;
  const bool bubble = note.note_type == NoteType::Bubble;
  if (images && note.cells.empty()) return Invalid(CanvasValidationError::text_card_columns());
  // Runs for every note type, so an image reference without an asset id or token fails outside
  // image notes too.
  for (const auto& row : note.cells)
    for (const auto& cell : row)
      for (const auto& ref : cell.image_refs)
        if (ref.asset_id.empty() || ref.token.empty()) return Invalid(CanvasValidationError::text_card_columns());
  // Both bounds are allowed: 100 and 300 pass, 99 and 301 fail.
  if (note.line_height_percent && (*note.line_height_percent < 100 || *note.line_height_percent > 300))
    return Invalid(CanvasValidationError::text_card_line_height());
  // The row count is tested first, so cells[0] is read only when that row exists.
  if (bubble && (note.cells.size() != 1 || note.cells[0].size() != 1))
    return Invalid(CanvasValidationError::bubble_shape());
  if (note.bubble_tail && (!bubble || note.bubble_tail->position > 100))
    return Invalid(CanvasValidationError::bubble_shape());
  // Stays 0 for a note without cells; such a note can carry size lists only if they are empty.
  std::size_t columns = 0;
  if (!note.cells.empty()) {
    columns = note.cells[0].size();
    if (columns == 0) return Invalid(CanvasValidationError::text_card_columns());
    for (const auto& row : note.cells)
      if (row.size() != columns) return Invalid(CanvasValidationError::text_card_columns());
  }
  // Two rows of three cells need 3 widths and 2 heights, where these are given.
  if (!grid_fits(note.column_widths, columns) || !grid_fits(note.row_heights, note.cells.size()))
    return Invalid(CanvasValidationError::text_card_grid_sizes());
  return {};
}

std::expected<CanvasNodePayload, CanvasValidationError> parse_node_payload(CanvasNodeKind kind,
                                                                           std::string_view text) {
  const std::uint64_t limit = payload_limit(kind);
  // Comes before parsing so that oversized text is not parsed at all. Text of exactly the limit
  // passes.
  if (text.size() > limit) return Invalid(CanvasValidationError::payload_too_large(limit));
  auto value = json::parse(text);
  if (!value) return Invalid(CanvasValidationError::invalid_json(value.error().display()));
  // Read before the typed record, so a version 2 payload with new keys is reported as an
  // unsupported version and not as an unknown key. A version of -1 counts as missing.
  const json::Value* version = value->find("schema_version");
  if (!version || !version->is_unsigned()) return Invalid(CanvasValidationError::missing_schema_version());
  if (version->as_unsigned() != 1)
    return Invalid(CanvasValidationError::unsupported_schema_version(version->as_unsigned()));
  switch (kind) {
    case CanvasNodeKind::Asset:
      return read_as<AssetNodePayloadV1>(*value);
    case CanvasNodeKind::Prompt:
      return read_as<PromptNodePayloadV1>(*value);
    case CanvasNodeKind::AgentGroup:
      return read_as<AgentGroupNodePayloadV1>(*value);
    case CanvasNodeKind::Note: {
      auto note = json::from_value<NoteNodePayloadV1>(*value);
      if (!note) return Invalid(CanvasValidationError::invalid_json(note.error().display()));
      // The rules run before the note is moved into the variant, so a returned note has passed
      // them.
      if (auto ok = validate_note(*note); !ok) return Invalid(std::move(ok).error());
      return CanvasNodePayload(std::move(*note));
    }
  }
  // Every case returns, so only a kind value outside the listed enumerators gets here.
  return Invalid(CanvasValidationError::missing_schema_version());
}

}  // namespace lumenarch::records
