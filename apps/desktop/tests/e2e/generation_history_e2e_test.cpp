// Recent generation sessions and the library's generation history and group
// commands through the bridge, on rows planted in the launched program's
// library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/generation/gen_job.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/images.hpp"
#include "support/library_app.hpp"
#include "support/test_db.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
using core::generation::GenJob;
namespace fx = lumenarch::testing::images;

// Checks which finished jobs are offered as recent sessions, how their turns and references are
// put together, and how assets are grouped by the sessions that made them. Rows are written
// straight into the launched program's database and then read back through bridge commands, so no
// generation runs. A job row in the task queue and the metadata records of its outputs are
// separate sources, and the tests let them disagree or leave one out to show which is used. This
// builder fills only the fields a plain finished job needs.
GenJob job(std::string id, std::int64_t created_at, std::string media = "image") {
  GenJob j;
  j.id = std::move(id);
  j.provider = "codex";
  j.status = "done";
  j.prompt = "p";
  j.media = std::move(media);
  j.created_at = created_at;
  return j;
}

// The row's status is set apart from the one inside the payload, which stays "done" from the
// builder; a row can thus be cancelled or running with a finished-looking payload. Without an
// explicit payload the job's own JSON is stored, and an explicit one allows text that can't be
// parsed.
void plant(LibraryApp& app, const GenJob& j, const std::string& status, const std::string& kind = "generation",
           std::optional<std::string> payload = std::nullopt, std::optional<std::string> error = std::nullopt) {
  app.sql(fmt::format(
      "INSERT INTO task_queue (id, kind, payload, status, error, created_at) VALUES ({}, {}, {}, {}, {}, {})",
      sql_text(j.id), sql_text(kind), sql_text(payload.value_or(j.to_json())), sql_text(status),
      error ? sql_text(*error) : std::string("NULL"), j.created_at));
}

// An output asset stored at /out/<id>.png, filed for the job and session.
void output(LibraryApp& app, const std::string& id, const std::string& payload, std::int64_t at) {
  // Argument 0 is the id already quoted for SQL, while argument 1 is the bare id set inside longer
  // literals, so ids passed here must not contain quotes. The time given goes to the metadata
  // record; the asset's own creation time is fixed at 1.
  app.sql(fmt::format("INSERT INTO assets (id, name, store_path, created_at) VALUES ({0}, {0}, '/out/{1}.png', 1);"
                      "INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('an-{1}', {0}, "
                      "'generation_meta', {2}, {3})",
                      sql_text(id), id, sql_text(payload), at));
}

// An answer that isn't an array gives an empty list, so a failed call shows up as a mismatch in
// the caller's comparison.
std::vector<std::string> entry_ids(const Answer& a) {
  std::vector<std::string> out;
  if (!a.value.is_array()) return out;
  for (const auto& e : a.value.as_array()) out.push_back(e.as_object().find("id")->as_string());
  return out;
}

