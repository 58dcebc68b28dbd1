/*
 * Checks how canvas nodes, threads and view state are read from JSON, using tables of inputs.
 * Apart from marked rows, the record tables send an input down two paths, one over a parsed value
 * and one over the raw text, and compare a one-line rendering of the record or the error message.
 * A row gives the value result first and the text result second; without a second, both paths must
 * agree. They differ because the text path adds line and column to errors, meets keys in written
 * order and notices repeated keys. Command arguments, lists and single enum fields are checked
 * over parsed values alone.
 */
#include "records/canvas_inputs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/command_args.hpp"
#include "record_cases.hpp"

namespace lumenarch::records {
namespace {

using test::Case;
using test::opt_text;
using test::outcome;
using test::value_of;

// Rendering the whole record into one string lets a table row compare every field at once.
// Whole-number doubles print without a fraction, so -4 stays `-4`, and ` locked` appears only when
// the flag is set.
struct DescribeNode {
  std::string operator()(const NewCanvasNode& n) const {
    return fmt::format("{} {} thread={} {} asset={} role={} payload={} ({},{} {}x{}) z={}{}", n.id, n.project_id,
                       opt_text(n.thread_id), enum_text(n.kind), opt_text(n.asset_id), opt_text(n.role),
                       n.payload_json, n.x, n.y, n.width, n.height, n.z_index, n.position_locked ? " locked" : "");
  }
};

// The fixed prefix is 83 characters long, so `members` starts at column 84. With `"x":"10"` first,
// the bad string ends at column 91, which is the position its row expects. Changing the prefix
// moves the expected columns of the rows built here.
std::string node(const std::string& members) {
  return R"({"id":"n1","projectId":"p1","kind":"prompt","payloadJson":"{\"schema_version\":1}",)" + members + "}";
}
// There is no comma at either end: the helper puts one before it, and rows that add members begin
// theirs with a comma.
const std::string kGeometry = R"("x":10.5,"y":-4,"width":240,"height":120,"zIndex":3,"positionLocked":false)";
// This is the rendering of a node built from the geometry above with no optional members; the two
// have to change together.
const std::string kPlain = R"(n1 p1 thread=none prompt asset=none role=none payload={"schema_version":1} (10.5,-4 240x120) z=3)";
// Marks a case whose text-path position is not pinned here.
const std::string kSkipText = "-";
// A plain C string can't be joined to a literal with `+`, so the rows wrap their first part in a
// std::string.
constexpr const char* kKinds = "one of `asset`, `prompt`, `agent_group`, `note`";

// A repeated key shows the clearest split between the paths. With `positionLocked` given as false
// and then true, the parsed value keeps the last one and reads as locked, while the text path
// fails. That failure is placed at the end of the second key, before its value: for the repeated
// `kind`, 83 prefix characters plus 73 more give column 156.
TEST(NewCanvasNode, ReadTable) {
  // Array input is positional and needs exactly 13 elements, with null holding the place of an
  // absent optional; 12 and 14 fail with different messages. 9223372036854775808 is one more than
  // the largest i64, so it is reported as an invalid value, while `1.5` is an invalid type. A bad
  // value is reported before absent fields are looked for, which is why `Asset` is named although
  // later members are missing too.
  const std::vector<Case> cases = {
      {node(kGeometry), kPlain},
      {node(kGeometry + R"(,"threadId":null,"assetId":null,"role":null)"), kPlain},
      {node(kGeometry + R"(,"threadId":"t1","assetId":"a1","role":"final","positionLocked":true)"),
       R"(n1 p1 thread=t1 prompt asset=a1 role=final payload={"schema_version":1} (10.5,-4 240x120) z=3 locked)",
       R"(duplicate field `positionLocked` at line 1 column 220)"},
      {node(kGeometry + R"(,"color":"red","meta":{"deep":[1,2]})"), kPlain},
      {node(kGeometry + R"(,"role":{"reference":null})"),
       R"(n1 p1 thread=none prompt asset=none role=reference payload={"schema_version":1} (10.5,-4 240x120) z=3)"},
      {R"(["n1","p1",null,"prompt",null,null,"{\"schema_version\":1}",10.5,-4,240,120,3,false])", kPlain},
      {R"(["n1","p1",null,"prompt",null,null,"{}",10.5,-4,240,120,3])",
       "invalid length 12, expected struct NewCanvasNode with 13 elements",
       "invalid length 12, expected struct NewCanvasNode with 13 elements at line 1 column 58"},
      {R"(["n1","p1",null,"prompt",null,null,"{}",10.5,-4,240,120,3,false,null])",
       "invalid length 14, expected fewer elements in array",
       "invalid length 14, expected fewer elements in array at line 1 column 69"},
      {R"(["n1","p1"])", "invalid length 2, expected struct NewCanvasNode with 13 elements",
       "invalid length 2, expected struct NewCanvasNode with 13 elements at line 1 column 11"},
      {node(R"("x":10,"y":0,"width":1,"height":1,"zIndex":0,"positionLocked":false)"),
       R"(n1 p1 thread=none prompt asset=none role=none payload={"schema_version":1} (10,0 1x1) z=0)"},
      {R"({"id":"n1","projectId":"p1","kind":"Asset"})", std::string("unknown variant `Asset`, expected ") + kKinds,
       std::string("unknown variant `Asset`, expected ") + kKinds + " at line 1 column 42"},
      {node(R"("x":"10","y":0,"width":1,"height":1,"zIndex":0,"positionLocked":false)"),
       "invalid type: string \"10\", expected f64",
       "invalid type: string \"10\", expected f64 at line 1 column 91"},
      {node(R"("x":0,"y":0,"width":1,"height":1,"zIndex":1.5,"positionLocked":false)"),
       "invalid type: floating point `1.5`, expected i64",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 128"},
      {node(R"("x":0,"y":0,"width":1,"height":1,"zIndex":9223372036854775808,"positionLocked":false)"),
       "invalid value: integer `9223372036854775808`, expected i64",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 144"},
      {R"({"id":"n1","projectId":"p1","kind":"note","y":0,"width":1,"height":1,"zIndex":0,"positionLocked":false})",
       "missing field `payloadJson`", "missing field `payloadJson` at line 1 column 103"},
      {node(R"("x":0,"y":0,"width":1,"height":1,"zIndex":0,"positionLocked":false,"role":"Reference")"),
       "unknown variant `Reference`, expected one of `reference`, `output`, `intermediate`, `final`",
       "unknown variant `Reference`, expected one of `reference`, `output`, `intermediate`, `final` at line 1 column 168"},
      {node(R"("x":0,"y":0,"width":1,"height":1,"zIndex":0,"positionLocked":0)"),
       "invalid type: integer `0`, expected a boolean",
       "invalid type: integer `0`, expected a boolean at line 1 column 145"},
      {node(R"("x":0,"y":0,"width":1,"height":1,"zIndex":0,"positionLocked":false,"kind":"note")"), "",
       "duplicate field `kind` at line 1 column 156"},
      // Key order: the parsed value meets `height` before `x`, the text `x` first.
      {node(R"("x":"0","height":"1")"), "invalid type: string \"1\", expected f64",
       "invalid type: string \"0\", expected f64 at line 1 column 90"},
      {"null", "invalid type: null, expected struct NewCanvasNode",
       "invalid type: null, expected struct NewCanvasNode at line 1 column 4"},
  };
  for (const auto& c : cases) {
    // The trace adds the input to failures from either path, since the comparisons print only the
    // rendered strings.
    SCOPED_TRACE(c.input);
    // An empty expectation: a repeated key, which only the text path can see.
    if (!c.expected.empty()) {
      EXPECT_EQ(outcome(NewCanvasNode::deserialize(value_of(c.input)), DescribeNode{}), c.expected);
    }
    // A row that leaves the first expectation empty must supply the text one; otherwise the
    // fallback would compare against an empty string.
    EXPECT_EQ(outcome(NewCanvasNode::from_text(c.input), DescribeNode{}), c.from_text.value_or(c.expected));
  }
}

// The command layer puts the argument and command names in front of the reader's message. A null
// argument reaches the record reader and fails on its type, while an absent one fails earlier as a
// missing key.
TEST(NewCanvasNode, CommandArgumentNull) {
  const json::Value args = value_of(R"({"value":null})");
  json::CommandArgs call("project_canvas_node_create", args);
  // This local hides the `node` helper for the rest of the test.
  auto node = call.required<NewCanvasNode>("value");
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error(),
            "invalid args `value` for command `project_canvas_node_create`: invalid type: null, expected struct "
            "NewCanvasNode");

  const json::Value none = value_of("{}");
  auto missing = json::CommandArgs("project_canvas_node_create", none).required<NewCanvasNode>("value");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `value` for command `project_canvas_node_create`: command project_canvas_node_create "
            "missing required key value");
}

TEST(NewCanvasNode, ListFailsAtFirstBadElement) {
  using Nodes = test::Each<DescribeNode>;
  // One valid element is reused so that the failing list differs only in its second entry.
  const std::string good = node(kGeometry);
  EXPECT_EQ(outcome(NewCanvasNode::read_list(value_of("[" + good + "," + good + "]")), Nodes{}),
            "[" + kPlain + "," + kPlain + "]");
  // One bad element fails the whole list: the good first node isn't returned, and the message
  // doesn't say which element was wrong.
  EXPECT_EQ(outcome(NewCanvasNode::read_list(value_of("[" + good + R"(,{"id":"n2"}])")), Nodes{}),
            "missing field `projectId`");
  // A single object isn't taken as a list of one.
  EXPECT_EQ(outcome(NewCanvasNode::read_list(value_of(good)), Nodes{}), "invalid type: map, expected a sequence");
}

// The title may be empty but not null. Unknown members are ignored, and the array form needs all
// four elements because no field here is optional.
TEST(NewCreativeThread, ReadTable) {
  struct Describe {
    std::string operator()(const NewCreativeThread& t) const {
      return fmt::format("{}/{}/{}/{}", t.id, t.project_id, t.title, enum_text(t.origin));
    }
  };
  // Text positions mark where the problem became certain. A missing `title` is known only at the
  // closing brace, column 46 of 46, while a null title is reported at the end of `null`, column
  // 40. An origin map with two keys is reported at that inner map's closing brace, column 85.
  const std::vector<Case> cases = {
      {R"({"id":"t1","projectId":"p1","title":"主线","origin":"direct","extra":1})", "t1/p1/主线/direct"},
      {R"(["t1","p1","","agent_backfill"])", "t1/p1//agent_backfill"},
      {R"({"id":"t1","projectId":"p1","title":"x","origin":{"merged_legacy":null}})", "t1/p1/x/merged_legacy"},
      {R"(["t1","p1","x"])", "invalid length 3, expected struct NewCreativeThread with 4 elements",
       "invalid length 3, expected struct NewCreativeThread with 4 elements at line 1 column 15"},
      {R"({"id":"t1","projectId":"p1","title":"x","origin":"imported"})",
       "unknown variant `imported`, expected one of `direct`, `generation_backfill`, `agent_backfill`, "
       "`merged_legacy`",
       "unknown variant `imported`, expected one of `direct`, `generation_backfill`, `agent_backfill`, "
       "`merged_legacy` at line 1 column 59"},
      {R"({"id":"t1","projectId":"p1","origin":"direct"})", "missing field `title`",
       "missing field `title` at line 1 column 46"},
      {R"({"id":"t1","projectId":"p1","title":null,"origin":"direct"})",
       "invalid type: null, expected a string", "invalid type: null, expected a string at line 1 column 40"},
      {R"({"id":"t1","projectId":"p1","title":"x","origin":{"direct":null,"merged_legacy":null}})",
       "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key at line 1 column 85"},
  };
  // This loop has no guard for an empty expectation, since no row here uses one. A row with a
  // repeated key would need the check that the node loop has.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(NewCreativeThread::deserialize(value_of(c.input)), Describe{}), c.expected);
    EXPECT_EQ(outcome(NewCreativeThread::from_text(c.input), Describe{}), c.from_text.value_or(c.expected));
  }
  using Threads = test::Each<Describe>;
  // Lists accept elements in array form as well. The first thread is valid, but the capital letter
  // in the second origin fails the whole read.
  EXPECT_EQ(outcome(NewCreativeThread::read_list(value_of(R"([["a","p","x","direct"],["b","p","y","Direct"]])")),
                    Threads{}),
            "unknown variant `Direct`, expected one of `direct`, `generation_backfill`, `agent_backfill`, "
            "`merged_legacy`");
}

