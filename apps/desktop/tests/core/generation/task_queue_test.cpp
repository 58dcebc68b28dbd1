// The task_queue store on a real migrated library database.
#include "core/generation/task_queue.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/results.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::task_queue {
namespace {

using lumenarch::testing::error_text;
using lumenarch::testing::FailsWith;
using lumenarch::testing::IsOk;
using lumenarch::testing::ok;
using lumenarch::testing::sql_text;

// Exercises the task_queue store on a test library database, from storing a job to reading rows
// and list entries back. A job is kept twice, as JSON in the payload and in part as columns; an
// upsert writes both, while the terminal writes touch the columns and leave the payload, so the
// two statuses may differ. Tests read columns through raw SQL or take rows from the store and turn
// them back into jobs. Rows the store would not write itself are planted by SQL. The helper below
// gives a small job without project or thread.
GenJob job(std::string id, std::string status = "running") {
  GenJob j;
  j.id = std::move(id);
  j.provider = "codex";
  j.status = std::move(status);
  j.prompt = "p";
  j.created_at = 100;
  return j;
}

class TaskQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.add_project("P");
    lib_.exec("INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at) "
              "VALUES ('T', 'P', 't', 'direct', 1, 1)");
  }
  db::DbState& db() { return lib_.db(); }
  // The columns argument is pasted in as an SQL expression, so several values can be joined and
  // compared as one string. In SQL a null joined to text makes the whole result null, which is why
  // nullable columns are wrapped in ifnull.
  std::string row(const std::string& id, const std::string& columns) {
    return lib_.scalar("SELECT " + columns + " FROM task_queue WHERE id = " + sql_text(id));
  }
  // Bypasses the store, so kind, payload, status and creation time can be set independently, even
  // to an unreadable payload. Columns not named here take the defaults of the table.
  void plant(const std::string& id, const std::string& kind, const std::string& payload, const std::string& status,
             std::int64_t created_at) {
    lib_.exec("INSERT INTO task_queue (id, kind, payload, status, created_at) VALUES (" + sql_text(id) + ", " +
              sql_text(kind) + ", " + sql_text(payload) + ", " + sql_text(status) + ", " +
              std::to_string(created_at) + ")");
  }

  lumenarch::testing::TestLibrary lib_;
};

TEST_F(TaskQueue, UpsertStoresTheMappedRowStatusAndTheColumnsOfTheJob) {
  // Ten job statuses fold into five row statuses; "querying", "downloading" and "recover_polling"
  // all become "running". The exact word survives only in the payload.
  const std::pair<const char*, const char*> cases[] = {
      {"queued", "queued"},       {"submitting", "queued"},   {"running", "running"},
      {"querying", "running"},    {"downloading", "running"}, {"done", "done"},
      {"failed", "failed"},       {"cancelled", "cancelled"}, {"cancelled_local", "cancelled"},
      {"recover_polling", "running"},
  };
  for (const auto& [status, row_status] : cases) {
    GenJob j = job(std::string("j-") + status, status);
    j.provider = "jimeng";
    j.started_at = 101;
    j.turn_key = "tk";
    EXPECT_EQ(ok(upsert_job(db(), j)), j.id);
    // The turn key of the job is stored as creative_launch_id. The job sets neither attempt count;
    // 0 and 3 are the values of a fresh row.
    EXPECT_EQ(row(j.id, "status || '|' || kind || '|' || provider || '|' || created_at || '|' || started_at || "
                        "'|' || creative_launch_id || '|' || attempts || '|' || max_attempts"),
              std::string(row_status) + "|generation|jimeng|100|101|tk|0|3")
        << status;
    EXPECT_EQ(row(j.id, "payload"), j.to_json());
  }
}

TEST_F(TaskQueue, ASecondUpsertKeepsCreatedAtAndClearsTheError) {
  GenJob j = job("j1");
  j.project_id = "P";
  j.thread_id = "T";
  ok(upsert_job(db(), j));
  ok(mark_failed(db(), "j1", "boom"));
  EXPECT_EQ(row("j1", "status || '|' || error"), "failed|boom");
  // The column keeps the first creation time, 100, while the payload is replaced whole and so
  // carries 999.
  j.created_at = 999;
  j.status = "querying";
  j.submit_id = "s";
  // An upsert also revives a failed row: the status follows the job back to running, and the error
  // and finish time are cleared.
  ok(upsert_job(db(), j));
  EXPECT_EQ(row("j1", "status || '|' || created_at || '|' || ifnull(error, 'NULL') || '|' || "
                      "ifnull(finished_at, 'NULL') || '|' || project_id || '|' || thread_id"),
            "running|100|NULL|NULL|P|T");
  EXPECT_EQ(ok(task_queue::get(db(), "j1"))->payload, j.to_json());
}