TEST(RecentGenSessionsE2E, ListingRulesAndTheEntryForm) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  Answer empty = app.call("recent_gen_sessions");
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.json, "[]");

  // The only asset stored under /refs, so it is the one that the reference paths below can resolve
  // to.
  app.sql("INSERT INTO assets (id, name, store_path, created_at) VALUES ('ref', 'ref', '/refs/r.png', 1)");
  GenJob with_session = job("with-session", 10);
  with_session.session_id = "S";
  GenJob sibling = job("sibling", 11);
  sibling.session_id = "S";
  GenJob no_session = job("found-session", 12);  // its session is in its outputs' records
  GenJob failed = job("failed", 13);
  GenJob cancelled_image = job("cancelled-image", 14);
  GenJob video = job("cancelled-video", 15, "video");
  // One path has no asset and the other is named twice. The unknown one is dropped and the repeat
  // is kept, which makes two reference assets.
  video.references = {"/refs/r.png", "/refs/none.png", "/refs/r.png"};
  video.session_id = "S";
  GenJob agent = job("agent", 16);
  agent.internal_agent = true;
  // Of these eleven rows five are listed. The cancelled image, the internal agent's job, the
  // running and queued ones, the thumbnail task and the unreadable payload are left out, while the
  // failed job and the cancelled video stay.
  plant(app, with_session, "done");
  plant(app, sibling, "done");
  plant(app, no_session, "done");
  plant(app, failed, "failed", "generation", std::nullopt, std::string("boom"));
  plant(app, cancelled_image, "cancelled");
  plant(app, video, "cancelled");
  plant(app, agent, "done");
  plant(app, job("running", 17), "running");
  plant(app, job("queued", 18), "queued");
  plant(app, job("thumb", 19), "done", "thumbnail");
  plant(app, job("unreadable", 20), "done", "generation", std::string("{"));

  // The first two records belong to one session and give its two turns. The third is the only
  // place that ties "found-session" to session F, since that job's payload names no session.
  output(app, "o1", R"({"session_id":"S","job_id":"with-session","prompt":"first","references":["/refs/r.png"]})", 1);
  output(app, "o2", R"({"session_id":"S","job_id":"sibling","prompt":"second"})", 2);
  output(app, "o3", R"({"session_id":"F","job_id":"found-session","prompt":"third"})", 3);
  // A damaged record of the same kind does not break the look-ups.
  output(app, "o4", "{damaged", 4);

  Answer a = app.call("recent_gen_sessions");
  ASSERT_TRUE(a.ok) << a.error;
  // Newest first by creation time: 15, 13, 12, 11, 10.
  EXPECT_EQ(entry_ids(a), (std::vector<std::string>{"cancelled-video", "failed", "found-session", "sibling",
                                                    "with-session"}));
  const json::Array& entries = a.value.as_array();
  // The two jobs of one session carry the same whole history.
  EXPECT_EQ(json::to_string(*entries[3].as_object().find("turns")),
            json::to_string(*entries[4].as_object().find("turns")));
  EXPECT_EQ(entries[4].as_object().find("turns")->as_array().size(), 2u);
  // This job's payload has no references of its own; the single asset comes from the path in its
  // session's first output record.
  EXPECT_EQ(entries[4].as_object().find("ref_assets")->as_array().size(), 1u);
  const json::Object& found = entries[2].as_object();
  EXPECT_EQ(found.find("session_id")->as_string(), "F");
  EXPECT_EQ(found.find("turns")->as_array().size(), 1u);
  // A video answers its own references, each found path as often as named.
  const json::Array& video_refs = entries[0].as_object().find("ref_assets")->as_array();
  ASSERT_EQ(video_refs.size(), 2u);
  EXPECT_EQ(video_refs[0].as_object().find("id")->as_string(), "ref");

  // The failed job without outputs or session, all 21 keys in order.
  Answer one = app.call("recent_gen_sessions", R"({"limit":2})");
  ASSERT_TRUE(one.ok) << one.error;
  const std::string text = one.json;
  // With a limit of 2 the failed job is the last entry, so the text from here to the end is that
  // one object and the closing bracket.
  const std::size_t start = text.find(R"({"id":"failed")");
  ASSERT_NE(start, std::string::npos) << text;
  EXPECT_EQ(text.substr(start),
            R"({"id":"failed","media":"image","video_options":null,"submit_id":null,"provider":"codex",)"
            R"("status":"failed","prompt":"p","error":"boom","session_id":null,"conversation_id":null,)"
            R"("thread_id":null,"creative_session_id":null,"turn_key":null,"project_id":null,"ratio":null,)"
            R"("visual_profile":null,"references":[],"reference_node_ids":[],"created_at":13,"turns":[],)"
            R"("ref_assets":[]}])");
}

