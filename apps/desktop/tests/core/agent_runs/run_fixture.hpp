#pragma once
// Runs of the mirror for the agent-run tests: run R of conversation C and
// skill S, owned by project P, thread T and launch L, created at 10 and
// updated at 20, with the snapshot given as JSON text.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/cloud_agent_run.hpp"

namespace lumenarch::core::agent_runs::testing {

inline json::Value json_of(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

inline records::CloudAgentRun run(const std::string& status, const std::string& snapshot = "{}") {
  records::CloudAgentRun r;
  r.run_id = "R";
  r.conversation_id = "C";
  r.skill_id = "S";
  r.status = status;
  r.intent_prompt = "make a poster";
  r.reference_asset_ids = {"ref"};
  r.project_id = "P";
  r.thread_id = "T";
  r.creative_launch_id = "L";
  r.snapshot = json_of(snapshot);
  r.created_at = 10;
  r.updated_at = 20;
  return r;
}

// The launch marker of launch L in P/T, as a member text of a snapshot.
inline std::string marker(const std::string& prompt = "p", const std::string& extra = "",
                          const std::string& version = "1") {
  return fmt::format(
      R"("_lumenarchProjectAgentLaunchV1":{{"schemaVersion":{},"input":{{"projectId":"P","threadId":"T",)"
      R"("launchId":"L","prompt":"{}","provider":"cloud","referenceAssetIds":["ref"]{}}}}})",
      version, prompt, extra);
}

// One visible final artifact with its digest and download mark.
inline std::string final_artifact(const std::string& id = "a1", const std::string& sha = "ab",
                                  const std::string& downloaded = R"("t1")") {
  return fmt::format(R"({{"id":"{}","role":"final_result","mime":"image/png","sha256":"{}","downloaded_at":{}}})", id,
                     sha, downloaded);
}

// Stores `r` as a new row, its snapshot as compact text unless `snapshot_text`
// is given.
inline void insert_run(db::DbState& db, const records::CloudAgentRun& r, const std::string& snapshot_text = "") {
  std::string refs = "[";
  for (const auto& id : r.reference_asset_ids) refs += (refs.size() > 1 ? ",\"" : "\"") + id + "\"";
  refs += "]";
  auto conn = db.lock();
  auto done = conn->execute(
      "INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, reference_asset_ids, "
      "project_id, snapshot_json, feedback_action, final_asset_id, created_at, updated_at, thread_id, "
      "creative_launch_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
      r.run_id, r.conversation_id, r.skill_id, r.status, r.intent_prompt, refs, r.project_id,
      snapshot_text.empty() ? json::to_string(r.snapshot) : snapshot_text, r.feedback_action, r.final_asset_id,
      r.created_at, r.updated_at, r.thread_id, r.creative_launch_id);
  ASSERT_TRUE(done) << done.error().display();
}

}  // namespace lumenarch::core::agent_runs::testing
