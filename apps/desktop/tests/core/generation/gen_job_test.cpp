// The stored job text: every key in the record's order, read back equal,
// and the payloads that read, with their defaults, or do not.
#include "core/generation/gen_job.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::core::generation {
namespace {

// A job in which every field differs from the default that a minimal payload gets, so a field lost
// in writing or reading shows up as a difference. A field added to GenJob needs a value here too,
// or the round trip would not notice its loss.
GenJob full_job() {
  GenJob j;
  j.internal_agent = true;
  j.id = "job-1";
  j.media = "video";
  j.provider = "lumenarch-cloud-video_seedance25_720p";
  j.status = "querying";
  j.prompt = "一只猫 \"quoted\"";
  j.applied_prompt = "一只猫, warm";
  j.references = {"/r/a.png", "/r/b.png"};
  // One id and one empty entry: the list may hold nulls, and they must keep their place when read
  // back.
  j.reference_node_ids = {"n-a", std::nullopt};
  j.session_id = "s1";
  j.conversation_id = "c1";
  j.thread_id = "t1";
  j.creative_session_id = "cs1";
  j.turn_key = "tk1";
  j.parent_node_id = "pn1";
  j.parent_asset_path = "/p/parent.png";
  j.creative_relation = records::CreativeRelation::Branch;
  j.project_id = "p1";
  j.ratio = "16:9";
  records::VisualProfileCapsule c;
  c.profile_id = "vp";
  c.version = 2;
  c.source_scope_hash = "h";
  c.summary = "s";
  c.prefer = {{"light", "soft", "prefer"}};
  c.content_themes = {"t"};
  c.hash = "abc";
  j.visual_profile = c;
  j.submit_id = "sub-1";
  // The options and turns are held as JSON values, not as typed fields. The whole number, the
  // fraction and the null element in the turns below must come back as they were.
  j.video_options = *json::parse(R"({"duration":5,"kind":"t2v","ratio":1.5})");
  j.turns = *json::parse(R"([{"prompt":"x"},null])");
  j.error = "earlier";
  j.queue_idx = -3;
  j.created_at = 1700000000;
  j.started_at = 1700000001;
  j.finished_at = 1700000002;
  return j;
}

// The five keys a payload cannot do without. The table further down removes each of them in turn,
// and each time the text is refused.
const std::string kMinimal = R"({"id":"j","provider":"codex","status":"running","prompt":"p","created_at":5})";

TEST(GenJob, ARoundTripIsEqualInAllFieldsAndWritesEveryKeyInOrder) {
  const GenJob job = full_job();
  auto back = GenJob::from_json_text(job.to_json());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, job);
  // Field by field too, so a field the comparison missed would show.
  EXPECT_EQ(back->to_json(), job.to_json());

  auto minimal = GenJob::from_json_text(kMinimal);
  ASSERT_TRUE(minimal) << minimal.error().display();
  // Keys absent from the input are still written: media becomes "image", internal_agent false, the
  // two lists empty and the rest null. Readers of the stored text can therefore count on each key
  // being there, in this order.
  EXPECT_EQ(minimal->to_json(),
            R"({"internal_agent":false,"id":"j","media":"image","provider":"codex","status":"running","prompt":"p",)"
            R"("applied_prompt":null,"references":[],"reference_node_ids":[],"session_id":null,)"
            R"("conversation_id":null,"thread_id":null,"creative_session_id":null,"turn_key":null,)"
            R"("parent_node_id":null,"parent_asset_path":null,"creative_relation":null,"project_id":null,)"
            R"("ratio":null,"visual_profile":null,"submit_id":null,"video_options":null,"turns":null,)"
            R"("error":null,"queue_idx":null,"created_at":5,"started_at":null,"finished_at":null})");
}

// kMinimal with `members` (",…" text) added before its end.
std::string with(std::string_view members) {
  // Inserts just before the closing brace, the last character of kMinimal, so members has to begin
  // with its own comma.
  std::string t = kMinimal;
  t.insert(t.size() - 1, members);
  return t;
}

// Removes the key from the parsed value and writes it out again, so the result is still valid JSON
// and can only be refused for the missing key.
std::string without(std::string_view key) {
  json::Value v = *json::parse(kMinimal);
  v.as_object().erase(key);
  return json::to_string(v);
}

