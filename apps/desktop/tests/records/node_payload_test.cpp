// Reading stored node payloads: size limits, schema_version, the record
// readers' texts and the note table rules.
#include <gtest/gtest.h>

#include <string>

#include "records/agent_group_payload.hpp"
#include "records/canvas_payloads.hpp"
#include "records/canvas_validation.hpp"

namespace lumenarch::records {
namespace {

using K = CanvasNodeKind;

// "ok" or the validation error's display text.
std::string outcome(K kind, const std::string& text) {
  // A payload that reads cleanly and passes the rules collapses to "ok", so the tables check
  // acceptance only; the values themselves are checked in ReadValues. A failure keeps the complete
  // error text, which makes its wording, quoting and positions part of what the tables pin.
  auto r = parse_node_payload(kind, text);
  return r ? std::string("ok") : r.error().fmt();
}

// One table row. `expected` is compared as a whole with what outcome returns, so it holds either
// "ok" or a full error text, prefix included.
struct Case {
  K kind;
  std::string payload;
  std::string expected;
};

// EXPECT_EQ lets the remaining rows run after a mismatch. The payload goes into the message
// because a failure is reported at the line in this helper and not at the row; for a padded note
// in SizeLimits that prints about 4 MiB.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.kind, c.payload), c.expected) << "payload: " << c.payload;
}

// Must match the unknown-field error name for name and in this order, which is not alphabetical.
// `schema_version` is a declared field too, so the record reader accepts the key that the version
// check has already looked at.
const std::string kPromptKeys =
    "one of `schema_version`, `text`, `applied_prompt`, `provider`, `provider_session_id`, "
    "`job_id`, `turn_key`, `ratio`, `visual_profile`, `status`";
const std::string kNoteKeys =
    "one of `schema_version`, `text`, `note_type`, `cells`, `member_ids`, `line_height_percent`, "
    "`bubble_tail`, `title`, `column_widths`, `row_heights`";
// Covers the top level of an agent group only. Items inside `events` have a key list of their own,
// spelled out in AgentGroupReader.
const std::string kAgentKeys =
    "one of `schema_version`, `run_id`, `conversation_id`, `skill_id`, `status`, `agent_runtime`, "
    "`current_step`, `progress`, `budget_credits`, `actual_credits`, `visual_profile`, `events`, "
    "`approvals`, `clarifications`, `artifacts`";
// Prefix shared by JSON syntax errors and record reader errors. Size, schema_version and note
// table errors come without it, so an expected text shows which stage refused the payload.
const std::string kInvalid = "invalid creative JSON: ";

// The version is judged before the other fields: the rows that hold nothing but a version of 0 or
// 18446744073709551615 also lack required fields, yet they get the version error. Only a
// non-negative integer counts as present, so 1.0, "1", -1 and null read the same as a missing key,
// and so does a payload whose top level is an array or a string.
TEST(NodePayload, SchemaVersion) {
  // The number is judged and printed at full width, up to the largest unsigned 64-bit value.
  // Narrowing it to eight bits first would let 257 pass as 1.
  run({
      {K::Prompt, R"({"schema_version":1,"text":""})", "ok"},
      {K::Prompt, R"({"schema_version":1.0,"text":""})",
       "creative node payload is missing integer schema_version"},
      {K::Prompt, R"({"schema_version":"1","text":""})",
       "creative node payload is missing integer schema_version"},
      {K::Prompt, R"({"schema_version":-1,"text":""})",
       "creative node payload is missing integer schema_version"},
      {K::Prompt, R"({"text":""})", "creative node payload is missing integer schema_version"},
      {K::Note, R"([1,""])", "creative node payload is missing integer schema_version"},
      {K::Asset, R"("x")", "creative node payload is missing integer schema_version"},
      {K::Prompt, R"({"schema_version":null,"text":""})",
       "creative node payload is missing integer schema_version"},
      {K::Prompt, R"({"schema_version":2,"text":""})",
       "unsupported creative node payload schema_version 2"},
      {K::Prompt, R"({"schema_version":300,"text":""})",
       "unsupported creative node payload schema_version 300"},
      {K::AgentGroup, R"({"schema_version":0})", "unsupported creative node payload schema_version 0"},
      {K::Prompt, R"({"schema_version":18446744073709551615})",
       "unsupported creative node payload schema_version 18446744073709551615"},
      // A repeated key: the parse keeps the last one.
      {K::Prompt, R"({"schema_version":2,"text":"","schema_version":1})", "ok"},
  });
}

// Columns count from 1, and input that ends too early is reported at its last byte:
// `{"schema_version":1,` is 20 bytes long and fails at column 20, while empty input gives column
// 0. In the trailing text row the object closes at column 20, a space follows and `x` stands at
// column 22, so a complete object followed by more text is still refused.
TEST(NodePayload, NotJson) {
  run({
      {K::Prompt, "x", kInvalid + "expected value at line 1 column 1"},
      {K::Note, "", kInvalid + "EOF while parsing a value at line 1 column 0"},
      {K::Asset, R"({"schema_version":1,)", kInvalid + "EOF while parsing a value at line 1 column 20"},
      {K::Prompt, R"({"schema_version":1} x)", kInvalid + "trailing characters at line 1 column 22"},
  });
}

// Notes, agent groups and prompts are tried at the exact limit and one byte above it, which pins
// the limit as inclusive: 65536 bytes pass and 65537 fail. Notes get 4194304 bytes, 64 times as
// much.
TEST(NodePayload, SizeLimits) {
  // Pads a payload with spaces inside the object up to `size` bytes.
  auto padded = [](const std::string& body, std::size_t size) {
    // Spaces between the last value and the closing brace mean nothing in JSON, so the padding
    // changes the size and nothing else.
    std::string s = "{" + body;
    // One byte is kept back for the closing brace. With the 28-byte note body and a size of
    // 4194304, `s` holds 29 bytes and gets 4194304 - 29 - 1 = 4194274 spaces. `size` must be at
    // least the body length plus 2; below that the unsigned subtraction wraps to a huge count and
    // append throws.
    s.append(size - s.size() - 1, ' ');
    s += "}";
    return s;
  };
  // The bodies carry no braces because padded adds them.
  const std::string note = R"("schema_version":1,"text":"")";
  const std::string agent = R"("schema_version":1,"run_id":"r","skill_id":"s","status":"running")";
  // Same text as `note`, so the different limits can only come from the node kind.
  const std::string prompt = R"("schema_version":1,"text":"")";
  const std::string asset = R"("schema_version":1,"snapshot":{"name":"a"})";
  // The last row is 100000 bytes long: over 65536 but under the note limit, so it passes the size
  // check and fails in the JSON parse at its first byte. The 65537 bytes of `x` sent as an agent
  // group never get that far.
  run({
      {K::Note, padded(note, 4194304), "ok"},
      {K::Note, padded(note, 4194305), "creative node payload exceeds 4194304 bytes"},
      {K::AgentGroup, padded(agent, 65536), "ok"},
      {K::AgentGroup, padded(agent, 65537), "creative node payload exceeds 65536 bytes"},
      {K::Prompt, padded(prompt, 65536), "ok"},
      {K::Prompt, padded(prompt, 65537), "creative node payload exceeds 65536 bytes"},
      {K::Asset, padded(asset, 65537), "creative node payload exceeds 65536 bytes"},
      // The size is checked before anything else, even on text that is not JSON.
      {K::AgentGroup, std::string(65537, 'x'), "creative node payload exceeds 65536 bytes"},
      {K::Note, std::string(100000, 'x'), kInvalid + "expected value at line 1 column 1"},
  });
}

// Keys are visited in sorted order, not in the order written, and the read stops at the first
// problem; missing fields come up only after that. With `"text":5` and `zzz` in one payload,
// `text` is reached first and its type error wins. Names are case-sensitive, so `Text` is an
// undeclared key even beside a valid `text`.
TEST(NodePayload, PromptReader) {
  // null is accepted for the optional `ratio` but not for the required `text`. Types are not
  // converted, so the string "3" is no integer. A nested struct can also be given as an array of
  // its fields, which is why `[]` for `visual_profile` fails on its length while a plain string
  // fails on its type.
  run({
      {K::Prompt, R"({"schema_version":1})", kInvalid + "missing field `text`"},
      {K::Prompt, R"({"schema_version":1,"text":"a","prompt":"b"})",
       kInvalid + "unknown field `prompt`, expected " + kPromptKeys},
      // The undeclared key sorts first and ends the read before `text` is looked at.
      {K::Prompt, R"({"schema_version":1,"text":5,"aaa":1})",
       kInvalid + "unknown field `aaa`, expected " + kPromptKeys},
      {K::Prompt, R"({"schema_version":1,"text":5,"zzz":1})",
       kInvalid + "invalid type: integer `5`, expected a string"},
      // Undeclared key before the missing-field check.
      {K::Prompt, R"({"schema_version":1,"zzz":1})",
       kInvalid + "unknown field `zzz`, expected " + kPromptKeys},
      {K::Prompt, R"({"schema_version":1,"text":"","ratio":null})", "ok"},
      {K::Prompt, R"({"schema_version":1,"text":null})", kInvalid + "invalid type: null, expected a string"},
      {K::Prompt, R"({"schema_version":1,"text":"","ratio":1.5})",
       kInvalid + "invalid type: floating point `1.5`, expected a string"},
      {K::Prompt, R"({"schema_version":1,"text":"","visual_profile":{"profile_id":"p","version":"3","hash":"h"}})",
       kInvalid + "invalid type: string \"3\", expected i64"},
      {K::Prompt, R"({"schema_version":1,"text":"","visual_profile":[]})",
       kInvalid + "invalid length 0, expected struct VisualProfileRefV1 with 3 elements"},
      {K::Prompt, R"({"schema_version":1,"text":"","visual_profile":"p"})",
       kInvalid + "invalid type: string \"p\", expected struct VisualProfileRefV1"},
      {K::Prompt, R"({"schema_version":1,"text":"","Text":""})",
       kInvalid + "unknown field `Text`, expected " + kPromptKeys},
  });
}

// A line height of 70000 does not fit u16 and fails here in the reader, while 301 fits and is
// refused later by the rule tested in NoteTableRules. 120.0 is a float to the reader although its
// value is whole.
TEST(NodePayload, NoteReader) {
  // `cells` and `member_ids` may be left out, but null is not taken as an empty list. `note_type`
  // may be a plain string or an object with one key and a null value, as in `{"bubble":null}`;
  // that row carries one cell because a bubble note without one breaks the table rules.
  run({
      {K::Note, R"({"schema_version":1,"text":""})", "ok"},
      {K::Note, R"({"schema_version":1,"text":"","cells":[]})", "ok"},
      {K::Note, R"({"schema_version":1,"text":"","cells":null})",
       kInvalid + "invalid type: null, expected a sequence"},
      {K::Note, R"({"schema_version":1,"text":"","member_ids":null})",
       kInvalid + "invalid type: null, expected a sequence"},
      {K::Note, R"({"schema_version":1,"text":"","line_height_percent":70000})",
       kInvalid + "invalid value: integer `70000`, expected u16"},
      {K::Note, R"({"schema_version":1,"text":"","line_height_percent":120.0})",
       kInvalid + "invalid type: floating point `120.0`, expected u16"},
      {K::Note, R"({"schema_version":1,"text":"","line_height_percent":120})", "ok"},
      {K::Note, R"({"schema_version":1,"text":"","column_widths":["a"]})",
       kInvalid + "invalid type: string \"a\", expected f64"},
      {K::Note, R"({"schema_version":1,"text":"","note_type":"image"})",
       kInvalid + "unknown variant `image`, expected one of `text`, `images`, `section`, `bubble`"},
      {K::Note, R"({"schema_version":1,"text":"","note_type":{"bubble":null},"cells":[[{"text":"","bold":false,"italic":false,"align":"left"}]]})",
       "ok"},
      {K::Note, R"({"schema_version":1,"text":"","colour":1})",
       kInvalid + "unknown field `colour`, expected " + kNoteKeys},
      {K::Note, R"({"schema_version":1,"text":"","schema_version":300})",
       "unsupported creative node payload schema_version 300"},
      {K::Note, R"({"schema_version":256,"text":""})", "unsupported creative node payload schema_version 256"},
  });
}

// `execution` may be absent, null or an empty object, whereas `snapshot` must be present, may not
// be null and needs a `name`. Both nested structs refuse undeclared keys and report their own key
// list, not the payload's.
TEST(NodePayload, AssetReader) {
  const std::string keys = "one of `schema_version`, `snapshot`, `execution`";
  const std::string snap_keys = "one of `name`, `width`, `height`";
  // Width and height span the full u32 range: 0 and 4294967295 pass, -1 and 4294967296 lie just
  // outside. Those two are integers with an invalid value, while "10" is an invalid type.
  run({
      {K::Asset, R"({"schema_version":1,"snapshot":{"name":"a"}})", "ok"},
      {K::Asset, R"({"schema_version":1,"snapshot":{"name":"a"},"execution":null})", "ok"},
      {K::Asset, R"({"schema_version":1,"snapshot":{"name":"a"},"execution":{}})", "ok"},
      {K::Asset, R"({"schema_version":1})", kInvalid + "missing field `snapshot`"},
      {K::Asset, R"({"schema_version":1,"snapshot":null})",
       kInvalid + "invalid type: null, expected struct AssetSnapshotV1"},
      {K::Asset, R"({"schema_version":1,"snapshot":{}})", kInvalid + "missing field `name`"},
      {K::Asset, R"({"schema_version":1,"snapshot":{"name":"a"},"colour":"red"})",
       kInvalid + "unknown field `colour`, expected " + keys},
      {K::Asset, R"({"schema_version":1,"snapshot":{"name":"a","depth":1}})",
       kInvalid + "unknown field `depth`, expected " + snap_keys},
      {K::Asset, R"({"schema_version":1,"snapshot":{"name":"a","width":"10"}})",
       kInvalid + "invalid type: string \"10\", expected u32"},
      {K::Asset, R"({"schema_version":1,"snapshot":{"name":"a","width":-1}})",
       kInvalid + "invalid value: integer `-1`, expected u32"},
      {K::Asset, R"({"schema_version":1,"snapshot":{"name":"a","width":4294967296}})",
       kInvalid + "invalid value: integer `4294967296`, expected u32"},
      {K::Asset, R"({"schema_version":1,"snapshot":{"name":"a","width":0,"height":4294967295}})", "ok"},
      {K::Asset, R"({"schema_version":1,"snapshot":{"name":"a"},"execution":{"job":"j"}})",
       kInvalid + "unknown field `job`, expected one of `job_id`, `turn_key`, `run_id`, `artifact_id`"},
  });
}

// `progress` has no percentage cap: 250 and 255 pass, and 300 and -1 fail because they do not fit
// u8. Credits are i64, so 12.5 is refused, -5 is accepted, and 9223372036854775808 is one more
// than the type can hold.
TEST(NodePayload, AgentGroupReader) {
  // Has no braces so that rows can append fields; an addition starts with a comma and brings the
  // closing brace.
  const std::string base = R"("schema_version":1,"run_id":"r","skill_id":"s","status":"running")";
  // One bad item refuses the whole payload: an event without `event_type`, an event with an
  // undeclared key or an artifact without `user_visible`. The lists may be left out, as in `base`,
  // but null for `events` or an object for `approvals` is a type error.
  run({
      {K::AgentGroup, "{" + base + "}", "ok"},
      {K::AgentGroup, R"({"schema_version":1,"run_id":"r","status":"x"})", kInvalid + "missing field `skill_id`"},
      {K::AgentGroup, R"({"schema_version":1,"skill_id":"s"})", kInvalid + "missing field `run_id`"},
      {K::AgentGroup, R"({"schema_version":1,"run_id":"r","skill_id":"s","zz":1})",
       kInvalid + "unknown field `zz`, expected " + kAgentKeys},
      {K::AgentGroup, "{" + base + R"(,"steps":[]})", kInvalid + "unknown field `steps`, expected " + kAgentKeys},
      {K::AgentGroup, "{" + base + R"(,"events":null})", kInvalid + "invalid type: null, expected a sequence"},
      {K::AgentGroup, "{" + base + R"(,"progress":0})", "ok"},
      {K::AgentGroup, "{" + base + R"(,"progress":255})", "ok"},
      {K::AgentGroup, "{" + base + R"(,"progress":250})", "ok"},
      {K::AgentGroup, "{" + base + R"(,"progress":300})", kInvalid + "invalid value: integer `300`, expected u8"},
      {K::AgentGroup, "{" + base + R"(,"progress":-1})", kInvalid + "invalid value: integer `-1`, expected u8"},
      {K::AgentGroup, "{" + base + R"(,"budget_credits":12.5})",
       kInvalid + "invalid type: floating point `12.5`, expected i64"},
      {K::AgentGroup, "{" + base + R"(,"actual_credits":-5})", "ok"},
      {K::AgentGroup, "{" + base + R"(,"actual_credits":9223372036854775808})",
       kInvalid + "invalid value: integer `9223372036854775808`, expected i64"},
      {K::AgentGroup, "{" + base + R"(,"events":[{"seq":1}]})", kInvalid + "missing field `event_type`"},
      {K::AgentGroup, "{" + base + R"(,"events":[{"seq":1,"event_type":"e","extra":1}]})",
       kInvalid + "unknown field `extra`, expected one of `seq`, `event_type`, `step`, `progress`, `summary`"},
      {K::AgentGroup, "{" + base + R"(,"artifacts":[{"artifact_id":"a","role":"r","mime":"image/png"}]})",
       kInvalid + "missing field `user_visible`"},
      {K::AgentGroup, "{" + base + R"(,"approvals":{}})", kInvalid + "invalid type: map, expected a sequence"},
  });
}

// The table's payloads have the right types and fail on how their fields fit together, so the
// expected texts lack the kInvalid prefix. One text serves several rules, so a match does not tell
// which of them refused the note.
TEST(NodePayload, NoteTableRules) {
  const std::string cell = R"({"text":"","bold":false,"italic":false,"align":"left"})";
  // `extra` must start with a comma because it follows the `text` field.
  auto note = [](const std::string& extra) { return R"({"schema_version":1,"text":"")" + extra + "}"; };
  // Given for rows of unequal length and for an empty row, but also for an images note that has no
  // cells or has an image reference in its cell.
  const std::string cols = "text card rows must have the same nonzero number of columns";
  const std::string line = "text card line height must be between 100 and 300 percent";
  // A size list that is present must match the table: one row of two cells takes two widths and
  // one height. An empty list still counts as present, so `"row_heights":[]` fails with one row,
  // while `"column_widths":[]` passes in a note without cells, where 0 matches 0. Sizes of 0 and
  // -1 are refused.
  const std::string grid = "text card grid sizes must match the table and stay positive";
  // A bubble note takes exactly one cell, and its tail position may go up to and including 100.
  // The same text refuses a tail on a text note and on a note that names no type.
  const std::string bubble = "bubble notes require one cell and an edge position between 0 and 100";
  const std::string img_cell =
      R"({"text":"","bold":false,"italic":false,"align":"left","image_refs":[{"asset_id":"a","token":""}]})";
  // run compares whole texts, so the overflow check after the table stands apart: it matches the
  // start of the message and leaves the column open. 1e400 lies beyond the largest double, about
  // 1.8e308.
  run({
      {K::Note, note(R"(,"note_type":"images")"), cols},
      {K::Note, note(R"(,"note_type":"images","cells":[[)" + cell + "]]"), "ok"},
      {K::Note, note(R"(,"note_type":"images","cells":[[)" + img_cell + "]]"), cols},
      {K::Note, note(R"(,"line_height_percent":100)"), "ok"},
      {K::Note, note(R"(,"line_height_percent":300)"), "ok"},
      {K::Note, note(R"(,"line_height_percent":99)"), line},
      {K::Note, note(R"(,"line_height_percent":301)"), line},
      {K::Note, note(R"(,"note_type":"bubble","cells":[[)" + cell + "," + cell + "]]"), bubble},
      {K::Note, note(R"(,"note_type":"bubble")"), bubble},
      {K::Note, note(R"(,"note_type":"bubble","cells":[[)" + cell + R"(]],"bubble_tail":{"side":"top","position":100})"), "ok"},
      {K::Note, note(R"(,"note_type":"bubble","cells":[[)" + cell + R"(]],"bubble_tail":{"side":"top","position":101})"), bubble},
      {K::Note, note(R"(,"note_type":"text","bubble_tail":{"side":"left","position":0})"), bubble},
      {K::Note, note(R"(,"bubble_tail":{"side":"left","position":0})"), bubble},
      {K::Note, note(R"(,"cells":[[)" + cell + "," + cell + "],[" + cell + "," + cell + "," + cell + "]]"), cols},
      {K::Note, note(R"(,"cells":[[]])"), cols},
      {K::Note, note(R"(,"column_widths":[])"), "ok"},
      {K::Note, note(R"(,"column_widths":[10])"), grid},
      {K::Note, note(R"(,"cells":[[)" + cell + "," + cell + R"(]],"column_widths":[120,80.5],"row_heights":[30])"), "ok"},
      {K::Note, note(R"(,"cells":[[)" + cell + "," + cell + R"(]],"column_widths":[120,0])"), grid},
      {K::Note, note(R"(,"cells":[[)" + cell + "," + cell + R"(]],"column_widths":[120,-1])"), grid},
      {K::Note, note(R"(,"cells":[[)" + cell + R"(]],"row_heights":[])"), grid},
  });
  // A float that overflows does not parse; the message carries its position.
  EXPECT_TRUE(outcome(K::Note, note(R"(,"cells":[[)" + cell + R"(]],"row_heights":[1e400])"))
                  .starts_with(kInvalid + "number out of range at line 1 column "));
}

}  // namespace
}  // namespace lumenarch::records

