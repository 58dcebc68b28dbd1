// Job and request records: entry writers, value builders, the workflow
// generation request reader and the list helpers.
#include "records/job_records.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/parse.hpp"

namespace lumenarch::records {
namespace {

// The entry writers emit a key and its value without braces, so they need an object that is
// already open. This opens one, lets `f` add entries and closes it, which makes the result
// complete JSON. `out` is declared before the writer that appends to it.
template <class F>
std::string in_object(F&& f) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  f(w);
  w.end_object();
  return out;
}

// `prefer` stays empty and `avoid` gets two rules, so one capsule covers an empty list, a single
// element and a separator between elements. `kCapsule` spells out the same values, so the two have
// to change together.
VisualProfileCapsule capsule() {
  VisualProfileCapsule c;
  c.schema_version = 1;
  c.profile_id = "vp1";
  c.version = 3;
  c.source_scope_hash = "ssh";
  c.summary = "暖色、柔光";
  c.must = {{"palette", "warm", "must"}};
  c.avoid = {{"light", "harsh", "avoid"}, {"mood", "dark", "avoid"}};
  c.content_themes = {"cats"};
  c.hash = "h0";
  return c;
}

// The exact text for `capsule()`, with camelCase keys in the writer's own order rather than
// sorted. The empty `prefer` list is still written, as `[]`.
const char* kCapsule =
    R"({"schemaVersion":1,"profileId":"vp1","version":3,"sourceScopeHash":"ssh","summary":"暖色、柔光",)"
    R"("must":[{"category":"palette","value":"warm","polarity":"must"}],"prefer":[],)"
    R"("avoid":[{"category":"light","value":"harsh","polarity":"avoid"},{"category":"mood","value":"dark","polarity":"avoid"}],)"
    R"("contentThemes":["cats"],"hash":"h0"})";

// An absent value is written as `null` under its key instead of being dropped. Gaps in the node
// ids also stay as `null`, so "n3" keeps its place as the third entry.
TEST(JobEntries, JobWithoutRelationCapsuleOrOptions) {
  std::vector<std::optional<std::string>> ids{"n1", std::nullopt, "n3"};
  EXPECT_EQ(in_object([&](json::Writer& w) {
              write_video_options(w, std::nullopt);
              write_creative_relation(w, std::nullopt);
              write_visual_profile(w, std::nullopt);
              write_reference_node_ids(w, ids);
            }),
            R"({"video_options":null,"creative_relation":null,"visual_profile":null,"reference_node_ids":["n1",null,"n3"]})");
}

TEST(JobEntries, RelationsCapsuleAndOptions) {
  // The texts are part of the written format, so renaming an enumerator must not change them.
  const std::pair<CreativeRelation, const char*> relations[] = {
      {CreativeRelation::Continued, "continued"},
      {CreativeRelation::Retry, "retry"},
      {CreativeRelation::Branch, "branch"},
  };
  for (const auto& [rel, text] : relations)
    EXPECT_EQ(in_object([&](json::Writer& w) { write_creative_relation(w, rel); }),
              std::string(R"({"creative_relation":")") + text + "\"}");
  // The input has `kind` first but the output has `duration` first: a parsed value is written with
  // its keys sorted.
  auto opts = *json::parse(R"({"kind":"t2v","duration":10})");
  EXPECT_EQ(in_object([&](json::Writer& w) {
              write_video_options(w, opts);
              write_visual_profile(w, capsule());
              // An empty id list still writes its key, with `[]`.
              write_reference_node_ids(w, {});
            }),
            std::string(R"({"video_options":{"duration":10,"kind":"t2v"},"visual_profile":)") + kCapsule +
                R"(,"reference_node_ids":[]})");
  // The same capsule body as `write_visual_profile`, but under the key `visualProfileCapsule`. An
  // absent capsule again gives `null`.
  EXPECT_EQ(in_object([&](json::Writer& w) { VisualProfileCapsule::write_entry(w, capsule()); }),
            std::string(R"({"visualProfileCapsule":)") + kCapsule + "}");
  EXPECT_EQ(in_object([&](json::Writer& w) { VisualProfileCapsule::write_entry(w, std::nullopt); }),
            R"({"visualProfileCapsule":null})");
  // The list key is passed in by the caller, so one function can serve several rule lists.
  std::vector<VisualRuleValue> rules{{"c", "v", "prefer"}};
  EXPECT_EQ(in_object([&](json::Writer& w) { VisualRuleValue::write_list_entry(w, "prefer", rules); }),
            R"({"prefer":[{"category":"c","value":"v","polarity":"prefer"}]})");
}

// Sets the prompt, the media and one image and leaves the rest at defaults, so a test shows just
// what it adds.
GenerationTurn turn() {
  GenerationTurn t;
  t.prompt = "a cat";
  t.media = "image";
  t.images = {"/i/1.png"};
  return t;
}

// Three kinds of absence are told apart. Unset optionals are written as `null`, an empty
// `reference_node_ids` is written as `[]`, and empty `references` and `ref_assets` are left out
// together with their keys.
TEST(GenerationTurns, OmittedListsAndOrder) {
  GenerationTurn bare = turn();
  GenerationTurn refs = turn();
  refs.submit_id = "s";
  refs.project_id = "p";
  refs.provider = "cloud";
  // The gap comes first here, so it must show up as a leading `null` and not shift "n" forward.
  refs.reference_node_ids = {std::nullopt, "n"};
  // Given in reverse order on purpose of the check: the expected text has `model_version` before
  // `video_resolution`, as keys of a parsed value are sorted.
  refs.video_options = *json::parse(R"({"video_resolution":"720p","model_version":"v2"})");
  refs.ratio = "16:9";
  refs.turn_key = "k";
  refs.applied_prompt = "a cat, warm";
  refs.prompt_raw = "a cat";
  refs.references = {"/r/1.png"};
  std::vector<GenerationTurn> turns{bare, refs};
  EXPECT_EQ(in_object([&](json::Writer& w) { GenerationTurn::write_turns_entry(w, turns); }),
            R"({"turns":[{"submit_id":null,"project_id":null,"provider":null,"reference_node_ids":[],"prompt":"a cat",)"
            R"("media":"image","video_options":null,"ratio":null,"turn_key":null,"applied_prompt":null,"prompt_raw":null,)"
            R"("images":["/i/1.png"]},)"
            R"({"submit_id":"s","project_id":"p","provider":"cloud","reference_node_ids":[null,"n"],"prompt":"a cat",)"
            R"("media":"image","video_options":{"model_version":"v2","video_resolution":"720p"},"ratio":"16:9",)"
            R"("turn_key":"k","applied_prompt":"a cat, warm","prompt_raw":"a cat","images":["/i/1.png"],)"
            R"("references":["/r/1.png"]}]})");

  // This turn has assets but no reference paths, so `ref_assets` must follow directly after
  // `images`. Fragments are compared here, because the asset's full form is long.
  GenerationTurn assets = turn();
  PromptedAssetRecord pa;
  pa.asset.id = "a";
  pa.asset.name = "n";
  assets.ref_assets = {pa};
  std::vector<GenerationTurn> one{assets};
  std::string s = in_object([&](json::Writer& w) { GenerationTurn::write_turns_entry(w, one); });
  // An empty `references` list must leave no trace of its key.
  EXPECT_EQ(s.find("\"references\""), std::string::npos);
  EXPECT_NE(s.find(R"("images":["/i/1.png"],"ref_assets":[{"id":"a","name":"n",)"), std::string::npos) << s;
  // The closing brackets show the nesting: they end the asset, the asset list, the turn, the turn
  // list and the outer object, in that order. So `parse_status` is the asset's last key and
  // `ref_assets` the turn's last.
  EXPECT_NE(s.find(R"("parse_status":null}]}]})"), std::string::npos) << s;
}

// This builds a value, whose keys come out sorted, so `duration` leads. Writing the same record
// directly to a `json::Writer` puts `kind` first.
TEST(VideoOptionsValue, SortedKeys) {
  EXPECT_EQ(json::to_string(video_options_to_json(VideoOptions{"i2v", "seedance-1", 10, "1080p"})),
            R"({"duration":10,"kind":"i2v","model_version":"seedance-1","video_resolution":"1080p"})");
}

// Uses the same key, `visual_profile`, as `write_visual_profile`, but the body is the short
// reference with snake_case keys and not the whole capsule.
TEST(VisualProfileRefEntry, NullAndObject) {
  EXPECT_EQ(in_object([&](json::Writer& w) { write_visual_profile_ref_entry(w, std::nullopt); }),
            R"({"visual_profile":null})");
  EXPECT_EQ(in_object([&](json::Writer& w) {
              write_visual_profile_ref_entry(w, VisualProfileRefV1{"vp", -1, "h"});
            }),
            R"({"visual_profile":{"profile_id":"vp","version":-1,"hash":"h"}})");
}

// One options record is spread over two entries, `viewport` and `capture`. The background belongs
// to neither, so the caller writes it separately, as this test does by hand.
TEST(HtmlLayoutEntries, ViewportAndCapture) {
  EXPECT_EQ(in_object([&](json::Writer& w) {
              HtmlLayoutOptions o{1440, 900, 2, "full_page", std::nullopt, std::nullopt, "white"};
              write_viewport(w, o);
              write_capture(w, o);
              w.key("background");
              w.string("white");
            }),
            R"({"viewport":{"widthCssPx":1440,"heightCssPx":900,"deviceScaleFactor":2},"capture":{"mode":"full_page"},)"
            R"("background":"white"})");
  // An overlap of 0 is a set value and is written; just unset numbers are dropped. This differs
  // from the entries that write `null` for absence.
  EXPECT_EQ(in_object([&](json::Writer& w) { write_capture(w, HtmlLayoutOptions{1, 1, 1, "slices", 1200u, 0u, "b"}); }),
            R"({"capture":{"mode":"slices","sliceHeightCssPx":1200,"overlapCssPx":0}})");
  // The two capture numbers are independent: an overlap is written even if no slice height is set.
  EXPECT_EQ(in_object([&](json::Writer& w) { write_capture(w, HtmlLayoutOptions{1, 1, 1, "slices", std::nullopt, 40u, "b"}); }),
            R"({"capture":{"mode":"slices","overlapCssPx":40}})");
}

TEST(CloudAgentRequestEntries, ReferencesAndFacts) {
  // A byte count of 2^64 - 1 must come out digit for digit, which would fail if it passed through
  // a signed integer or a double.
  std::vector<CloudAgentUploadedReference> refs{
      {"art1", "tok", 1, "image/png", 18446744073709551615ull, "ab12"}};
  // A confidence of 1.0 keeps its ".0" in the output, so it remains a floating point number, while
  // the evidence count has no decimal point.
  std::vector<PreferenceFact> facts{{"palette", "warm", 0.75, 3, true}, {"light", "flat", 1.0, 0, false}};
  EXPECT_EQ(in_object([&](json::Writer& w) {
              write_references_entry(w, refs);
              write_request_entry(w, "preferred", facts);
              // Without facts the key is still written, with an empty list.
              write_request_entry(w, "avoid", {});
            }),
            R"({"references":[{"artifactId":"art1","token":"tok","ordinal":1,"mime":"image/png",)"
            R"("bytes":18446744073709551615,"sha256":"ab12"}],)"
            R"("preferred":[{"category":"palette","value":"warm","confidence":0.75,"evidenceCount":3,"explicit":true},)"
            R"({"category":"light","value":"flat","confidence":1.0,"evidenceCount":0,"explicit":false}],"avoid":[]})");
}

TEST(AgentCardDeliveryEntries, ImagesAndDelivery) {
  // An image without a name gets `"name":null`, so both list elements have the same keys.
  std::vector<AgentCardImage> images{{"/a/1.png", "第一张"}, {"/a/2.png", std::nullopt}};
  EXPECT_EQ(in_object([&](json::Writer& w) {
              write_images_entry(w, images);
              write_delivery_entry(w, std::nullopt);
            }),
            R"({"images":[{"path":"/a/1.png","name":"第一张"},{"path":"/a/2.png","name":null}],"delivery":null})");
  EXPECT_EQ(in_object([&](json::Writer& w) {
              // A delivery with no session is still an object with `sessionId` null, which differs
              // from no delivery at all, where the whole entry is `null`.
              write_delivery_entry(w, AgentCardDelivery{std::nullopt, true, "已送达"});
            }),
            R"({"delivery":{"sessionId":null,"delivered":true,"notice":"已送达"}})");
}

// These helpers fill a `json::Object` instead of streaming text. The profile is added first but
// printed last, because object keys are sorted, so the order of the calls does not affect the
// text.
TEST(LaunchInputEntries, ValueBuilders) {
  json::Object obj;
  write_launch_visual_profile(obj, std::nullopt);
  write_launch_reference_node_ids(obj, std::vector<std::optional<std::string>>{"n", std::nullopt});
  EXPECT_EQ(json::to_string(json::Value(std::move(obj))), R"({"referenceNodeIds":["n",null],"visualProfile":null})");
  // The first object was moved into its value, so the second check starts with a new one.
  json::Object obj2;
  // Inside the value the reference is sorted as well, giving hash, profile_id, version, whereas
  // the streaming entry writes profile_id first.
  write_launch_visual_profile(obj2, VisualProfileRefV1{"vp", 2, "h"});
  EXPECT_EQ(json::to_string(json::Value(std::move(obj2))),
            R"({"visualProfile":{"hash":"h","profile_id":"vp","version":2}})");
}

// Keys are sorted but the images keep their given order. An unset ratio appears as `null`, and
// setting it changes nothing else.
TEST(WorkflowGenerationRequest, ValueForm) {
  WorkflowGenerationRequest r{"g1", "a cat", {"/i/1.png", "/i/2.png"}, std::nullopt};
  EXPECT_EQ(json::to_string(r.to_json()), R"({"id":"g1","images":["/i/1.png","/i/2.png"],"prompt":"a cat","ratio":null})");
  r.ratio = "1:1";
  EXPECT_EQ(json::to_string(r.to_json()), R"({"id":"g1","images":["/i/1.png","/i/2.png"],"prompt":"a cat","ratio":"1:1"})");
}

// Keys may come in a different order, unknown and repeated ones are refused, and the errors carry
// a position.
TEST(WorkflowGenerationRequest, Reader) {
  struct Case {
    const char* text;
    const char* expected;  // "" for success
  };
  // A repeated key is reported as soon as it is read: the row with two ratios also lacks `prompt`
  // and `images`, yet fails at column 29, the closing quote of the second `ratio`. Missing keys
  // are found at the closing brace, such as column 26 for `id`.
  const Case cases[] = {
      {R"({"ratio":null,"images":[],"prompt":"p","id":"i"})", ""},
      {R"({"id":"i","prompt":"p","images":["a"],"ratio":"1:1"})", ""},
      {R"({"id":"i","prompt":"p","images":[],"seed":1})",
       "unknown field `seed`, expected one of `id`, `prompt`, `images`, `ratio` at line 1 column 41"},
      {R"({"id":"i","ratio":"a","ratio":"b"})", "duplicate field `ratio` at line 1 column 29"},
      {R"({"id":"i","id":"j"})", "duplicate field `id` at line 1 column 14"},
      {R"({"prompt":"p","images":[]})", "missing field `id` at line 1 column 26"},
      {R"({"id":"i","images":[]})", "missing field `prompt` at line 1 column 22"},
      {R"({"id":"i","prompt":"p"})", "missing field `images` at line 1 column 23"},
      {R"({"id":"i","prompt":"p","images":[1]})", "invalid type: integer `1`, expected a string at line 1 column 34"},
  };
  for (const auto& c : cases) {
    auto r = WorkflowGenerationRequest::from_json_text(c.text);
    if (*c.expected == 0) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().display();
    } else {
      // Stops the test on an unexpected success, since the next line reads the error.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), c.expected);
    }
  }
  // Goes through the value form without text, and with an unset ratio, so the `null` that
  // `to_json` writes must read back as unset.
  auto round = WorkflowGenerationRequest::from_value(
      WorkflowGenerationRequest{"g", "p", {"x"}, std::nullopt}.to_json());
  ASSERT_TRUE(round);
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // arguments at the commas inside the braces.
  EXPECT_EQ(*round, (WorkflowGenerationRequest{"g", "p", {"x"}, std::nullopt}));
}

