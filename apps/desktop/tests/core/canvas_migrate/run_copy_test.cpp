// run-copy through the built program on rehearsal copies, and a run stopped
// after each of its phases.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/canvas_migrate/copy_fixture.hpp"
#include "core/canvas_migrate/fixture.hpp"
#include "core/canvas_migrate/run_copy.hpp"
#include "core/canvas_migrate/run_steps.hpp"
#include "core/generation/gen_job.hpp"
#include "core/generation/task_queue.hpp"
#include "core/library/assets.hpp"
#include "core/project_canvas/generation_projection.hpp"
#include "support/results.hpp"

namespace lumenarch::core::canvas_migrate {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::ok;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;
using Strings = std::vector<std::string>;

// Runs the built program on the copy as a separate process. The test's own connection is closed
// first, so it holds no lock and no old snapshot while the program works, and is opened again so
// the caller can query the result.
test::ToolRun run_copy_of(test::Copy& copy) {
  copy.close();
  test::ToolRun run = test::run_tool({"run-copy", copy.path().string()});
  copy.open();
  return run;
}

// The printed report, checked to be the stored one.
json::Value report_of(test::Copy& copy, const test::ToolRun& run) {
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const json::Value printed = test::parse(run.out);
  // The id is checked before use. A report without it is recorded as a failure and returned as
  // printed, since the lookup below would have nothing to search for.
  const json::Value* id = printed.find("reportId");
  if (!id || !id->is_string()) {
    ADD_FAILURE() << run.out;
    return printed;
  }
  // Both sides are parsed before the comparison, so the stored payload has to hold the same values
  // but may differ in spacing.
  EXPECT_EQ(test::parse(copy.scalar("SELECT payload_json FROM canvas_migrate_reports WHERE id='" + id->as_string() + "'")),
            printed);
  return printed;
}

// Reads one counter such as generation.migrated. Both lookups are followed unchecked, so `kind`
// and `counter` must name keys that the report has.
std::uint64_t number(const json::Value& report, std::string_view kind, std::string_view counter) {
  return report.find(kind)->find(counter)->as_unsigned();
}

// The rule looks at the path after links are resolved and wants a folder with the prefix somewhere
// above the file. The name of the file itself does not count, and the prefix must match in case.
TEST(CanvasMigrateRunCopy, RehearsalRule) {
  TempDir tmp;
  // Resolves links in the temporary folder's own path, so that the links made below are the only
  // ones the cases depend on.
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "canvas-migrate-copy-1/a/b");
  fs::create_directories(root / "plain");
  // Ends in 2 and not 1, so it stays a folder of its own even on a file system that ignores case.
  fs::create_directories(root / "Canvas-migrate-copy-2");
  // The files start empty. An accepted one is migrated from nothing, and for a refused one a size
  // of 0 afterwards is enough to show that nothing was written.
  write_file(root / "canvas-migrate-copy-1/a/b/nested.db", "");
  write_file(root / "canvas-migrate-copy-1/inside.db", "");
  write_file(root / "plain/canvas-migrate-copy-named.db", "");
  write_file(root / "plain/real.db", "");
  write_file(root / "Canvas-migrate-copy-2/case.db", "");
  fs::create_symlink(root / "plain/real.db", root / "canvas-migrate-copy-1/out.db");
  fs::create_symlink(root / "canvas-migrate-copy-1/inside.db", root / "plain/in.db");