namespace lumenarch::records {
namespace {

// Reads a payload that must be valid and returns its record as P. It uses EXPECT macros because
// the ASSERT ones need a function that returns void.
template <class P>
P read_ok(CanvasNodeKind kind, const std::string& text) {
  auto r = parse_node_payload(kind, text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().fmt());
  // A default record keeps the caller running after a failed read, so the first message names the
  // cause and later mismatches follow from it.
  if (!r) return P{};
  EXPECT_TRUE(std::holds_alternative<P>(*r));
  // If the variant holds another type, the check above has already reported it and std::get
  // throws, which ends the test.
  return std::get<P>(std::move(*r));
}

// Checks the values behind an "ok", above all that absent and null optionals stay apart from zero
// and from empty lists.
TEST(NodePayload, ReadValues) {
  auto prompt = read_ok<PromptNodePayloadV1>(K::Prompt, R"({"schema_version":1,"text":"","ratio":null})");
  EXPECT_EQ(prompt.schema_version, 1);
  EXPECT_EQ(prompt.text, "");
  // A null `ratio` must read as none, just like the keys that are left out. The fields are joined
  // with ||, so a failure says that one was set but not which.
  EXPECT_FALSE(prompt.applied_prompt || prompt.provider || prompt.provider_session_id || prompt.job_id ||
               prompt.turn_key || prompt.ratio || prompt.visual_profile || prompt.status);

  auto full = read_ok<PromptNodePayloadV1>(
      K::Prompt, R"({"schema_version":1,"text":"一只猫","ratio":"3:4","status":"running",)"
                 R"("visual_profile":{"profile_id":"vp","version":-2,"hash":"h"},"job_id":"j"})");
  EXPECT_EQ(full.text, "一只猫");
  EXPECT_EQ(full.ratio, "3:4");
  EXPECT_EQ(full.job_id, "j");
  // Stops the test when the profile is none, since the next line dereferences it.
  ASSERT_TRUE(full.visual_profile);
  // The version is signed and has no lower bound in the reader.
  EXPECT_EQ(full.visual_profile->version, -2);

  auto note = read_ok<NoteNodePayloadV1>(
      K::Note, R"({"schema_version":1,"text":"t","cells":[[{"text":"a","bold":true,"italic":false,"align":"center"},)"
               R"({"text":"b","bold":false,"italic":false,"align":"right"}]],"column_widths":[120,80.5],"title":"表"})");
  // The outer list holds rows and the inner one cells, so this table is one row of two columns.
  // The assertion also guards the indexing below.
  ASSERT_EQ(note.cells.size(), 1u);
  EXPECT_EQ(note.cells[0].size(), 2u);
  EXPECT_TRUE(note.cells[0][0].bold);
  ASSERT_TRUE(note.column_widths);
  // 120 is an integer in the JSON but reads as a double. Both numbers are exact in binary, so
  // plain equality works.
  EXPECT_EQ(*note.column_widths, (std::vector<double>{120.0, 80.5}));
  EXPECT_FALSE(note.row_heights);  // absent is none, not an empty list
  EXPECT_TRUE(note.member_ids.empty());
  EXPECT_EQ(note.title, "表");

  auto asset = read_ok<AssetNodePayloadV1>(
      K::Asset, R"({"schema_version":1,"snapshot":{"name":"海.png","width":0},"execution":{"run_id":"r"}})");
  EXPECT_EQ(asset.snapshot.name, "海.png");
  // A width of 0 is a present value and must not turn into none, unlike the absent height.
  EXPECT_EQ(asset.snapshot.width, 0u);
  EXPECT_FALSE(asset.snapshot.height);
  ASSERT_TRUE(asset.execution);
  EXPECT_EQ(asset.execution->run_id, "r");
  EXPECT_FALSE(asset.execution->job_id);

  auto agent = read_ok<AgentGroupNodePayloadV1>(
      K::AgentGroup, R"({"schema_version":1,"run_id":"r","skill_id":"s","status":"running"})");
  EXPECT_EQ(agent.run_id, "r");
  EXPECT_TRUE(agent.events.empty() && agent.approvals.empty() && agent.clarifications.empty() &&
              agent.artifacts.empty());
  // Optional numbers that are absent must be none and not 0, as 0 is a valid progress.
  EXPECT_FALSE(agent.conversation_id || agent.agent_runtime || agent.current_step || agent.progress ||
               agent.budget_credits || agent.actual_credits || agent.visual_profile);

  auto busy = read_ok<AgentGroupNodePayloadV1>(
      K::AgentGroup,
      R"({"schema_version":1,"run_id":"r","skill_id":"s","status":"running","progress":255,"actual_credits":-5,)"
      R"("events":[{"seq":3,"event_type":"step.started","progress":null}],)"
      R"("artifacts":[{"artifact_id":"a","role":"final_result","step_id":null,"mime":"image/png","user_visible":true}]})");
  EXPECT_EQ(busy.progress, 255);
  EXPECT_EQ(busy.actual_credits, -5);
  ASSERT_EQ(busy.events.size(), 1u);
  EXPECT_EQ(busy.events[0].seq, 3);
  // The event's explicit null reads as none, while the group's own progress of 255 is kept.
  EXPECT_FALSE(busy.events[0].progress);
  ASSERT_EQ(busy.artifacts.size(), 1u);
  EXPECT_TRUE(busy.artifacts[0].user_visible);
}

}  // namespace
}  // namespace lumenarch::records
