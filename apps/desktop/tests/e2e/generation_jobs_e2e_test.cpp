// The job list and dismissal through the bridge, on rows planted in the
// launched program's library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/generation/gen_job.hpp"
#include "json/parse.hpp"
#include "support/library_app.hpp"
#include "support/test_db.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
using core::generation::GenJob;

// Checks which rows of the task queue the job list shows, in what form, and which ones a dismissal
// removes. Rows are planted directly in the launched program's database and the commands are
// called over the bridge, so no job really runs. Each row has its own status beside the one inside
// its JSON payload, and several cases rest on the two being different. This builder sets the few
// fields that a valid payload needs here.
GenJob job(std::string id, std::string status, std::int64_t created_at) {
  GenJob j;
  j.id = std::move(id);
  j.provider = "codex";
  j.status = std::move(status);
  j.prompt = "p";
  j.created_at = created_at;
  return j;
}

// Takes the row's values apart from the payload, so a test can store a payload that disagrees with
// its row or lacks most fields.
void plant(LibraryApp& app, const std::string& id, const std::string& kind, const std::string& payload,
           const std::string& status, std::int64_t created_at) {
  app.sql(fmt::format("INSERT INTO task_queue (id, kind, payload, status, created_at) VALUES ({}, {}, {}, {}, {})",
                      sql_text(id), sql_text(kind), sql_text(payload), sql_text(status), created_at));
}

TEST(GenerationJobsE2E, TheListShowsUnfinishedGenerationJobsOldestFirst) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  Answer empty = app.call("list_gen_jobs");
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.json, "[]");

  // Nearly every field is filled so that the expected text below fixes the key order and shows
  // what is left out: the turns, the error, the queue position and the start time don't appear in
  // the list.
  GenJob full = job("full", "querying", 10);
  full.media = "video";
  full.video_options = *json::parse(R"({"kind":"t2v","duration":5})");
  full.applied_prompt = "p, warm";
  full.submit_id = "sub";
  full.session_id = "s";
  full.conversation_id = "c";
  full.thread_id = "t";
  full.creative_session_id = "cs";
  full.turn_key = "tk";
  full.parent_node_id = "pn";
  full.parent_asset_path = "/pa.png";
  full.creative_relation = records::CreativeRelation::Retry;
  full.project_id = "pr";
  full.ratio = "1:1";
  full.references = {"/a.png", "/b.png"};
  // The second reference has no node id; it is listed as null, so both lists keep two elements.
  full.reference_node_ids = {"n1", std::nullopt};
  full.turns = *json::parse("[{}]");
  full.error = "not listed";
  full.queue_idx = 4;
  full.started_at = 11;
  GenJob agent = job("agent", "running", 20);
  agent.internal_agent = true;

  plant(app, "queued", "generation", job("queued", "submitting", 5).to_json(), "queued", 5);
  plant(app, full.id, "generation", full.to_json(), "running", 10);
  plant(app, "thumb", "thumbnail", "{}", "running", 15);
  plant(app, agent.id, "generation", agent.to_json(), "running", 20);
  // Valid JSON, but with nothing beyond an id. Such a row is skipped and doesn't make the whole
  // call fail.
  plant(app, "broken", "generation", R"({"id":"broken"})", "running", 25);
  plant(app, "polling", "generation", job("polling", "recover_polling", 30).to_json(), "running", 30);
  plant(app, "done", "generation", job("done", "done", 1).to_json(), "done", 1);
  // The payload keeps its last upsert while the row is already cancelled.
  plant(app, "stopped", "generation", job("stopped", "running", 2).to_json(), "cancelled", 2);

  Answer a = app.call("list_gen_jobs");
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(a.value.is_array());
  std::vector<std::string> listed;
  // Appends a plus or minus for the running flag. The flag doesn't mirror the row's status: the
  // queued row has it set, while "polling" has it clear although its row is running.
  for (const json::Value& e : a.value.as_array())
    listed.push_back(e.find("id")->as_string() + (e.find("running")->as_bool() ? "+" : "-"));
  EXPECT_EQ(listed, (std::vector<std::string>{"queued+", "full+", "polling-"}));
  // Cuts out the object for "full", from its opening brace up to the comma before "polling", so
  // the comparison relies on those two being neighbours in the list.
  EXPECT_EQ(a.json.substr(a.json.find(R"({"id":"full")"), a.json.find(R"(,{"id":"polling")") -
                                                                a.json.find(R"({"id":"full")")),
            R"({"id":"full","media":"video","video_options":{"duration":5,"kind":"t2v"},"provider":"codex",)"
            R"("status":"querying","prompt":"p","applied_prompt":"p, warm","submit_id":"sub","session_id":"s",)"
            R"("conversation_id":"c","thread_id":"t","creative_session_id":"cs","turn_key":"tk",)"
            R"("parent_node_id":"pn","parent_asset_path":"/pa.png","creative_relation":"retry","project_id":"pr",)"
            R"("ratio":"1:1","visual_profile":null,"references":["/a.png","/b.png"],)"
            R"("reference_node_ids":["n1",null],"created_at":10,"running":true})");
  // Sparse jobs carry the same 23 keys as the full one.
  for (const json::Value& e : a.value.as_array()) EXPECT_EQ(e.as_object().size(), 23u);
}

TEST(GenerationJobsE2E, DismissRemovesOnlyFinishedRows) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  plant(app, "done", "generation", job("done", "done", 1).to_json(), "done", 1);
  plant(app, "running", "generation", job("running", "running", 2).to_json(), "running", 2);
  for (const char* id : {"done", "running", "unknown"}) {
    // The doubled braces are literal ones for the formatter, so the first call sends
    // {"jobId":"done"}.
    Answer a = app.call("dismiss_gen_job", fmt::format(R"({{"jobId":"{}"}})", id));
    EXPECT_TRUE(a.ok) << id << ": " << a.error;
    EXPECT_EQ(a.json, "null") << id;
  }
  // All three calls answered null alike, so only the table shows that the finished row went and
  // the running one was kept.
  EXPECT_EQ(column_values(app, "SELECT id FROM task_queue ORDER BY id"), (std::vector<std::string>{"running"}));
  Answer missing = app.call("dismiss_gen_job", "{}");
  EXPECT_EQ(missing.error,
            "invalid args `jobId` for command `dismiss_gen_job`: command dismiss_gen_job missing required key jobId");
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
