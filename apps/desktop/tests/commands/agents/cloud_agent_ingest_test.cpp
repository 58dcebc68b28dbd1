// A finished run's images through the dispatcher: previews that import
// nothing, the whole visible group imported, mapped and certified, its
// repeats and resumes, and the final asset taken once.
#include "commands/agents/cloud_agent_ingest.hpp"

#include <gtest/gtest.h>

#include "commands/agents/cloud_agent_fixture.hpp"
#include "support/images.hpp"

namespace lumenarch::commands::cloud_agent {
namespace {

namespace fx = lumenarch::testing::images;
using core::agent_runs::testing::run;
using lumenarch::testing::FakeAgentRun;

// The source filter leaves out assets the tests add themselves: the fixture's `ref` is stored
// before any test body, yet this count starts at 0. After a two-image ingest it gives 2, where an
// unfiltered count gives 3.
constexpr const char* kAssetCount = "SELECT COUNT(*) FROM assets WHERE source = 'lumenarch-agent'";

std::string image(std::uint8_t shade) { return fx::png(fx::flat(8, 8, shade, 40, 90)); }

class Ingest : public testing::CloudAgentCommands {
 protected:
  // Run R accepted, with `count` visible artifacts a1… (the last one the
  // final result) kept by the fake.
  void accepted_run(std::size_t count, bool project = true, bool thread = true,
                    const std::string& feedback = "accept") {
    // The stored row and the run kept by the fake get the same status and feedback, so a refresh
    // during a command does not change what the test set up.
    records::CloudAgentRun r = run("succeeded");
    r.feedback_action = feedback;
    if (!project) r.project_id.reset();
    if (!thread) {
      // The launch goes together with the thread: a run that still had its launch id would be
      // given a marker and a prompt card by `launched`.
      r.thread_id.reset();
      r.creative_launch_id.reset();
    }
    launched(r);
    FakeAgentRun::Run kept{.status = "succeeded", .feedback = feedback};
    // The shades are 40, 80, 120 and 160 for a1 to a4, so each image has its own bytes and its own
    // hash. The product fits a byte up to i = 6 (240); a seventh would wrap to 24.
    for (std::size_t i = 1; i <= count; ++i)
      kept.artifacts.push_back({.id = "a" + std::to_string(i),
                                .bytes = image(static_cast<std::uint8_t>(i * 40)),
                                .role = i == count ? "final_result" : "stage_result"});
    // Kept so that tests can hash the same bytes the fake serves.
    artifacts = kept.artifacts;
    agent.keep_run("R", kept);
  }
  // Downloads are cached in a folder named after the conversation, not the run. The same path
  // becomes the asset's `origin_path`, which is how `asset_of` finds the asset made from an
  // artifact.
  std::string cache_path(const std::string& id) {
    return (lib.paths().root / "agent-runs" / "C" / (id + ".png")).string();
  }
  std::string asset_of(const std::string& artifact_id) {
    return lib.scalar("SELECT id FROM assets WHERE origin_path = '" + cache_path(artifact_id) + "'");
  }

  std::vector<FakeAgentRun::Artifact> artifacts;
};

TEST_F(Ingest, APreviewVerifiesTheCopyAndImportsNothing) {
  accepted_run(1);
  const std::string expected =
      R"("ok":{"runId":"R","artifactId":"a1","path":")" + cache_path("a1") + R"(","mime":"image/png","sha256":")" +
      FakeAgentRun::sha256_hex(artifacts[0].bytes) + R"(","role":"final_result","index":null,"width":null,"height":null})";
  for (const char* cmd : {"cloud_agent_preview_artifact", "cloud_agent_preview_final"}) {
    SCOPED_TRACE(cmd);
    // Counted anew for each command, since both refresh the run once even when the image is
    // already cached.
    const std::size_t gets = agent.requests("get").size();
    EXPECT_EQ(call(cmd, R"({"runId":"R","artifactId":"a1"})"), expected);
    EXPECT_EQ(agent.requests("get").size(), gets + 1);
  }
  // The second preview found the verified copy: no address, no download.
  EXPECT_EQ(agent.requests("artifact_url").size(), 1u);
  EXPECT_EQ(agent.downloads().size(), 1u);
  // A preview does not confirm receipt to the cloud; that belongs to the ingest commands.
  EXPECT_EQ(agent.received("a1"), 0u);
  EXPECT_EQ(lib.count(kAssetCount), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cloud_agent_artifact_assets"), 0);
  EXPECT_TRUE(app.events_snapshot().empty());
}

