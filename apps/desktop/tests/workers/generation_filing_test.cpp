// The filing of produced files on a real migrated library with real PNG and
// MP4 imports, the cloud receipt at a loopback generate-proxy, and the
// prompt-card mirror.
#include "workers/generation_filing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/vocabulary.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "cloud/run_task.hpp"
#include "core/generation/task_queue.hpp"
#include "core/project_canvas/generation_projection.hpp"
#include "core/project_canvas/projection_fixture.hpp"
#include "json/parse.hpp"
#include "shell/credential_store.hpp"
#include "support/cloud_session.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_generate.hpp"
#include "support/images.hpp"
#include "support/results.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"
#include "support/test_support.hpp"

namespace lumenarch::workers {
namespace {

namespace fx = lumenarch::testing::images;
namespace lt = lumenarch::testing;
namespace stdfs = std::filesystem;
using core::generation::GenJob;
using lt::error_text;
using lt::ok;

// Each field that is set has a value of its own, so a mix-up shows in the payload. The lists left
// out, avoid and prefer, must come out there as empty arrays.
records::VisualProfileCapsule capsule() {
  records::VisualProfileCapsule c;
  c.profile_id = "vp-1";
  c.version = 3;
  c.source_scope_hash = "scope";
  c.summary = "calm";
  c.must = {{"palette", "teal", "must"}};
  c.content_themes = {"sea"};
  c.hash = "h-9";
  return c;
}

// The ratio, the video options and the reference nodes are set here and not in the filing, so
// finding them in a payload proves that the stored row was read. The empty reference must survive
// as null.
GenJob stored_job() {
  GenJob j;
  j.id = "J1";
  j.provider = "codex";
  j.status = "running";
  j.prompt = "a boat";
  j.project_id = "p1";
  j.thread_id = "T";
  j.turn_key = "K";
  j.ratio = "16:9";
  j.video_options = json::parse(R"({"duration":5,"fps":24})").value();
  j.reference_node_ids = {"n-1", std::nullopt};
  j.created_at = 10;
  return j;
}

// Files outputs into a temporary library. Each test takes the complete request from filing(),
// changes the fields it is about and passes it to file(), then reads the tables to see what was
// written.
class FilingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project("p1");
    // The thread "T" that the stored job and the filing both name.
    lib.exec("INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at) VALUES "
             "('T', 'p1', 't', 'direct', 1, 1)");
    paths = std::make_shared<const core::library::LibraryPaths>(lib.paths());
    // The library owns the database, so this pointer has an empty deleter; a real one would free
    // the database a second time.
    db = std::shared_ptr<db::DbState>(&lib.db(), [](db::DbState*) {});
    // The outputs get a folder of their own because a successful filing removes the whole folder.
    downloads = lib.src("dl");
    stdfs::create_directories(downloads);
  }

  // Writes a picture into the download folder and returns its path. Another phase gives another
  // picture; the folder must exist, so a test that files twice has to create it again.
  std::string png(const std::string& name, float phase = 0) {
    const stdfs::path p = downloads / name;
    lt::write_file(p, fx::png(fx::scene(32, 24, phase)));
    return p.string();
  }
  std::string mp4(const std::string& name) { return fx::make_clip(downloads / name, "64x48", 0.5).string(); }

  // A request with its optional fields filled in. The ids agree with stored_job(), but that row is
  // not created here: a test that wants its values must store it first.
  GenerationFiling filing(std::vector<std::string> files) {
    GenerationFiling f;
    f.app = &app;
    f.files = std::move(files);
    f.prompt = "a boat";
    f.references = {"/refs/a.png", "/refs/b.png"};
    f.provider = "codex";
    f.download_folder = downloads.string();
    f.applied_prompt = "a boat, calm";
    f.prompt_raw = "boat";
    f.dimension_sources = std::vector<std::string>{"d1"};
    f.session = "S1";
    f.conversation_id = "C1";
    f.submit_id = "sub-1";
    f.project_id = "p1";
    f.visual_profile = capsule();
    f.codex_thread = "ct";
    f.thread_id = "T";
    f.job_id = "J1";
    f.turn_key = "K";
    f.db = db;
    f.paths = paths;
    return f;
  }

  // Runs the filing to its end on the app's runtime, so the tables can be read as soon as this
  // returns.
  Result<std::vector<records::AssetRecord>> file(GenerationFiling f) {
    return cloud::testing::run(app.runtime(), file_generation_outputs(std::move(f)));
  }
  // The payloads in the order they were written, one to a line; the inner query is what fixes that
  // order.
  std::string payloads() {
    return lib.scalar(
        "SELECT group_concat(payload, char(10)) FROM (SELECT payload FROM analyses WHERE kind = 'generation_meta' "
        "ORDER BY rowid)");
  }