TEST(RecentGenSessionsE2E, LimitClampsAndTheRowWindow) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  std::string values;
  // Creation times run from 1 to 150, so "j150" is the newest. There are more rows than the
  // largest allowed limit, so that the cap can be seen. All go in with one INSERT, hence the comma
  // before every tuple but the first.
  for (int i = 1; i <= 150; ++i) {
    GenJob j = job(fmt::format("j{:03}", i), i);
    values += fmt::format("{}({}, 'generation', {}, 'done', {})", i > 1 ? "," : "", sql_text(j.id),
                          sql_text(j.to_json()), i);
  }
  app.sql("INSERT INTO task_queue (id, kind, payload, status, created_at) VALUES " + values);
  // An absent or null limit means 30. Numbers outside the range are pulled in, not refused: 0 and
  // -7 become 1, and 500 becomes 100.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"{}", 30}, {R"({"limit":null})", 30}, {R"({"limit":0})", 1}, {R"({"limit":-7})", 1},
      {R"({"limit":2})", 2}, {R"({"limit":57})", 57}, {R"({"limit":500})", 100},
  };
  for (const auto& [args, n] : cases) {
    Answer a = app.call("recent_gen_sessions", args);
    ASSERT_TRUE(a.ok) << args << a.error;
    auto ids = entry_ids(a);
    ASSERT_EQ(ids.size(), n) << args;
    EXPECT_EQ(ids.front(), "j150") << args;
  }
  // Unlike a number out of range, a value that isn't a 64-bit signed integer is refused. The last
  // one is 2 to the power 63, one more than such an integer can hold.
  for (const char* bad : {R"({"limit":"3"})", R"({"limit":1.5})", R"({"limit":9223372036854775808})"}) {
    Answer a = app.call("recent_gen_sessions", bad);
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_TRUE(a.error.starts_with("invalid args `limit` for command `recent_gen_sessions`")) << a.error;
  }

  // Only the 200 newest rows count: 200 newer running rows hide every done job.
  values.clear();
  // Times 1001 to 1200 are all later than those of the finished jobs, and the "r" prefix keeps the
  // ids apart. The window is cut before the status is looked at, so these rows use it up although
  // none of them can be listed.
  for (int i = 1; i <= 200; ++i) {
    GenJob j = job(fmt::format("r{:03}", i), 1000 + i);
    values += fmt::format("{}({}, 'generation', {}, 'running', {})", i > 1 ? "," : "", sql_text(j.id),
                          sql_text(j.to_json()), 1000 + i);
  }
  app.sql("INSERT INTO task_queue (id, kind, payload, status, created_at) VALUES " + values);
  Answer hidden = app.call("recent_gen_sessions", R"({"limit":100})");
  ASSERT_TRUE(hidden.ok) << hidden.error;
  EXPECT_EQ(hidden.json, "[]");
}

// The answer for an asset without a generation session, and also for one outside the requested
// project. All keys are present, with null or empty values, and it is a successful reply.
constexpr const char* kEmptyHistory =
    R"({"session_id":null,"media":"image","video_options":null,"ratio":null,"turns":[],"references":[],)"
    R"("provider":null,"visual_profile":null})";

