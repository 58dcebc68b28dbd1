// Agent-group records built from the cloud's run JSON, the visible-artifact
// filters and the payload entry writers.
#include "records/cloud_run_records.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "record_cases.hpp"

namespace lumenarch::records {
namespace {

using test::value_of;

// The unit may be several bytes long, as with one Chinese character, so n counts characters in the
// calls below and not bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The text is trimmed first, then cut to n characters, and an empty result becomes nullopt. Values
// that are not strings are turned into compact JSON text and cut the same way, so false with a
// limit of 3 gives fal.
TEST(BoundedText, Table) {
  struct Case {
    std::string json;  // "" means the member is missing
    std::size_t n;
    std::optional<std::string> expected;
  };
  // Trimming is not repeated after the cut: 399 letters, a space and a b with a limit of 400 keep
  // the space at the end. Object keys come out sorted, so a precedes b whatever the input order.
  const std::vector<Case> cases = {
      {"", 10, std::nullopt},
      {R"("  abc  ")", 10, "abc"},
      {R"("   ")", 10, std::nullopt},
      {R"("")", 10, std::nullopt},
      {"12", 10, "12"},
      {"-2.5", 10, "-2.5"},
      {"null", 10, "null"},
      {"true", 10, "true"},
      {"false", 3, "fal"},
      {R"({"b":1,"a":[1,"x"]})", 100, R"({"a":[1,"x"],"b":1})"},
      {"[]", 10, "[]"},
      // Ideographic spaces are white space; the text inside is kept whole.
      {"\"\u3000你好，世界\u3000\"", 10, "你好，世界"},
      {"\"你好，世界\"", 2, "你好"},
      {"\"" + repeat("猫", 500) + "\"", 400, repeat("猫", 400)},
      {"\"" + repeat("a", 399) + " b\"", 400, repeat("a", 399) + " "},
      {"\"" + repeat("界", 399) + "\u3000\u732b\"", 400, repeat("界", 399) + "\u3000"},
      {"\"a\\nb\"", 10, "a\nb"},
      {"\"\u00e9\u00e9\u00e9\"", 2, "\u00e9\u00e9"},
      {"\"\U0001F600\U0001F600x\"", 2, "\U0001F600\U0001F600"},
  };
  for (const auto& c : cases) {
    std::optional<json::Value> v;
    if (!c.json.empty()) v = value_of(c.json);
    // A null pointer stands for a missing member and gives nullopt. That differs from a JSON null,
    // which is present and yields the text null.
    auto got = bounded_text(v ? &*v : nullptr, c.n);
    EXPECT_EQ(got, c.expected) << c.json;
    if (got) {
      // The limit counts code points, not bytes, so a cut never splits a multi-byte character.
      EXPECT_LE(base::utf8::char_count(*got), c.n);
    }
  }
}

TEST(CloudEvent, FromCloudJson) {
  auto ev = [](std::string_view text) { return event_from_cloud_json(value_of(text)); };
  auto e = ev(R"({"seq":7,"type":"result.ready"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->seq, 7);
  EXPECT_EQ(e->event_type, "result.ready");
  EXPECT_FALSE(e->step);
  EXPECT_FALSE(e->progress);
  EXPECT_FALSE(e->summary);

  // The sequence number must be a JSON integer that fits a signed 64-bit value. A float such as
  // 7.0, a string, and 9223372036854775808, one past the maximum, each discard the whole event.
  EXPECT_FALSE(ev(R"({"seq":7.0,"type":"x"})"));
  EXPECT_FALSE(ev(R"({"seq":"7","type":"x"})"));
  EXPECT_FALSE(ev(R"({"seq":9223372036854775808,"type":"x"})"));
  EXPECT_FALSE(ev(R"({"seq":7})"));
  // A blank type is trimmed to nothing and counts as missing, so the event is refused.
  EXPECT_FALSE(ev(R"({"seq":7,"type":"   "})"));
  EXPECT_FALSE(ev(R"([7,"x"])"));
  EXPECT_FALSE(ev("null"));
  // Negative numbers are accepted by this reader, whereas the choice of the latest result event
  // further down counts them as 0.
  EXPECT_EQ(ev(R"({"seq":-2,"type":"x"})")->seq, -2);
  // The type goes through the same text rule as bounded_text, so a number becomes its digits, and
  // 100 characters are cut to 80.
  EXPECT_EQ(ev(R"({"seq":1,"type":7})")->event_type, "7");
  EXPECT_EQ(ev(R"({"seq":1,"type":")" + repeat("步", 100) + "\"}")->event_type, repeat("步", 80));

  struct ProgressCase {
    const char* value;
    std::optional<std::uint8_t> expected;
  };
  // Progress needs a non-negative integer. Larger values are capped at 100, up to the largest
  // unsigned 64-bit number, while negatives, fractions and strings leave it unset. The event
  // itself is still built, which is why the loop can dereference it.
  const ProgressCase progress[] = {
      {"150", 100}, {"100", 100}, {"0", 0}, {"42", 42}, {"-1", std::nullopt}, {"50.5", std::nullopt},
      {"\"50\"", std::nullopt}, {"18446744073709551615", 100}, {"null", std::nullopt},
  };
  for (const auto& p : progress)
    EXPECT_EQ(ev(std::string(R"({"seq":1,"type":"t","progress":)") + p.value + "}")->progress, p.expected)
        << p.value;

  struct SummaryCase {
    const char* payload;
    std::optional<std::string> expected;
  };
  // The summary is the first usable text among several payload keys. Blank entries are passed
  // over, so a blank summary and message lead to title, which comes before goal; goal is taken
  // over rationale. A JSON null is not blank: it yields the text null. A payload that is not an
  // object gives no summary.
  const SummaryCase summaries[] = {
      {R"({"summary":" ","message":"Rendering"})", "Rendering"},
      {R"({"summary":"","message":"  ","title":"T","goal":"G"})", "T"},
      {R"({"rationale":"why","goal":"g"})", "g"},
      {R"({"message":{"k":1}})", R"({"k":1})"},
      {R"({"title":5})", "5"},
      {R"({"summary":null})", "null"},
      {R"({"other":"x"})", std::nullopt},
      {R"("plain string")", std::nullopt},
      {"[\"summary\"]", std::nullopt},
  };
  for (const auto& s : summaries)
    EXPECT_EQ(ev(std::string(R"({"seq":1,"type":"t","display_payload":)") + s.payload + "}")->summary, s.expected)
        << s.payload;
  // The summary is cut at 240 characters, so 300 in the input lose the last 60.
  EXPECT_EQ(ev(R"({"seq":1,"type":"t","step":"  render  ","display_payload":{"summary":")" + repeat("长", 300) + "\"}}")
                ->summary,
            repeat("长", 240));
  EXPECT_EQ(ev(R"({"seq":1,"type":"t","step":"  render  "})")->step, "render");
}

TEST(CloudApproval, FromCloudJson) {
  auto ap = [](std::string_view text) { return approval_from_cloud_json(value_of(text)); };
  // Just id, kind and status are needed. The rest falls back to an empty hash, zero counts or no
  // value.
  auto a = ap(R"({"id":"ap1","kind":"tool","status":"pending"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->proposal_hash, "");
  EXPECT_EQ(a->planned_tool_count, 0u);
  EXPECT_EQ(a->estimated_additional_credits, 0);
  EXPECT_FALSE(a->title);
  EXPECT_FALSE(a->summary);

  // The tool count saturates instead of wrapping: 4294967296 would become 0 in 32 bits but is held
  // at 4294967295. Negative and fractional values give 0.
  EXPECT_EQ(ap(R"({"id":"a","kind":"k","status":"s","planned_tool_count":4294967296})")->planned_tool_count,
            4294967295u);
  EXPECT_EQ(ap(R"({"id":"a","kind":"k","status":"s","planned_tool_count":-3})")->planned_tool_count, 0u);
  EXPECT_EQ(ap(R"({"id":"a","kind":"k","status":"s","planned_tool_count":3.0})")->planned_tool_count, 0u);
  // Credits are signed, so -20 is kept, unlike a negative tool count. A fraction still falls back
  // to 0.
  EXPECT_EQ(ap(R"({"id":"a","kind":"k","status":"s","estimated_additional_credits":-20})")
                ->estimated_additional_credits,
            -20);
  EXPECT_EQ(ap(R"({"id":"a","kind":"k","status":"s","estimated_additional_credits":2.5})")
                ->estimated_additional_credits,
            0);
  // Title and summary are read from inside the proposal object. A proposal that is a plain string
  // leaves them unset without refusing the approval.
  EXPECT_FALSE(ap(R"({"id":"a","kind":"k","status":"s","proposal":"p"})")->title);
  auto full = ap(R"({"id":"a","kind":"k","status":"s","proposal_hash":" ph ","proposal":{"title":" 标题 ","summary":")" +
                 repeat("要", 400) + "\"}}");
  EXPECT_EQ(full->proposal_hash, "ph");
  EXPECT_EQ(full->title, "标题");
  // The summary of 400 characters is cut to 320, a different limit from the 240 used for events.
  EXPECT_EQ(full->summary, repeat("要", 320));
  EXPECT_FALSE(ap(R"({"kind":"k","status":"s"})"));
  EXPECT_FALSE(ap(R"({"id":"a","status":"s"})"));
  EXPECT_FALSE(ap(R"({"id":"a","kind":"k"})"));
  EXPECT_FALSE(ap(R"({"id":"a","kind":"k","status":""})"));
  EXPECT_EQ(ap(R"({"id":"a","kind":"k","status":")" + repeat("态", 50) + "\"}")->status, repeat("态", 40));
}