  lt::TestLibrary lib;
  lt::TestApp app;
  std::shared_ptr<const core::library::LibraryPaths> paths;
  std::shared_ptr<db::DbState> db;
  stdfs::path downloads;
};

TEST(ProviderLabelTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lumenarch-cloud", "lumenarch-cloud"}, {"lumenarch-cloud-seedance25", "lumenarch-cloud"},
      {"dreamina", "jimeng"},                 {"jimeng", "jimeng"},
      {"codex", "codex"},                     {"openai", "codex"},
      {"Dreamina", "codex"},                  {"", "codex"},
  };
  // Cloud names are matched by their beginning, so "lumenarch-cloud-seedance25" loses its ending.
  // The comparison is case-sensitive, and what is not recognised falls back to "codex", as
  // "Dreamina" and the empty name do.
  for (const auto& [in, out] : cases) EXPECT_EQ(provider_label(in), out) << in;
  // One video is enough to make the whole list a video, and "MP4" counts in capitals too. A name
  // without an extension and an empty list give "image".
  EXPECT_EQ(media_kind({"a.png", "b"}), "image");
  EXPECT_EQ(media_kind({"a.png", "b.MP4"}), "video");
  EXPECT_EQ(media_kind({}), "image");
}

TEST_F(FilingTest, FilesImagesWithTheStoredJobsValues) {
  // The row has to be there before the filing, which looks the job up by its id.
  ok(core::task_queue::upsert_job(lib.db(), stored_job()));
  auto records = ok(file(filing({png("one.png"), png("two.png", 0.5)})));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "one");
  EXPECT_EQ(records[1].name, "two");
  for (const auto& r : records) {
    EXPECT_EQ(r.source, "codex");
    EXPECT_EQ(r.generation_session_id, "S1");
    EXPECT_TRUE(r.store_path && stdfs::is_regular_file(*r.store_path));
  }
  // The ratio, reference_node_ids and video_options come from the stored job, the rest from the
  // request. The profile appears twice: a short reference with id, version and hash, and the full
  // capsule, whose own keys are in camel case.
  const std::string expected =
      R"({"applied_prompt":"a boat, calm","codex_thread":"ct","conversation_id":"C1","dimension_sources":["d1"],)"
      R"("job_id":"J1","media":"image","media_type":"image","prompt":"a boat","prompt_raw":"boat",)"
      R"("provider":"codex","ratio":"16:9","reference_node_ids":["n-1",null],)"
      R"("references":["/refs/a.png","/refs/b.png"],"session_id":"S1","submit_id":"sub-1","thread_id":"T",)"
      R"("turn_key":"K","video_options":{"duration":5,"fps":24},)"
      R"("visual_profile":{"hash":"h-9","profile_id":"vp-1","version":3},)"
      R"("visual_profile_capsule":{"avoid":[],"contentThemes":["sea"],"hash":"h-9",)"
      R"("must":[{"category":"palette","polarity":"must","value":"teal"}],"prefer":[],"profileId":"vp-1",)"
      R"("schemaVersion":1,"sourceScopeHash":"scope","summary":"calm","version":3}})";
  // Both images get the same payload; what tells the rows apart is their asset id.
  EXPECT_EQ(payloads(), expected + "\n" + expected);
  EXPECT_EQ(lib.scalar("SELECT group_concat(asset_id || '/' || provider, ' ') FROM (SELECT * FROM analyses ORDER BY "
                       "rowid)"),
            records[0].id + "/codex " + records[1].id + "/codex");
  // After a complete filing the downloads are no longer needed, as the library has its own copies.
  EXPECT_FALSE(stdfs::exists(downloads));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets WHERE project_id = 'p1'"), 2);
  EXPECT_EQ(lib.scalar("SELECT conversation_id FROM generation_conversations WHERE session_id = 'S1'"), "C1");
}

