// The running-work count and the deletion plan on a real library: one case
// per rule, the digest recomputed here, and the scans read once per plan
// checked against the scans run for each candidate.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/project_deletion/paths.hpp"
#include "core/project_deletion/plan.hpp"
#include "db/statement.hpp"
#include "json/parse.hpp"
#include "support/results.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::project_deletion {
namespace {

using namespace lumenarch::testing;
namespace fs = std::filesystem;

// A plain struct rather than a gtest fixture, so a table test can build a new library for each of
// its cases inside one TEST. Projects p and q exist from the start, p being the one that plans are
// made for by default.
struct Fixture {
  TestLibrary lib;
  fs::path root() const { return lib.paths().root; }
  fs::path store(const std::string& id) const { return root() / "images" / (id + ".png"); }
  fs::path thumb(const std::string& id) const { return root() / "thumbnails" / (id + ".jpg"); }

  Fixture() {
    project("p");
    project("q");
  }
  // The id is also used for the name, the workspace path and the key, which keeps these distinct
  // between projects. The default kind is user, as built-in projects are planned differently.
  void project(const std::string& id, const std::string& kind = "user") {
    lib.exec(fmt::format("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at, kind) "
                         "VALUES ('{0}', '{0}', '/w/{0}', 'k{0}', 1, '{1}')", id, kind));
  }
  // An asset with its stored file and thumbnail in the library.
  void asset(const std::string& id, const std::string& member_of = "p") {
    // The files must really exist, because planning looks at them on disk as well as at the rows.
    write_file(store(id), "image " + id);
    write_file(thumb(id), "thumb " + id);
    lib.exec(fmt::format("INSERT INTO assets (id, name, created_at, store_path, thumb_path) VALUES ('{}', 'n', 1, {}, {})",
                         id, sql_text(store(id).string()), sql_text(thumb(id).string())));
    // An empty `member_of` leaves the asset outside every project, for tests that tie it to one in
    // some other way or need a bystander.
    if (!member_of.empty()) lib.add_member(member_of, id);
  }
  // Returns the Result as it is, so a test can look at the failure for an unknown project too.
  Result<DeletionPlan> plan(const std::string& project = "p") {
    auto conn = lib.db().lock();
    return plan_deletion(conn.conn(), root(), project);
  }
  RunningWork running(const std::string& project = "p") {
    auto conn = lib.db().lock();
    return ok(count_running_work(conn.conn(), project));
  }
};

// Puts the three counts into one string, so a table row can state the whole expected outcome and a
// mismatch shows all of them.
std::string counts(const DeletionPlan& p) {
  return fmt::format("exclusive {} shared {} unsafe {}", p.exclusive_asset_count, p.preserved_shared_count,
                     p.preserved_unsafe_count);
}

// The digest as described: the compact JSON of the lists and counts, then
// each file's size (8 bytes, little-endian) and modification time.
std::string digest_of(const std::string& project, const std::vector<std::string>& ids,
                      const std::vector<fs::path>& files, std::uint64_t shared, std::uint64_t unsafe) {
  // Adds quotes and nothing more, which is enough only while ids and paths hold no quote,
  // backslash or control character.
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };  // the fixtures need no escapes
  std::string text = "[" + quoted(project) + ",[";
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + quoted(ids[i]);
  text += "],[";
  for (std::size_t i = 0; i < files.size(); ++i) text += (i ? "," : "") + quoted(files[i].string());
  // The two counts are hashed along with the lists, so a change in what is kept back alters the
  // digest even when the files to delete stay the same.
  text += "]," + std::to_string(shared) + "," + std::to_string(unsafe) + "]";
  // The order of the files matters twice, in the list above and here, so callers must pass them in
  // the order the plan uses.
  for (const fs::path& f : files) {
    struct stat st;
    EXPECT_EQ(::stat(f.c_str(), &st), 0) << f;
    // Shifts the size down one byte at a time, lowest first, so the result does not depend on the
    // machine's byte order. A size of 258 is pushed as 02 01 and then six zero bytes.
    for (int i = 0; i < 8; ++i) text.push_back(static_cast<char>(static_cast<std::uint64_t>(st.st_size) >> (8 * i)));
    // The time is hashed as this exact text, with nanoseconds unpadded, so spaces and braces count
    // as much as the numbers.
    text += "SystemTime { tv_sec: " + std::to_string(st.st_mtim.tv_sec) + ", tv_nsec: " +
            std::to_string(st.st_mtim.tv_nsec) + " }";
  }
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string hex;
  // Two hex digits per byte make 64 characters from the 32-byte hash. The padding matters, as a
  // byte of 5 must give 05.
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

// Asset A starts as a member of p alone, and each case adds one circumstance. The outcome is
// exclusive (its files may go), shared (something else still needs it) or unsafe (its files cannot
// be deleted by the rules).
TEST(DeletionPlan, OneCasePerRule) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string expect;
  };
  // In most cases A is the only candidate, so the three counts add up to 1. The last case brings a
  // second candidate and spells out its own text.
  const std::string excl = "exclusive 1 shared 0 unsafe 0";
  const std::string shared = "exclusive 0 shared 1 unsafe 0";
  const std::string unsafe = "exclusive 0 shared 0 unsafe 1";
  // Ends with a semicolon so that further inserts can be appended directly. The thread belongs to
  // q, so a link to it is a use outside p.
  const std::string thread_q = "INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at) "
                               "VALUES ('tq', 'q', 't', 'direct', 1, 1);";
  // Gives A a generation session. Alone it protects nothing; the cases that use it add the link or
  // job that leads from S to another owner.
  const std::string session = "UPDATE assets SET generation_session_id='S' WHERE id='A';";
  const Case cases[] = {
      {"only this project", [](Fixture&) {}, excl},
      {"built-in project", [](Fixture& f) { f.lib.exec("UPDATE projects SET kind='builtin' WHERE id='p'"); }, shared},
      {"1 external file", [](Fixture& f) { f.lib.exec("INSERT INTO external_assets (asset_id, fingerprint) VALUES ('A', 'fp')"); }, shared},
      {"2 member of another project", [](Fixture& f) { f.lib.add_member("q", "A"); }, shared},
      {"3 node of another canvas",
       [](Fixture& f) {
         // The asset is only placed on q's canvas and is not a member of q, so the node alone must
         // be enough to keep it.
         f.lib.exec("INSERT INTO canvas_nodes (id, project_id, kind, asset_id, role, payload_json, x, y, width, height, "
                    "created_at, updated_at) VALUES ('n1', 'q', 'asset', 'A', 'reference', '{\"schema_version\":1}', "
                    "0, 0, 10, 10, 1, 1)");
       },
       shared},
      {"4 in a collection",
       [](Fixture& f) {
         f.lib.exec("INSERT INTO folders (id, name, kind) VALUES ('c1', 'c', 'collection');"
                    "INSERT INTO asset_collections VALUES ('A', 'c1', 1)");
       },
       shared},
      {"5 prompt attached",
       [](Fixture& f) {
         f.lib.exec("INSERT INTO prompts (id, body) VALUES ('pr', 'b');"
                    "INSERT INTO asset_prompts (asset_id, prompt_id) VALUES ('A', 'pr')");
       },
       shared},
      {"6 local agent target",
       [](Fixture& f) {
         // The run has already succeeded, which shows that a finished run still holds on to its
         // target.
         f.lib.exec("INSERT INTO local_agent_runs (id, skill_id, target_asset_id, status, phase, checkpoint_json, "
                    "created_at, updated_at) VALUES ('l1', 's', 'A', 'succeeded', 'done', '{}', 1, 1)");
       },
       shared},
      {"7 thread of another project, direct",
       [&](Fixture& f) { f.lib.exec(session + thread_q + "INSERT INTO thread_generation_links VALUES ('tq', 'S', 1)"); },
       shared},
      {"7 thread of another project, through the conversation",
       [&](Fixture& f) {
         // Here the thread is linked to the conversation C, not to the session. The plan has to go
         // from A's session S to C and from there to the thread in q.
         f.lib.exec(session + thread_q + "INSERT INTO generation_conversations VALUES ('S', 'C', 1);"
                    "INSERT INTO thread_generation_links VALUES ('tq', 'C', 1)");
       },
       shared},
      {"8 visual profile",
       [](Fixture& f) {
         // The profile belongs to no project at all. An owner that is not p keeps the asset,
         // whether it is another project or none.
         f.lib.exec("INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version, status, "
                    "source_scope_hash, source_payload, created_at) VALUES ('vp', NULL, 'f', 'n', 1, 'draft', 'h', '{}', 1);"
                    "INSERT INTO visual_profile_assets VALUES ('vp', 'A', 'source')");
       },
       shared},
      {"9 cloud run of no project",
       [](Fixture& f) {
         // The run failed and has no project, but its final asset is A, so status does not weaken
         // the claim.
         f.lib.exec("INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, "
                    "reference_asset_ids, project_id, snapshot_json, final_asset_id, created_at, updated_at) "
                    "VALUES ('r1', 'c', 's', 'failed', 'i', '[]', NULL, '{}', 'A', 1, 1)");
       },
       shared},
      {"9 artifact of another project's run",
       [](Fixture& f) {
         f.lib.exec("INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, "
                    "reference_asset_ids, project_id, snapshot_json, created_at, updated_at) "
                    "VALUES ('r2', 'c', 's', 'failed', 'i', '[]', 'q', '{}', 1, 1);"
                    "INSERT INTO cloud_agent_artifact_assets (run_id, artifact_id, asset_id, created_at) "
                    "VALUES ('r2', 'art', 'A', 1)");
       },
       shared},
      {"10 run linked to another project's thread",
       [&](Fixture& f) {
         // The run itself belongs to p and would not protect its artifact. The link from q's
         // thread to that run is what makes the asset shared.
         f.lib.exec(thread_q + "INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, "
                    "reference_asset_ids, project_id, snapshot_json, created_at, updated_at) "
                    "VALUES ('r3', 'c', 's', 'failed', 'i', '[]', 'p', '{}', 1, 1);"
                    "INSERT INTO cloud_agent_artifact_assets (run_id, artifact_id, asset_id, created_at) "
                    "VALUES ('r3', 'art', 'A', 1);"
                    "INSERT INTO thread_agent_links VALUES ('tq', 'r3', 1)");
       },
       shared},
      {"11 job of no project with the session",
       [&](Fixture& f) {
         // The session id sits inside the payload text and the project is NULL, so a comparison
         // that skipped NULL projects would miss this job.
         f.lib.exec(session + "INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) "
                    "VALUES ('j1', 'g', '{\"session_id\":\"S\"}', 'done', 1, NULL)");
       },
       shared},
      {"JSON: member name only",
       [](Fixture& f) {
         // The text A appears only as a member name. Names are not references, so the asset stays
         // exclusive.
         f.lib.exec("INSERT INTO canvas_nodes (id, project_id, kind, payload_json, x, y, width, height, created_at, "
                    "updated_at) VALUES ('n2', 'q', 'note', '{\"schema_version\":1,\"A\":{\"x\":1}}', 0, 0, 1, 1, 1, 1)");
       },
       excl},
      {"JSON: nested in arrays",
       [](Fixture& f) {
         // The id is two arrays deep inside an object, so only a search of the whole value finds
         // it.
         f.lib.exec("INSERT INTO canvas_nodes (id, project_id, kind, payload_json, x, y, width, height, created_at, "
                    "updated_at) VALUES ('n2', 'q', 'note', '{\"schema_version\":1,\"x\":{\"y\":[1,[\"A\"]]}}', "
                    "0, 0, 1, 1, 1, 1)");
       },
       shared},
      {"JSON: stored path with backslashes",
       [](Fixture& f) {
         // Each slash becomes two backslashes in the JSON text, which parse to one. The stored
         // path then matches only after both sides are normalised.
         std::string p = f.store("A").string();
         std::string escaped;
         for (char c : p) escaped += c == '/' ? std::string("\\\\") : std::string(1, c);
         f.lib.exec("INSERT INTO canvas_workflows VALUES ('q', 1, '{\"schema_version\":1,\"src\":\"" + escaped + "\"}')");
       },
       shared},
      {"JSON: an invalid job payload of this project",
       [](Fixture& f) {
         // A payload that cannot be parsed might name any asset, so it counts as a mention and the
         // asset is kept.
         f.lib.exec("INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) "
                    "VALUES ('j2', 'g', 'not json', 'failed', 1, 'p')");
       },
       shared},
      {"JSON: this project's job references it",
       [](Fixture& f) {
         // Even a job of the project being deleted keeps an asset it lists under `references`.
         f.lib.exec("INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) "
                    "VALUES ('j3', 'g', '{\"references\":[\"A\"]}', 'done', 1, 'p')");
       },
       shared},
      {"JSON: another asset's generation record",
       [](Fixture& f) {
         // B is no member of p, so it is not a candidate and the counts still speak of A alone.
         // Its generation record names A and thereby keeps it.
         f.asset("B", "");
         f.lib.exec("INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('an', 'B', 'generation_meta', '{\"s\":\"A\"}')");
       },
       shared},
      {"JSON: its own generation record",
       [](Fixture& f) {
         // The same record as in the case before, but owned by A. A record about the asset itself
         // must not keep it, or a generated asset naming itself could not be removed.
         f.lib.exec("INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('an', 'A', 'generation_meta', '{\"s\":\"A\"}')");
       },
       excl},
      {"no store_path", [](Fixture& f) { f.lib.exec("UPDATE assets SET store_path=NULL"); }, unsafe},
      {"thumbnail in layers",
       [](Fixture& f) {
         // The file exists and lies inside the library, but `layers` is not a directory the guard
         // accepts. One bad file makes the whole asset unsafe.
         write_file(f.root() / "layers/A.jpg", "x");
         f.lib.exec("UPDATE assets SET thumb_path=" + sql_text((f.root() / "layers/A.jpg").string()));
       },
       unsafe},
      {"thumbnail is a link",
       [](Fixture& f) {
         // The link leads to a proper thumbnail, yet the thumbnail path itself is a link and is
         // refused for that.
         fs::create_symlink(f.thumb("A"), f.root() / "thumbnails/link.jpg");
         f.lib.exec("UPDATE assets SET thumb_path=" + sql_text((f.root() / "thumbnails/link.jpg").string()));
       },
       unsafe},
      {"origin is the stored file",
       [](Fixture& f) { f.lib.exec("UPDATE assets SET origin_path=store_path"); }, unsafe},
      {"origin links to the stored file",
       [](Fixture& f) {
         // The two paths differ as text, so the match is found only by following the link.
         // Deleting the stored file would take away the user's original.
         fs::create_symlink(f.store("A"), f.lib.src("src.png"));
         f.lib.exec("UPDATE assets SET origin_path=" + sql_text(f.lib.src("src.png").string()));
       },
       unsafe},
      {"another asset's origin is its stored file",
       [](Fixture& f) {
         // C has no project and no stored file; its origin_path alone makes A's stored file
         // something another asset depends on.
         f.lib.exec("INSERT INTO assets (id, name, created_at, origin_path) VALUES ('C', 'c', 1, " +
                    sql_text(f.store("A").string()) + ")");
       },
       shared},
      {"thumbnail shared by two candidates",
       [](Fixture& f) {
         // Both candidates would otherwise be exclusive, but each one's thumbnail is also the
         // other's. Neither may claim the file, so both are kept and the shared count is 2.
         f.asset("B");
         f.lib.exec("UPDATE assets SET thumb_path=" + sql_text(f.thumb("A").string()) + " WHERE id='B'");
       },
       "exclusive 0 shared 2 unsafe 0"},
  };
  // A new library per case keeps the rows and files of one rule from deciding the next.
  for (const Case& c : cases) {
    Fixture f;
    f.asset("A");
    c.setup(f);
    DeletionPlan p = ok(f.plan());
    EXPECT_EQ(counts(p), c.expect) << c.name;
    // An exclusive asset gives its image and then its thumbnail. In the other outcomes no file may
    // be listed, not even the one that would pass by itself.
    if (c.expect == excl) {
      EXPECT_EQ(p.exclusive_asset_ids, std::vector<std::string>{"A"}) << c.name;
      EXPECT_EQ(p.files, (std::vector<fs::path>{f.store("A"), f.thumb("A")})) << c.name;
    } else {
      EXPECT_TRUE(p.files.empty()) << c.name;
    }
  }
}

