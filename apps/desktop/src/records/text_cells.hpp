#pragma once
// The records inside a note node's payload: the cells of a text card given
// row by row, the image references of a cell, the tail of a bubble note and
// the note type. All are closed records with snake_case keys.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/enum.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace lumenarch::records {

enum class CellContentType { Text, Image };
enum class CellAlign { Left, Center, Right };
enum class BubbleSide { Top, Right, Bottom, Left };
enum class NoteType { Text, Images, Section, Bubble };

const json::EnumInfo& json_enum(std::type_identity<CellContentType>);
const json::EnumInfo& json_enum(std::type_identity<CellAlign>);
const json::EnumInfo& json_enum(std::type_identity<BubbleSide>);
const json::EnumInfo& json_enum(std::type_identity<NoteType>);

// A library image that a cell refers to; the token is carried unchanged.
struct CanvasCellImageRef {
  std::string asset_id;
  std::string token;

  static const json::RecordInfo& json_record();
  // A cell's `image_refs` array, in order.
  static json::ReadResult<std::vector<CanvasCellImageRef>> read_list(const json::Value& v);

  friend bool operator==(const CanvasCellImageRef&, const CanvasCellImageRef&) = default;
};

// One cell of a text card.
struct CanvasTextCell {
  std::optional<CellContentType> content_type;
  std::optional<std::string> id;
  std::string text;
  bool bold = false;
  bool italic = false;
  CellAlign align = CellAlign::Left;
  std::vector<CanvasCellImageRef> image_refs;

  static const json::RecordInfo& json_record();
  // The `cells` member: an array of rows, each an array of cells. Rows may
  // differ in length here; the note payload checks their shape.
  static json::ReadResult<std::vector<std::vector<CanvasTextCell>>> read_rows(const json::Value& v);
  static json::ReadResult<std::vector<std::vector<CanvasTextCell>>> read_rows_text(std::string_view text);

  friend bool operator==(const CanvasTextCell&, const CanvasTextCell&) = default;
};

// The tail of a bubble note. Any position 0–255 reads; the note payload's
// checks narrow it to 0–100.
struct CanvasBubbleTail {
  BubbleSide side = BubbleSide::Top;
  std::uint8_t position = 0;

  static const json::RecordInfo& json_record();
  // JSON null gives none.
  static json::ReadResult<std::optional<CanvasBubbleTail>> deserialize(const json::Value& v);

  friend bool operator==(const CanvasBubbleTail&, const CanvasBubbleTail&) = default;
};

// Field readers of the note payload. Null gives none where the result is optional.
json::ReadResult<std::optional<NoteType>> read_note_type(const json::Value& v);
json::ReadResult<std::optional<CellContentType>> read_cell_content_type(const json::Value& v);
json::ReadResult<CellAlign> read_cell_align(const json::Value& v);
json::ReadResult<BubbleSide> read_bubble_side(const json::Value& v);

}  // namespace lumenarch::records
