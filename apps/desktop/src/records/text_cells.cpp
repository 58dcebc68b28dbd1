/*
 * Describes the cells, image references, bubble tails and enumerations of a note payload to the
 * JSON reader, and reads them through those descriptions. Each `json_enum` overload pairs JSON
 * names with members, and each `json_record` lists a record's fields. The read functions only name
 * the wanted type; `json::from_value` or `json::from_text` does the conversion. The tables are
 * function-local statics, built on first use and shared by later calls.
 */
#include "records/text_cells.hpp"

namespace lumenarch::records {

// The parameter carries no data; its type alone selects the overload. Returning a reference is
// sound because the table is static and outlives the call.
const json::EnumInfo& json_enum(std::type_identity<CellContentType>) {
  static const json::EnumInfo info =
      json::make_enum<CellContentType>({{"text", CellContentType::Text}, {"image", CellContentType::Image}});
  return info;
}

const json::EnumInfo& json_enum(std::type_identity<CellAlign>) {
  static const json::EnumInfo info = json::make_enum<CellAlign>(
      {{"left", CellAlign::Left}, {"center", CellAlign::Center}, {"right", CellAlign::Right}});
  return info;
}

// The quoted names are the JSON spelling, so changing one changes which stored payloads can be
// read, while renaming a member does not.
const json::EnumInfo& json_enum(std::type_identity<BubbleSide>) {
  static const json::EnumInfo info = json::make_enum<BubbleSide>({{"top", BubbleSide::Top},
                                                                   {"right", BubbleSide::Right},
                                                                   {"bottom", BubbleSide::Bottom},
                                                                   {"left", BubbleSide::Left}});
  return info;
}

const json::EnumInfo& json_enum(std::type_identity<NoteType>) {
  static const json::EnumInfo info = json::make_enum<NoteType>({{"text", NoteType::Text},
                                                                 {"images", NoteType::Images},
                                                                 {"section", NoteType::Section},
                                                                 {"bubble", NoteType::Bubble}});
  return info;
}

// Both keys are required and an unknown key is refused, so a new field must be listed here before
// payloads may carry it.
const json::RecordInfo& CanvasCellImageRef::json_record() {
  using R = CanvasCellImageRef;
  static const auto info = json::record<R>("CanvasCellImageRef", json::Unknown::Reject,
                                           {
                                               json::required<&R::asset_id>("asset_id"),
                                               json::required<&R::token>("token"),
                                           });
  return info;
}

json::ReadResult<std::vector<CanvasCellImageRef>> CanvasCellImageRef::read_list(const json::Value& v) {
  return json::from_value<std::vector<CanvasCellImageRef>>(v);
}

// The content type and id lead the array form but have defaults, and the
// image list may be left off its end.
const json::RecordInfo& CanvasTextCell::json_record() {
  using R = CanvasTextCell;
  // The order of entries is the order of the array form, so moving one changes its meaning. The
  // array ["text","c1","Hi",true,false,"left"] gives a text cell with id c1, text Hi, bold, not
  // italic, aligned left and without images.
  static const auto info = json::record<R>("CanvasTextCell", json::Unknown::Reject,
                                           {
                                               json::defaulted<&R::content_type>("content_type"),
                                               json::defaulted<&R::id>("id"),
                                               json::required<&R::text>("text"),
                                               json::required<&R::bold>("bold"),
                                               json::required<&R::italic>("italic"),
                                               json::required<&R::align>("align"),
                                               json::defaulted<&R::image_refs>("image_refs"),
                                           });
  return info;
}

json::ReadResult<std::vector<std::vector<CanvasTextCell>>> CanvasTextCell::read_rows(const json::Value& v) {
  return json::from_value<std::vector<std::vector<CanvasTextCell>>>(v);
}

// Starts from JSON text instead of a parsed value but asks for the same nested type, so the same
// cell rules apply.
json::ReadResult<std::vector<std::vector<CanvasTextCell>>> CanvasTextCell::read_rows_text(std::string_view text) {
  return json::from_text<std::vector<std::vector<CanvasTextCell>>>(text);
}

const json::RecordInfo& CanvasBubbleTail::json_record() {
  using R = CanvasBubbleTail;
  static const auto info = json::record<R>("CanvasBubbleTail", json::Unknown::Reject,
                                           {
                                               json::required<&R::side>("side"),
                                               json::required<&R::position>("position"),
                                           });
  return info;
}

// Reads a position of 150, since it fits the 8-bit field; the range of the note payload has to be
// checked afterwards.
json::ReadResult<std::optional<CanvasBubbleTail>> CanvasBubbleTail::deserialize(const json::Value& v) {
  return json::from_value<std::optional<CanvasBubbleTail>>(v);
}

json::ReadResult<std::optional<NoteType>> read_note_type(const json::Value& v) {
  return json::from_value<std::optional<NoteType>>(v);
}

json::ReadResult<std::optional<CellContentType>> read_cell_content_type(const json::Value& v) {
  return json::from_value<std::optional<CellContentType>>(v);
}

// The result has no empty state, so a caller whose alignment may be absent must handle that before
// calling.
json::ReadResult<CellAlign> read_cell_align(const json::Value& v) { return json::from_value<CellAlign>(v); }

json::ReadResult<BubbleSide> read_bubble_side(const json::Value& v) { return json::from_value<BubbleSide>(v); }

}  // namespace lumenarch::records