TEST_F(TaskQueue, TheOwnerOfARowCannotChange) {
  lib_.add_project("Q");
  ok(upsert_job(db(), job("j1")));
  GenJob moved = job("j1");
  moved.project_id = "P";
  moved.thread_id = "T";
  // Project and thread are compared as a pair, and even filling in an owner that was empty counts
  // as a change. The refused upsert leaves both columns null.
  EXPECT_THAT(upsert_job(db(), moved),
              FailsWith(R"(generation job j1 owner cannot change from (None, None) to (Some("P"), Some("T")))"));
  EXPECT_EQ(row("j1", "ifnull(project_id, 'NULL') || ifnull(thread_id, 'NULL')"), "NULLNULL");

  // Quotation marks and backslashes inside a value are escaped.
  lib_.add_project("a\", Some(\"b\\");
  // This owner is only half set, a project without a thread, which is a valid owner to compare
  // against.
  GenJob owned = job("j2");
  owned.project_id = "P";
  ok(upsert_job(db(), owned));
  GenJob odd = job("j2");
  odd.project_id = "a\", Some(\"b\\";
  EXPECT_EQ(error_text(upsert_job(db(), odd)),
            R"(generation job j2 owner cannot change from (Some("P"), None) to (Some("a\", Some(\"b\\"), None))");
  // With the same owner the upsert goes through, so only the owner is fixed and the status may
  // still move.
  owned.status = "done";
  EXPECT_THAT(upsert_job(db(), owned), IsOk());
}