TEST(CloudClarification, FromCloudJson) {
  auto cl = [](std::string_view text) { return clarification_from_cloud_json(value_of(text)); };
  // A question given as a plain string is not taken over: the record is built, but both texts stay
  // empty. They are read from the nested object form alone, as the next case shows.
  auto plain = cl(R"({"id":"c","status":"open","question":"plain?"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->question);
  EXPECT_FALSE(plain->recommended_answer);
  auto obj = cl(R"({"id":"c","status":"open","question":{"question":" 哪种风格？ ","recommendedAnswer":"水彩"}})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->question, "哪种风格？");
  EXPECT_EQ(obj->recommended_answer, "水彩");
  // Both id and status are required; a missing question is no reason to refuse, but either of
  // these is.
  EXPECT_FALSE(cl(R"({"id":"c"})"));
  EXPECT_FALSE(cl(R"({"status":"open"})"));
  EXPECT_EQ(cl(R"({"id":"c","status":"s","question":{"question":")" + repeat("问", 401) + "\"}}")->question,
            repeat("问", 400));
}

TEST(CloudArtifact, FromCloudJson) {
  auto ar = [](std::string_view text) { return artifact_from_cloud_json(value_of(text)); };
  // The id, role and mime must all be present, and an empty mime counts as missing.
  EXPECT_FALSE(ar(R"({"id":"a","role":"final_result"})"));
  EXPECT_FALSE(ar(R"({"id":"a","role":"final_result","mime":""})"));
  EXPECT_FALSE(ar(R"({"id":"a","mime":"image/png"})"));
  EXPECT_FALSE(ar(R"({"role":"r","mime":"image/png"})"));
  auto yes = ar(R"({"id":"a","role":"r","mime":"image/png","user_visible":"yes"})");
  ASSERT_TRUE(yes);
  // Only a JSON true makes the artifact visible here; the string yes reads as false. The artifact
  // filters below differ, since a missing or odd value does not hide an artifact there.
  EXPECT_FALSE(yes->user_visible);
  EXPECT_FALSE(yes->step_id);
  // A numeric id is accepted and becomes its digits, because it is read as bounded text.
  EXPECT_EQ(ar(R"({"id":42,"role":"r","mime":"image/png"})")->artifact_id, "42");
  auto vis = ar(R"({"id":"a","role":"r","mime":"image/png","user_visible":true,"step_id":"s1"})");
  EXPECT_TRUE(vis->user_visible);
  EXPECT_EQ(vis->step_id, "s1");
}

// Shared input for the three filters. It holds a hidden image, an upper-case mime type, a PDF, a
// numeric role, an element that is not an object, and the id a1 twice with different roles. The
// filters resolve that duplicate differently, so the order of the rows matters.
json::Value artifacts() {
  return value_of(R"([
    {"id":"a1","role":"final_result","mime":"image/png"},
    {"id":"a2","role":"stage_result","mime":"image/jpeg","user_visible":false},
    {"id":"a3","role":"intermediate","mime":"image/webp","user_visible":true},
    {"id":"a4","role":"final_result","mime":"IMAGE/PNG"},
    {"id":"a5","role":"control_reference","mime":"application/pdf"},
    {"id":"a6","role":7,"mime":"image/png"},
    {"id":"a1","role":"stage_result","mime":"image/png"},
    "junk",
    {"id":"a7","role":"control_reference","mime":"image/gif","user_visible":"no"}
  ])");
}

