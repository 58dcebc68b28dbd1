// The merge of a stored run with a newer view, the launch marker and the
// ingest checkpoint's validity, as pure functions of the runs.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core/agent_runs/checkpoint.hpp"
#include "core/agent_runs/run_fixture.hpp"

namespace lumenarch::core::agent_runs {
namespace {

using testing::final_artifact;
using testing::json_of;
using testing::marker;
using testing::run;

// What a merge gave: the fields it decides and the snapshot, or its error.
std::string summary(const Result<CloudAgentRun>& m) {
  // An error takes the place of the fields, so merged and refused rows can share one expected
  // string. Snapshots print with their keys sorted, and the expected texts are written in that
  // order.
  if (!m) return m.error().display();
  return fmt::format("{} feedback={} final={} created={} updated={} {}", m->status, m->feedback_action.value_or("-"),
                     m->final_asset_id.value_or("-"), m->created_at, m->updated_at, json::to_string(m->snapshot));
}

// Parses and prints again, which gives a fixture's text the key order and spacing of a printed
// snapshot.
std::string compact(const std::string& text) { return json::to_string(json_of(text)); }

// A bare member without the outer braces, to be spliced into a snapshot. The fingerprint joins run
// id, artifact id and digest, so it fits run R only while artifact a1 has digest "ab".
const std::string kCheckpoint = R"("_lumenarchAgentIngestV1":{"completedAt":5,"fingerprint":"R:a1:ab","schemaVersion":1})";

// An accepted run with its final asset and one downloaded final artifact.
CloudAgentRun ingested(const std::string& snapshot) {
  // The artifacts come from the snapshot passed in; only the feedback and the final asset are set
  // here.
  CloudAgentRun r = run("succeeded", snapshot);
  r.feedback_action = "accept";
  r.final_asset_id = "F";
  return r;
}

// A stored terminal status holds against a different newer one and keeps its snapshot and feedback
// with it: "failed" with "retry" ignores a newer "running" with "accept". If both statuses are the
// same, the newer snapshot is taken. The update time is the later of the two, so 20 against 30
// gives 30 and 20 against 5 stays 20. Identity and creation time come from the stored run, and a
// changed owner or a second final asset is an error.
TEST(MergeRunRecords, Table) {
  struct Case {
    const char* name;
    CloudAgentRun stored;
    CloudAgentRun newer;
    std::string expected;  // summary(), snapshot as compact text
  };
  // Works on a copy, so each row can name just the fields in which it departs from the fixture's
  // run.
  auto with = [](CloudAgentRun r, const std::function<void(CloudAgentRun&)>& change) {
    change(r);
    return r;
  };
  // The stored marker as the merge writes it: all eleven keys.
  const std::string marked_body =
      R"("_lumenarchProjectAgentLaunchV1":{"input":{"launchId":"L","parentAssetId":null,"parentNodeId":null,)"
      R"("projectId":"P","prompt":"p","provider":"cloud","ratio":null,"referenceAssetIds":["ref"],)"
      R"("referenceNodeIds":[],"threadId":"T","visualProfile":null},"schemaVersion":1})";
  // In the two "no marker" rows both runs have a project or thread that the marker contradicts. A
  // recognised marker would be refused for that, so a merge without error shows it was ignored,
  // and the empty snapshot shows it was not carried over. The stored checkpoint is judged against
  // the merged run: the newer view in "a checkpoint still valid is kept" lacks both final asset
  // and download mark, and the checkpoint holds only because the merge fills them in first. With
  // digest "cd" the fingerprint becomes R:a1:cd, and the checkpoint goes.
  const Case cases[] = {
      {"a stored terminal status and its snapshot stay", run("cancelled", R"({"v":1})"),
       with(run("running", R"({"v":2})"), [](auto& r) { r.updated_at = 30; }),
       R"(cancelled feedback=- final=- created=10 updated=30 {"v":1})"},
      {"the same terminal status takes the newer view", run("cancelled", R"({"v":1})"),
       run("cancelled", R"({"v":2})"), R"(cancelled feedback=- final=- created=10 updated=20 {"v":2})"},
      {"identity and creation time come from the stored run", run("queued"),
       with(run("running"), [](auto& r) { r.intent_prompt = "other"; r.created_at = 99; r.updated_at = 5; }),
       "running feedback=- final=- created=10 updated=20 {}"},
      {"the stored marker is carried into a view without one", run("queued", "{" + marker() + "}"),
       run("running", R"({"v":2})"), "running feedback=- final=- created=10 updated=20 {" + marked_body + R"(,"v":2})"},
      {"a different marker is refused", run("queued", "{" + marker() + "}"), run("running", "{" + marker("q") + "}"),
       "Cloud Agent run R creative parent cannot change after checkpoint"},
      {"a marker with an unknown key is no marker", with(run("queued", "{" + marker("p", R"(,"extra":1)") + "}"),
                                                         [](auto& r) { r.project_id = "Z"; }),
       with(run("running"), [](auto& r) { r.project_id = "Z"; }), "running feedback=- final=- created=10 updated=20 {}"},
      {"a marker of schema version 2 is no marker",
       with(run("queued", "{" + marker("p", "", "2") + "}"), [](auto& r) { r.thread_id = "U"; }),
       with(run("running"), [](auto& r) { r.thread_id = "U"; }), "running feedback=- final=- created=10 updated=20 {}"},
      {"a marker must match the owner columns",
       with(run("queued", "{" + marker() + "}"), [](auto& r) { r.creative_launch_id = "L2"; }),
       with(run("running"), [](auto& r) { r.creative_launch_id = "L2"; }),
       "Cloud Agent run R creative launch checkpoint does not match its owner"},
      {"an owner absent on one side is a change", run("queued"),
       with(run("running"), [](auto& r) { r.thread_id.reset(); }),
       "Cloud Agent run R identity or owner cannot change after checkpoint"},
      {"a second final asset is refused", with(run("succeeded"), [](auto& r) { r.final_asset_id = "F1"; }),
       with(run("succeeded"), [](auto& r) { r.final_asset_id = "F2"; }),
       "Cloud Agent run R final asset cannot change after ingest"},
      {"the stored final asset and feedback survive a view without them",
       with(run("succeeded"), [](auto& r) { r.final_asset_id = "F1"; r.feedback_action = "accept"; }),
       run("succeeded"), "succeeded feedback=accept final=F1 created=10 updated=20 {}"},
      {"a newer feedback wins unless the stored status sticks",
       with(run("failed"), [](auto& r) { r.feedback_action = "retry"; }),
       with(run("running"), [](auto& r) { r.feedback_action = "accept"; }),
       "failed feedback=retry final=- created=10 updated=20 {}"},
      {"a stored download mark fills a null one and a missing artifact is appended",
       run("running", R"({"artifacts":[{"id":"a","downloaded_at":"t1"},{"id":"b","downloaded_at":"t2"},{"id":"c"}]})"),
       run("running", R"({"artifacts":[{"id":"a","downloaded_at":null,"v":2}]})"),
       R"(running feedback=- final=- created=10 updated=20 {"artifacts":[{"downloaded_at":"t1","id":"a","v":2},{"downloaded_at":"t2","id":"b"}]})"},
      {"the newer view's own mark wins", run("running", R"({"artifacts":[{"id":"a","downloaded_at":"old"}]})"),
       run("running", R"({"artifacts":[{"id":"a","downloaded_at":"new"}]})"),
       R"(running feedback=- final=- created=10 updated=20 {"artifacts":[{"downloaded_at":"new","id":"a"}]})"},
      {"an empty stored artifact list gives the view one", run("running", R"({"artifacts":[]})"),
       run("running", R"({"run":{}})"), R"(running feedback=- final=- created=10 updated=20 {"artifacts":[],"run":{}})"},
      {"a checkpoint still valid is kept", ingested("{" + kCheckpoint + R"(,"artifacts":[)" + final_artifact() + "]}"),
       with(ingested(R"({"artifacts":[)" + final_artifact("a1", "ab", "null") + "]}"), [](auto& r) { r.final_asset_id.reset(); }),
       R"(succeeded feedback=accept final=F created=10 updated=20 {")" + kCheckpoint.substr(1) + R"(,"artifacts":[)" +
           compact(final_artifact()) + "]}"},
      {"a checkpoint whose digest changed is dropped",
       ingested("{" + kCheckpoint + R"(,"artifacts":[)" + final_artifact() + "]}"),
       ingested(R"({"artifacts":[)" + final_artifact("a1", "cd") + "]}"),
       R"(succeeded feedback=accept final=F created=10 updated=20 {"artifacts":[)" + compact(final_artifact("a1", "cd")) +
           "]}"},
      {"a view's own checkpoint is never taken", run("running"), run("running", "{" + kCheckpoint + "}"),
       "running feedback=- final=- created=10 updated=20 {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CloudAgentRun stored = c.stored, newer = c.newer;
    // For artifacts stored as a, b and c against a view with only a: a has a null mark and takes
    // "t1", b is appended because it was downloaded, and c is left out because it carries no mark.
    // Losing b would lose the record of its download.
    EXPECT_EQ(summary(merge_run_records(c.stored, c.newer)), c.expected);
    // The merge must build its result apart from its input, so the stored run's snapshot has to
    // read the same afterwards.
    EXPECT_EQ(json::to_string(c.stored.snapshot), json::to_string(stored.snapshot));
  }
}

// Fields left unset are written as null rather than omitted, since the marker carries a fixed set
// of keys.
TEST(LaunchMarker, WrittenWithEveryKeyAndReadBack) {
  records::ProjectAgentLaunchInput in;
  in.project_id = "P";
  in.thread_id = "T";
  in.launch_id = "L";
  in.prompt = "p";
  in.provider = "cloud";
  in.reference_asset_ids = {"ref"};
  // An empty entry in the list is written as null and keeps its place; dropping it would shift the
  // entries after it.
  in.reference_node_ids = {std::nullopt};
  // The snapshot already has a member, which must still be there once the marker is added.
  json::Value snapshot = json_of(R"({"run":{}})");
  ASSERT_TRUE(write_launch_marker(snapshot, in));
  EXPECT_EQ(json::to_string(snapshot),
            R"({"_lumenarchProjectAgentLaunchV1":{"input":{"launchId":"L","parentAssetId":null,"parentNodeId":null,)"
            R"("projectId":"P","prompt":"p","provider":"cloud","ratio":null,"referenceAssetIds":["ref"],)"
            R"("referenceNodeIds":[null],"threadId":"T","visualProfile":null},"schemaVersion":1},"run":{}})");
  auto back = read_launch_marker(snapshot);
  ASSERT_TRUE(back);
  // Writing what was read into a fresh snapshot must give the same text, which checks every field
  // of the round trip without naming each one.
  json::Value again = json_of(R"({"run":{}})");
  ASSERT_TRUE(write_launch_marker(again, *back));
  EXPECT_EQ(json::to_string(again), json::to_string(snapshot));
  // The marker is a member of an object, so a snapshot that is an array is refused with an error.
  json::Value list = json_of("[]");
  EXPECT_EQ(write_launch_marker(list, in).error().display(), "Agent snapshot must be a JSON object");
}

// The fingerprint is the run id followed by id:digest pairs, sorted and joined with "|". The event
// lists b, a, b, which gives "R:a:x|b:y": b counts once and the listed order has no influence. One
// visible artifact with an empty digest voids the whole fingerprint instead of being left out,
// since a shorter one would hide that something is missing.
TEST(IngestFingerprint, Table) {
  // Ends inside the open artifacts array, so each row that uses it must close both the array and
  // the object with "]}".
  const std::string listed =
      R"({"events":[{"type":"result.ready","seq":1,"display_payload":{"selectionVersion":1,)"
      R"("visibleArtifactIds":["b","a","b"]}}],"artifacts":[)";
  struct Case {
    const char* name;
    std::string snapshot;
    std::optional<std::string> expected;
  } cases[] = {
      {"sorted, an id listed twice counted once",
       listed + R"({"id":"a","role":"stage_result","mime":"image/png","sha256":"x"},)"
                R"({"id":"b","role":"stage_result","mime":"image/png","sha256":"y"}]})",
       "R:a:x|b:y"},
      {"an empty digest gives none",
       listed + R"({"id":"a","role":"stage_result","mime":"image/png","sha256":"x"},)"
                R"({"id":"b","role":"stage_result","mime":"image/png","sha256":""}]})",
       std::nullopt},
      {"nothing visible gives none", R"({"artifacts":[{"id":"a","role":"slice_screenshot","mime":"image/png",)"
                                     R"("sha256":"x"}]})",
       std::nullopt},
      {"no artifacts array gives none", R"({"artifacts":{}})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ingest_fingerprint(run("succeeded", c.snapshot)), c.expected) << c.name;
}

// Most rows start from the valid case and spoil one condition, so a failure points to the rule
// concerned. A checkpoint needs a succeeded and accepted run, a final asset, a downloaded
// artifact, and a fingerprint equal to the one the run gives now. Its numbers are strict as well:
// completedAt must be an integer within signed 64 bits, where 9223372036854775808 is 2^63 and one
// too many, and schemaVersion must be the number 1, not the text "1".
TEST(IngestCheckpointValid, Table) {
  // The default artifact is a1 with digest "ab" and a download mark, matching the fingerprint in
  // the valid candidate.
  const std::string downloaded = R"({"artifacts":[)" + final_artifact() + "]}";
  const std::string valid = R"({"schemaVersion":1,"fingerprint":"R:a1:ab","completedAt":5})";
  auto accepted = [](const std::string& snapshot) { return ingested(snapshot); };
  struct Case {
    const char* name;
    CloudAgentRun run;
    // Passed to the check on its own; the run's snapshot does not contain it.
    std::string candidate;
    bool expected;
  };
  // The feedback column stays empty here, so the accept can only come from the snapshot. This
  // check takes it from there, unlike link_final_asset, which insists on the column.
  CloudAgentRun by_snapshot = run("succeeded", R"({"run":{"result_feedback_action":"accept"},"artifacts":[)" +
                                                   final_artifact() + "]}");
  by_snapshot.final_asset_id = "F";
  // The artifact and the final asset stay valid, so the "retry" alone has to make the checkpoint
  // invalid.
  CloudAgentRun retried = accepted(downloaded);
  retried.feedback_action = "retry";
  CloudAgentRun no_final = accepted(downloaded);
  no_final.final_asset_id.reset();
  const Case cases[] = {
      {"valid", accepted(downloaded), valid, true},
      {"feedback read from the snapshot when the column is empty", by_snapshot, valid, true},
      {"completedAt 1.5", accepted(downloaded), R"({"schemaVersion":1,"fingerprint":"R:a1:ab","completedAt":1.5})",
       false},
      {"completedAt beyond i64", accepted(downloaded),
       R"({"schemaVersion":1,"fingerprint":"R:a1:ab","completedAt":9223372036854775808})", false},
      {"schemaVersion \"1\"", accepted(downloaded), R"({"schemaVersion":"1","fingerprint":"R:a1:ab","completedAt":5})",
       false},
      {"another fingerprint", accepted(downloaded), R"({"schemaVersion":1,"fingerprint":"R:a1:cd","completedAt":5})",
       false},
      {"feedback retry", retried, valid, false},
      {"no final asset", no_final, valid, false},
      {"not downloaded", accepted(R"({"artifacts":[)" + final_artifact("a1", "ab", "null") + "]}"), valid, false},
      {"not succeeded", [&] { CloudAgentRun r = accepted(downloaded); r.status = "running"; return r; }(), valid,
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(ingest_checkpoint_valid(c.run, json_of(c.candidate)), c.expected) << c.name;
}

}  // namespace
}  // namespace lumenarch::core::agent_runs
