// Source keys, generation turns read from stored payloads, history ids and
// node keys, over in-memory sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/canvas_migrate/source_records.hpp"
#include "core/canvas_migrate/fixture.hpp"

namespace lumenarch::core::canvas_migrate {
namespace {

using test::parse;

// The payload text is parsed here, so the item holds a JSON value and not the string. The time
// defaults to 0 because most cases do not look at it.
GenerationItem item(std::string id, std::string asset, std::string_view payload, std::int64_t at = 0) {
  return GenerationItem{std::move(id), std::move(asset), parse(payload), at};
}

TEST(CanvasMigrateSourceKeys, SplitAtTheFirstColon) {
  struct Case {
    const char* name;
    std::string key;
    std::string kind;
    std::string id;
  };
  // A key without a colon gets the kind "generation", while a key that starts with a colon keeps
  // its empty kind. So ":x" gives "" and "x", and "abc" gives "generation" and "abc": the missing
  // colon brings in the default, not the empty text before it.
  const std::vector<Case> cases = {
      {"further colons stay in the id", "generation:a:b", "generation", "a:b"},
      {"no colon is a generation id", "abc", "generation", "abc"},
      {"agent", "agent:r1", "agent", "r1"},
      {"empty kind", ":x", "", "x"},
  };
  for (const Case& c : cases) {
    const auto [kind, id] = split_source_key(c.key);
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
}

// The literals pin the id format itself. Other tests here build their expected ids by calling
// stable_id, so they would go on passing if the digest or prefix changed; this one would not.
TEST(CanvasMigrateSourceKeys, HistoryIdsAreFixedDigests) {
  // Digests worked out apart from the program.
  EXPECT_EQ(stable_id("job", "abc"), "history-job-3997624cb77aa93f1c32fe3e");
  EXPECT_EQ(stable_id("thread", "generation:c1"), "history-thread-29b0b18f2ba0031238e130b2");
  EXPECT_EQ(stable_id("agent-launch", "r1"), "history-agent-launch-016c0974e708f8d655e09182");
  // 8 for "history-", 12 for "agent-launch", 1 for the dash and 24 hex digits make 45.
  EXPECT_EQ(stable_id("agent-launch", "r1").size(), 45u);
  // The kind is part of the id, so a job and a turn derived from the same text get different ids.
  EXPECT_NE(stable_id("job", "abc"), stable_id("turn", "abc"));
}

TEST(CanvasMigrateSourceKeys, LookupsByKeyAndMissingSources) {
  SourceInventory inv;
  // One item with one reference is estimated at 3 nodes below: prompt, reference and output.
  inv.generation_sources["x"] = GenerationSource{.id = "x", .items = {item("i", "a", R"({"references":["r"]})")},
                                                 .project_id = "P", .created_at = 50};
  // Two references and a final asset give 5 nodes: the two a bare run has, one for each reference
  // and one for the final asset.
  inv.agent_sources["r"] = AgentSource{.run_id = "r", .reference_asset_ids = {"a", "b"}, .final_asset_id = "f",
                                       .created_at = 70};
  EXPECT_EQ(source_created_at(inv, "generation:x"), 50);
  // The bare key reaches the same source as "generation:x", by the default kind of
  // split_source_key.
  EXPECT_EQ(source_created_at(inv, "x"), 50);
  EXPECT_EQ(source_project_id(inv, "generation:x"), "P");
  EXPECT_EQ(estimated_node_count(inv, "generation:x"), 3u);
  EXPECT_EQ(source_created_at(inv, "agent:r"), 70);
  EXPECT_EQ(estimated_node_count(inv, "agent:r"), 5u);
  // "agent" selects the runs alone; every other kind the conversations.
  EXPECT_EQ(source_created_at(inv, "agent:x"), 0);
  // A missing source is no error: its time reads as 0, its project as nullopt and its node count
  // as 0. A time of 0 therefore does not tell a missing source from one whose created_at is 0.
  EXPECT_EQ(source_project_id(inv, "agent:x"), std::nullopt);
  EXPECT_EQ(estimated_node_count(inv, "agent:x"), 0u);
  EXPECT_EQ(source_created_at(inv, "other:x"), 50);
  // The find functions take the id without its kind, and each looks in its own map: "r" is
  // present, but only among the agent sources.
  EXPECT_EQ(find_generation_source(inv, "r"), nullptr);
  EXPECT_EQ(find_agent_source(inv, "r")->final_asset_id, "f");
}

// Items are grouped by the trimmed turn_key if there is one, else by job_id, else by session,
// prompt and applied prompt joined with NUL bytes. The turn's texts come from its first item, and
// output assets are added in item order without repeats, so a1, a2, a1 becomes a1, a2.
TEST(CanvasMigrateTurns, ItemsMergeIntoTurns) {
  struct Case {
    const char* name;
    std::vector<GenerationItem> items;
    // turn key, job id, prompt, applied prompt, provider, outputs
    std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string, std::vector<std::string>>> turns;
  };
  using std::string_literals::operator""s;
  // In the session case i1 and i2 both trim to "s", "p", "ap" and share a turn. i3 has no applied
  // prompt, so its prompt stands in for it and the key ends in "other" twice. Without a usable job
  // id (the number 7 does not count as one) the id is hashed from the first item's id. The s
  // suffix on the expected keys is needed because a plain literal would end at its first NUL.
  const std::vector<Case> cases = {
      {"same turn key merges and keeps the first item",
       {item("i1", "a1", R"({"turn_key":"t","job_id":"j1","prompt":"cat","provider":"cloud"})", 10),
        item("i2", "a2", R"({"turn_key":" t ","job_id":"j2","prompt":"dog","provider":"codex"})", 20),
        item("i3", "a1", R"({"turn_key":"t"})", 30)},
       {{"t", "j1", "cat", "cat", "cloud", {"a1", "a2"}}}},
      {"same job id without turn key",
       {item("i1", "a1", R"({"job_id":"j","prompt":"p"})"), item("i2", "a2", R"({"job_id":"j","prompt":"q"})")},
       {{"j", "j", "p", "p", "unknown", {"a1", "a2"}}}},
      {"session, prompt and applied prompt after trimming",
       {item("i1", "a1", R"({"session_id":"s","prompt":" p ","applied_prompt":"ap"})"),
        item("i2", "a2", R"({"session_id":"s","prompt":"p","applied_prompt":"ap "})"),
        item("i3", "a3", R"({"session_id":"s","prompt":"other"})")},
       {{"s\0p\0ap"s, stable_id("job", "i1"), "p", "ap", "unknown", {"a1", "a2"}},
        {"s\0other\0other"s, stable_id("job", "i3"), "other", "other", "unknown", {"a3"}}}},
      {"no prompt, no session",
       {item("i1", "a1", R"({"prompt":"  ","job_id":7})"), item("i2", "a2", "[1]")},
       {{"\0历史生成\0历史生成"s, stable_id("job", "i1"), "历史生成", "历史生成", "unknown", {"a1", "a2"}}}},
  };
  for (const Case& c : cases) {
    const auto turns = generation_turns(GenerationSource{.id = "src", .items = c.items});
    // This must stop the test on a mismatch, since the loop indexes c.turns by the position in the
    // result.
    ASSERT_EQ(turns.size(), c.turns.size()) << c.name;
    for (std::size_t i = 0; i < turns.size(); ++i) {
      const auto& [key, job, prompt, applied, provider, outputs] = c.turns[i];
      EXPECT_EQ(turns[i].turn_key, key) << c.name;
      EXPECT_EQ(turns[i].job_id, job) << c.name;
      EXPECT_EQ(turns[i].prompt, prompt) << c.name;
      EXPECT_EQ(turns[i].applied_prompt, applied) << c.name;
      EXPECT_EQ(turns[i].provider, provider) << c.name;
      EXPECT_EQ(turns[i].output_asset_ids, outputs) << c.name;
    }
  }
}

// "First" means first in the list, not earliest: i2 has the smaller time 5, yet the turn keeps 10.
// The references of i2 are dropped as well, unlike output assets, which are gathered from each
// item of a turn.
TEST(CanvasMigrateTurns, FirstItemGivesTheTurnsFields) {
  const auto turns = generation_turns(GenerationSource{
      .id = "src",
      .items = {item("i1", "a1",
                     R"({"turn_key":"t","session_id":" s ","references":["r1"],
                         "visual_profile":{"profile_id":"p","version":2,"hash":"h"}})", 10),
                item("i2", "a2", R"({"turn_key":"t","session_id":"x","references":["r2"]})", 5)}});
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].session_id, "s");
  EXPECT_EQ(turns[0].references, std::vector<std::string>{"r1"});
  EXPECT_EQ(turns[0].created_at, 10);
  // The next check dereferences the optional, so the test has to end here if it is empty.
  ASSERT_TRUE(turns[0].visual_profile);
  EXPECT_EQ(*turns[0].visual_profile, (records::VisualProfileRefV1{"p", 2, "h"}));
}