// Each asset reaches p by a different route, and none but a1 is a member of it. Missing one route
// would leave that asset out of the list.
TEST(DeletionPlan, CandidatesByEveryTie) {
  Fixture f;
  for (const char* id : {"a1", "a2", "a3", "a4", "a5", "a6", "a7"}) f.asset(id, "");
  f.lib.add_member("p", "a1");
  // a2 hangs on a hidden node, a3 on a job's session id, a4 on a thread linked to its session, a5
  // on a thread linked to its session's conversation, a6 on a run's final asset and a7 on a run's
  // artifact.
  f.lib.exec(
      "INSERT INTO canvas_nodes (id, project_id, kind, asset_id, role, payload_json, x, y, width, height, created_at, "
      "updated_at) VALUES ('n1', 'p', 'asset', 'a2', 'reference', '{\"schema_version\":1}', 0, 0, 1, 1, 1, 1);"
      "UPDATE canvas_nodes SET hidden_at=5 WHERE id='n1';"
      "UPDATE assets SET generation_session_id='s3' WHERE id='a3';"
      "INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) "
      "VALUES ('j', 'g', '{\"session_id\":\"s3\"}', 'done', 1, 'p');"
      "INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at) "
      "VALUES ('tp', 'p', 't', 'direct', 1, 1);"
      "UPDATE assets SET generation_session_id='s4' WHERE id='a4';"
      "INSERT INTO thread_generation_links VALUES ('tp', 's4', 1);"
      "UPDATE assets SET generation_session_id='s5' WHERE id='a5';"
      "INSERT INTO generation_conversations VALUES ('s5', 'conv5', 1);"
      "INSERT INTO thread_generation_links VALUES ('tp', 'conv5', 1);"
      "INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, reference_asset_ids, "
      "project_id, snapshot_json, final_asset_id, created_at, updated_at) "
      "VALUES ('r', 'c', 's', 'failed', 'i', '[]', 'p', '{}', 'a6', 1, 1);"
      "INSERT INTO cloud_agent_artifact_assets (run_id, artifact_id, asset_id, created_at) VALUES ('r', 'x', 'a7', 1)");
  f.asset("z", "q");  // another project's only
  DeletionPlan p = ok(f.plan());
  EXPECT_EQ(p.exclusive_asset_ids, (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6", "a7"}));
  // Seven assets with an image and a thumbnail each give 14 files.
  EXPECT_EQ(p.exclusive_file_count, 14u);
  // Files in component order: images before thumbnails, no duplicates.
  EXPECT_EQ(p.files.front(), f.store("a1"));
  EXPECT_EQ(p.files.back(), f.thumb("a7"));
  // An unknown project is an error, not an empty plan, so a wrong id cannot pass for a project
  // with nothing to delete.
  EXPECT_EQ(error_text(f.plan("missing")), "db: Query returned no rows");
}

// Counts work that is still going on for one project, with queue jobs and workflow runs under
// generation and cloud and local runs under agent.
TEST(DeletionPlan, RunningWorkCounts) {
  struct Case { std::string name; std::string sql; std::int64_t gen; std::int64_t agent; };
  // Stops in the middle of the VALUES list, after skill_id. Each use goes on with the status and
  // must supply the remaining eight values in column order.
  const std::string cloud = "INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, "
                            "reference_asset_ids, project_id, snapshot_json, feedback_action, final_asset_id, created_at, "
                            "updated_at) VALUES ('r', 'c', 's', ";
  // Builds a run that has succeeded and been accepted. Such a run counts as finished only when its
  // final asset is set and its checkpoint is complete, so the cases vary these two.
  auto accepted = [&](const std::string& checkpoint, const std::string& final_id = "'A'") {
    return cloud + "'succeeded', 'i', '[]', 'p', '{\"_lumenarchAgentIngestV1\":" + checkpoint + "}', 'accept', " +
           final_id + ", 1, 1)";
  };
  // The one checkpoint that counts as complete. The cases below each spoil a single member:
  // version 2, an empty fingerprint, or a null completedAt.
  const std::string complete = R"({"schemaVersion":1,"fingerprint":"f","completedAt":5})";
  const std::string job = "INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) VALUES ";
  // The two numbers are the generation and the agent count. A workflow adds at most one to the
  // first however many of its runs are active, and waiting counts as active. A run that succeeded
  // without being accepted adds nothing.
  const Case cases[] = {
      {"nothing", "", 0, 0},
      {"jobs queued and running, one done, one of another project",
       job + "('1','g','{}','queued',1,'p'),('2','g','{}','running',1,'p'),('3','g','{}','done',1,'p'),"
             "('4','g','{}','queued',1,'q')",
       2, 0},
      {"cloud run running", cloud + "'running', 'i', '[]', 'p', '{}', NULL, NULL, 1, 1)", 0, 1},
      {"accepted with a complete checkpoint", accepted(complete), 0, 0},
      {"checkpoint schemaVersion 2", accepted(R"({"schemaVersion":2,"fingerprint":"f","completedAt":5})"), 0, 1},
      {"empty fingerprint", accepted(R"({"schemaVersion":1,"fingerprint":"","completedAt":5})"), 0, 1},
      {"completedAt null", accepted(R"({"schemaVersion":1,"fingerprint":"f","completedAt":null})"), 0, 1},
      {"no final asset", accepted(complete, "NULL"), 0, 1},
      {"succeeded, not accepted", cloud + "'succeeded', 'i', '[]', 'p', '{}', 'reject', NULL, 1, 1)", 0, 0},
      {"local run running",
       "INSERT INTO local_agent_runs (id, skill_id, target_asset_id, status, phase, checkpoint_json, created_at, "
       "updated_at, project_id) VALUES ('l', 's', 'A', 'running', 'x', '{}', 1, 1, 'p')",
       0, 1},
      {"workflow run waiting",
       R"(INSERT INTO canvas_workflows VALUES ('p', 1, '{"schema_version":1,"run":{"status":"waiting"}}'))", 1, 0},
      {"runs with one waiting",
       R"(INSERT INTO canvas_workflows VALUES ('p', 1, '{"schema_version":1,"runs":[{"status":"done"},{"status":"waiting"}]}'))",
       1, 0},
      {"runs with two running count once",
       R"(INSERT INTO canvas_workflows VALUES ('p', 1, '{"schema_version":1,"runs":[{"status":"running"},{"status":"running"}]}'))",
       1, 0},
      {"runs all done",
       R"(INSERT INTO canvas_workflows VALUES ('p', 1, '{"schema_version":1,"runs":[{"status":"done"}]}'))", 0, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.asset("A");
    if (!c.sql.empty()) f.lib.exec(c.sql);
    RunningWork w = f.running();
    EXPECT_EQ(w.generation_count, c.gen) << c.name;
    EXPECT_EQ(w.agent_count, c.agent) << c.name;
  }
}

// Compares the plan's digest with one built independently, and shows that it holds still while
// nothing changes and moves when a file does.
TEST(DeletionPlan, DigestRecomputedAndChangedByATouch) {
  Fixture f;
  f.asset("A");
  f.asset("B");
  f.asset("C");
  // Membership in q makes C shared, so the digest is computed with a shared count of 1 and C
  // appears in neither list.
  f.lib.add_member("q", "C");
  DeletionPlan p = ok(f.plan());
  ASSERT_EQ(p.exclusive_asset_ids, (std::vector<std::string>{"A", "B"}));
  // Sorted by path, so both images come before both thumbnails rather than each asset's pair
  // staying together.
  const std::vector<fs::path> files{f.store("A"), f.store("B"), f.thumb("A"), f.thumb("B")};
  ASSERT_EQ(p.files, files);
  EXPECT_EQ(p.confirmation, digest_of("p", {"A", "B"}, files, 1, 0));
  // A second plan over the same state must give the same value, or a confirmation could not be
  // matched against a later plan.
  EXPECT_EQ(ok(f.plan()).confirmation, p.confirmation);

  // Only the modification time moves; ids, paths and sizes are as before. Three whole seconds make
  // the change visible even with coarse file times.
  fs::last_write_time(f.thumb("B"), fs::last_write_time(f.thumb("B")) + std::chrono::seconds(3));
  DeletionPlan touched = ok(f.plan());
  EXPECT_NE(touched.confirmation, p.confirmation);
  EXPECT_EQ(touched.confirmation, digest_of("p", {"A", "B"}, files, 1, 0));

  // An empty plan still differs between projects.
  f.project("e1");
  // Neither project has assets, so both lists are empty and the counts are zero. The project id at
  // the head of the hashed text is all that tells them apart.
  f.project("e2");
  EXPECT_EQ(ok(f.plan("e1")).confirmation, digest_of("e1", {}, {}, 0, 0));
  EXPECT_NE(ok(f.plan("e1")).confirmation, ok(f.plan("e2")).confirmation);
  EXPECT_EQ(ok(f.plan("e1")).confirmation.size(), 64u);

  // A planned file that went away cannot be sealed.
  fs::remove(f.thumb("A"));
  // A directory now stands at the path of A's thumbnail, so A turns unsafe. B is still exclusive
  // and C still shared, which gives one of each.
  fs::create_directory(f.thumb("A"));
  EXPECT_EQ(counts(ok(f.plan())), "exclusive 1 shared 1 unsafe 1");
}

// The JSON scans as written: every statement once per candidate, the
// generation records of the candidate itself left out.
bool mentioned_literally(db::Connection& conn, const std::string& project, const std::string& id,
                         const std::optional<std::string>& store) {
  // `<>` passes over rows whose project is NULL, while `IS NOT` includes them, so the choice
  // decides whether work without a project counts. Conditions such as `?1 IS NOT NULL` hold for
  // every row and are there so that each statement takes the project as a parameter. From valid
  // jobs of the project itself only `references` and `parent_asset_path` are read.
  const char* scans[] = {
      "SELECT payload_json FROM canvas_nodes WHERE project_id<>?1",
      "SELECT draft_json FROM project_canvases WHERE project_id<>?1",
      "SELECT document_json FROM canvas_workflows WHERE project_id<>?1",
      "SELECT source_payload FROM project_visual_profiles WHERE ?1 IS NOT NULL",
      "SELECT supporting_asset_ids FROM visual_profile_rules v JOIN project_visual_profiles p ON p.id=v.profile_id WHERE ?1 IS NOT NULL",
      "SELECT opposing_asset_ids FROM visual_profile_rules v JOIN project_visual_profiles p ON p.id=v.profile_id WHERE ?1 IS NOT NULL",
      "SELECT reference_asset_ids FROM cloud_agent_runs WHERE ?1 IS NOT NULL",
      "SELECT snapshot_json FROM cloud_agent_runs WHERE project_id IS NOT ?1",
      "SELECT checkpoint_json FROM local_agent_runs WHERE ?1 IS NOT NULL",
      "SELECT payload FROM task_queue WHERE project_id IS NOT ?1",
      "SELECT payload FROM task_queue WHERE project_id=?1 AND NOT json_valid(payload)",
      "SELECT json_object('references',json_extract(payload,'$.references'),'parent',json_extract(payload,'$.parent_asset_path')) FROM task_queue WHERE project_id=?1 AND json_valid(payload)",
      "SELECT payload FROM analyses WHERE kind='generation_meta' AND asset_id<>?2 AND ?1 IS NOT NULL",
  };
  // A std::function, because the lambda has to call itself by name to walk nested values.
  std::function<bool(const json::Value&)> mentions = [&](const json::Value& v) {
    if (v.is_string()) {
      // A string matches by being the exact id or by being the same path once both are normalised.
      // Text that merely contains the id does not match.
      return v.as_string() == id || (store && normalize_path_text(v.as_string()) == normalize_path_text(*store));
    }
    if (v.is_array()) {
      for (const auto& e : v.as_array()) if (mentions(e)) return true;
    }
    if (v.is_object()) {
      // Looks at member values only and passes over the names, as the member-name case of the
      // table test requires.
      for (const auto& m : v.as_object()) if (mentions(m.value)) return true;
    }
    return false;
  };
  for (const char* sql : scans) {
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st);
    // Only the statement on generation records has a second parameter, the candidate whose own
    // records are left out.
    if (st->parameter_count() == 2) (void)st->bind_all(project, id);
    else (void)st->bind_all(project);
    bool hit = false;
    (void)st->for_each([&](const db::Row& r) -> Status {
      auto v = json::parse(*r.get_text(0));
      // A text that does not parse counts as a mention of whatever is being asked about, so `!v`
      // is tested before the value is used.
      hit = hit || !v || mentions(*v);
      return {};
    });
    if (hit) return true;
  }
  return false;
}

// Compares the plan with the slow search run for each asset in turn. Broken records and records
// owned by a candidate are where one shared pass could go wrong, since their effect differs from
// asset to asset.
TEST(DeletionPlan, ScansReadOncePerPlanDecideAsPerCandidate) {
  Fixture f;
  const std::vector<std::string> ids{"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7"};
  for (const std::string& id : ids) f.asset(id);
  // Writes a3's path with backslashes, then doubles each one for the JSON text, so the workflow
  // names the file in a form that must be normalised to match.
  std::string back_a3 = f.store("a3").string();
  for (char& c : back_a3) c = c == '/' ? '\\' : c;
  std::string esc;
  for (char c : back_a3) esc += c == '\\' ? std::string("\\\\") : std::string(1, c);
  // a0 appears only as a member name and a4 only in its own record, so neither is kept by that.
  // a1, a2, a3 and a5 are named by the node, the job's parent path, the workflow and a4's record.
  // The broken record of a6 then touches all but a6.
  f.lib.exec(
      "INSERT INTO canvas_nodes (id, project_id, kind, payload_json, x, y, width, height, created_at, updated_at) "
      "VALUES ('n1', 'q', 'note', '{\"schema_version\":1,\"a0\":[\"a1\"]}', 0, 0, 1, 1, 1, 1);"
      "INSERT INTO canvas_workflows VALUES ('q', 1, '{\"schema_version\":1,\"x\":\"" + esc + "\"}');"
      "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('g1', 'a4', 'generation_meta', '[\"a4\"]'),"
      "('g2', 'a4', 'generation_meta', '[\"a5\"]'), ('g3', 'a6', 'generation_meta', 'broken');"
      "INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) "
      "VALUES ('j', 'g', '{\"references\":[],\"parent_asset_path\":\"a2\"}', 'done', 1, 'p')");
  DeletionPlan p = ok(f.plan());

  std::vector<std::string> expect_ids;
  std::vector<fs::path> expect_files;
  std::uint64_t shared = 0;
  {
    // The inner scope releases the connection before the comparisons that follow.
    auto conn = f.lib.db().lock();
    for (const std::string& id : ids) {
      if (mentioned_literally(conn.conn(), "p", id, f.store(id).string())) {
        ++shared;
        continue;
      }
      expect_ids.push_back(id);
      expect_files.push_back(f.store(id));
      expect_files.push_back(f.thumb(id));
    }
  }
  // Files were added in pairs per asset, so they are sorted into the plan's path order. The digest
  // depends on that order as well.
  std::sort(expect_files.begin(), expect_files.end());
  // A broken record of a6 keeps every other candidate; a6 itself is free.
  EXPECT_EQ(expect_ids, (std::vector<std::string>{"a6"}));
  EXPECT_EQ(p.exclusive_asset_ids, expect_ids);
  EXPECT_EQ(p.files, expect_files);
  EXPECT_EQ(p.preserved_shared_count, shared);
  // Closes the loop: ids, files and counts found by the slow search must also lead to the same
  // confirmation, here with a6 alone exclusive and seven shared.
  EXPECT_EQ(p.confirmation, digest_of("p", expect_ids, expect_files, shared, 0));
}

}  // namespace
}  // namespace lumenarch::core::project_deletion
