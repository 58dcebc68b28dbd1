/*
 * Checks how JSON command inputs become records, and with which exact message bad ones are
 * refused. Each table row pairs an input with one expected string, which is either the rendered
 * record or the error, so success and failure go through the same comparison. Label lists are read
 * straight from text and their errors carry a line and column; the other records are read from a
 * value that `value_of` makes first, and their errors have no position. A `Describe` functor or
 * `test::Written` turns the record into text for `outcome`. The last test goes the other way,
 * writing two records and reading them back.
 */
#include "records/command_inputs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "record_cases.hpp"

namespace lumenarch::records {
namespace {

using test::Case;
using test::opt_text;
using test::outcome;
using test::value_of;

// Both keys are required, other keys are refused, and an element may also be a two-string array in
// the order name, definition.
TEST(NewLabel, ReadListFromText) {
  // Joining both fields with a colon makes swapped fields visible: `{"definition":"d",
  // "name":"n"}` must give `n:d`.
  struct Describe {
    std::string operator()(const NewLabel& l) const { return l.name + ":" + l.definition; }
  };
  using Labels = test::Each<Describe>;
  const std::vector<Case> cases = {
      {R"([{"name":"室内","definition":"室内场景"},["人像","人物为主体"]])", "[室内:室内场景,人像:人物为主体]"},
      {"[]", "[]"},
      {R"( [ {"definition":"d", "name":"n"} ] )", "[n:d]"},
      {R"([{"name":"a","definition":"d","name":"b"}])", "", "duplicate field `name` at line 1 column 36"},
      {R"([{"name":"a"}])", "", "missing field `definition` at line 1 column 13"},
      {R"([{"name":"a","definition":"d","score":0.9}])", "",
       "unknown field `score`, expected `name` or `definition` at line 1 column 37"},
      {R"([["a"]])", "", "invalid length 1, expected struct NewLabel with 2 elements at line 1 column 6"},
      {R"([["a","b","c"]])", "", "invalid length 3, expected fewer elements in array at line 1 column 14"},
      {R"({"name":"a","definition":"d"})", "", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"name":1,"definition":"d"}])", "", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"([{"name":"a","definition":"d"},])", "", "trailing comma at line 1 column 32"},
      {R"([{"name":"a","definition":"d"}] x)", "", "trailing characters at line 1 column 33"},
      {"[{\"name\":\"a\",\n\"definition\":\"d\"}", "", "EOF while parsing a list at line 2 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Rows with a third entry are compared with it; the others fall back to `expected`.
    EXPECT_EQ(outcome(NewLabel::read_list_text(c.input), Labels{}), c.from_text.value_or(c.expected));
  }
}

// Keys may come in a different order, but the written form runs kind, model_version, duration,
// video_resolution, so a reordered input also shows that values landed in the right fields. `null`
// means no options. Unknown keys such as `fps` are refused, and 5.0 is not taken as the integer 5.
TEST(VideoOptions, ReadTable) {
  using Options = test::OrNone<test::Written>;
  const std::vector<Case> cases = {
      {"null", "none"},
      {R"({"video_resolution":"1080p","duration":10,"model_version":"v3","kind":"text_to_video"})",
       R"({"kind":"text_to_video","model_version":"v3","duration":10,"video_resolution":"1080p"})"},
      {R"(["i2v","v2",5,"720p"])", R"({"kind":"i2v","model_version":"v2","duration":5,"video_resolution":"720p"})"},
      {R"({"kind":"k","model_version":"v","video_resolution":"r"})", "missing field `duration`"},
      {R"({"kind":"k","model_version":"v","duration":5.0,"video_resolution":"r"})",
       "invalid type: floating point `5.0`, expected u32"},
      {R"({"kind":"k","model_version":"v","duration":-5,"video_resolution":"r"})",
       "invalid value: integer `-5`, expected u32"},
      {R"({"kind":"k","model_version":"v","duration":5,"video_resolution":"r","fps":24})",
       "unknown field `fps`, expected one of `kind`, `model_version`, `duration`, `video_resolution`"},
      {R"(["k","v",5])", "invalid length 3, expected struct VideoOptions with 4 elements"},
      {R"("1080p")", "invalid type: string \"1080p\", expected struct VideoOptions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The input is parsed before the record is read, so the expected messages end without a line
    // and column.
    EXPECT_EQ(outcome(VideoOptions::read_opt(value_of(c.input)), Options{}), c.expected);
  }
}

// Unlike `VideoOptions`, this reader skips unknown keys such as `theme`. The slice height and
// overlap may be left out of an object, but in an array they keep their places and need an
// explicit `null`; six elements are one too few. The scale factor is a u8, so 256 fails by value
// and 1.5 by type.
TEST(HtmlLayoutOptions, ReadTable) {
  // The labels `slice=` and `overlap=` tell the two optional numbers apart, and an unset one
  // prints as `none`.
  struct Describe {
    std::string operator()(const HtmlLayoutOptions& o) const {
      return fmt::format("{}x{}@{} {} slice={} overlap={} {}", o.viewport_width, o.viewport_height,
                         o.device_scale_factor, o.capture_mode, opt_text(o.slice_height), opt_text(o.overlap),
                         o.background);
    }
  };
  using Options = test::OrNone<Describe>;
  const std::vector<Case> cases = {
      {"null", "none"},
      {R"({"viewportWidth":1440,"viewportHeight":900,"deviceScaleFactor":2,"captureMode":"full",)"
       R"("background":"white"})",
       "1440x900@2 full slice=none overlap=none white"},
      {R"({"viewportWidth":1440,"viewportHeight":900,"deviceScaleFactor":2,"captureMode":"slices",)"
       R"("sliceHeight":1200,"overlap":null,"background":"transparent","theme":"dark"})",
       "1440x900@2 slices slice=1200 overlap=none transparent"},
      {R"([390,844,3,"slices",null,null,"white"])", "390x844@3 slices slice=none overlap=none white"},
      {R"([390,844,3,"slices",800,40,"white"])", "390x844@3 slices slice=800 overlap=40 white"},
      {R"([390,844,3,"slices",null,null])", "invalid length 6, expected struct HtmlLayoutOptions with 7 elements"},
      {R"([390,844,3,"slices"])", "invalid length 4, expected struct HtmlLayoutOptions with 7 elements"},
      {R"([390,844,3,"slices",null,null,"white",1])", "invalid length 8, expected fewer elements in array"},
      {R"([390,844,3,"slices",-1,null,"white"])", "invalid value: integer `-1`, expected u32"},
      {R"({"viewportWidth":1440,"viewportHeight":900,"deviceScaleFactor":2,"captureMode":"full"})",
       "missing field `background`"},
      {R"({"viewportWidth":1440,"viewportHeight":900,"deviceScaleFactor":1.5,"captureMode":"full","background":"w"})",
       "invalid type: floating point `1.5`, expected u8"},
      {R"({"viewportWidth":1440,"viewportHeight":900,"deviceScaleFactor":256,"captureMode":"full","background":"w"})",
       "invalid value: integer `256`, expected u8"},
      {R"({"viewportWidth":"1440","viewportHeight":900,"deviceScaleFactor":1,"captureMode":"full","background":"w"})",
       "invalid type: string \"1440\", expected u32"},
      {"[]", "invalid length 0, expected struct HtmlLayoutOptions with 7 elements"},
      {"false", "invalid type: boolean `false`, expected struct HtmlLayoutOptions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(HtmlLayoutOptions::read_opt(value_of(c.input)), Options{}), c.expected);
  }
}

// Key names must match exactly: `project_id` is refused as unknown, and that error comes before
// `projectId` is found to be missing. With two known keys the message joins them with "or";
// records with more list them after "one of".
TEST(WorkflowSessionScope, ReadTable) {
  struct Describe {
    std::string operator()(const WorkflowSessionScope& s) const { return s.project_id + "/" + s.node_id; }
  };
  using Scope = test::OrNone<Describe>;
  const std::vector<Case> cases = {
      {"null", "none"},
      {R"({"projectId":"p","nodeId":"n"})", "p/n"},
      {R"(["p","n"])", "p/n"},
      {R"({"projectId":"p"})", "missing field `nodeId`"},
      {R"({"projectId":"p","nodeId":"n","threadId":"t"})", "unknown field `threadId`, expected `projectId` or `nodeId`"},
      {R"({"project_id":"p","nodeId":"n"})", "unknown field `project_id`, expected `projectId` or `nodeId`"},
      {R"(["p"])", "invalid length 1, expected struct WorkflowSessionScope with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(WorkflowSessionScope::read_opt(value_of(c.input)), Scope{}), c.expected);
  }
}

// `version` is signed, so -2 is valid, and an empty `hash` is accepted as a present one. A number
// in quotes is not converted.
TEST(VisualProfileRefV1, ReadTable) {
  using Ref = test::OrNone<test::Written>;
  const std::vector<Case> cases = {
      {"null", "none"},
      {R"({"hash":"abc","version":3,"profile_id":"vp1"})", R"({"profile_id":"vp1","version":3,"hash":"abc"})"},
      {R"({"profile_id":"vp1","version":-2,"hash":""})", R"({"profile_id":"vp1","version":-2,"hash":""})"},
      {R"(["vp1",1,"h"])", R"({"profile_id":"vp1","version":1,"hash":"h"})"},
      {R"({"profile_id":"vp1","version":"3","hash":"abc"})", "invalid type: string \"3\", expected i64"},
      {R"({"profile_id":"vp1","version":3.5,"hash":"abc"})", "invalid type: floating point `3.5`, expected i64"},
      {R"({"profile_id":"vp1","version":3,"hash":"abc","name":"n"})",
       "unknown field `name`, expected one of `profile_id`, `version`, `hash`"},
      {R"({"profile_id":"vp1","version":3})", "missing field `hash`"},
      {R"(["vp1",1])", "invalid length 2, expected struct VisualProfileRefV1 with 3 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(VisualProfileRefV1::read_opt(value_of(c.input)), Ref{}), c.expected);
  }
}

// In an object just `assetId` is required, and an unknown key such as `weight` is skipped. In an
// array all three places must be there: `[null,"a1"]` fails with length 2 although the missing
// token could have been null.
TEST(CloudAgentReferenceRequest, ReadTable) {
  // The bars keep the three places visible, so an absent node id gives `none|a1|none` and cannot
  // be mistaken for an absent token.
  struct Describe {
    std::string operator()(const CloudAgentReferenceRequest& r) const {
      return fmt::format("{}|{}|{}", opt_text(r.node_id), r.asset_id, opt_text(r.prompt_token));
    }
  };
  using Refs = test::Each<Describe>;
  const std::vector<Case> cases = {
      {R"([{"assetId":"a1"}])", "[none|a1|none]"},
      {R"([{"nodeId":"n1","assetId":"a1","promptToken":"@图1","weight":2},{"nodeId":null,"assetId":"a2"}])",
       "[n1|a1|@图1,none|a2|none]"},
      {R"([["n1","a1",null]])", "[n1|a1|none]"},
      {R"([[null,"a1"]])", "invalid length 2, expected struct CloudAgentReferenceRequest with 3 elements"},
      {R"([["a1"]])", "invalid length 1, expected struct CloudAgentReferenceRequest with 3 elements"},
      {R"([{"nodeId":"n1"}])", "missing field `assetId`"},
      {R"([{"assetId":"a1","promptToken":3}])", "invalid type: integer `3`, expected a string"},
      {R"({"assetId":"a1"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(CloudAgentReferenceRequest::read_list(value_of(c.input)), Refs{}), c.expected);
  }
}

// The exact text is checked before the round trip, since a writer and a reader that shared a wrong
// key name would still agree with each other.
TEST(CommandInputs, WrittenFormsReadBack) {
  VideoOptions video{"text_to_video", "v3.0", 10, "1080p"};
  auto text = json::to_json_string(video);
  EXPECT_EQ(text, R"({"kind":"text_to_video","model_version":"v3.0","duration":10,"video_resolution":"1080p"})");
  // `read_opt` yields an optional, and comparing it with a plain record holds only if it is set,
  // so a result of "none" fails here too.
  EXPECT_EQ(VideoOptions::read_opt(value_of(text)).value(), video);

  // The smallest i64 is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal. The quotes inside the id check that text is escaped on writing and restored on
  // reading.
  VisualProfileRefV1 ref{"vp_\"quoted\"", -9223372036854775807 - 1, "sha256:ab"};
  text = json::to_json_string(ref);
  EXPECT_EQ(text, R"({"profile_id":"vp_\"quoted\"","version":-9223372036854775808,"hash":"sha256:ab"})");
  EXPECT_EQ(VisualProfileRefV1::read_opt(value_of(text)).value(), ref);
}

}  // namespace
}  // namespace lumenarch::records