TEST_F(FilingTest, WithoutAStoredJobTheJobValuesAreEmpty) {
  struct Case {
    const char* name;
    std::function<void(GenerationFiling&)> change;
  };
  // The row of J1 holds a payload that does not read as a job.
  lib.exec("INSERT INTO task_queue (id, kind, payload, status, created_at) VALUES ('J2', 'generation', '{', "
           "'running', 1)");
  const std::vector<Case> cases = {
      {"no job id", [](GenerationFiling& f) { f.job_id.reset(); }},
      {"no row", [](GenerationFiling& f) { f.job_id = "gone"; }},
      {"unreadable row", [](GenerationFiling& f) { f.job_id = "J2"; }},
  };
  // Gives the picture of each case a name of its own.
  int n = 0;
  for (const Case& c : cases) {
    GenerationFiling f = filing({png("x" + std::to_string(n++) + ".png")});
    c.change(f);
    // The provider goes through the label table, so source and payload both say "jimeng".
    f.provider = "dreamina";
    f.visual_profile.reset();
    f.dimension_sources.reset();
    auto records = ok(file(std::move(f)));
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].source, "jimeng");
    auto payload = lib.scalar("SELECT payload FROM analyses WHERE asset_id = '" + records[0].id + "'");
    auto v = json::parse(payload).value();
    const json::Object& o = v.as_object();
    // The keys must be present and hold null. A missing key is not the same thing, and these
    // checks look each one up before testing it.
    EXPECT_TRUE(o.find("ratio")->is_null()) << c.name;
    EXPECT_TRUE(o.find("video_options")->is_null()) << c.name;
    // Unlike the ratio and the video options, the reference nodes become an empty array and not
    // null.
    EXPECT_EQ(json::to_string(*o.find("reference_node_ids")), "[]") << c.name;
    EXPECT_TRUE(o.find("visual_profile")->is_null() && o.find("visual_profile_capsule")->is_null());
    EXPECT_TRUE(o.find("dimension_sources")->is_null());
    EXPECT_EQ(o.find("provider")->as_string(), "jimeng");
    // The filing has removed the folder, and the next case writes its picture there.
    stdfs::create_directories(downloads);
  }
}

// The missing file stands between two good ones. One asset afterwards means that the import
// stopped at the failure: the first file was in already and the third was not tried.
TEST_F(FilingTest, AnImportFailureKeepsTheFolderAndWritesNoRecords) {
  ok(core::task_queue::upsert_job(lib.db(), stored_job()));
  const std::string good = png("good.png");
  const std::string missing = (downloads / "missing.png").string();
  auto out = file(filing({good, missing, png("late.png")}));
  EXPECT_FALSE(out);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);  // the file before the failure stays
  // Analyses, project links and the conversation are written after all the imports, so a failure
  // among these leaves none of them behind.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM generation_conversations"), 0);
  // The downloads stay on disk when the filing fails.
  EXPECT_TRUE(stdfs::exists(good));
}

TEST_F(FilingTest, ADatabaseErrorBeforeAnyImport) {
  // A job that is not found is tolerated, but a failing query is an error. As the lookup comes
  // before the imports, no asset is left behind and the file is untouched.
  lib.exec("DROP TABLE task_queue");
  const std::string f1 = png("one.png");
  EXPECT_EQ(error_text(file(filing({f1}))), "db: no such table: task_queue");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_TRUE(stdfs::exists(f1));
}

TEST_F(FilingTest, ConversationAndLinkFailuresAreOnlyLogged) {
  lib.exec("DROP TABLE generation_conversations");
  // Has to exist before the filing runs, since the messages are logged during it.
  log::Capture capture;
  GenerationFiling f = filing({png("one.png")});
  // No such project exists, so the link fails as well as the conversation, and the two failures
  // must not hide each other.
  f.project_id = "nope";
  auto records = ok(file(std::move(f)));
  ASSERT_EQ(records.size(), 1u);
  // The filing still returns its asset and writes the analysis, as neither failure ends it.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses WHERE kind = 'generation_meta'"), 1);
  EXPECT_TRUE(capture.contains("WARN lumenarch_desktop_lib::core::generation_worker: 记录会话分组失败 session=S1 "
                               "conv=C1: db: no such table: generation_conversations"));
  EXPECT_TRUE(capture.contains(
      "WARN lumenarch_desktop_lib::core::generation_worker: failed to link generated assets to project nope: "
      "not found: project nope"));
}

TEST_F(FilingTest, EmptyFileListAndMissingLinks) {
  // With no files there is nothing to analyse, but the conversation is recorded all the same.
  auto none = ok(file(filing({})));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(lib.scalar("SELECT conversation_id FROM generation_conversations WHERE session_id = 'S1'"), "C1");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses"), 0);

  // No project: no link; no conversation id: no conversation record.
  GenerationFiling f = filing({png("one.png")});
  f.project_id.reset();
  // A new session, because S1 already has its conversation from the first half of the test.
  f.session = "S2";
  f.conversation_id.reset();
  auto one = ok(file(std::move(f)));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM generation_conversations WHERE session_id = 'S2'"), 0);
}