// The first occurrence decides the order, and repeats are dropped both within a list and across
// the two: `a, b, a` and `b, c` give `a, b, c`. The limit counts texts that are kept, so a limit
// of 2 stops after `a, b` and 0 gives an empty list.
TEST(ListHelpers, UniqueTexts) {
  std::vector<std::string> a{"a", "b", "a"}, b{"b", "c"};
  EXPECT_EQ(next_unique_texts(a, b, 10), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(next_unique_texts(a, b, 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(next_unique_texts(a, b, 0), (std::vector<std::string>{}));
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(fmt::format("t{}", i));
  // Twelve different texts are cut to the first ten, so the last one kept is "t9".
  auto ten = next_unique_texts(twelve, {}, 10);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.back(), "t9");
}

// The second asset has no stored path. Its id is collected but it adds nothing to the paths, so
// the lists have three and two entries and cannot be matched by index.
TEST(ListHelpers, AssetsToTexts) {
  std::vector<AssetRecord> assets(3);
  assets[0].id = "a";
  assets[0].store_path = "/s/a.png";
  assets[1].id = "b";
  assets[2].id = "c";
  assets[2].store_path = "/s/c.png";
  EXPECT_EQ(collect_asset_strings(assets), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(collect_reference_paths(assets), (std::vector<std::string>{"/s/a.png", "/s/c.png"}));
}

TEST(ListHelpers, JsonLines) {
  // Blank lines and lines that are not JSON are skipped without failing the others, so one value
  // remains from this text.
  auto values = collect_orphan_tasks("{\"id\":1}\n\nplain words here\n");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(json::to_string(values[0]), R"({"id":1})");
  // The second line holds two values and is dropped as a whole, not read up to the first. Carriage
  // returns before the line breaks do no harm, and the last line counts although no line break
  // follows it.
  auto more = collect_orphan_tasks("  [1,2]\r\n{\"a\":1} {\"b\":2}\n\"s\"\r\n42");
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(json::to_string(more[0]), "[1,2]");
  EXPECT_EQ(json::to_string(more[1]), "\"s\"");
  EXPECT_EQ(json::to_string(more[2]), "42");
  // An empty line yields no value, and neither does a valid value with text after it.
  EXPECT_FALSE(parse_json_line(""));
  EXPECT_FALSE(parse_json_line("{\"a\":1} x"));
  EXPECT_TRUE(parse_json_line("\u3000{}\u3000"));  // ideographic spaces are white space
}

TEST(ListHelpers, CapsuleLinesAndRules) {
  // The polarity does not appear in the lines, so the caller has to keep rules of different
  // polarity apart.
  std::vector<VisualRuleValue> items{{"palette", "warm", "must"}, {"光线", "柔和", "prefer"}};
  EXPECT_EQ(collect_capsule_lines(items), (std::vector<std::string>{"palette=warm", "光线=柔和"}));

  // A struct declared here is enough for `collect_rules`, which builds `VisualRuleValue` records
  // from its category, value and polarity.
  struct Rule {
    std::string category, value, polarity;
    double confidence;
  };
  // Rules are selected by polarity alone, so "c" is kept despite a confidence of 0. Values are
  // trimmed, ideographic space and tab included: "  x " becomes "x".
  std::vector<Rule> rules{{"a", "  x ", "must", 1}, {"b", "y", "avoid", 1}, {"c", "\u3000z\t", "must", 0}};
  EXPECT_EQ(collect_rules(std::span<const Rule>(rules), "must"),
            (std::vector<VisualRuleValue>{{"a", "x", "must"}, {"c", "z", "must"}}));
  EXPECT_TRUE(collect_rules(std::span<const Rule>(rules), "prefer").empty());

  struct Label {
    std::string id, name;
  };
  std::vector<Label> labels{{"t1", "cat"}, {"t2", "dog"}};
  EXPECT_EQ(collect_label_ids(std::span<const Label>(labels)), (std::vector<std::string>{"t1", "t2"}));
}

// White space is trimmed, the leading "@" signs are removed and a single one is put back, so "
// @@word" gives "@word". The second text is built from the number. If nothing remains after this,
// as with " @@ ", there is no result.
TEST(ListHelpers, NumberedName) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(numbered_name(2, "  @@word"), (P{"@word", "@图2"}));
  EXPECT_EQ(numbered_name(1, "猫 "), (P{"@猫", "@图1"}));
  EXPECT_EQ(numbered_name(3, " @@ "), std::nullopt);
  EXPECT_EQ(numbered_name(3, "@@@"), std::nullopt);
  EXPECT_EQ(numbered_name(3, ""), std::nullopt);
  EXPECT_EQ(numbered_name(3, std::nullopt), std::nullopt);
  // Only leading "@" go; white space after them stays.
  EXPECT_EQ(numbered_name(4, "@ a"), (P{"@ a", "@图4"}));
}

}  // namespace
}  // namespace lumenarch::records