  const std::string refused = "canvas_migrate: 拒绝迁移：run-copy 只接受 canvas-migrate-copy-* 演练目录中的数据库副本\n";
  // `path` is what the program is given and `file` is where it leads. They differ only in the two
  // link cases, where the effects have to be looked for at the target.
  struct Case {
    const char* name;
    fs::path path;
    fs::path file;  // what the resolved path names
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"nested below a rehearsal folder", root / "canvas-migrate-copy-1/a/b/nested.db",
       root / "canvas-migrate-copy-1/a/b/nested.db", true},
      {"only the file name has the prefix", root / "plain/canvas-migrate-copy-named.db",
       root / "plain/canvas-migrate-copy-named.db", false},
      {"a link inside pointing out", root / "canvas-migrate-copy-1/out.db", root / "plain/real.db", false},
      {"a link outside pointing in", root / "plain/in.db", root / "canvas-migrate-copy-1/inside.db", true},
      {"the prefix in another case", root / "Canvas-migrate-copy-2/case.db", root / "Canvas-migrate-copy-2/case.db",
       false},
  };
  for (const Case& c : cases) {
    const test::ToolRun run = test::run_tool({"run-copy", c.path.string()});
    if (c.accepted) {
      EXPECT_EQ(run.code, 0) << c.name << ": " << run.err;
      EXPECT_TRUE(test::parse(run.out).is_object()) << c.name;
    } else {
      EXPECT_EQ(run.code, 1) << c.name;
      EXPECT_EQ(run.err, refused) << c.name;
      EXPECT_EQ(run.out, "") << c.name;
      // A refusal must come before the database is touched: the target keeps its 0 bytes and has
      // no -wal or -shm file beside it. For the link pointing out this looks at real.db in the
      // plain folder, the file the rule is there to protect.
      EXPECT_EQ(fs::file_size(c.file), 0u) << c.name;
      EXPECT_FALSE(fs::exists(c.file.string() + "-wal")) << c.name;
      EXPECT_FALSE(fs::exists(c.file.string() + "-shm")) << c.name;
    }
  }
}

// The guard needs both signs at once, a version such as 22 and a creative_sessions table. Version
// 22 alone is migrated, and so is version 20 with a table of that name.
TEST(CanvasMigrateRunCopy, UnpublishedSchemaGuard) {
  const std::string guard =
      "canvas_migrate: 检测到未发布的一画板一会话开发库 schema v22；请丢弃该开发副本，并从 schema v20 的 SQLite Online "
      "Backup 重建项目画板库\n";
  struct Case {
    const char* name;
    int version;
    bool sessions;
    std::string err;  // "" when the copy is migrated
  };
  const std::vector<Case> cases = {
      {"v22 as published", 22, false, ""},
      {"v22 with canvas sessions", 22, true, guard},
      {"v20 with a table of that name", 20, true, ""},
  };
  for (const Case& c : cases) {
    test::Copy copy(c.version);
    if (c.sessions) copy.exec("CREATE TABLE creative_sessions (id TEXT)");
    // Reopening the copy afterwards lets the version be read from the file the program left
    // behind.
    const test::ToolRun run = run_copy_of(copy);
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(run.code, c.err.empty() ? 0 : 1) << c.name;
    // A migrated copy ends at 36, while a refused one must still be at its starting version, 22
    // here, which shows that the guard acts before the first migration step.
    EXPECT_EQ(copy.count("PRAGMA user_version"), c.err.empty() ? 36 : c.version) << c.name;
  }
}

// A copy with no sources still makes a full run: it is migrated, its report is stored and every
// counter is printed. The output is compared as text, so the order of the keys is fixed as well.
TEST(CanvasMigrateRunCopy, EmptyCopy) {
  test::Copy copy(0);
  const test::ToolRun run = run_copy_of(copy);
  const json::Value report = report_of(copy, run);
  const std::string id = report.find("reportId")->as_string();
  // The id is new for each run, so only its length is checked before it is put into the expected
  // text.
  EXPECT_EQ(id.size(), 26u);
  // Every count 0, both lists empty, no line feed after the brace but the entry's.
  std::string expected = "{\n  \"reportId\": \"" + id + "\",\n  \"backfillVersion\": 2,\n";
  for (const char* kind : {"generation", "agent"})
    expected += std::string("  \"") + kind +
                "\": {\n    \"discovered\": 0,\n    \"migrated\": 0,\n    \"skipped\": 0,\n    \"failed\": 0\n  },\n";
  // The pairs come in this fixed order, and each Before stands directly ahead of its After.
  for (const char* count : {"asset", "project", "thread", "node", "edge", "generationLink", "agentLink"})
    expected += std::string("  \"") + count + "CountBefore\": 0,\n  \"" + count + "CountAfter\": 0,\n";
  expected += "  \"assetCopies\": 0,\n  \"deterministicCorrelations\": 0,\n  \"deterministicMerges\": 0,\n"
              "  \"unexplainedDifferences\": [],\n  \"failures\": []\n}\n";
  EXPECT_EQ(run.out, expected);
}