// The cloud receipt: a signed-in client pointed at the fake generate-proxy.
class CloudReceiptTest : public FilingTest {
 protected:
  // The base comes first, as it prepares the library and the folder. The hook notes how many
  // analyses exist when a receipt arrives, which shows later whether the receipt was sent before
  // or after the analysis.
  void SetUp() override {
    FilingTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(lt::sign_in(app, {fake.base_url(), lt::FakeCloud::kPublishableKey}, store));
    gen.script("artifact_received", {lt::FakeGenerateProxy::reply(R"({"status":"ok"})")});
    gen.before("artifact_received", [this] {
      // The hook runs while the fake handles a request, so the list is shared between threads and
      // each access takes the lock.
      std::lock_guard lock(mutex);
      analyses_at_receipt.push_back(lib.count("SELECT COUNT(*) FROM analyses"));
    });
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the lock.
  std::vector<std::int64_t> seen() {
    std::lock_guard lock(mutex);
    return analyses_at_receipt;
  }

  // The order of these members matters: the certificate is made first, the variable then points to
  // it, and the two servers are built on top.
  lt::TestCa ca;
  lt::ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  lt::FakeCloud fake{ca};
  lt::FakeGenerateProxy gen{fake};
  shell::RecordingCredentialStore store;
  std::mutex mutex;
  std::vector<std::int64_t> analyses_at_receipt;
};

TEST_F(CloudReceiptTest, OnlyAFiledCloudVideoWithASubmitIdIsConfirmed) {
  struct Case {
    const char* name;
    std::string provider;
    bool video;
    bool submit;
    bool broken;
    std::size_t receipts;
  };
  // The first case meets all the conditions and the others each break one. It must stay first: the
  // check after the loop expects one analysis at the receipt, and a successful filing before it
  // would raise that count to two.
  const std::vector<Case> cases = {
      {"cloud video", "lumenarch-cloud-seedance25", true, true, false, 1},
      {"cloud image", "lumenarch-cloud", false, true, false, 0},
      {"no submit id", "lumenarch-cloud", true, false, false, 0},
      {"other provider", "jimeng", true, true, false, 0},
      {"failed filing", "lumenarch-cloud", true, true, true, 0},
  };
  // The clip is made once, outside the download folder, so it survives when a filing removes that
  // folder; each case takes a copy.
  const std::string clip = fx::make_clip(lib.src("clip.mp4"), "64x48", 0.5).string();
  int n = 0;
  for (const Case& c : cases) {
    // Needed from the second case on, because a successful filing has removed the folder.
    stdfs::create_directories(downloads);
    const std::string name = "r" + std::to_string(n++);
    std::vector<std::string> files;
    if (c.video) {
      stdfs::copy_file(clip, downloads / (name + ".mp4"));
      files.push_back((downloads / (name + ".mp4")).string());
    } else {
      files.push_back(png(name + ".png"));
    }
    // The bad file comes last, so the video itself is imported before the filing fails, and still
    // no receipt may go out.
    if (c.broken) files.push_back((downloads / "missing.png").string());
    GenerationFiling f = filing(files);
    f.provider = c.provider;
    // No job row is needed here: the receipt depends on the provider, the media and the submit id.
    f.job_id.reset();
    if (!c.submit) f.submit_id.reset();
    f.submit_id = c.submit ? std::optional<std::string>("remote-" + name) : std::nullopt;
    // The fake keeps the requests of all cases, so a case is judged by how many were added.
    const std::size_t before = gen.requests("artifact_received").size();
    auto out = file(std::move(f));
    EXPECT_EQ(static_cast<bool>(out), !c.broken) << c.name;
    auto reqs = gen.requests("artifact_received");
    ASSERT_EQ(reqs.size() - before, c.receipts) << c.name;
    if (c.receipts) {
      // The receipt names the submit id as job_id, which is the id the cloud knows the job by.
      EXPECT_EQ(json::to_string(json::parse(reqs.back().body).value()),
                R"({"action":"artifact_received","job_id":"remote-)" + name + R"("})");
      EXPECT_EQ(out->front().source, "lumenarch-cloud");
      EXPECT_EQ(out->front().ext, "mp4");
    }
  }
  // The receipt came after the analysis of the video was written.
  EXPECT_EQ(seen(), std::vector<std::int64_t>{1});
}

// Works on the canvas tables alone, without files. A prompt card is first created through the
// projection, then update_creative_graph() is called and both the card and the events sent to the
// interface are checked.
class CreativeGraphTest : public core::project_canvas::ProjectionFixture {
 protected:
  // Its project, thread, id and turn key match the projection input of the tests; together the id
  // and the turn key lead to the card "gen-prompt:J:T:0".
  GenJob job() {
    GenJob j;
    j.id = "J";
    j.provider = "codex";
    j.status = "running";
    j.prompt = "a cat";
    j.project_id = "p";
    j.thread_id = "A";
    j.turn_key = "T";
    return j;
  }
  // Reads the card back as "status/session", with "none" when no session is stored.
  std::string status() {
    return lib.scalar("SELECT json_extract(payload_json,'$.status') || '/' || "
                      "COALESCE(json_extract(payload_json,'$.provider_session_id'),'none') FROM canvas_nodes WHERE "
                      "id = 'gen-prompt:J:T:0'");
  }
  lt::TestApp app;
};

TEST_F(CreativeGraphTest, MirrorsTheStatusAndAlwaysTellsTheInterface) {
  core::project_canvas::GenerationProjectionInput in;
  in.project_id = "p";
  in.thread_id = "A";
  in.generation_job_id = "J";
  in.turn_key = "T";
  in.prompt = "a cat";
  in.generation_conversation_id = "conv";
  // The card must exist first, since the mirror updates cards and does not create them.
  ok(core::project_canvas::project_generation_job(lib.db(), in));

  update_creative_graph(app, lib.db(), job(), "querying", std::string("sess"));
  EXPECT_EQ(status(), "querying/sess");
  // No session is given this time, and the one stored before must stay: "failed/sess", not
  // "failed/none".
  update_creative_graph(app, lib.db(), job(), "failed", std::nullopt);
  EXPECT_EQ(status(), "failed/sess");
  GenJob other = job();
  other.turn_key = "none";  // no card: nothing changes, the event goes out all the same
  update_creative_graph(app, lib.db(), other, "done", std::nullopt);
  EXPECT_EQ(status(), "failed/sess");
  const std::string e = "creative://changed ";
  // Three calls give three events in call order, and the last one carries the turn key that has no
  // card.
  EXPECT_EQ(app.events_snapshot(),
            (std::vector<std::string>{
                e + R"({"jobId":"J","projectId":"p","status":"querying","threadId":"A","turnKey":"T"})",
                e + R"({"jobId":"J","projectId":"p","status":"failed","threadId":"A","turnKey":"T"})",
                e + R"({"jobId":"J","projectId":"p","status":"done","threadId":"A","turnKey":"none"})"}));
}

TEST_F(CreativeGraphTest, LeavesAgentJobsAndJobsWithoutAPlaceAlone) {
  core::project_canvas::GenerationProjectionInput in;
  in.project_id = "p";
  in.thread_id = "A";
  in.generation_job_id = "J";
  in.turn_key = "T";
  in.prompt = "a cat";
  in.generation_conversation_id = "conv";
  ok(core::project_canvas::project_generation_job(lib.db(), in));
  // A copy of the state before the calls, to compare as a whole instead of field by field.
  const std::string before = dump();
  // Each change takes away one condition from a job that would otherwise update its card, so each
  // condition is tested by itself. An agent's job is left out even though its place is complete.
  const std::vector<std::function<void(GenJob&)>> changes = {
      [](GenJob& j) { j.internal_agent = true; }, [](GenJob& j) { j.project_id.reset(); },
      [](GenJob& j) { j.thread_id.reset(); }, [](GenJob& j) { j.turn_key.reset(); }};
  for (const auto& change : changes) {
    GenJob j = job();
    change(j);
    update_creative_graph(app, lib.db(), j, "done", std::string("x"));
  }
  EXPECT_EQ(dump(), before);
  // Such a job sends no event either, unlike one that has a place but no card.
  EXPECT_TRUE(app.events_snapshot().empty());
}

TEST_F(CreativeGraphTest, ADatabaseErrorIsLoggedAndTheEventStillGoesOut) {
  // Without the table the card update must fail. The failure is logged and not passed on, so the
  // caller's work continues and the interface is still told.
  lib.exec("DROP TABLE canvas_nodes");
  log::Capture capture;
  update_creative_graph(app, lib.db(), job(), "failed", std::nullopt);
  EXPECT_TRUE(capture.contains("gen: failed to update creative graph for J: db: no such table: canvas_nodes"));
  EXPECT_EQ(app.events_snapshot().size(), 1u);
}

}  // namespace
}  // namespace lumenarch::workers