using Pair = std::optional<ArtifactPair>;

TEST(VisibleArtifacts, ByListedIds) {
  json::Value arts = artifacts();
  auto pick = [&](std::string_view id_json) { return collect_image_artifacts(&arts, value_of(id_json)); };
  EXPECT_EQ(pick(R"("a1")"), (Pair{{"a1", "final_result"}}));  // the first a1 wins
  // An explicit false hides the artifact even when its id is listed by name.
  EXPECT_EQ(pick(R"("a2")"), std::nullopt);
  // The role intermediate is fine for a listed id, although the filter by role leaves it out.
  EXPECT_EQ(pick(R"("a3")"), (Pair{{"a3", "intermediate"}}));
  // The mime comparison is case-sensitive, so IMAGE/PNG does not count as an image.
  EXPECT_EQ(pick(R"("a4")"), std::nullopt);
  EXPECT_EQ(pick(R"("a5")"), std::nullopt);
  // Here the role must be a string. The numeric role 7 is not turned into text as
  // artifact_from_cloud_json would do.
  EXPECT_EQ(pick(R"("a6")"), std::nullopt);
  // The string no is not a JSON false, so a7 stays visible.
  EXPECT_EQ(pick(R"("a7")"), (Pair{{"a7", "control_reference"}}));
  EXPECT_EQ(pick(R"("zz")"), std::nullopt);
  // An id that is not a string matches nothing, and neither does a missing artifact array.
  EXPECT_EQ(pick("1"), std::nullopt);
  EXPECT_EQ(collect_image_artifacts(nullptr, value_of(R"("a1")")), std::nullopt);
}