TEST(GenJob, PayloadsThatReadAndPayloadsThatDoNot) {
  struct Case {
    std::string text;
    bool readable;
    // For readable ones: the fragment the written text holds.
    std::string written = {};
  };
  // Complete except for the hash. One missing key in the capsule makes the whole job unreadable;
  // the capsule is not quietly dropped.
  const std::string capsule_without_hash =
      R"({"schemaVersion":1,"profileId":"p","version":1,"sourceScopeHash":"h","summary":"s",)"
      R"("must":[],"prefer":[],"avoid":[],"contentThemes":[]})";
  // Unknown keys are ignored, but a repeated key is refused, as with "id" and "created_at". The
  // "recover_polling" case therefore cuts out the first status, the 19 characters of
  // "status":"running", with its comma, at a position that still holds because with() adds at the
  // end. Null is accepted for optional fields, but not for the two lists or internal_agent.
  const Case cases[] = {
      {kMinimal, true, R"("media":"image")"},
      {with(R"(,"extra":{"a":[1]},"zz":null)"), true, R"("finished_at":null})"},
      {with(R"(,"creative_relation":"continued")"), true, R"("creative_relation":"continued")"},
      {with(R"(,"creative_relation":"retry")"), true, R"("creative_relation":"retry")"},
      {with(R"(,"creative_relation":"branch")"), true, R"("creative_relation":"branch")"},
      {with(R"(,"creative_relation":null)"), true, R"("creative_relation":null)"},
      {with(R"(,"creative_relation":"continue")"), false},
      {with(R"(,"creative_relation":"Continued")"), false},
      {with(R"(,"creative_relation":{"retry":null})"), false},
      {with(R"(,"references":null)"), false},
      {with(R"(,"reference_node_ids":null)"), false},
      {with(R"(,"reference_node_ids":[null,"n"])"), true, R"("reference_node_ids":[null,"n"])"},
      {with(R"(,"video_options":null,"turns":null)"), true, R"("video_options":null,"turns":null)"},
      {with(R"(,"turns":{"k":[]})"), true, R"("turns":{"k":[]})"},
      {with(R"(,"status":"recover_polling")").replace(kMinimal.find(R"("status":"running",)"), 19, ""), true,
       R"("status":"recover_polling")"},
      {with(R"(,"id":"again")"), false},
      {with(R"(,"created_at":6)"), false},
      {with(R"(,"internal_agent":null)"), false},
      {with(R"(,"created_at_ms":1)"), true, R"("created_at":5)"},
      {with(R"(,"queue_idx":1.5)"), false},
      {with(",\"visual_profile\":" + capsule_without_hash), false},
      {with(",\"visual_profile\":null"), true, R"("visual_profile":null)"},
      {without("id"), false},
      {without("provider"), false},
      {without("status"), false},
      {without("prompt"), false},
      {without("created_at"), false},
      {R"(["j","image"])", false},
      {"null", false},
      {kMinimal + "x", false},
  };
  for (const Case& c : cases) {
    auto job = GenJob::from_json_text(c.text);
    EXPECT_EQ(job.has_value(), c.readable) << c.text << (job ? "" : " -> " + job.error().display());
    // An unreadable text gives no job to write out, and one that was read against expectation has
    // already been reported above.
    if (!job || !c.readable) continue;
    EXPECT_NE(job->to_json().find(c.written), std::string::npos) << c.text << " -> " << job->to_json();
    // Ignored keys are also lost: once a job is written back, what it did not know is gone from
    // the text.
    EXPECT_EQ(job->to_json().find("extra"), std::string::npos);
  }
}

// The two functions are checked side by side because they do not always agree: "recover_polling"
// has the row status "running" but does not count as running.
TEST(GenJob, StatusesMapToRowStatusesAndTheRunningFlag) {
  struct Case {
    const char* status;
    const char* row;
    bool running;
  };
  // Four row statuses take in all the job statuses. A text that is not known falls back to
  // "running" with the flag off, and since the match is exact, "Done" is such a text and not the
  // same as "done".
  const Case cases[] = {
      {"queued", "queued", true},         {"submitting", "queued", true},  {"running", "running", true},
      {"querying", "running", true},      {"ingesting", "running", true},  {"downloading", "running", true},
      {"done", "done", false},            {"failed", "failed", false},     {"cancelled", "cancelled", false},
      {"cancelled_local", "cancelled", false}, {"recover_polling", "running", false}, {"Done", "running", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(row_status_for(c.status), c.row) << c.status;
    EXPECT_EQ(is_running_status(c.status), c.running) << c.status;
  }
}

}  // namespace
}  // namespace lumenarch::core::generation