TEST(CanvasViewInput, ReadTable) {
  // The four optional fields print `none` when empty, so a value that lands in the wrong slot
  // shows up in the comparison.
  struct Describe {
    std::string operator()(const CanvasViewInput& v) const {
      return fmt::format("{} pan=({},{}) zoom={} panel={} workspace={} active={} focused={} {}/{}", v.project_id,
                         v.pan_x, v.pan_y, v.zoom, opt_text(v.source_panel_width), opt_text(v.workspace_width),
                         opt_text(v.active_node_id), opt_text(v.focused_thread_id), enum_text(v.view_mode),
                         enum_text(v.timeline_scope));
    }
  };
  // This opening is 53 characters long and ends in a comma, so `"viewMode":1` straight after it
  // ends at column 65, as that row expects. Changing a number here shifts the columns of the rows
  // that use it.
  const std::string head = R"({"projectId":"p1","panX":-20,"panY":35.5,"zoom":1.25,)";
  // The array form has ten slots. Leaving out one of the four nulls moves the rest forward:
  // `timeline` is taken as an optional string and `all` lands in the view mode, so the message is
  // about a variant and not the length. Dropping the last element instead keeps the slots aligned
  // and gives the length error.
  const std::vector<Case> cases = {
      {head + R"("viewMode":"canvas","timelineScope":"all"})",
       "p1 pan=(-20,35.5) zoom=1.25 panel=none workspace=none active=none focused=none canvas/all"},
      {head + R"("sourcePanelWidth":320,"workspaceWidth":1280.5,"activeNodeId":"n1","focusedThreadId":"t1",)"
              R"("viewMode":{"timeline":null},"timelineScope":"focused","dpi":2})",
       "p1 pan=(-20,35.5) zoom=1.25 panel=320 workspace=1280.5 active=n1 focused=t1 timeline/focused"},
      {R"(["p1",0,0,1,null,null,null,null,"timeline","all"])",
       "p1 pan=(0,0) zoom=1 panel=none workspace=none active=none focused=none timeline/all"},
      {R"(["p1",0,0,1,null,null,null,"timeline","all"])",
       "unknown variant `all`, expected `canvas` or `timeline`",
       "unknown variant `all`, expected `canvas` or `timeline` at line 1 column 43"},
      {R"(["p1",0,0,1,null,null,null,null,"timeline"])",
       "invalid length 9, expected struct CanvasViewInput with 10 elements",
       "invalid length 9, expected struct CanvasViewInput with 10 elements at line 1 column 43"},
      {head + R"("viewMode":"Canvas","timelineScope":"all"})",
       "unknown variant `Canvas`, expected `canvas` or `timeline`",
       "unknown variant `Canvas`, expected `canvas` or `timeline` at line 1 column 72"},
      {head + R"("viewMode":"canvas","timelineScope":"every"})",
       "unknown variant `every`, expected `focused` or `all`",
       "unknown variant `every`, expected `focused` or `all` at line 1 column 96"},
      {head + R"("viewMode":"canvas","timelineScope":"all","viewMode":"timeline"})", "",
       "duplicate field `viewMode` at line 1 column 105"},
      {head + R"("viewMode":{"timeline":true},"timelineScope":"all"})",
       "invalid type: boolean `true`, expected unit", kSkipText},
      {head + R"("viewMode":1,"timelineScope":"all"})", "invalid type: integer `1`, expected string or map",
       "invalid type: integer `1`, expected string or map at line 1 column 65"},
      {head + R"("sourcePanelWidth":"320","viewMode":"canvas","timelineScope":"all"})",
       "invalid type: string \"320\", expected f64",
       "invalid type: string \"320\", expected f64 at line 1 column 77"},
      {R"({"projectId":"p1","panX":0,"panY":0,"viewMode":"canvas","timelineScope":"all"})", "missing field `zoom`",
       "missing field `zoom` at line 1 column 78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (!c.expected.empty()) {
      EXPECT_EQ(outcome(CanvasViewInput::deserialize(value_of(c.input)), Describe{}), c.expected);
    }
    // An empty optional never equals the marker, so rows without a text expectation still run this
    // path and are compared with the value result.
    if (c.from_text != kSkipText) {
      EXPECT_EQ(outcome(CanvasViewInput::from_text(c.input), Describe{}), c.from_text.value_or(c.expected));
    }
  }
}