// Project p; a generation conversation c1 of two turns into p, an agent run
// r1 into p at the same time, and a run r2 whose prompt is blank.
void seed_sources(test::Copy& copy) {
  // The rows below make three sources in all: one generation conversation and two agent runs. The
  // tests count on this, with discovered being 1 for generation and 2 for agent.
  copy.project("p", "P");
  copy.asset("o1", "/lib/o1.png");
  copy.asset("o2", "/lib/o2.png");
  copy.asset("f", "/lib/f.png");
  copy.meta("m1", "o1", R"({"conversation_id":"c1","project_id":"p","job_id":"j1","turn_key":"t1","prompt":"one"})",
            100);
  // The second turn takes o1, the output of the first, as its reference, so the turns of c1 are
  // tied together by an asset and not only by the conversation id.
  copy.meta("m2", "o2",
            R"({"conversation_id":"c1","project_id":"p","job_id":"j2","turn_key":"t2","prompt":"two",)"
            R"("references":["/lib/o1.png"]})",
            150);
  // The payload names conversation c1 and job j1, the job of the first turn, so this row belongs
  // to c1 and does not become a source of its own. The second turn's job j2 has no queue row.
  copy.job("q1", R"({"id":"j1","conversation_id":"c1"})", 100);
  copy.run("r1", "agent work", R"(["o1"])", R"({"artifacts":[{"id":"art"}]})", "f", 100);
  // The prompt is a single space. The projection treats it as empty and refuses it, which gives
  // every seeded copy one source that fails each time.
  copy.run("r2", " ", "[]", "{}", "", 300);
  // There is no WHERE clause, so r1 and r2 both move into project p.
  copy.exec("UPDATE cloud_agent_runs SET project_id='p'");
}

// The first run projects what it can and records the rest; the second must add nothing. A done
// source is skipped on the second pass, while a failed one is tried again and fails again for the
// same reason.
TEST(CanvasMigrateRunCopy, TwoRuns) {
  test::Copy copy;
  seed_sources(copy);
  const json::Value first = report_of(copy, run_copy_of(copy));
  EXPECT_EQ(number(first, "generation", "migrated"), 1u);
  EXPECT_EQ(number(first, "agent", "migrated"), 1u);
  EXPECT_EQ(number(first, "agent", "failed"), 1u);
  // One failing source does not stop the run: r2 is listed here, the exit code is still 0, and c1
  // and r1 are projected.
  EXPECT_EQ(first.find("failures")->as_array(),
            json::Array{json::Value("agent r2: project canvas: agent prompt must not be empty")});
  // COALESCE is needed because joining a NULL with || makes the whole SQL string NULL, and a done
  // row has no diagnostic.
  EXPECT_EQ(copy.column("SELECT source_kind||' '||source_id||' '||status||' '||COALESCE(diagnostic,'-') FROM "
                        "canvas_migrate_sources ORDER BY source_kind,source_id"),
            (Strings{"agent r1 done -", "agent r2 failed agent r2: project canvas: agent prompt must not be empty",
                     "generation c1 done -"}));
  // At equal times the agent run comes first: its prompt stands leftmost.
  EXPECT_EQ(copy.scalar("SELECT id FROM canvas_nodes WHERE kind='prompt' ORDER BY x LIMIT 1"),
            "agent-prompt:" + stable_id("agent-launch", "r1") + ":0:0");

  const json::Value second = report_of(copy, run_copy_of(copy));
  EXPECT_NE(second.find("reportId")->as_string(), first.find("reportId")->as_string());
  for (const char* kind : {"generation", "agent"}) EXPECT_EQ(number(second, kind, "migrated"), 0u) << kind;
  EXPECT_EQ(number(second, "generation", "skipped"), 1u);
  EXPECT_EQ(number(second, "agent", "skipped"), 1u);
  // Counted again because a failed ledger row does not settle the source. If it did, r2 would move
  // to skipped and could never recover once its cause was gone.
  EXPECT_EQ(number(second, "agent", "failed"), 1u);
  // Before equal to After for each kind of row shows that the second run made no duplicates, which
  // the migrated counters alone would not prove.
  for (const char* count : {"node", "edge", "thread", "project", "generationLink", "agentLink"})
    EXPECT_EQ(second.find(std::string(count) + "CountBefore")->as_unsigned(),
              second.find(std::string(count) + "CountAfter")->as_unsigned())
        << count;
  // Each run adds a report of its own and keeps the earlier one.
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM canvas_migrate_reports"), 2);
}

