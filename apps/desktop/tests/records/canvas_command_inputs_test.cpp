// Canvas command input records read from parsed argument values.
#include "records/canvas_command_inputs.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "record_cases.hpp"
#include "records/job_records.hpp"

namespace lumenarch::records {
namespace {

using test::value_of;

// "ok" or the reader's text.
template <class R>
std::string outcome(std::string_view text) {
  // Reading starts from a parsed value, so the error text carries no line or column. A successful
  // record is thrown away, so an "ok" row pins acceptance only; field values are asserted
  // separately after the tables.
  auto r = R::deserialize(value_of(text));
  return r ? std::string("ok") : r.error().display();
}

// The text is borrowed while the expectation is owned. Many rows point into temporary strings
// through `c_str()`, which live until the end of the full expression holding the `run` call.
// Building such rows into a named vector first would leave `text` dangling.
struct Case {
  const char* text;
  std::string expected;
};

// The record type can't be deduced from the rows, so callers name it. The non-fatal check lets
// later rows run after a mismatch, and the streamed input tells which row failed.
template <class R>
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome<R>(c.text), c.expected) << c.text;
}

// This record is closed: an extra key is an error that lists the accepted names. Numbers convert
// one way only, so integer `1` is fine for the f64 `x`, while `1.0` is refused for the i64
// `zIndex`.
TEST(CanvasNodeLayoutUpdate, Reads) {
  const std::string keys = "one of `x`, `y`, `width`, `height`, `zIndex`, `positionLocked`";
  run<CanvasNodeLayoutUpdate>({
      {R"({"x":1,"y":2.5,"width":3,"height":4,"zIndex":-1,"positionLocked":false})", "ok"},
      {R"({"x":1,"y":2,"width":3,"height":4,"zIndex":1})", "missing field `positionLocked`"},
      {R"({"x":1,"y":2,"width":3,"height":4,"zIndex":1,"positionLocked":true,"locked":true})",
       "unknown field `locked`, expected " + keys},
      {R"({"x":1,"y":2,"width":3,"height":4,"zIndex":1.0,"positionLocked":true})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"x":"1","y":2,"width":3,"height":4,"zIndex":1,"positionLocked":true})",
       "invalid type: string \"1\", expected f64"},
      {R"({"x":1,"y":2,"width":3,"height":4,"zIndex":1,"positionLocked":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"null", "invalid type: null, expected struct CanvasNodeLayoutUpdate"},
  });
  // The table shows only that such input is accepted; this read checks that values land in the
  // right members, with integer `1` becoming 1.0 and a negative `zIndex` keeping its sign.
  auto r = CanvasNodeLayoutUpdate::deserialize(value_of(R"({"x":1,"y":2.5,"width":3,"height":4,"zIndex":-1,"positionLocked":true})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, 1.0);
  EXPECT_EQ(r->y, 2.5);
  EXPECT_EQ(r->z_index, -1);
  EXPECT_TRUE(r->position_locked);
}

TEST(NewCanvasEdge, Reads) {
  // The shared members have no braces and no trailing comma, so each row adds text that starts
  // with a comma and then closes the object.
  const std::string base = R"("id":"e","projectId":"p","threadId":"t","fromNodeId":"a","toNodeId":"b")";
  const std::string kinds =
      "one of `input`, `produced`, `continued`, `retry`, `branch`, `agent_step`";
  // An enum may be written as a string or as a map with one key whose value is null, so
  // `{"agent_step":null}` reads like `"agent_step"`. A non-null payload, an empty map and a number
  // each fail with their own message. Unlike the layout update, this record ignores unknown keys
  // such as `extra`.
  run<NewCanvasEdge>({
      {("{" + base + R"(,"kind":"input","ordinal":0,"extra":[1]})").c_str(), "ok"},
      {("{" + base + R"(,"kind":"agentStep","ordinal":0})").c_str(), "unknown variant `agentStep`, expected " + kinds},
      {("{" + base + R"(,"kind":{"agent_step":null},"ordinal":0})").c_str(), "ok"},
      {("{" + base + R"(,"kind":{"agent_step":1},"ordinal":0})").c_str(), "invalid type: integer `1`, expected unit"},
      {("{" + base + R"(,"kind":{},"ordinal":0})").c_str(), "invalid value: map, expected map with a single key"},
      {("{" + base + R"(,"kind":5,"ordinal":0})").c_str(), "invalid type: integer `5`, expected string or map"},
      {("{" + base + R"(,"kind":"input","ordinal":1.0})").c_str(), "invalid type: floating point `1.0`, expected i64"},
      {("{" + base + R"(,"kind":"input","ordinal":-1})").c_str(), "ok"},
      {("{" + base + R"(,"ordinal":0})").c_str(), "missing field `kind`"},
  });
  // The wire name is snake case, which is why `agentStep` fails in the table while `agent_step`
  // gives the enumerator here.
  auto e = NewCanvasEdge::deserialize(value_of("{" + base + R"(,"kind":"agent_step","ordinal":-1})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CanvasEdgeKind::AgentStep);
  EXPECT_EQ(e->ordinal, -1);
  EXPECT_EQ(e->from_node_id, "a");
}

TEST(NewCanvasGroup, Roles) {
  const std::string base = R"("id":"g","projectId":"p","name":"n","x":0,"y":0,"width":1,"height":1,"zIndex":0)";
  // A fatal assertion can't be used in a lambda that returns a value, so a failed read is recorded
  // with EXPECT and an empty role is returned instead of dereferencing the error result.
  auto role_of = [&](const std::string& extra) {
    auto g = NewCanvasGroup::deserialize(value_of("{" + base + extra + "}"));
    EXPECT_TRUE(g) << extra;
    return g ? g->role : std::nullopt;
  };
  // A missing role and an explicit null both give an empty optional, so callers can't tell them
  // apart after reading.
  EXPECT_EQ(role_of(""), std::nullopt);
  EXPECT_EQ(role_of(R"(,"role":null)"), std::nullopt);
  EXPECT_EQ(role_of(R"(,"role":"style")"), CanvasGroupRole::Style);
  // Being optional doesn't make the role lenient: a present name must match exactly, so `Style` is
  // an error and not an empty role.
  run<NewCanvasGroup>({
      {("{" + base + R"(,"role":"Style"})").c_str(),
       "unknown variant `Style`, expected one of `base`, `style`, `composition`, `candidate`, `rejected`"},
      {R"({"id":"g","projectId":"p","x":0,"y":0,"width":1,"height":1,"zIndex":0})", "missing field `name`"},
  });
}

// The row type needs its timestamps on input too. The second object also leaves out `role`, yet
// the error names `updatedAt`, because an absent role is allowed. The extra `ui` key in the first
// object is ignored.
TEST(CanvasGroupInput, ReadsAsRow) {
  auto g = CanvasGroup::deserialize(value_of(
      R"({"id":"g","projectId":"p","name":"n","role":"rejected","x":-1,"y":0.5,"width":10,"height":20,"zIndex":3,"createdAt":1,"updatedAt":2,"ui":{}})"));
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_EQ(g->role, CanvasGroupRole::Rejected);
  EXPECT_EQ(g->x, -1.0);
  EXPECT_EQ(g->updated_at, 2);
  auto missing = CanvasGroup::deserialize(value_of(
      R"({"id":"g","projectId":"p","name":"n","x":-1,"y":0.5,"width":10,"height":20,"zIndex":3,"createdAt":1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "missing field `updatedAt`");
}

// `titleSource` is required, so null is a type error here, unlike the optional group role.
// `draftJson` is a string that contains JSON, not a nested object.
TEST(ProjectCanvasMaterializeInput, Reads) {
  const std::string base = R"("projectId":"p","name":"n","workspacePath":"/w","workspaceKey":"k","kind":"user","draftJson":"{}")";
  run<ProjectCanvasMaterializeInput>({
      {("{" + base + R"(,"titleSource":"first_prompt"})").c_str(), "ok"},
      {("{" + base + R"(,"titleSource":null})").c_str(), "invalid type: null, expected string or map"},
      {("{" + base + R"(,"titleSource":"firstPrompt"})").c_str(),
       "unknown variant `firstPrompt`, expected one of `default`, `first_prompt`, `manual`"},
      {("{" + base + "}").c_str(), "missing field `titleSource`"},
  });
}

TEST(SourceBrowserBounds, IntegersAsFloats) {
  auto b = SourceBrowserBounds::deserialize(value_of(R"({"x":10,"y":-20,"width":300,"height":0.5,"dpr":2})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->x, 10.0);
  EXPECT_EQ(b->y, -20.0);
  EXPECT_EQ(b->height, 0.5);
  // An array fills the fields by position, so `[1,2,3,4]` is complete with four elements. The
  // object form above also shows that an unknown key, `dpr`, is ignored.
  run<SourceBrowserBounds>({
      {R"({"x":10,"y":-20,"width":300})", "missing field `height`"},
      {R"([1,2,3,4])", "ok"},
  });
}

TEST(LibraryViewFilter, OpenAndOptional) {
  // An empty object, an unknown key and explicit nulls must all leave the filter unset. The joined
  // condition fails as soon as one of the five optionals holds a value.
  for (const char* text : {"{}", R"({"tags":["a"]})", R"({"search":null,"color":null})"}) {
    auto f = LibraryViewFilter::deserialize(value_of(text));
    ASSERT_TRUE(f) << text;
    EXPECT_FALSE(f->search || f->smart || f->folder_id || f->collection_id || f->color) << text;
  }
  auto f = LibraryViewFilter::deserialize(value_of(R"({"search":"猫","smart":"recent","folderId":"f","collectionId":"c","color":"#ff0000"})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->search, "猫");
  EXPECT_EQ(f->folder_id, "f");
  EXPECT_EQ(f->collection_id, "c");
  // Null is accepted for an optional field, but a value of another type is still an error.
  run<LibraryViewFilter>({{R"({"search":1})", "invalid type: integer `1`, expected a string"}});
}

// Adjacent literals join into one object, shared by the plain read and the envelope test. The
// outer keys are camel case, while `profile_id` inside the visual profile is snake case. The nulls
// are deliberate inputs: one for an optional field, one as a list element.
const char* kLaunch =
    R"({"projectId":"p","threadId":"t","launchId":"l","prompt":"画猫","provider":"cloud","ratio":null,)"
    R"("visualProfile":{"profile_id":"vp","version":2,"hash":"h"},"referenceAssetIds":["a1"],)"
    R"("referenceNodeIds":["n1",null],"parentNodeId":null,"parentAssetId":"pa"})";

TEST(ProjectAgentLaunchInput, Reads) {
  auto r = ProjectAgentLaunchInput::deserialize(value_of(kLaunch));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->prompt, "画猫");
  EXPECT_FALSE(r->ratio);
  ASSERT_TRUE(r->visual_profile);
  EXPECT_EQ(r->visual_profile->version, 2);
  // A null element keeps its place as an empty optional, so the list still has two entries and
  // positions aren't shifted.
  EXPECT_EQ(r->reference_node_ids, (std::vector<std::optional<std::string>>{"n1", std::nullopt}));
  EXPECT_EQ(r->parent_asset_id, "pa");

  // Leaving out `referenceNodeIds` gives an empty list, but the table below shows that an explicit
  // null for it is an error. `referenceAssetIds` has no such default and must be present.
  auto no_nodes = ProjectAgentLaunchInput::deserialize(
      value_of(R"({"projectId":"p","threadId":"t","launchId":"l","prompt":"x","provider":"c","referenceAssetIds":[]})"));
  ASSERT_TRUE(no_nodes);
  EXPECT_TRUE(no_nodes->reference_node_ids.empty());

  const std::string keys =
      "one of `projectId`, `threadId`, `launchId`, `prompt`, `provider`, `ratio`, `visualProfile`, "
      "`referenceAssetIds`, `referenceNodeIds`, `parentNodeId`, `parentAssetId`";
  // The launch input is closed to unknown keys. An error from inside the nested profile comes out
  // unchanged, so `hash` is named without the path that leads to it.
  run<ProjectAgentLaunchInput>({
      {R"({"projectId":"p","threadId":"t","launchId":"l","prompt":"x","provider":"c"})",
       "missing field `referenceAssetIds`"},
      {R"({"projectId":"p","threadId":"t","launchId":"l","prompt":"x","provider":"c","referenceAssetIds":[],"extra":1})",
       "unknown field `extra`, expected " + keys},
      {R"({"projectId":"p","threadId":"t","launchId":"l","prompt":"x","provider":"c","referenceAssetIds":[],"referenceNodeIds":null})",
       "invalid type: null, expected a sequence"},
      {R"({"projectId":"p","threadId":"t","launchId":"l","prompt":"x","provider":"c","referenceAssetIds":[],"visualProfile":{"profile_id":"vp","version":1}})",
       "missing field `hash`"},
  });
}

TEST(ProjectAgentLaunchInput, Envelope) {
  // The unrelated `other` key shows that the envelope is found among other members of the
  // surrounding object.
  auto wrap = [](const std::string& inner) {
    return value_of(R"({"other":1,"_lumenarchProjectAgentLaunchV1":)" + inner + "}");
  };
  EXPECT_TRUE(read_launch_envelope(wrap(std::string(R"({"schemaVersion":1,"input":)") + kLaunch + "}")));
  // The version must be the integer 1: `2`, `1.0`, `"1"`, `-1` and a missing version are all
  // refused. The later rows keep a good version but break the input, down to a single unknown key,
  // or replace the envelope with a non-object. Each gives an empty result.
  const std::vector<std::string> none = {
      std::string(R"({"schemaVersion":2,"input":)") + kLaunch + "}",
      std::string(R"({"schemaVersion":1.0,"input":)") + kLaunch + "}",
      std::string(R"({"schemaVersion":"1","input":)") + kLaunch + "}",
      std::string(R"({"schemaVersion":-1,"input":)") + kLaunch + "}",
      std::string(R"({"input":)") + kLaunch + "}",
      R"({"schemaVersion":1})",
      R"({"schemaVersion":1,"input":{"projectId":"p"}})",
      R"({"schemaVersion":1,"input":{"projectId":"p","threadId":"t","launchId":"l","prompt":"x","provider":"c","referenceAssetIds":[],"zzz":0}})",
      R"([1])",
      "null",
  };
  for (const auto& n : none) EXPECT_FALSE(read_launch_envelope(wrap(n))) << n;
  // The surrounding value gets the same treatment: an array, or an object without the envelope
  // key, reads as no launch.
  EXPECT_FALSE(read_launch_envelope(value_of("[]")));
  EXPECT_FALSE(read_launch_envelope(value_of(R"({"launch":{}})")));
}

TEST(CanvasEnums, Readers) {
  EXPECT_EQ(*deserialize_enum<CanvasTitleSource>(value_of(R"("manual")")), CanvasTitleSource::Manual);
  EXPECT_EQ(*deserialize_enum<CanvasEdgeKind>(value_of(R"({"retry":null})")), CanvasEdgeKind::Retry);
  // Both keys are valid names, yet a map must hold exactly one, so this gives the same message as
  // an empty map.
  auto bad = deserialize_enum<CanvasEdgeKind>(value_of(R"({"retry":null,"branch":null})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid value: map, expected map with a single key");
  auto unk = deserialize_enum<CanvasViewMode>(value_of(R"("Canvas")"));
  ASSERT_FALSE(unk);
  EXPECT_EQ(unk.error().display(), "unknown variant `Canvas`, expected `canvas` or `timeline`");
  // There are two layers: the outer result says the read succeeded, and the optional inside it
  // says no role was given.
  auto role = read_opt_enum<CanvasGroupRole>(value_of("null"));
  ASSERT_TRUE(role);
  EXPECT_FALSE(*role);
}

}  // namespace
}  // namespace lumenarch::records

namespace lumenarch::records {
namespace {

TEST(CanvasGroupInput, RoundTripWithRowForm) {
  // In double arithmetic 2.2 * 100 is 220.00000000000003, not 220. The exact comparison below
  // therefore fails if the writer rounds the number to fewer digits.
  CanvasGroup g{"g", "p", "候选", CanvasGroupRole::Candidate, 2.2 * 100, -0.5, 10, 20, 3, 100, 200};
  std::string text;
  json::Writer w(text);
  g.to_json(w);
  auto back = CanvasGroup::deserialize(*json::parse(text));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->name, "候选");
  EXPECT_EQ(back->role, CanvasGroupRole::Candidate);
  EXPECT_EQ(back->x, 2.2 * 100);
  EXPECT_EQ(back->created_at, 100);
  EXPECT_EQ(back->updated_at, 200);
  // Whether an empty role is written as null or left out isn't pinned, since the reader turns both
  // into an empty optional.
  g.role.reset();
  text.clear();
  json::Writer w2(text);
  g.to_json(w2);
  auto no_role = CanvasGroup::deserialize(*json::parse(text));
  ASSERT_TRUE(no_role);
  EXPECT_FALSE(no_role->role);
}

// The envelope as the run code stores it: the launch input built as a value
// (the two entries of the job records among its keys), inside the snapshot.
TEST(ProjectAgentLaunchInput, EnvelopeRoundTrip) {
  json::Object input;
  input.insert_or_assign("projectId", "p");
  input.insert_or_assign("threadId", "t");
  input.insert_or_assign("launchId", "l");
  input.insert_or_assign("prompt", "一只橘猫");
  input.insert_or_assign("provider", "cloud");
  input.insert_or_assign("ratio", json::Value());
  write_launch_visual_profile(input, VisualProfileRefV1{"vp", 4, "h"});
  input.insert_or_assign("referenceAssetIds", json::Value(json::Array{"a1", "a2"}));
  write_launch_reference_node_ids(input, std::vector<std::optional<std::string>>{std::nullopt, "n2"});
  input.insert_or_assign("parentNodeId", json::Value());
  input.insert_or_assign("parentAssetId", json::Value());
  json::Object envelope;
  // The version has to survive the trip through text as an integer, because the reader refuses
  // `1.0`.
  envelope.insert_or_assign("schemaVersion", 1);
  envelope.insert_or_assign("input", json::Value(std::move(input)));
  json::Object snapshot;
  snapshot.insert_or_assign("run", json::Value(json::Object{}));
  // The constant is used here, while the envelope test spells the key out. Both must be found by
  // the same reader, so changing the constant alone breaks one of them.
  snapshot.insert_or_assign(std::string(LAUNCH_ENVELOPE_KEY), json::Value(std::move(envelope)));
  // Through text, as it is stored.
  auto stored = json::parse(json::to_string(json::Value(std::move(snapshot))));
  ASSERT_TRUE(stored);
  auto launch = read_launch_envelope(*stored);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->prompt, "一只橘猫");
  EXPECT_EQ(launch->visual_profile, (VisualProfileRefV1{"vp", 4, "h"}));
  EXPECT_EQ(launch->reference_asset_ids, (std::vector<std::string>{"a1", "a2"}));
  // The leading null must come back as an empty first entry; dropping it would move `n2` to the
  // front.
  EXPECT_EQ(launch->reference_node_ids, (std::vector<std::optional<std::string>>{std::nullopt, "n2"}));
  EXPECT_FALSE(launch->ratio || launch->parent_node_id || launch->parent_asset_id);
}

}  // namespace
}  // namespace lumenarch::records