// A source with jobs but no items still yields one turn, read from the first job; j2 leaves no
// trace. The turn has no outputs and takes its time from the source.
TEST(CanvasMigrateTurns, QueuedJobsOnly) {
  GenerationSource s{.id = "c1",
                     .jobs = {parse(R"({"id":" j1 ","prompt":"sky","provider":"dreamina","references":["r"]})"),
                              parse(R"({"id":"j2","prompt":"sea"})")},
                     .created_at = 99};
  auto turns = generation_turns(s);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].job_id, "j1");
  // With items, a job id serves as the turn key when turn_key is absent. Here it does not: the key
  // is hashed from the source id "c1", although the job has the id "j1".
  EXPECT_EQ(turns[0].turn_key, stable_id("turn", "c1"));
  EXPECT_EQ(turns[0].prompt, "sky");
  EXPECT_EQ(turns[0].provider, "dreamina");
  EXPECT_EQ(turns[0].references, std::vector<std::string>{"r"});
  EXPECT_TRUE(turns[0].output_asset_ids.empty());
  EXPECT_EQ(turns[0].created_at, 99);

  // A job with neither id nor prompt: the job id is hashed from the source id, and the prompt
  // becomes the same placeholder that items without a prompt get.
  s.jobs = {parse(R"({"turn_key":"k"})")};
  turns = generation_turns(s);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].job_id, stable_id("job", "c1"));
  EXPECT_EQ(turns[0].turn_key, "k");
  EXPECT_EQ(turns[0].prompt, "历史生成");

  EXPECT_TRUE(generation_turns(GenerationSource{.id = "empty"}).empty());
}