TEST(VisibleArtifacts, ByRole) {
  std::vector<ArtifactPair> got;
  const json::Value arts = artifacts();
  for (const auto& el : arts.as_array())
    if (auto p = collect_image_artifacts_by_role(el)) got.push_back(*p);
  // Each element is judged alone, so both a1 entries pass. Stage results, final results and
  // control references qualify; the visible intermediate a3 does not.
  EXPECT_EQ(got, (std::vector<ArtifactPair>{{"a1", "final_result"}, {"a1", "stage_result"}, {"a7", "control_reference"}}));
}

TEST(VisibleArtifacts, RenderManifestOutputs) {
  // The index applies the visibility and mime checks once and maps each id to a role. A later
  // entry overwrites an earlier one, the opposite of the lookup by listed id.
  ImageArtifactIndex index = build_image_artifact_index(artifacts());
  EXPECT_EQ(index.size(), 3u);  // a1 (the later stage_result replaces the first), a3, a7
  EXPECT_EQ(index.at("a1"), "stage_result");
  auto outputs = value_of(R"([
    {"artifactId":"a1","role":"stage_result"},
    {"artifactId":"a1","role":"final_result"},
    {"artifactId":"a3","role":"intermediate"},
    {"artifactId":"a2","role":"stage_result"},
    {"artifactId":"a7"},
    "x",
    {"artifactId":"a7","role":"control_reference"}
  ])");
  // An output is kept when its id is indexed and its role equals the indexed one. For a1 the index
  // holds stage_result, so the final_result output is dropped; a2 was never indexed because it is
  // hidden, and the a7 entry without a role cannot match. Manifest order is kept.
  EXPECT_EQ(collect_artifact_roles(&outputs, index),
            (std::vector<ArtifactPair>{{"a1", "stage_result"}, {"a3", "intermediate"}, {"a7", "control_reference"}}));
  EXPECT_TRUE(collect_artifact_roles(nullptr, index).empty());
}