// Two generation sources meet threads that are there before the first run: c1 is blocked once and
// recovers on the next run, and c2 is taken as finished from its link alone.
TEST(CanvasMigrateRunCopy, FailedThenDoneAndAlreadyLinked) {
  test::Copy copy;
  seed_sources(copy);
  // Removes both agent runs, so the failures and ledger rows checked below come from generation
  // sources only.
  copy.exec("DELETE FROM cloud_agent_runs");
  copy.asset("o3", "/lib/o3.png");
  copy.meta("m3", "o3", R"({"conversation_id":"c2","project_id":"p","job_id":"j3","turn_key":"t3"})", 400);
  // c1's planned thread is archived: its projection fails and the cleanup
  // takes the thread away. c2 was linked before the ledger existed.
  const std::string thread = stable_id("thread", "generation:c1");
  // Thread ids are derived from the source, which lets the test occupy c1's planned id in advance.
  // archived_at is 1 for that thread and NULL for `old`, so only `old` is active; c2's link points
  // to `old`.
  copy.exec("INSERT INTO project_canvases (project_id,created_at,updated_at) VALUES ('p',1,1);"
            "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at,archived_at) VALUES ('" +
            thread + "','p','t','direct',1,1,1),('old','p','o','direct',1,1,NULL);"
            "INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) VALUES "
            "('old','c2',1);");

  const json::Value first = report_of(copy, run_copy_of(copy));
  EXPECT_EQ(first.find("failures")->as_array(),
            json::Array{json::Value("generation c1: not found: active creative thread " + thread + " in project p")});
  // This is c2. The existing link makes it skipped and not migrated, and the run writes the
  // missing ledger row for it, as the query below shows.
  EXPECT_EQ(number(first, "generation", "skipped"), 1u);
  // The failed row keeps the project but has no thread, so nothing refers to a thread that the
  // cleanup removed. The c2 row takes its thread from the old link.
  EXPECT_EQ(copy.column("SELECT source_id||' '||status||' '||COALESCE(project_id,'-')||' '||COALESCE(thread_id,'-')||' "
                        "'||COALESCE(diagnostic,'-') FROM canvas_migrate_sources ORDER BY 1"),
            (Strings{"c1 failed p - generation c1: not found: active creative thread " + thread + " in project p",
                     "c2 done p old already projected before v2 ledger"}));
  // With the archived thread gone its id is free again, and this is what lets the second run
  // succeed without any repair by hand.
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM creative_threads WHERE id='" + thread + "'"), 0);

  // The failed c1 is retried and migrated, into a thread of the same derived id as before. c2 now
  // has a done row and is skipped once more.
  const json::Value second = report_of(copy, run_copy_of(copy));
  EXPECT_EQ(number(second, "generation", "migrated"), 1u);
  EXPECT_EQ(number(second, "generation", "skipped"), 1u);
  EXPECT_EQ(copy.scalar("SELECT status||' '||thread_id FROM canvas_migrate_sources WHERE source_id='c1'"),
            "done " + thread);
}

