/*
 * Checks how the agent group records are read from JSON and written back. Input text is parsed to
 * a value, read as a record, and turned into one string: the written record on success or the
 * error message on failure. That lets a single table hold good and bad input side by side and pins
 * the exact wording of the errors. Lists and the optional execution reference have their own
 * readers and are rendered with a matching helper type. The last test goes the other way, from
 * records built in code to text and back.
 */
#include "records/agent_group.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace lumenarch::records {
namespace {

using test::Case;
using test::outcome;
using test::value_of;

// Works for a record type that from_value can read and outcome can write. A failed read does not
// stop the test; its message simply becomes the string to compare.
template <class T>
std::string read_one(const std::string& input) {
  return outcome(json::from_value<T>(value_of(input)));
}

// Each record is read from a parsed value and written back with every key;
// a successful read's outcome is that written form.
TEST(AgentGroupEventV1, ReadTable) {
  // Objects may list keys in any order, but the output follows the declared order and fills absent
  // optional fields with null. Arrays are read by position, and trailing optional fields may be
  // left off: two elements are enough, one is not, six are too many. The numbers stand at the
  // limits: 255 fits u8 and 256 does not, 2^63 - 1 fits i64 and 2^63 does not. 1.0 is refused
  // although its value is whole.
  const std::vector<Case> cases = {
      {R"({"seq":3,"event_type":"step_started"})",
       R"({"seq":3,"event_type":"step_started","step":null,"progress":null,"summary":null})"},
      {R"({"summary":"s","progress":null,"step":"plan","event_type":"t","seq":-4})",
       R"({"seq":-4,"event_type":"t","step":"plan","progress":null,"summary":"s"})"},
      {R"({"seq":9223372036854775807,"event_type":"t","progress":255})",
       R"({"seq":9223372036854775807,"event_type":"t","step":null,"progress":255,"summary":null})"},
      {R"([1,"t"])", R"({"seq":1,"event_type":"t","step":null,"progress":null,"summary":null})"},
      {R"([1,"t",null,40,"half"])", R"({"seq":1,"event_type":"t","step":null,"progress":40,"summary":"half"})"},
      {"[1]", "invalid length 1, expected struct AgentGroupEventV1 with 5 elements"},
      {R"([1,"t",null,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {R"({"seq":1,"event_type":"t","progress":256})", "invalid value: integer `256`, expected u8"},
      {R"({"seq":1,"event_type":"t","progress":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"seq":1.0,"event_type":"t"})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"seq":9223372036854775808,"event_type":"t"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"seq":1})", "missing field `event_type`"},
      {R"({"seq":1,"event_type":"t","payload":{}})",
       "unknown field `payload`, expected one of `seq`, `event_type`, `step`, `progress`, `summary`"},
      {R"("event")", "invalid type: string \"event\", expected struct AgentGroupEventV1"},
  };
  for (const auto& c : cases) {
    // All rows fail on the same line of code, so the trace is what tells which input was at fault.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_one<AgentGroupEventV1>(c.input), c.expected);
  }
}

TEST(AgentGroupApprovalV1, ReadTable) {
  // The four leading text fields without braces, so that each row can add its own numbers and
  // close the object.
  const std::string base = R"("id":"ap1","kind":"plan","status":"pending","proposal_hash":"h1")";
  // The tool count is a u32: 4294967295 passes, while 4294967296, -1 and 2.0 are refused, each
  // with its own message. The credits are signed, so -5 is valid. Only title and summary are
  // optional, which makes six the shortest array that can be read.
  const std::vector<Case> cases = {
      {"{" + base + R"(,"planned_tool_count":2,"estimated_additional_credits":-5})",
       R"({"id":"ap1","kind":"plan","status":"pending","proposal_hash":"h1","planned_tool_count":2,)"
       R"("estimated_additional_credits":-5,"title":null,"summary":null})"},
      {"{" + base + R"(,"planned_tool_count":4294967295,"estimated_additional_credits":0,"title":"T","summary":"S"})",
       R"({"id":"ap1","kind":"plan","status":"pending","proposal_hash":"h1","planned_tool_count":4294967295,)"
       R"("estimated_additional_credits":0,"title":"T","summary":"S"})"},
      {"{" + base + R"(,"estimated_additional_credits":1})", "missing field `planned_tool_count`"},
      {"{" + base + R"(,"planned_tool_count":2.0,"estimated_additional_credits":1})",
       "invalid type: floating point `2.0`, expected u32"},
      {"{" + base + R"(,"planned_tool_count":-1,"estimated_additional_credits":1})",
       "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"planned_tool_count":4294967296,"estimated_additional_credits":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(,"planned_tool_count":1,"estimated_additional_credits":1,"cost":1})",
       "unknown field `cost`, expected one of `id`, `kind`, `status`, `proposal_hash`, `planned_tool_count`, "
       "`estimated_additional_credits`, `title`, `summary`"},
      {R"(["ap1","plan","pending","h1",1,2])",
       R"({"id":"ap1","kind":"plan","status":"pending","proposal_hash":"h1","planned_tool_count":1,)"
       R"("estimated_additional_credits":2,"title":null,"summary":null})"},
      {R"(["ap1","plan","pending","h1",1])", "invalid length 5, expected struct AgentGroupApprovalV1 with 8 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_one<AgentGroupApprovalV1>(c.input), c.expected);
  }
}

TEST(AgentGroupClarificationV1, ReadTable) {
  const std::vector<Case> cases = {
      {R"({"id":"c1","status":"open"})", R"({"id":"c1","status":"open","question":null,"recommended_answer":null})"},
      {R"({"id":"c1","status":"open","question":"哪种风格？","recommended_answer":"水彩"})",
       R"({"id":"c1","status":"open","question":"哪种风格？","recommended_answer":"水彩"})"},
      {R"({"id":"c1","status":"open","answer":"x"})",
       "unknown field `answer`, expected one of `id`, `status`, `question`, `recommended_answer`"},
      {R"({"id":"c1"})", "missing field `status`"},
      {R"(["c1"])", "invalid length 1, expected struct AgentGroupClarificationV1 with 4 elements"},
      {R"(["c1","open"])", R"({"id":"c1","status":"open","question":null,"recommended_answer":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_one<AgentGroupClarificationV1>(c.input), c.expected);
  }
}

TEST(AgentGroupArtifactV1, ReadTable) {
  // step_id is optional but stands in the middle, so an array needs a null in its place to reach
  // the fields after it. The length in the error is the position of the first required element
  // that is missing: two elements give 3, because the absent step_id at position 2 is accepted and
  // mime at position 3 is not. A number does not pass for a boolean, not even 1.
  const std::vector<Case> cases = {
      {R"({"artifact_id":"f1","role":"final","mime":"image/png","user_visible":true})",
       R"({"artifact_id":"f1","role":"final","step_id":null,"mime":"image/png","user_visible":true})"},
      {R"(["f1","draft",null,"image/jpeg",false])",
       R"({"artifact_id":"f1","role":"draft","step_id":null,"mime":"image/jpeg","user_visible":false})"},
      {R"(["f1","draft","s2","image/jpeg",false])",
       R"({"artifact_id":"f1","role":"draft","step_id":"s2","mime":"image/jpeg","user_visible":false})"},
      {R"(["f1","draft"])", "invalid length 3, expected struct AgentGroupArtifactV1 with 5 elements"},
      {R"(["f1","draft",null,"image/jpeg"])", "invalid length 4, expected struct AgentGroupArtifactV1 with 5 elements"},
      {R"({"artifact_id":"f1","role":"final","mime":"image/png","user_visible":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"artifact_id":"f1","role":"final","mime":"image/png"})", "missing field `user_visible`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_one<AgentGroupArtifactV1>(c.input), c.expected);
  }
}

TEST(AssetExecutionRefV1, ReadTable) {
  using Ref = test::OrNone<test::Written>;
  // What is written when all four fields are absent. An empty object and an empty array both lead
  // to it.
  const std::string empty = R"({"job_id":null,"turn_key":null,"run_id":null,"artifact_id":null})";
  // null means that there is no reference at all, while {} is a reference with nothing set; the
  // two must stay apart. Five elements are too many even when all are null, and the camel-case
  // jobId is not taken as another spelling of job_id.
  const std::vector<Case> cases = {
      {"null", "none"},
      {"{}", empty},
      {"[]", empty},
      {R"({"job_id":"j1","turn_key":"t1"})", R"({"job_id":"j1","turn_key":"t1","run_id":null,"artifact_id":null})"},
      {R"(["j1",null,"r1"])", R"({"job_id":"j1","turn_key":null,"run_id":"r1","artifact_id":null})"},
      {R"([null,null,null,null,null])", "invalid length 5, expected fewer elements in array"},
      {R"({"job_id":"j1","jobId":"j1"})",
       "unknown field `jobId`, expected one of `job_id`, `turn_key`, `run_id`, `artifact_id`"},
      {R"({"run_id":7})", "invalid type: integer `7`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct AssetExecutionRefV1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The second argument chooses how a success is rendered: as none when the optional is empty,
    // otherwise as the written record.
    EXPECT_EQ(outcome(AssetExecutionRefV1::read_opt(value_of(c.input)), Ref{}), c.expected);
  }
}

TEST(AgentGroupLists, OneBadElementFailsTheList) {
  using Events = test::Each<test::Written>;
  // Elements of one list may mix the object and array forms; both are written as objects.
  EXPECT_EQ(outcome(read_events(value_of(R"([{"seq":1,"event_type":"a"},[2,"b"]])")), Events{}),
            R"([{"seq":1,"event_type":"a","step":null,"progress":null,"summary":null},)"
            R"({"seq":2,"event_type":"b","step":null,"progress":null,"summary":null}])");
  // The good first element is not returned: the result is the error of the bad one, worded as for
  // a single record.
  EXPECT_EQ(outcome(read_events(value_of(R"([{"seq":1,"event_type":"a"},{"seq":2}])")), Events{}),
            "missing field `event_type`");
  // A lone record is not taken as a list of one.
  EXPECT_EQ(outcome(read_events(value_of(R"({"seq":1,"event_type":"a"})")), Events{}),
            "invalid type: map, expected a sequence");
  // null is not an empty list, unlike the [] below. Events only describes how a list is rendered,
  // so it serves the other record types too.
  EXPECT_EQ(outcome(read_approvals(value_of("null")), Events{}), "invalid type: null, expected a sequence");
  EXPECT_EQ(outcome(read_clarifications(value_of("[]")), Events{}), "[]");
  EXPECT_EQ(outcome(read_artifacts(value_of(R"([["f","r",null,"m",true],"x"])")), Events{}),
            "invalid type: string \"x\", expected struct AgentGroupArtifactV1");
}

// What the writers put out reads back as the same record.
TEST(AgentGroupRecords, RoundTrip) {
  // The lowest i64 is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal. The quotes in the hash, like the line break in the event below, make the
  // writer escape and the reader undo it.
  AgentGroupApprovalV1 approval{"ap", "plan", "pending", "h\"1\"", 7, -9223372036854775807 - 1, "标题", std::nullopt};
  AgentGroupEventV1 event{42, "tool_call", "s1", 100, "line\nbreak"};
  AgentGroupClarificationV1 clarification{"c", "answered", std::nullopt, "yes"};
  AgentGroupArtifactV1 artifact{"f", "final", std::nullopt, "image/webp", true};
  AssetExecutionRefV1 execution{std::nullopt, std::nullopt, "r1", "f"};

  // Compares the record and then the text written from it a second time, so that a field lost in
  // writing and a form that changes on each pass are both caught.
  auto again = [](const auto& record) {
    using T = std::remove_cvref_t<decltype(record)>;
    auto text = json::to_json_string(record);
    auto back = json::from_value<T>(value_of(text));
    EXPECT_TRUE(back) << text << ": " << back.error().display();
    // EXPECT_TRUE does not leave the lambda on failure, so the value is read only when there is
    // one.
    if (back) {
      EXPECT_EQ(*back, record) << text;
      EXPECT_EQ(json::to_json_string(*back), text);
    }
  };
  again(approval);
  again(event);
  again(clarification);
  again(artifact);
  again(execution);
  // With nothing set, the four nulls must read back as an equal record through from_value, not as
  // an absent one.
  again(AssetExecutionRefV1{});

  std::vector<AgentGroupEventV1> events{event, AgentGroupEventV1{1, "t", {}, {}, {}}};
  auto text = json::to_json_string(events);
  // In a raw string \n is a backslash and an n, which is the escape expected in the JSON, not a
  // real line break.
  EXPECT_EQ(text, R"([{"seq":42,"event_type":"tool_call","step":"s1","progress":100,"summary":"line\nbreak"},)"
                  R"({"seq":1,"event_type":"t","step":null,"progress":null,"summary":null}])");
  EXPECT_EQ(read_events(value_of(text)).value(), events);
}

}  // namespace
}  // namespace lumenarch::records
