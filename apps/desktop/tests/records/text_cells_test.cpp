/*
 * Checks the readers for text cells, image references, bubble tails and note types with tables of
 * JSON inputs and exact outcomes. An input is turned into a JSON value, given to a reader, and the
 * result is reduced to one string by outcome with a small describing functor, so successes and
 * errors are compared in the same way. Whole cells and rows of cells are also read straight from
 * the text, where errors carry a line and column and may differ from those of the parsed value.
 */
#include "records/text_cells.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace lumenarch::records {
namespace {

using test::Case;
using test::outcome;
using test::value_of;

// Every field of a cell, absent values as null.
std::string describe(const CanvasTextCell& c) {
  // Built field by field, in a fixed order that the expected strings repeat. Absent values are
  // written as null and an empty image list as [], so a default that changed would show up in the
  // comparison.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("content_type", c.content_type);
  w.field("id", c.id);
  w.field("text", c.text);
  w.field("bold", c.bold);
  w.field("italic", c.italic);
  w.field("align", c.align);
  w.key("image_refs");
  w.begin_array();
  for (const auto& r : c.image_refs) {
    w.begin_object();
    w.field("asset_id", r.asset_id);
    w.field("token", r.token);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Wraps the function in a type because Each and outcome take the describer as a template type and
// call it as an object, which also lets Rows{} create it without arguments.
struct DescribeCell {
  std::string operator()(const CanvasTextCell& c) const { return describe(c); }
};
// Gives a short form such as top@100. std::to_string prints even a byte-sized position as digits,
// where a stream could print it as a character.
struct DescribeTail {
  std::string operator()(const CanvasBubbleTail& t) const {
    return std::string(json::enum_text(t.side)) + "@" + std::to_string(t.position);
  }
};

// The common end of the unknown field errors. The names stand in the order in which the message
// lists them, so adding or moving a field of the cell changes this text.
constexpr const char* kCellFields =
    "one of `content_type`, `id`, `text`, `bold`, `italic`, `align`, `image_refs`";

// Runs each input through both reading paths. Cases with two strings expect the same outcome from
// both; a third string gives the outcome from text where it differs, mostly by the position at its
// end.
TEST(CanvasTextCell, ReadTable) {
  // Shared result of the inputs that mean the same cell: optional fields left out, given as null
  // or in another order, and the array form with or without its last element.
  const std::string plain = R"({"content_type":null,"id":null,"text":"a","bold":false,"italic":true,"align":"center","image_refs":[]})";
  // In the array form the reported length is the index of the first required element that is
  // missing. For [] that is 2, as content_type and id may be absent and text comes third; for
  // [null,null,"a"] it is 3, the place of bold. Columns count from 1 up to the last character
  // read: in {"text":5 the 5 is at column 9.
  const std::vector<Case> cases = {
      {R"({"text":"a","bold":false,"italic":true,"align":"center"})", plain},
      {R"({"content_type":null,"id":null,"text":"a","bold":false,"italic":true,"align":"center"})", plain},
      {R"({"align":"center","italic":true,"bold":false,"text":"a","image_refs":[]})", plain},
      {R"({"content_type":"image","id":"c1","text":"","bold":true,"italic":false,"align":"right",)"
       R"("image_refs":[{"asset_id":"a1","token":"@1"},["a2","@2"]]})",
       R"({"content_type":"image","id":"c1","text":"","bold":true,"italic":false,"align":"right",)"
       R"("image_refs":[{"asset_id":"a1","token":"@1"},{"asset_id":"a2","token":"@2"}]})"},
      {R"({"content_type":{"text":null},"text":"t","bold":false,"italic":false,"align":"left"})",
       R"({"content_type":"text","id":null,"text":"t","bold":false,"italic":false,"align":"left","image_refs":[]})"},
      // Array form: the image list may be left off, the leading defaults may not.
      {R"([null,null,"a",false,true,"center"])", plain},
      {R"([null,null,"a",false,true,"center",[]])", plain},
      {R"([null,null,"a"])", "invalid length 3, expected struct CanvasTextCell with 7 elements",
       "invalid length 3, expected struct CanvasTextCell with 7 elements at line 1 column 15"},
      {"[]", "invalid length 2, expected struct CanvasTextCell with 7 elements",
       "invalid length 2, expected struct CanvasTextCell with 7 elements at line 1 column 2"},
      {R"(["a",false,false,"left"])", "unknown variant `a`, expected `text` or `image`",
       "unknown variant `a`, expected `text` or `image` at line 1 column 4"},
      {R"([null,null,"a",false,true,"center",[],1])", "invalid length 8, expected fewer elements in array",
       "invalid length 8, expected fewer elements in array at line 1 column 40"},
      // Faults.
      {R"({"text":"a","bold":false,"italic":true,"align":"center","image_refs":null})",
       "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 73"},
      {R"({"text":"a","bold":false,"italic":true,"align":"center","color":"red"})",
       std::string("unknown field `color`, expected ") + kCellFields,
       std::string("unknown field `color`, expected ") + kCellFields + " at line 1 column 63"},
      {R"({"text":"a","bold":false,"italic":true,"align":"justify"})",
       "unknown variant `justify`, expected one of `left`, `center`, `right`",
       "unknown variant `justify`, expected one of `left`, `center`, `right` at line 1 column 56"},
      {R"({"text":"a","bold":1,"italic":true,"align":"left"})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {R"({"text":"a","bold":false})", "missing field `italic`",
       "missing field `italic` at line 1 column 25"},
      {R"({"content_type":"Image","text":"a","bold":false,"italic":true,"align":"left"})",
       "unknown variant `Image`, expected `text` or `image`",
       "unknown variant `Image`, expected `text` or `image` at line 1 column 23"},
      {R"({"text":5,"bold":false,"italic":true,"align":"left"})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"("cell")", "invalid type: string \"cell\", expected struct CanvasTextCell",
       "invalid type: string \"cell\", expected struct CanvasTextCell at line 1 column 6"},
      {R"({"text":"a","bold":false,"italic":true,"align":"left","image_refs":[{"asset_id":"a"}]})",
       "missing field `token`", "missing field `token` at line 1 column 84"},
      // The parsed value is read in key order, the text in document order.
      {R"({"zeta":1,"bold":1})", "invalid type: integer `1`, expected a boolean",
       std::string("unknown field `zeta`, expected ") + kCellFields + " at line 1 column 7"},
      {R"({"text":"a","text":"b","bold":false,"italic":true,"align":"center"})",
       R"({"content_type":null,"id":null,"text":"b","bold":false,"italic":true,"align":"center","image_refs":[]})",
       "duplicate field `text` at line 1 column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A parsed value no longer has positions or repeated keys, and its keys are sorted. So "bold"
    // is met before "zeta" and fails first, and of two "text" keys the last one, b, is kept.
    auto from_value = json::from_value<CanvasTextCell>(value_of(c.input));
    EXPECT_EQ(outcome(from_value, DescribeCell{}), c.expected);
    // Reads the raw input in document order, so an unknown or repeated key is reported where it
    // stands, such as the second "text", whose closing quote is at column 18.
    auto from_text = json::from_text<CanvasTextCell>(c.input);
    EXPECT_EQ(outcome(from_text, DescribeCell{}), c.from_text.value_or(c.expected));
  }
}

// Rows are a list of lists of cells. Empty rows are kept, and one bad cell anywhere fails the
// whole table.
TEST(CanvasTextCell, RowsTable) {
  const std::string cell = R"({"text":"x","bold":false,"italic":false,"align":"left"})";
  const std::string described =
      R"({"content_type":null,"id":null,"text":"x","bold":false,"italic":false,"align":"left","image_refs":[]})";
  using Rows = test::Each<test::Each<DescribeCell>>;
  // The position in the last case depends on the length of `cell`, which is 55 characters: 2
  // brackets, 55, the 3 characters between the rows, 55 and a comma make 116, so the 7 is at
  // column 117. Changing `cell` means counting again. For {} the column is 0, as the map is
  // refused before its brace is consumed, while null is read to its end at column 4.
  const std::vector<Case> cases = {
      {"[[" + cell + "," + cell + "],[],[" + cell + "]]",
       "[[" + described + "," + described + "],[],[" + described + "]]"},
      {"[]", "[]"},
      {"{}", "invalid type: map, expected a sequence", "invalid type: map, expected a sequence at line 1 column 0"},
      {"null", "invalid type: null, expected a sequence", "invalid type: null, expected a sequence at line 1 column 4"},
      {R"(["row"])", "invalid type: string \"row\", expected a sequence",
       "invalid type: string \"row\", expected a sequence at line 1 column 6"},
      {"[[" + cell + "],[" + cell + ",7]]", "invalid type: integer `7`, expected struct CanvasTextCell",
       "invalid type: integer `7`, expected struct CanvasTextCell at line 1 column 117"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Both entry points get the same input, and the expected text differs only by the position
    // that read_rows_text adds.
    EXPECT_EQ(outcome(CanvasTextCell::read_rows(value_of(c.input)), Rows{}), c.expected);
    EXPECT_EQ(outcome(CanvasTextCell::read_rows_text(c.input), Rows{}), c.from_text.value_or(c.expected));
  }
}

// Only the parsed value is read here, so no expected error has a position and from_text stays
// unset.
TEST(CanvasCellImageRef, ReadTable) {
  struct Describe {
    // The slash is written even when the token is empty, so an empty token shows as "a2/".
    std::string operator()(const CanvasCellImageRef& r) const { return r.asset_id + "/" + r.token; }
  };
  using List = test::Each<Describe>;
  // An empty token is accepted, but a missing or null one is not the same as empty: both fields
  // are required and must be strings. The array form needs exactly two elements. A single
  // reference outside a list is refused, even if it is well formed.
  const std::vector<Case> cases = {
      {R"([{"asset_id":"a1","token":"@img1"},["a2",""]])", "[a1/@img1,a2/]"},
      {R"([{"asset_id":"a1"}])", "missing field `token`"},
      {R"([{"asset_id":"a1","token":"t","label":"x"}])", "unknown field `label`, expected `asset_id` or `token`"},
      {R"([["a1"]])", "invalid length 1, expected struct CanvasCellImageRef with 2 elements"},
      {R"([["a1","t",null]])", "invalid length 3, expected fewer elements in array"},
      {R"([{"asset_id":null,"token":"t"}])", "invalid type: null, expected a string"},
      {R"({"asset_id":"a1","token":"t"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(CanvasCellImageRef::read_list(value_of(c.input)), List{}), c.expected);
  }
}

TEST(CanvasBubbleTail, ReadTable) {
  using Tail = test::OrNone<DescribeTail>;
  // The position must be a whole number from 0 to 255, and the two kinds of fault are told apart:
  // 256 and -1 are integers out of range and give an invalid value, while 50.0 is an invalid type
  // because it is written as floating point, even though it is whole. Null means no tail, but a
  // tail that is present needs both fields.
  const std::vector<Case> cases = {
      {"null", "none"},
      {R"({"side":"top","position":100})", "top@100"},
      {R"({"position":0,"side":"left"})", "left@0"},
      {R"({"side":"bottom","position":255})", "bottom@255"},
      {R"(["right",7])", "right@7"},
      {R"({"side":"top","position":256})", "invalid value: integer `256`, expected u8"},
      {R"({"side":"top","position":50.5})", "invalid type: floating point `50.5`, expected u8"},
      {R"({"side":"top","position":50.0})", "invalid type: floating point `50.0`, expected u8"},
      {R"({"side":"top","position":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"side":"up","position":1})", "unknown variant `up`, expected one of `top`, `right`, `bottom`, `left`"},
      {R"({"side":"top"})", "missing field `position`"},
      {R"({"side":"top","position":1,"angle":3})", "unknown field `angle`, expected `side` or `position`"},
      {R"(["top"])", "invalid length 1, expected struct CanvasBubbleTail with 2 elements"},
      {R"("top")", "invalid type: string \"top\", expected struct CanvasBubbleTail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(CanvasBubbleTail::deserialize(value_of(c.input)), Tail{}), c.expected);
  }
}

// A note type may be absent, a plain name, or a map with the name as its only key and null as its
// value.
TEST(NoteType, ReadTable) {
  struct Describe {
    std::string operator()(NoteType t) const { return std::string(json::enum_text(t)); }
  };
  using Type = test::OrNone<Describe>;
  // The count of keys is checked before the names, so {} and a map with two valid names get the
  // same error. With one key, the name must be known and its value must be null: {"text":1} fails
  // on the 1. Names must match exactly, so neither "image" nor "Text" is accepted.
  const std::vector<Case> cases = {
      {"null", "none"},
      {R"("images")", "images"},
      {R"("bubble")", "bubble"},
      {R"({"section":null})", "section"},
      {R"("image")", "unknown variant `image`, expected one of `text`, `images`, `section`, `bubble`"},
      {R"("Text")", "unknown variant `Text`, expected one of `text`, `images`, `section`, `bubble`"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"text":null,"images":null})", "invalid value: map, expected map with a single key"},
      {R"({"text":1})", "invalid type: integer `1`, expected unit"},
      {R"({"txt":null})", "unknown variant `txt`, expected one of `text`, `images`, `section`, `bubble`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(read_note_type(value_of(c.input)), Type{}), c.expected);
  }
}

// Calls the field readers without a surrounding cell. Null is a valid, absent content type, but
// for the alignment it is an error, since that reader has no empty result.
TEST(CellFieldReaders, EnumerationsAlone) {
  EXPECT_EQ(read_cell_content_type(value_of("null")).value(), std::nullopt);
  EXPECT_EQ(read_cell_content_type(value_of(R"("image")")).value(), CellContentType::Image);
  EXPECT_EQ(read_cell_align(value_of(R"("right")")).value(), CellAlign::Right);
  EXPECT_EQ(read_cell_align(value_of("null")).error().display(), "invalid type: null, expected string or map");
  EXPECT_EQ(read_bubble_side(value_of(R"("bottom")")).value(), BubbleSide::Bottom);
}

}  // namespace
}  // namespace lumenarch::records