// A generation filed live without a conversation: the program links the
// job id and puts the turn on the canvas; its record is found under the
// provider session. Both sources are on the canvas already.
TEST(CanvasMigrateRunCopy, GenerationFiledLive) {
  test::Copy copy;
  copy.project("p", "P");
  copy.exec("INSERT INTO project_canvases (project_id,created_at,updated_at) VALUES ('p',1,1);"
            "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
            "('live','p','t','direct',1,1)");
  copy.asset("o1", "/lib/o1.png", 100, 100, 300);
  // job-1 carries the session sess-1 but no conversation. This is what later makes two sources out
  // of one generation: the linked job id and the session.
  generation::GenJob job;
  job.id = "job-1";
  job.provider = "cloud";
  job.status = "running";
  job.prompt = "a lighthouse";
  job.session_id = "sess-1";
  job.turn_key = "turn-1";
  job.project_id = "p";
  job.thread_id = "live";
  job.created_at = 200;
  // The job has to be in the queue as well as on the canvas, as it would be after a live
  // generation.
  ok(task_queue::upsert_job(copy.db(), job));
  // As the image command projects it: the job id stands for the conversation.
  project_canvas::GenerationProjectionInput in;
  in.project_id = "p";
  in.thread_id = "live";
  in.generation_conversation_id = job.id;
  in.generation_job_id = job.id;
  in.turn_key = "turn-1";
  in.prompt = job.prompt;
  in.provider = "cloud";
  ok(project_canvas::project_generation_job(copy.db(), in));
  // The record has a null conversation id, so it is grouped under sess-1. Its job, turn key and
  // prompt agree with the projected job, and that agreement is what lets the run see the turn as
  // already there.
  copy.meta("m1", "o1",
            R"({"prompt":"a lighthouse","session_id":"sess-1","conversation_id":null,"thread_id":"live",)"
            R"("job_id":"job-1","turn_key":"turn-1","references":[],"provider":"lumenarch-cloud"})",
            300);
  // The inner dereference relies on the asset being found, so o1 must be inserted before this
  // line.
  const std::vector<records::AssetRecord> outputs{*ok(library::get_asset(copy.db(), "o1"))};
  ok(project_canvas::project_generation_outputs(copy.db(), "p", "live", "job-1", "turn-1", std::nullopt, outputs));

  const json::Value report = report_of(copy, run_copy_of(copy));
  // The two are job-1, known from its link, and sess-1, known from the record. Both are skipped: 2
  // discovered = 0 migrated + 2 skipped + 0 failed.
  EXPECT_EQ(number(report, "generation", "discovered"), 2u);
  EXPECT_EQ(number(report, "generation", "skipped"), 2u);
  EXPECT_EQ(number(report, "generation", "migrated"), 0u);
  EXPECT_EQ(number(report, "generation", "failed"), 0u);
  EXPECT_TRUE(report.find("failures")->as_array().empty());
  // Equal counts show that the session got no thread of its own and no second set of nodes for a
  // turn that is already placed.
  for (const char* count : {"node", "edge", "thread", "project", "generationLink"})
    EXPECT_EQ(report.find(std::string(count) + "CountBefore")->as_unsigned(),
              report.find(std::string(count) + "CountAfter")->as_unsigned())
        << count;
  // Only job-1 gets a ledger row, because it has a link to back it. The session is passed over
  // without one, so it has to be recognised from the nodes again on each run.
  EXPECT_EQ(copy.column("SELECT source_id||' '||status||' '||thread_id||' '||diagnostic FROM canvas_migrate_sources"),
            (Strings{"job-1 done live already projected before v2 ledger"}));
  // A second run finds both the same way.
  const json::Value again = report_of(copy, run_copy_of(copy));
  EXPECT_EQ(number(again, "generation", "skipped"), 2u);
  EXPECT_TRUE(again.find("failures")->as_array().empty());
}

