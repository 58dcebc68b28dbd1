// A provider's submit id recorded in its job's row: an unfinished job moves
// to "querying", a finished one only keeps the id.
#include "core/generation/job_submit.hpp"

#include <gtest/gtest.h>

#include "core/generation/task_queue.hpp"
#include "support/results.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::task_queue {
namespace {

using lumenarch::testing::ok;
using lumenarch::testing::TestLibrary;

// The prompt holds quotes, a backslash and an emoji, and the applied prompt a line break, so a
// payload that is read and written again would show an escaping mistake.
GenJob job_of(const std::string& id) {
  GenJob j;
  j.id = id;
  j.provider = "jimeng";
  j.status = "running";
  j.prompt = "一只\"猫\"\\ 🐱";
  j.applied_prompt = "带\n换行";
  j.references = {"/lib/a.png"};
  j.reference_node_ids = {std::nullopt};
  j.turn_key = "tk";
  j.created_at = 100;
  j.started_at = 100;
  return j;
}

TEST(JobSubmit, RecordsByRowStatus) {
  TestLibrary lib;
  struct Case {
    std::string row_status;  // set after the upsert ("" keeps it)
    std::string job_status;
    bool active;
    std::string status_after;
    std::string row_after;
  };
  // What counts is the row's status, not the one in the job text. The last three jobs still say
  // "running" inside, but their rows are finished, so they keep both statuses and only gain the
  // id.
  const std::vector<Case> cases = {
      {"", "running", true, "querying", "running"},
      {"queued", "queued", true, "querying", "running"},
      {"done", "running", false, "running", "done"},
      {"failed", "running", false, "running", "failed"},
      {"cancelled", "running", false, "running", "cancelled"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row_status);
    GenJob job = job_of("job-" + std::to_string(n++));
    job.status = c.job_status;
    ok(upsert_job(lib.db(), job));
    // Changed by SQL and not through the job, so that the row and its payload disagree on purpose.
    if (!c.row_status.empty()) lib.exec("UPDATE task_queue SET status='" + c.row_status + "' WHERE id='" + job.id + "'");
    const auto rec = ok(record_submit(lib.db(), job.id, "sub-1"));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->active, c.active);
    // Built from the original job, so the comparison also shows that nothing but the submit id and
    // the status has changed.
    GenJob expected = job;
    expected.submit_id = "sub-1";
    expected.status = c.status_after;
    EXPECT_EQ(rec->job, expected);
    // Read again from the table, to check what was stored and not just what the call returned.
    const auto row = ok(get(lib.db(), job.id));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, c.row_after);
    // The stored text is the record's own form, byte for byte.
    EXPECT_EQ(row->payload, expected.to_json());
  }
}

// A missing row, a row of another kind and a payload that is not JSON all give an empty result and
// not an error.
TEST(JobSubmit, NoRowNoOtherKindNoBrokenPayload) {
  TestLibrary lib;
  EXPECT_FALSE(ok(record_submit(lib.db(), "missing", "s")));
  lib.exec("INSERT INTO task_queue (id, kind, payload, status, created_at) VALUES ('o', 'other', '{}', 'running', 1)");
  lib.exec("INSERT INTO task_queue (id, kind, payload, status, created_at) VALUES ('b', 'generation', '{oops', 'running', 1)");
  EXPECT_FALSE(ok(record_submit(lib.db(), "o", "s")));
  EXPECT_FALSE(ok(record_submit(lib.db(), "b", "s")));
  // Both refused rows keep their text as it was, so a payload that cannot be read is not
  // overwritten.
  EXPECT_EQ(lib.scalar("SELECT payload FROM task_queue WHERE id='o'"), "{}");
  EXPECT_EQ(lib.scalar("SELECT payload FROM task_queue WHERE id='b'"), "{oops");
}

}  // namespace
}  // namespace lumenarch::core::task_queue