TEST_F(Ingest, TheGroupBecomesAssetsOnTheThreadAndIsCertified) {
  accepted_run(2);
  const std::string answer = call("cloud_agent_ingest_artifacts", R"({"runId":"R"})");
  ASSERT_TRUE(answer.starts_with(R"("ok":[)")) << answer;
  const std::string a1 = asset_of("a1");
  const std::string a2 = asset_of("a2");
  // The assets are answered in artifact order, a1 before a2.
  EXPECT_LT(answer.find(R"({"id":")" + a1), answer.find(R"({"id":")" + a2)) << answer;
  EXPECT_EQ(lib.count(kAssetCount), 2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE generation_session_id = 'C'"), 2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets WHERE project_id = 'P' AND asset_id IN ('" + a1 + "','" +
                      a2 + "')"),
            2);
  // The inner query sorts the rows before they are joined into one text. Its `node_id` filter
  // means that a mapping without a canvas node would be missing from the result and fail the
  // comparison.
  EXPECT_EQ(lib.scalar("SELECT group_concat(artifact_id || '=' || asset_id, ' ') FROM (SELECT * FROM "
                       "cloud_agent_artifact_assets WHERE node_id IS NOT NULL ORDER BY artifact_id)"),
            "a1=" + a1 + " a2=" + a2);
  EXPECT_EQ(column("final_asset_id"), a2);
  EXPECT_EQ(lib.scalar("SELECT conversation_id FROM generation_conversations WHERE session_id = 'C'"), "C");
  // The fingerprint names the run once and then each artifact with the hash of its bytes, as in
  // `R:a1:<hash>|a2:<hash>`, so a changed image or a changed group gives another value.
  EXPECT_EQ(column("json_extract(snapshot_json, '$._lumenarchAgentIngestV1.fingerprint')"),
            "R:a1:" + FakeAgentRun::sha256_hex(artifacts[0].bytes) + "|a2:" +
                FakeAgentRun::sha256_hex(artifacts[1].bytes));
  EXPECT_EQ(app.events_snapshot(),
            (std::vector<std::string>{
                "library://assets-changed null",
                R"(creative://changed {"projectId":"P","runId":"R","status":"succeeded","threadId":"T"})"}));
  EXPECT_EQ(agent.received("a1"), 1u);
  EXPECT_EQ(agent.received("a2"), 1u);

  // A repeat finds everything again and confirms again.
  EXPECT_EQ(call("cloud_agent_ingest_artifacts", R"({"runId":"R"})"), answer);
  // Three is `ref` plus the two imported images, so the repeat added none. Confirmations double to
  // two per artifact and the events double to four, while the downloads stay at two because the
  // cached copies serve again.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 3);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cloud_agent_artifact_assets"), 2);
  EXPECT_EQ(column("final_asset_id"), a2);
  EXPECT_EQ(agent.received("a1"), 2u);
  EXPECT_EQ(agent.received("a2"), 2u);
  EXPECT_EQ(agent.downloads().size(), 2u);
  EXPECT_EQ(app.events_snapshot().size(), 4u);
}

TEST_F(Ingest, AnInterruptedGroupResumesFromWhatItMade) {
  accepted_run(4);
  // The first request for a3's address fails and the second gets a working one. The group is
  // handled in order, so a1 and a2 are already assets when the command stops, and a4 has not been
  // asked for.
  agent.script_for("a3", "artifact_url",
                   {{.status = 500, .body = "down"},
                    FakeAgentRun::reply(R"({"url":")" + agent.https_url("/signed/a3.bin") + R"("})")});
  EXPECT_EQ(call("cloud_agent_ingest_artifacts", R"({"runId":"R"})"),
            R"("err":"cloud: 签发 Agent 图片下载地址失败（HTTP 500）")");
  EXPECT_EQ(lib.count(kAssetCount), 2);
  const std::string a1 = asset_of("a1");

  const std::string answer = call("cloud_agent_ingest_artifacts", R"({"runId":"R"})");
  ASSERT_TRUE(answer.starts_with(R"("ok":[{"id":")" + a1 + "\"")) << answer;
  EXPECT_EQ(lib.count(kAssetCount), 4);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cloud_agent_artifact_assets"), 4);
  EXPECT_EQ(column("final_asset_id"), asset_of("a4"));
  // a1 and a2 came from their cached copies.
  EXPECT_EQ(agent.downloads().size(), 4u);
  // The first call asks for a1, a2 and a3 and fails on the last; the second asks for a3 and a4.
  // That makes five addresses for four downloads.
  EXPECT_EQ(agent.requests("artifact_url").size(), 5u);
}