// A turn of job JA with turn key TA already stands on the canvas when a
// later source of the same job and turn key comes up: either the program's
// own projection of the job (filed live, its id linked as the conversation)
// or conversation cA, projected by the run itself. Only nodes that stand
// for what the later source would put there let it pass as done; any other
// is a conflict, failed with its ledger row and left where it stands.
TEST(CanvasMigrateRunCopy, ANodeOfTheSameTurnStandingElsewhere) {
  // Live means the test projects the turn itself before the run. Conversation means the run
  // projects cA first and then meets the queue job JA.
  enum class Standing { Live, Conversation };
  struct Case {
    const char* name;
    Standing standing;
    const char* later_prompt;  // the standing prompt is "a lighthouse"
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"the program's own projection of the turn", Standing::Live, "a lighthouse", true},
      {"the program's projection of another prompt", Standing::Live, "a harbour", false},
      {"another conversation's turn with another prompt", Standing::Conversation, "a harbour", false},
      {"another conversation's turn with the same prompt", Standing::Conversation, "a lighthouse", false},
  };
  // The node id is built from the job and turn key, with no trace of the conversation. Two sources
  // that share JA and TA therefore aim at the same node, which is how the conflict arises.
  const std::string conflict = ": project canvas: stable projection node id gen-prompt:JA:TA:0 replayed with different identity";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Copy copy;
    copy.project("p", "P");
    copy.asset("o1", "/lib/o1.png", 100, 100, 100);
    // `later` is the id under which the second source is reported and `standing_thread` is the
    // thread that must still own the node at the end. Each branch sets both.
    std::string later, standing_thread;
    if (c.standing == Standing::Live) {
      // As the image command files it: the job id stands for the
      // conversation; its record comes later under the provider session.
      copy.exec("INSERT INTO project_canvases (project_id,created_at,updated_at) VALUES ('p',1,1);"
                "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
                "('live','p','t','direct',1,1)");
      generation::GenJob job;
      job.id = "JA";
      job.provider = "cloud";
      job.status = "done";
      job.prompt = "a lighthouse";
      job.session_id = "sess";
      job.turn_key = "TA";
      job.project_id = "p";
      job.thread_id = "live";
      job.created_at = 100;
      ok(task_queue::upsert_job(copy.db(), job));
      project_canvas::GenerationProjectionInput in;
      in.project_id = "p";
      in.thread_id = "live";
      in.generation_conversation_id = "JA";
      in.generation_job_id = "JA";
      in.turn_key = "TA";
      in.prompt = "a lighthouse";
      in.provider = "cloud";
      ok(project_canvas::project_generation_job(copy.db(), in));
      const std::vector<records::AssetRecord> outputs{*ok(library::get_asset(copy.db(), "o1"))};
      ok(project_canvas::project_generation_outputs(copy.db(), "p", "live", "JA", "TA", std::nullopt, outputs));
      // The record names no project, so a failure of this source is filed under the system project
      // although the live thread is in p. The prompt is pasted into the JSON as it is and so must
      // hold no quotes or backslashes.
      copy.meta("m1", "o1",
                std::string(R"({"session_id":"sess","job_id":"JA","turn_key":"TA","provider":"cloud","prompt":")") +
                    c.later_prompt + R"("})",
                300);
      later = "sess";
      standing_thread = "live";
    } else {
      copy.meta("m1", "o1",
                R"({"conversation_id":"cA","project_id":"p","job_id":"JA","turn_key":"TA","prompt":"a lighthouse"})",
                100);
      // The payload has no conversation id, so the job becomes a source under its own id JA,
      // separate from cA though it shares the job and turn key. Its time of 200 puts it after cA's
      // record at 100.
      copy.job("JA", std::string(R"({"id":"JA","project_id":"p","turn_key":"TA","prompt":")") + c.later_prompt + R"("})",
               200);
      later = "JA";
      standing_thread = stable_id("thread", "generation:cA");
    }

    const json::Value report = report_of(copy, run_copy_of(copy));
    const std::string failure = "generation " + later + conflict;
    // Live, JA itself is linked: found already projected.
    const std::uint64_t linked = c.standing == Standing::Live ? 1 : 0;
    // Live with the same prompt gives 1 + 1 = 2 skipped, and Live with another prompt 1 skipped
    // and 1 failed. Both Conversation cases give 0 skipped and 1 failed, since an equal prompt
    // does not help when the node belongs to another conversation.
    EXPECT_EQ(number(report, "generation", "skipped"), linked + (c.skipped ? 1 : 0));
    EXPECT_EQ(number(report, "generation", "failed"), c.skipped ? 0u : 1u);
    EXPECT_EQ(report.find("failures")->as_array(),
              c.skipped ? json::Array{} : json::Array{json::Value(failure)});
    // A source let through leaves no ledger row, so the list is empty. A conflict leaves a failed
    // row with its project and diagnostic but without a thread.
    EXPECT_EQ(copy.column("SELECT status||' '||COALESCE(project_id,'-')||' '||COALESCE(thread_id,'-')||' '||"
                          "COALESCE(diagnostic,'-') FROM canvas_migrate_sources WHERE source_id='" + later + "'"),
              c.skipped ? Strings{} : Strings{"failed " + (c.standing == Standing::Live ? std::string(kSystemProjectId) : "p") + " - " + failure});
    // What stood there stays, in its thread, as it was.
    EXPECT_EQ(copy.column("SELECT thread_id||' '||json_extract(payload_json,'$.text') FROM canvas_nodes WHERE "
                          "id='gen-prompt:JA:TA:0'"),
              (Strings{standing_thread + " a lighthouse"}));
    // A conflict counts as a failure of one source, not as a difference in the reconciliation, so
    // the run as a whole still succeeds.
    EXPECT_TRUE(report.find("unexplainedDifferences")->as_array().empty());
  }
}