TEST(CanvasMigrateTurns, VisualProfileVersions) {
  struct Case {
    const char* name;
    const char* json;
    // nullopt means that the whole reference is refused, not that it lacks a version.
    std::optional<std::int64_t> version;
  };
  // The version has to be written as a JSON integer within int64: -1 and 2^63-1 pass, 2^63 does
  // not. 1.0 and 1e2 are refused for their notation, though their values are whole.
  const std::vector<Case> cases = {
      {"negative", R"({"profile_id":"p","version":-1,"hash":"h"})", -1},
      {"largest", R"({"profile_id":"p","version":9223372036854775807,"hash":"h"})", INT64_MAX},
      {"above the range", R"({"profile_id":"p","version":9223372036854775808,"hash":"h"})", std::nullopt},
      {"whole float", R"({"profile_id":"p","version":1.0,"hash":"h"})", std::nullopt},
      {"exponent", R"({"profile_id":"p","version":1e2,"hash":"h"})", std::nullopt},
      {"digits in a string", R"({"profile_id":"p","version":"3","hash":"h"})", std::nullopt},
      {"no hash", R"({"profile_id":"p","version":1})", std::nullopt},
      {"blank profile id", R"({"profile_id":" ","version":1,"hash":"h"})", std::nullopt},
      {"not an object", R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    const json::Value v = parse(c.json);
    const auto ref = visual_profile_ref(&v);
    EXPECT_EQ(ref.has_value(), c.version.has_value()) << c.name;
    // EXPECT_EQ does not stop the test, so both optionals are tested again before they are
    // dereferenced.
    if (ref && c.version) { EXPECT_EQ(ref->version, *c.version) << c.name; }
  }
}

TEST(CanvasMigrateTurns, TextsAndReferenceLists) {
  // Blank texts and non-strings are left out and the rest are trimmed, but repeats and order stay:
  // five entries become a, a, b.
  const json::Value refs = parse(R"(["a", " ", 5, "a", " b "])");
  EXPECT_EQ(text_list(&refs), (std::vector<std::string>{"a", "a", "b"}));
  // A lone string is not taken as a list of one.
  const json::Value single = parse(R"("a")");
  EXPECT_TRUE(text_list(&single).empty());
  EXPECT_TRUE(text_list(nullptr).empty());

  // Trimmed of Unicode White_Space, not only ASCII.
  const json::Value padded = parse("\"\\u3000x\\u00a0\"");
  EXPECT_EQ(json_text(&padded), "x");
  const json::Value number = parse("42");
  EXPECT_EQ(json_text(&number), std::nullopt);
  // The array holds the text "k", but a member can only be found in an object.
  EXPECT_EQ(json_member_text(parse(R"(["k"])"), "k"), std::nullopt);
}

TEST(CanvasMigrateNodeKeys, GenerationTurnKeysAndEstimate) {
  GenerationSource s{.id = "c",
                     .items = {item("i1", "o1", R"({"job_id":"J","turn_key":"T","references":["r0","r1"]})"),
                               item("i2", "o2", R"({"turn_key":"T"})"), item("i3", "o3", R"({"turn_key":"T"})")}};
  // Job id and turn key come from the first item, so o2 and o3 also stand under J:T although their
  // items name no job. References are told apart by position, outputs by asset id.
  EXPECT_EQ(generation_node_keys(s), (std::vector<std::string>{
                                         "gen-prompt:J:T:0", "gen-parent:J:T:0", "gen-reference:J:T:0",
                                         "gen-reference:J:T:1", "gen-output:J:T:o1", "gen-output:J:T:o2",
                                         "gen-output:J:T:o3"}));
  // One less than the seven keys above: prompt, two references and three outputs make 6, which
  // leaves no place for the gen-parent key.
  EXPECT_EQ(estimated_node_count(s), 6u);
}

TEST(CanvasMigrateNodeKeys, AgentKeysAndTheFinalArtifact) {
  // Prompt and reference keys carry this hashed launch id, while group and artifact keys carry the
  // run id itself.
  const std::string launch = stable_id("agent-launch", "r");
  // With no references and no final asset, only the prompt and the group remain.
  AgentSource bare{.run_id = "r"};
  EXPECT_EQ(agent_node_keys(bare), (std::vector<std::string>{"agent-prompt:" + launch + ":0:0", "agent-group:r:0:0"}));
  EXPECT_EQ(estimated_node_count(bare), 2u);

  struct Case {
    const char* name;
    const char* snapshot;
    const char* artifact;
  };
  // The first artifact that is not marked with a boolean false is chosen, and the search ends
  // there. So {"name":"n"} ahead of "y" gives "legacy-final" and not "y", and a visibility of 0
  // hides nothing. The same fallback serves when artifacts is not an array or the snapshot is
  // null.
  const std::vector<Case> cases = {
      {"hidden artifact skipped", R"({"artifacts":[{"id":"x","user_visible":false},{"id":" y "}]})", "y"},
      {"non-boolean visibility counts as visible", R"({"artifacts":[{"id":"x","user_visible":0},{"id":"y"}]})", "x"},
      {"first visible without an id", R"({"artifacts":[{"name":"n"},{"id":"y"}]})", "legacy-final"},
      {"all hidden", R"({"artifacts":[{"id":"x","user_visible":false}]})", "legacy-final"},
      {"no artifacts", R"({"artifacts":{"id":"x"}})", "legacy-final"},
      {"snapshot null", "null", "legacy-final"},
  };
  for (const Case& c : cases) {
    // The final asset is set in each case, so an artifact key is expected even where the snapshot
    // names no artifact.
    AgentSource a{.run_id = "r", .reference_asset_ids = {"a", "b"}, .snapshot = parse(c.snapshot), .final_asset_id = "f"};
    EXPECT_EQ(agent_node_keys(a), (std::vector<std::string>{"agent-prompt:" + launch + ":0:0", "agent-group:r:0:0",
                                                            "agent-reference:" + launch + ":0:0",
                                                            "agent-reference:" + launch + ":0:1",
                                                            std::string("agent-artifact:r:0:") + c.artifact}))
        << c.name;
    EXPECT_EQ(estimated_node_count(a), 5u) << c.name;
  }
}

TEST(CanvasMigrateSourceKeys, EarliestSourceOfAThread) {
  SourceInventory inv;
  inv.generation_sources["b"] = GenerationSource{.id = "b", .created_at = 5};
  inv.generation_sources["c"] = GenerationSource{.id = "c", .created_at = 3};
  inv.agent_sources["z"] = AgentSource{.run_id = "z", .created_at = 5};
  // At first both sources of t1 have the time 5, and the result is "agent:z", which comes first in
  // the map's key order. "generation:c" is older with 3, but belongs to t2 and must not be picked
  // for t1.
  std::map<std::string, PlannedSource> sources = {
      {"generation:b", {"P", "t1"}}, {"agent:z", {"P", "t1"}}, {"generation:c", {"P", "t2"}}};
  EXPECT_EQ(earliest_source_of_thread(sources, "t1", inv), (std::pair<std::string, std::int64_t>{"agent:z", 5}));
  EXPECT_EQ(earliest_source_of_thread(sources, "t2", inv), (std::pair<std::string, std::int64_t>{"generation:c", 3}));
  EXPECT_EQ(earliest_source_of_thread(sources, "t3", inv), std::nullopt);
  // With agent:z moved to 6 the time decides, and generation:b wins although its key sorts later.
  inv.agent_sources["z"].created_at = 6;
  EXPECT_EQ(earliest_source_of_thread(sources, "t1", inv), (std::pair<std::string, std::int64_t>{"generation:b", 5}));

  EXPECT_EQ(thread_project_id(std::nullopt), std::nullopt);
  EXPECT_EQ(thread_project_id(records::CreativeThread{.id = "t", .project_id = "P"}), "P");
}

}  // namespace
}  // namespace lumenarch::core::canvas_migrate