TEST_F(TaskQueue, TerminalWritesKeepThePayload) {
  GenJob j = job("j1", "querying");
  ok(upsert_job(db(), j));
  const std::string payload = row("j1", "payload");
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    Status (*write)(db::DbState&);
    const char* expected;
  };
  // The three writes hit the same row one after another. Only the first sets an error, and the
  // later two keep it, hence the failure text beside "cancelled" and "done".
  const Case cases[] = {
      {[](db::DbState& d) { return mark_failed(d, "j1", "远端失败"); }, "failed|远端失败"},
      {[](db::DbState& d) { return mark_cancelled(d, "j1"); }, "cancelled|远端失败"},
      {[](db::DbState& d) { return mark_done(d, "j1"); }, "done|远端失败"},
  };
  for (const Case& c : cases) {
    // Cleared before each write, so the check on the finish time proves that this write set it and
    // not the one before.
    lib_.exec("UPDATE task_queue SET finished_at = NULL");
    ok(c.write(db()));
    EXPECT_EQ(row("j1", "status || '|' || error"), c.expected);
    // The table holds a single row, and five seconds leave room for the clock to move between the
    // write and the check.
    EXPECT_EQ(lib_.count("SELECT count(*) FROM task_queue WHERE finished_at >= strftime('%s','now') - 5"), 1);
    std::optional<TaskRow> r = ok(task_queue::get(db(), "j1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, payload);
    // The row is finished by now, but the job read from its payload still says "querying". Code
    // that needs the outcome must look at the row.
    EXPECT_EQ(gen_job_from_row(*r)->status, "querying");
  }
  // Marking an unknown id succeeds and creates no row.
  EXPECT_THAT(mark_failed(db(), "nobody", "x"), IsOk());
  EXPECT_FALSE(ok(task_queue::get(db(), "nobody")));
}

TEST_F(TaskQueue, ReopensTakeBackStoppedVideoJobsOfTheirProvider) {
  struct Case {
    const char* name;
    const char* provider;
    const char* row_status;
    bool same_key;  // the stored turn key or submit id equals the job's
    bool dreamina;  // which re-open
    std::string expected;  // "true", "false" or the refusal
    const char* media = "video";
    bool has_key = true;
  };
  // There are three outcomes. A job of the wrong media, provider or with no key is refused with an
  // error. A fitting job gives false when the row is running or done, or when the key differs.
  // Only a failed or cancelled row with the same key gives true. The cloud re-open also accepts a
  // provider id that carries a model suffix.
  const Case cases[] = {
      {"cloud model form", "lumenarch-cloud-video_seedance25_720p", "failed", true, false, "true"},
      {"cloud plain", "lumenarch-cloud", "cancelled", true, false, "true"},
      {"cloud done", "lumenarch-cloud", "done", true, false, "false"},
      {"cloud running", "lumenarch-cloud", "running", true, false, "false"},
      {"cloud other key", "lumenarch-cloud", "failed", false, false, "false"},
      {"cloud image", "lumenarch-cloud", "failed", true, false, std::string(kInvalidCloudVideo), "image"},
      {"cloud no key", "lumenarch-cloud", "failed", true, false, std::string(kInvalidCloudVideo), "video", false},
      {"cloud wrong provider", "jimeng", "failed", true, false, std::string(kInvalidCloudVideo)},
      {"jimeng", "jimeng", "cancelled", true, true, "true"},
      {"dreamina", "dreamina", "failed", true, true, "true"},
      {"dreamina other id", "dreamina", "failed", false, true, "false"},
      {"dreamina done", "dreamina", "done", true, true, "false"},
      {"dreamina cloud", "lumenarch-cloud", "failed", true, true, std::string(kInvalidDreaminaVideo)},
      {"dreamina image", "jimeng", "failed", true, true, std::string(kInvalidDreaminaVideo), "image"},
      {"dreamina no id", "jimeng", "failed", true, true, std::string(kInvalidDreaminaVideo), "video", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "v" + std::to_string(n++);
    GenJob stored = job(id, "querying");
    stored.media = c.media;
    stored.provider = c.provider;
    stored.turn_key = "tk";
    stored.submit_id = "sub";
    ok(upsert_job(db(), stored));
    // This leaves an error and a finish time on the row. The status is then forced by SQL, so rows
    // set to running or done carry both as well, and the check below can tell a cleared row from
    // an untouched one.
    ok(mark_failed(db(), id, "lost"));
    lib_.exec("UPDATE task_queue SET status = " + sql_text(c.row_status) + " WHERE id = " + sql_text(id));
    GenJob again = stored;
    again.status = "recover_polling";
    const std::optional<std::string> key = c.same_key ? std::optional<std::string>("tk") : "other";
    const std::optional<std::string> sub = c.same_key ? std::optional<std::string>("sub") : "other";
    // A missing key wins over a matching one: the "no key" cases have same_key set but pass null
    // for both fields.
    again.turn_key = c.has_key ? key : std::nullopt;
    again.submit_id = c.has_key ? sub : std::nullopt;
    auto r = c.dreamina ? reopen_dreamina_video(db(), again) : reopen_cloud_video(db(), again);
    // Folds the result into one string: false is a call that succeeded and changed nothing, while
    // a refusal shows its error text.
    const std::string got = r ? (*r ? "true" : "false") : r.error().display();
    EXPECT_EQ(got, c.expected) << c.name;
    const bool reopened = got == "true";
    // The finish time is a clock value that the table cannot state, so for a row left alone it is
    // taken from the row itself.
    EXPECT_EQ(row(id, "status || '|' || ifnull(error, 'NULL') || '|' || ifnull(finished_at, 'NULL')"),
              reopened ? "running|NULL|NULL" : std::string(c.row_status) + "|lost|" + row(id, "finished_at"))
        << c.name;
    // Only the Dreamina re-open rewrites the payload.
    EXPECT_EQ(row(id, "payload"), reopened && c.dreamina ? again.to_json() : stored.to_json()) << c.name;
  }
}

TEST_F(TaskQueue, DeleteFinishedRemovesOnlyFinishedRows) {
  const std::pair<const char*, bool> cases[] = {
      {"done", true}, {"failed", true}, {"cancelled", true}, {"running", false}, {"queued", false}};
  for (const auto& [status, gone] : cases) {
    // The status doubles as the id, which gives each case a row of its own.
    ok(upsert_job(db(), job(status, status)));
    // Asking to delete a queued or running row is no error; the call succeeds and the row stays.
    EXPECT_THAT(delete_finished(db(), status), IsOk());
    EXPECT_EQ(lib_.count("SELECT count(*) FROM task_queue WHERE id = " + sql_text(status)), gone ? 0 : 1) << status;
  }
  EXPECT_THAT(delete_finished(db(), "nobody"), IsOk());
}

TEST_F(TaskQueue, ActiveRowsOfEveryKindAndTheListEntriesOfReadableGenerationJobs) {
  GenJob agent = job("agent", "running");
  // Internal agent jobs count as active rows but are kept out of the list entries.
  agent.internal_agent = true;
  GenJob odd = job("odd", "recover_polling");
  GenJob querying = job("querying", "querying");
  querying.media = "video";
  querying.references = {"/a.png"};
  querying.reference_node_ids = {std::nullopt};
  querying.turns = *json::parse("[1]");
  // The error and the turns must survive the round trip through the payload, yet neither appears
  // in the list entry compared below.
  querying.error = "kept apart";
  plant("other", "thumbnail", "{}", "queued", 10);
  plant(querying.id, "generation", querying.to_json(), "running", 20);
  plant("broken", "generation", "{not json", "running", 30);
  plant(agent.id, "generation", agent.to_json(), "running", 40);
  plant(odd.id, "generation", odd.to_json(), "running", 50);
  // The oldest row of all, but finished, so it must be missing from the active rows.
  plant("done", "generation", job("done", "done").to_json(), "done", 5);
  plant("queued", "generation", job("queued", "queued").to_json(), "queued", 60);

  std::vector<TaskRow> rows = ok(list_active(db()));
  std::vector<std::string> ids;
  for (const TaskRow& r : rows) ids.push_back(r.id);
  // Rows are not filtered by kind or by payload here: the thumbnail and the row with broken JSON
  // are both returned, and it is left to the next step to drop them.
  EXPECT_EQ(ids, (std::vector<std::string>{"other", "querying", "broken", "agent", "odd", "queued"}));
  EXPECT_EQ(rows[0].kind, "thumbnail");
  // Another kind and an unreadable payload both give an empty result instead of an error, so one
  // bad row does not spoil the list.
  EXPECT_FALSE(gen_job_from_row(rows[0]));
  EXPECT_FALSE(gen_job_from_row(rows[2]));
  EXPECT_EQ(*gen_job_from_row(rows[1]), querying);

  std::vector<GenJobListEntry> entries = job_list_entries(rows);
  std::vector<std::string> listed;
  for (const GenJobListEntry& e : entries) listed.push_back(e.id + (e.running ? "+" : "-"));
  // The flag follows the status of the job, not that of the row: "odd" sits in a running row but
  // shows "-" because its job says "recover_polling", while the queued job shows "+".
  EXPECT_EQ(listed, (std::vector<std::string>{"querying+", "odd-", "queued+"}));
  // Pins the order of the keys as well as the values, and that absent fields are written as null
  // instead of being left out.
  EXPECT_EQ(json::to_json_string(entries[0]),
            R"({"id":"querying","media":"video","video_options":null,"provider":"codex","status":"querying",)"
            R"("prompt":"p","applied_prompt":null,"submit_id":null,"session_id":null,"conversation_id":null,)"
            R"("thread_id":null,"creative_session_id":null,"turn_key":null,"parent_node_id":null,)"
            R"("parent_asset_path":null,"creative_relation":null,"project_id":null,"ratio":null,)"
            R"("visual_profile":null,"references":["/a.png"],"reference_node_ids":[null],"created_at":100,)"
            R"("running":true})");

  // A row whose column has the wrong type fails the whole list.
  lib_.exec("UPDATE task_queue SET attempts = 'x' WHERE id = 'odd'");
  EXPECT_FALSE(list_active(db()));
}

TEST_F(TaskQueue, ProjectRowsOldestFirstAndTheSubmitIdsOfStoredJobs) {
  auto owned = [&](const std::string& id, std::int64_t created_at, std::optional<std::string> submit) {
    GenJob j = job(id, "done");
    j.project_id = "P";
    j.thread_id = "T";
    j.created_at = created_at;
    j.submit_id = std::move(submit);
    ok(upsert_job(db(), j));
  };
  // "b" and "a" share the time 20 and "b" is stored first, yet "a" must come out ahead of it; "c"
  // at 10 leads both. All three are done, so this list is not limited to active rows.
  owned("b", 20, "s-b");
  owned("a", 20, std::nullopt);
  owned("c", 10, "s-c");
  // Without a project this job is missing from the project rows, but its submit id is still
  // collected.
  GenJob loose = job("loose");
  loose.submit_id = "s-loose";
  ok(upsert_job(db(), loose));
  plant("thumb", "thumbnail", R"({"submit_id":"s-thumb"})", "running", 1);
  // This is valid JSON but holds nothing except a submit id. Neither the row nor its id may show
  // up, even after the project is set below.
  plant("broken", "generation", R"({"submit_id":"s-broken"})", "running", 1);
  lib_.exec("UPDATE task_queue SET project_id='P', thread_id=NULL WHERE id='broken'");

  std::vector<std::string> ids;
  for (const TaskRow& r : ok(list_project_generation_rows(db()))) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));

  std::vector<std::string> submits = ok(generation_submit_ids(db()));
  // Sorted so that the check does not depend on the order in which the ids are returned. Job "a"
  // has no submit id and adds no entry.
  std::sort(submits.begin(), submits.end());
  EXPECT_EQ(submits, (std::vector<std::string>{"s-b", "s-c", "s-loose"}));
}

}  // namespace
}  // namespace lumenarch::core::task_queue