// A ledger row marked deleted is final. Even when a project with the same id exists again, a later
// run must not bring back what the user removed.
TEST(CanvasMigrateRunCopy, DeletedSourcesStayDeleted) {
  test::Copy copy;
  seed_sources(copy);
  // The returned report is not needed, but the call still checks the exit code and that the stored
  // report matches.
  report_of(copy, run_copy_of(copy));
  // The user deletes the project after the backfill and makes one of that id again.
  copy.exec("UPDATE task_queue SET status='succeeded'; UPDATE cloud_agent_runs SET status='succeeded';"
            "DELETE FROM projects WHERE id='p';"
            "INSERT INTO projects (id,name,workspace_path,workspace_key,created_at) VALUES ('p','P again','','k2',1)");
  // Read before the program runs again, so the change to deleted happens in the database while the
  // statements above execute. Only the two done rows change; r2 was never projected and stays
  // failed.
  EXPECT_EQ(copy.column("SELECT source_id||' '||status FROM canvas_migrate_sources ORDER BY source_id"),
            (Strings{"c1 deleted", "r1 deleted", "r2 failed"}));

  const json::Value report = report_of(copy, run_copy_of(copy));
  EXPECT_EQ(number(report, "generation", "skipped"), 1u);
  EXPECT_EQ(number(report, "agent", "skipped"), 1u);
  // The new project p stays empty: the canvas content went with the old project and the skipped
  // sources put none of it back.
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM canvas_nodes"), 0);
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM creative_threads"), 0);
}

// The ledger claims that source `gone` is done in thread T, but no link row ties it to that
// thread. The reconciliation at the end must catch this and fail the run.
TEST(CanvasMigrateRunCopy, DoneRowWithoutItsLinkFailsTheRun) {
  test::Copy copy;
  copy.project("p", "P");
  copy.exec("INSERT INTO project_canvases (project_id,created_at,updated_at) VALUES ('p',1,1);"
            "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
            "('T','p','t','direct',1,1);"
            "INSERT INTO canvas_migrate_sources (backfill_version,source_kind,source_id,status,project_id,thread_id,"
            "created_at,updated_at) VALUES (2,'generation','gone','done','p','T',1,1);");
  const test::ToolRun run = run_copy_of(copy);
  EXPECT_EQ(run.code, 1);
  // Nothing goes to standard output when the reconciliation fails. The report is stored all the
  // same, and the error names its id so that it can be looked up.
  EXPECT_EQ(run.out, "");
  // Needs no WHERE clause, because this copy has seen a single run and holds a single report.
  const std::string id = copy.scalar("SELECT id FROM canvas_migrate_reports");
  EXPECT_EQ(run.err, "canvas_migrate: PB5 reconciliation failed (report " + id +
                         "): 1 completed ledger sources have no matching execution link\n");
  // The stored payload carries the same sentence as the error text, so the cause can still be read
  // from the database after the process has ended.
  EXPECT_EQ(copy.scalar("SELECT json_extract(payload_json,'$.unexplainedDifferences[0]') FROM canvas_migrate_reports"),
            "1 completed ledger sources have no matching execution link");
}

// ---- a run stopped after each phase