// These readers take one field's value on its own. Null is an empty role but an error for the node
// kind, because only the role is optional; the map form with a null payload works here as well.
TEST(CanvasEnumReaders, FieldReaders) {
  EXPECT_EQ(read_node_kind(value_of(R"("agent_group")")).value(), CanvasNodeKind::AgentGroup);
  EXPECT_EQ(read_node_role(value_of("null")).value(), std::nullopt);
  EXPECT_EQ(read_node_role(value_of(R"("intermediate")")).value(), CanvasNodeRole::Intermediate);
  EXPECT_EQ(read_thread_origin(value_of(R"("generation_backfill")")).value(), CreativeThreadOrigin::GenerationBackfill);
  EXPECT_EQ(read_view_mode(value_of(R"({"canvas":null})")).value(), CanvasViewMode::Canvas);
  EXPECT_EQ(read_timeline_scope(value_of(R"("focused")")).value(), TimelineScope::Focused);
  EXPECT_EQ(read_node_kind(value_of("null")).error().display(), "invalid type: null, expected string or map");
}

// The group inputs' optional role, read with the canvas enumerations' reader.
TEST(CanvasGroupRoleInput, ReadTable) {
  // An empty optional is rendered as `none`, which lets the null row sit in the same table as the
  // named roles.
  struct Describe {
    std::string operator()(const std::optional<CanvasGroupRole>& r) const { return opt_text(r); }
  };
  // Only null means no role. A wrongly cased name or an array is an error, so bad input can't pass
  // as an unset role. The rows carry no text expectation because the loop reads parsed values
  // only.
  const std::vector<Case> cases = {
      {"null", "none"},
      {R"("composition")", "composition"},
      {R"("Base")",
       "unknown variant `Base`, expected one of `base`, `style`, `composition`, `candidate`, `rejected`"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(json::from_value<std::optional<CanvasGroupRole>>(value_of(c.input)), Describe{}), c.expected);
  }
}

}  // namespace
}  // namespace lumenarch::records