TEST(PayloadEntries, ProgressAndArtifacts) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // Each entry writer adds a key and value to the open object. An unset progress still writes its
  // key with null, and repeated calls repeat the key.
  write_progress_entry(w, std::nullopt);
  write_progress_entry(w, 100);
  std::vector<AgentGroupArtifactV1> arts(2);
  arts[0].artifact_id = "a";
  arts[0].role = "final_result";
  arts[0].mime = "image/png";
  arts[0].user_visible = true;
  // The second artifact never sets user_visible and must come out as false, while the first shows
  // an unset step_id as null.
  arts[1].artifact_id = "b";
  arts[1].role = "stage_result";
  arts[1].step_id = "s2";
  arts[1].mime = "image/jpeg";
  write_artifacts_entry(w, arts);
  write_artifacts_entry(w, {});
  w.end_object();
  EXPECT_EQ(out, R"({"progress":null,"progress":100,"artifacts":[)"
                 R"({"artifact_id":"a","role":"final_result","step_id":null,"mime":"image/png","user_visible":true},)"
                 R"({"artifact_id":"b","role":"stage_result","step_id":"s2","mime":"image/jpeg","user_visible":false}],)"
                 R"("artifacts":[]})");
}

}  // namespace
}  // namespace lumenarch::records

namespace lumenarch::records {
namespace {

// Wraps snapshot text into a run. The default skill has no special handling in these cases; pass
// another to reach the layout branch.
CloudAgentRun run_of(const std::string& snapshot, std::string skill = "poster") {
  CloudAgentRun run;
  run.run_id = "R";
  run.skill_id = std::move(skill);
  run.status = "running";
  run.snapshot = test::value_of(snapshot);
  return run;
}

// Flattens the list to id/role pairs separated by spaces, so one string comparison covers order,
// roles and duplicates.
std::string ids_of(const std::vector<VisibleArtifact>& list) {
  std::string s;
  for (const auto& a : list) s += (s.empty() ? "" : " ") + a.artifact_id + "/" + a.role;
  return s;
}

// A bare member without braces, to be placed inside a snapshot object. The id v appears first as a
// viewport and later as a full page screenshot, which separates the first-match lookup from the
// last-wins index. The entries h, t and n are hidden, not an image, and without a role.
constexpr const char* kArtifacts =
    R"("artifacts":[{"id":"s","role":"stage_result","mime":"image/png"},)"
    R"({"id":"f","role":"final_result","mime":"image/webp"},)"
    R"({"id":"h","role":"final_result","mime":"image/png","user_visible":false},)"
    R"({"id":"t","role":"final_result","mime":"text/plain"},)"
    R"({"id":"c","role":"control_reference","mime":"image/jpeg","user_visible":"no"},)"
    R"({"id":"x","role":"slice_screenshot","mime":"image/png"},)"
    R"({"id":"v","role":"viewport_screenshot","mime":"image/png"},)"
    R"({"id":"p","role":"full_page_screenshot","mime":"image/png"},)"
    R"({"id":"v","role":"full_page_screenshot","mime":"image/png"},)"
    R"({"id":"n","mime":"image/png"}])";

// Takes raw JSON text, so a case can tell 1 from 1.0 or use a negative number. An empty seq or ids
// leaves the member out altogether, which is not the same as passing an empty array.
std::string result_event(const std::string& seq, const std::string& version, const std::string& ids) {
  std::string e = R"({"type":"result.ready",)" + (seq.empty() ? std::string() : R"("seq":)" + seq + ",") +
                  R"("display_payload":{"selectionVersion":)" + version;
  if (!ids.empty()) e += R"(,"visibleArtifactIds":)" + ids;
  return e + "}}";
}

// The sources are tried in order: the ids named by the latest result event, then the outputs of
// the render manifest, then the artifacts by role. Once an event supplies an id array its answer
// is final, even when nothing in it is visible.
TEST(VisibleArtifacts, Table) {
  struct Case {
    std::string events;  // the `events` member, "" for none
    // Must begin with a comma, because it is appended directly after the artifacts member.
    std::string extra;   // more snapshot members
    // For the layout skill a missing or unusable outputs list gives an empty result, where poster
    // would fall back to artifacts by role.
    std::string skill;
    std::string expected;
  };
  const std::string newest = result_event("7", "1", R"(["f","s"])");
  const std::string older = result_event("5", "1", R"(["s"])");
  // The id v shows the two lookups at work. Named by an event it resolves to its first entry,
  // viewport_screenshot; in the manifest case the index holds its last role, so the viewport
  // output is dropped and the full page one kept. The hidden h is missing from the index and drops
  // out too.
  const std::vector<Case> cases = {
      // Step 5: result artifacts by role, in array order.
      {"", "", "poster", "s/stage_result f/final_result c/control_reference"},
      // Steps 1-2: the latest event decides whatever the array order.
      {"[" + newest + "," + older + "]", "", "poster", "f/final_result s/stage_result"},
      {"[" + older + "," + newest + "]", "", "poster", "f/final_result s/stage_result"},
      // Equal numbers: the later one in the array.
      {"[" + result_event("5", "1", R"(["f"])") + "," + result_event("5", "1", R"(["s"])") + "]", "", "poster",
       "s/stage_result"},
      // Missing or unreadable seq counts as 0, and a later 0 still wins.
      {"[" + result_event("", "1", R"(["f"])") + "," + result_event("-2", "1", R"(["c"])") + "]", "", "poster",
       "c/control_reference"},
      // Hidden, non-image and roleless ids are dropped; duplicates stay; a
      // slice screenshot named by the event is shown; the first match decides.
      {"[" + result_event("1", "1", R"(["h","t","n","f","f",3,"x","v","zz"])") + "]", "", "poster",
       "f/final_result f/final_result x/slice_screenshot v/viewport_screenshot"},
      // Nothing visible named: empty, no fallback.
      {"[" + result_event("1", "1", R"(["h","t"])") + "]", "", "poster", ""},
      {"[" + result_event("1", "1", "[]") + "]", "", "poster", ""},
      // Version 2 or 1.0 does not qualify, nor another type: fallback.
      {"[" + result_event("9", "2", R"(["f"])") + "," + result_event("9", "1.0", R"(["f"])") +
           R"(,{"type":"step.done","display_payload":{"selectionVersion":1,"visibleArtifactIds":["f"]}}])",
       "", "poster", "s/stage_result f/final_result c/control_reference"},
      // The latest has no id array: fallback even though an older one has.
      {"[" + older + "," + result_event("8", "1", "") + "]", "", "poster",
       "s/stage_result f/final_result c/control_reference"},
      // Step 4: manifest order, roles must agree with the (last) indexed role.
      {"",
       R"(,"renderManifest":{"outputs":[{"artifactId":"p","role":"full_page_screenshot"},)"
       R"({"artifactId":"v","role":"viewport_screenshot"},{"artifactId":"v","role":"full_page_screenshot"},)"
       R"({"artifactId":"h","role":"final_result"},{"artifactId":"s","role":"stage_result"},7]})",
       "poster", "p/full_page_screenshot v/full_page_screenshot s/stage_result"},
      // The layout skill without outputs: empty.
      {"", "", "lumenarch-html-layout-render", ""},
      {"", R"(,"renderManifest":{"outputs":{}})", "lumenarch-html-layout-render", ""},
  };
  for (const auto& c : cases) {
    std::string snapshot = std::string("{") + kArtifacts + c.extra;
    if (!c.events.empty()) snapshot += R"(,"events":)" + c.events;
    snapshot += "}";
    EXPECT_EQ(ids_of(visible_artifacts(run_of(snapshot, c.skill))), c.expected) << snapshot;
  }
  // A snapshot that is not an object gives nothing.
  EXPECT_TRUE(visible_artifacts(run_of("[1]")).empty());
}

// The function is one step of a fold: it takes the best event so far and a candidate, and returns
// whichever should be kept. An empty ResultEvent starts it off.
TEST(LatestResultEvent, Steps) {
  const json::Value a = test::value_of(result_event("3", "1", "[]"));
  const json::Value b = test::value_of(result_event("2", "1", "[]"));
  const json::Value c = test::value_of(R"({"type":"result.ready","seq":9})");
  ResultEvent best = latest_result_event({}, a);
  // The result points at the value passed in rather than a copy, so a, b, c and d have to outlive
  // it.
  EXPECT_EQ(best.event, &a);
  EXPECT_EQ(best.seq, 3u);
  best = latest_result_event(best, b);
  // A lower sequence number leaves the earlier choice in place, so array order does not decide
  // between 3 and 2.
  EXPECT_EQ(best.event, &a);
  best = latest_result_event(best, c);
  // Although its number 9 is higher, c has no display payload with a selection version, so it does
  // not qualify.
  EXPECT_EQ(best.event, &a);
  // The comparison uses the full unsigned 64-bit range. This is the largest such number, which
  // event_from_cloud_json could not hold in its signed field.
  const json::Value d = test::value_of(result_event("18446744073709551615", "1", "[]"));
  best = latest_result_event(best, d);
  EXPECT_EQ(best.event, &d);
  EXPECT_EQ(best.seq, 18446744073709551615u);
}

}  // namespace
}  // namespace lumenarch::records