TEST(CanvasMigrateRunCopy, StoppedAfterEachPhase) {
  test::Copy library;
  seed_sources(library);
  library.close();
  // Taken after the connection is closed. Each round compares against this hash, to show that
  // neither the backup nor the runs on the copies write to the source library.
  const std::string library_sha = test::file_sha256(library.path());

  struct Stop {
    RunStep step;
    const char* name;
  };
  const Stop stops[] = {{RunStep::Migrated, "migration"},     {RunStep::SetUp, "set-up"},
                        {RunStep::ProjectionUnit, "projection unit"}, {RunStep::LedgerWritten, "ledger write"},
                        {RunStep::ReportStored, "report"}};
  int runs = 0;
  for (const Stop& stop : stops) {
    // Projection units come up several times in a run, so that step is stopped at the 1st, then
    // the 2nd and so on, until a run ends before reaching the wanted one. The other steps are
    // stopped at their first occurrence only.
    for (int occurrence = 1;; ++occurrence) {
      // The folder needs this prefix or run-copy would refuse the file. The growing number gives
      // each round a fresh copy, so no round inherits the state of an earlier one.
      const fs::path folder = library.root() / fmt::format("canvas-migrate-copy-{}", ++runs);
      fs::create_directory(folder);
      const fs::path copy = folder / "copy.db";
      const test::ToolRun made = test::run_tool({"backup-copy", library.path().string(), copy.string()});
      ASSERT_EQ(made.code, 0) << made.err;

      // The hook lives in the memory of the process, so the run is made in a forked child and not
      // through the built program. The parent's hook stays unset.
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int seen = 0;
        set_run_step_hook([&](RunStep s) {
          // `seen` grows only when the step matches, because && stops before the increment
          // otherwise. _exit ends the child without destructors or exit handlers, so connections
          // are not closed in order and the copy is left much as a killed process would leave it.
          if (s == stop.step && ++seen == occurrence) ::_exit(0);
        });
        (void)run_copy(copy);
        ::_exit(3);  // the run ended before the stop
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // A child ended by a signal has crashed rather than stopped at the hook, and fails the test
      // here.
      ASSERT_TRUE(WIFEXITED(status));
      // Code 0 comes only from the hook; 3 means the run went on to its end without reaching that
      // occurrence.
      const bool stopped = WEXITSTATUS(status) == 0;
      const std::string label = fmt::format("{} #{}", stop.name, occurrence);
      // Every step must be reached at least once. Otherwise a step that is no longer reported
      // would leave its round testing nothing, and the test would still pass.
      if (occurrence == 1) { EXPECT_TRUE(stopped) << label; }

      if (stopped) {
        // Opened without the create flag, so a missing copy is an error and not a new empty
        // database that would pass the integrity check.
        auto conn = db::open_with_flags(copy, SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(conn) << label;
        EXPECT_EQ(ok((*conn)->query_row("PRAGMA integrity_check", [](db::Row r) { return r.get_text(0); })), "ok")
            << label;
      }
      // The built program takes up whatever the stopped run left and must finish. If the child was
      // not stopped, this is simply a second run over a finished copy.
      const test::ToolRun next = test::run_tool({"run-copy", copy.string()});
      EXPECT_EQ(next.code, 0) << label << ": " << next.err;
      if (next.code == 0) {
        const json::Value report = test::parse(next.out);
        // Every source found must end in exactly one of the three groups, whether the stopped run
        // or this one handled it. The split depends on where the stop fell, so only the sum is
        // checked.
        for (const char* kind : {"generation", "agent"})
          EXPECT_EQ(number(report, kind, "discovered"), number(report, kind, "migrated") +
                                                           number(report, kind, "skipped") +
                                                           number(report, kind, "failed"))
              << label << " " << kind;
        EXPECT_TRUE(report.find("unexplainedDifferences")->as_array().empty()) << label;
      }
      EXPECT_EQ(test::file_sha256(library.path()), library_sha) << label;
      // Leaves the inner loop after one round for every step but the projection unit, and for that
      // one as soon as an occurrence was not reached.
      if (!stopped || stop.step != RunStep::ProjectionUnit) break;
    }
  }
  // The read-only source of the backups may leave an empty log, never pages.
  const fs::path wal = library.path().string() + "-wal";
  // The hash covers only the main file, so pages written to the log would escape it. An absent or
  // empty log closes that gap.
  if (fs::exists(wal)) { EXPECT_EQ(fs::file_size(wal), 0u); }
}

}  // namespace
}  // namespace lumenarch::core::canvas_migrate