TEST(GenerationHistoryE2E, HistoryGroupsAndRestrictions) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_project("P", "P");
  app.add_asset({.id = "imported", .name = "imported", .created_at = 1});
  // Sessions S1 and S2 are tied to conversation C below, which puts a1 and a2 in one group; S3 has
  // no such row, so a3 stands alone. Only a1 is a member of the project, which is what the
  // restricted calls depend on.
  app.add_asset({.id = "a1", .name = "a1", .created_at = 2, .session = "S1"});
  app.add_asset({.id = "a2", .name = "a2", .created_at = 3, .session = "S2"});
  app.add_asset({.id = "a3", .name = "a3", .created_at = 4, .session = "S3"});
  app.add_asset({.id = "hidden", .name = "hidden", .created_at = 5, .session = "S1", .hidden = true});
  app.add_to_project("P", "a1");
  app.sql("INSERT INTO generation_conversations (session_id, conversation_id, created_at) VALUES ('S1', 'C', 1), "
          "('S2', 'C', 1)");
  // Gives each asset a path made from its id, so the image lists can be written out in full and
  // "/out/a2.png" can serve as a reference to a2.
  app.sql("UPDATE assets SET store_path = '/out/' || id || '.png'");
  // An annotation export named as a reference.
  const auto folder = app.app_data() / "annotations";
  std::filesystem::create_directories(folder);
  write_file(folder / "01EXPORT.png", fx::png(fx::flat(6, 4, 1, 2, 3)));
  // The JSON beside the picture shares its base name, and the name inside it is what the reference
  // is expected to carry.
  write_file(folder / "01EXPORT.json", R"({"name":"marked"})");
  const std::string exported = (folder / "01EXPORT.png").string();
  // Both records have the same session, prompt and turn key, so their two outputs must come back
  // as one turn with two images.
  app.sql(fmt::format("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('m1', 'a1', "
                      "'generation_meta', {}, 1), ('m2', 'hidden', 'generation_meta', {}, 2)",
                      sql_text(R"({"session_id":"S1","prompt":"cat","turn_key":"K","provider":"codex",)"
                               R"("references":[")" + exported + R"(","/out/a2.png"]})"),
                      sql_text(R"({"session_id":"S1","prompt":"cat","turn_key":"K"})")));

  Answer imported = app.call("generation_history", R"({"assetId":"imported"})");
  ASSERT_TRUE(imported.ok) << imported.error;
  EXPECT_EQ(imported.json, kEmptyHistory);
  // a2 does have a session, but it isn't in the project, so the answer is the same empty one.
  Answer outside = app.call("generation_history", R"({"assetId":"a2","projectId":"P"})");
  EXPECT_EQ(outside.json, kEmptyHistory);

  Answer h = app.call("generation_history", R"({"assetId":"a1","projectId":null})");
  ASSERT_TRUE(h.ok) << h.error;
  const json::Object& o = h.value.as_object();
  EXPECT_EQ(o.find("session_id")->as_string(), "S1");
  const json::Array& turns = o.find("turns")->as_array();
  ASSERT_EQ(turns.size(), 1u);
  // Without a project the hidden asset's output still belongs to the turn.
  EXPECT_EQ(json::to_string(*turns[0].as_object().find("images")), R"(["/out/a1.png","/out/hidden.png"])");
  const json::Array& refs = o.find("references")->as_array();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].as_object().find("name")->as_string(), "marked");
  EXPECT_EQ(refs[1].as_object().find("id")->as_string(), "a2");
  EXPECT_FALSE(o.contains("dimension_assets"));
  // In the project only its members count: the hidden output and a2 are out.
  Answer in_p = app.call("generation_history", R"({"assetId":"a1","projectId":"P"})");
  ASSERT_TRUE(in_p.ok) << in_p.error;
  EXPECT_EQ(json::to_string(*in_p.value.as_object().find("turns")->as_array()[0].as_object().find("images")),
            R"(["/out/a1.png"])");
  EXPECT_EQ(in_p.value.as_object().find("references")->as_array().size(), 1u);

  Answer groups = app.call("list_generation_groups", R"({"assetIds":["a1","a2","a3","hidden","imported","zz"]})");
  ASSERT_TRUE(groups.ok) << groups.error;
  const json::Object& g = groups.value.as_object();
  // Six ids were asked for, but the hidden, the imported and the unknown one get no key at all,
  // not an empty group.
  EXPECT_EQ(g.size(), 3u);
  EXPECT_EQ(ids_of(*g.find("a1")), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(ids_of(*g.find("a2")), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(ids_of(*g.find("a3")), (std::vector<std::string>{"a3"}));
  EXPECT_EQ(app.call("list_generation_groups", R"({"assetIds":[]})").json, "{}");
  EXPECT_EQ(app.call("list_generation_group", R"({"assetId":"hidden"})").json, "[]");
  // Here a2 itself is outside the project, yet its group is still found and then cut down to the
  // members in the project. The history command above answers the same pair with nothing.
  EXPECT_EQ(ids_of(app.call("list_generation_group", R"({"assetId":"a2","projectId":"P"})").value),
            (std::vector<std::string>{"a1"}));

  EXPECT_EQ(app.call("generation_history", "{}").error,
            "invalid args `assetId` for command `generation_history`: command generation_history missing required "
            "key assetId");
  EXPECT_FALSE(app.call("list_generation_groups", R"({"assetIds":"a1"})").ok);
}

}  // namespace
}  // namespace lumenarch::e2e