TEST_F(Ingest, WithoutAThreadTheGroupIsWrittenButNotCertified) {
  struct Case {
    const char* name;
    bool project;
    int members;
  } cases[] = {{"project without thread", true, 1}, {"no project", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use run R and artifact a1, so rows left by the first would spoil the counts of
    // the second.
    lib.exec("DELETE FROM cloud_agent_runs; DELETE FROM project_assets; DELETE FROM assets WHERE source = "
             "'lumenarch-agent'");
    accepted_run(1, c.project, false);
    EXPECT_EQ(call("cloud_agent_ingest_artifacts", R"({"runId":"R"})"),
              R"("err":"Agent 产物已写入，但整组持久化确认尚未完成")");
    const std::string a1 = asset_of("a1");
    EXPECT_EQ(lib.count(kAssetCount), 1);
    // The command answers with an error, yet its writes stay: the asset exists and is linked as
    // the final one. What is absent is the artifact mapping, the ingest marker in the snapshot and
    // the events. The asset joins project P when the run has a project, and no project otherwise.
    EXPECT_EQ(column("final_asset_id"), a1);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets WHERE asset_id = '" + a1 + "'"), c.members);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cloud_agent_artifact_assets"), 0);
    EXPECT_EQ(column("json_extract(snapshot_json, '$._lumenarchAgentIngestV1')"), "NULL");
    EXPECT_TRUE(app.events_snapshot().empty());
  }
}

TEST_F(Ingest, ARunSentBackForARetryIsNotIngested) {
  accepted_run(1, true, true, "retry");
  // Both commands refuse on the feedback alone, since the run itself has succeeded. They do so
  // before asking for an address, each with its own message.
  EXPECT_EQ(call("cloud_agent_ingest_artifacts", R"({"runId":"R"})"),
            R"("err":"只有已接受且完成结算的 Agent 会话可以入库")");
  EXPECT_EQ(call("cloud_agent_ingest_final", R"({"runId":"R","artifactId":"a1"})"),
            R"("err":"只有已接受且完成结算的 Agent 最终图可以入库")");
  EXPECT_TRUE(agent.requests("artifact_url").empty());
  EXPECT_EQ(lib.count(kAssetCount), 0);
}

TEST_F(Ingest, AFinalAssetAlreadyLinkedIsReturnedWithoutADownload) {
  accepted_run(1);
  lib.add_asset("F");
  lib.exec("UPDATE cloud_agent_runs SET final_asset_id = 'F'");
  // The fake keeps just a1, so the confirmation for the other id is given a scripted answer. One
  // scripted reply serves both calls.
  agent.script("artifact_received", {FakeAgentRun::reply("{}")});
  // An asset already linked wins over the artifact id in the call: even an id the run does not
  // have is answered with F, and receipt is still confirmed once per call.
  for (const char* id : {"a1", "some-other-artifact"}) {
    SCOPED_TRACE(id);
    const std::string answer = call("cloud_agent_ingest_final", std::string(R"({"runId":"R","artifactId":")") + id + "\"}");
    EXPECT_TRUE(answer.starts_with(R"("ok":{"id":"F",)")) << answer;
  }
  EXPECT_TRUE(agent.requests("artifact_url").empty());
  EXPECT_TRUE(agent.downloads().empty());
  EXPECT_EQ(agent.requests("artifact_received").size(), 2u);
  EXPECT_EQ(lib.count(kAssetCount), 0);
  EXPECT_TRUE(app.events_snapshot().empty());
}

TEST_F(Ingest, AFinalIngestRetriedAfterAFailedLinkMakesNoSecondAsset) {
  accepted_run(2);
  // The feedback changes under the ingest after the refresh, so the link
  // of the imported asset is refused.
  agent.before("artifact_url", [this](const lumenarch::testing::HttpRequest&) {
    lib.exec("UPDATE cloud_agent_runs SET feedback_action = 'retry'");
  });
  EXPECT_EQ(call("cloud_agent_ingest_final", R"({"runId":"R","artifactId":"a1"})"),
            R"("err":"只有已接受且完成结算的 Agent 会话可以关联最终资产")");
  EXPECT_EQ(lib.count(kAssetCount), 1);
  const std::string a1 = asset_of("a1");
  // With the hook gone, the refresh of the next call brings back the accepted feedback from the
  // fake, and the link can succeed.
  agent.before("artifact_url", {});

  const std::string answer = call("cloud_agent_ingest_final", R"({"runId":"R","artifactId":"a1"})");
  EXPECT_TRUE(answer.starts_with(R"("ok":{"id":")" + a1 + "\"")) << answer;
  EXPECT_EQ(lib.count(kAssetCount), 1);
  // The artifact named in the call becomes the final asset, although a1 is a stage result here and
  // a2 has the final role.
  EXPECT_EQ(column("final_asset_id"), a1);
  EXPECT_EQ(lib.scalar("SELECT asset_id FROM cloud_agent_artifact_assets WHERE artifact_id = 'a1'"), a1);
  // One confirmation and one pair of events for two calls: the refused link left the image in the
  // library but was not confirmed as received.
  EXPECT_EQ(agent.received("a1"), 1u);
  EXPECT_EQ(app.events_snapshot(),
            (std::vector<std::string>{
                R"(creative://changed {"projectId":"P","runId":"R","status":"succeeded","threadId":"T"})",
                "library://assets-changed null"}));
}

}  // namespace
}  // namespace lumenarch::commands::cloud_agent
