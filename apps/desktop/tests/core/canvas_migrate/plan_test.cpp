// Planning over in-memory inventories: system projects and the shard limit,
// source years, correlated pairs and their threads, and order independence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/canvas_migrate/fixture.hpp"
#include "core/canvas_migrate/plan.hpp"
#include "core/canvas_migrate/source_records.hpp"

namespace lumenarch::core::canvas_migrate {
namespace {

// A conversation with one turn that produced `outputs` and referenced `refs`
// by stored path.
GenerationSource generation(std::string id, std::vector<std::string> outputs, std::vector<std::string> refs = {},
                            std::optional<std::string> project = std::nullopt, std::int64_t at = 0) {
  // The id is copied, not moved, because the item ids below are built from it.
  GenerationSource s{.id = id, .project_id = std::move(project), .created_at = at};
  json::Array r;
  for (auto& ref : refs) r.emplace_back(ref);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // All items share the turn key "t", which makes them outputs of a single turn.
    json::Object payload{{"turn_key", json::Value("t")}};
    // References go on the first item alone, so they are there once however many outputs the turn
    // has. A source built without outputs has no items and therefore loses its refs.
    if (i == 0) payload.insert_or_assign("references", json::Value(r));
    s.items.push_back(GenerationItem{id + "-" + std::to_string(i), outputs[i], json::Value(std::move(payload)), at});
  }
  return s;
}

AgentSource agent(std::string id, std::vector<std::string> refs, std::optional<std::string> final_asset = std::nullopt,
                  std::optional<std::string> project = std::nullopt, std::int64_t at = 0) {
  return AgentSource{.run_id = id, .reference_asset_ids = std::move(refs), .project_id = std::move(project),
                     .final_asset_id = std::move(final_asset), .created_at = at};
}

// std::move is just a cast here; the content moves in the assignment, after s.id has been read as
// the key. A second source with the same id replaces the first.
void add(SourceInventory& inv, GenerationSource s) { inv.generation_sources[s.id] = std::move(s); }
void add(SourceInventory& inv, AgentSource a) { inv.agent_sources[a.run_id] = std::move(a); }

// Expected thread ids come from stable_id too, so the tests check which source key names a thread
// and not how the id is computed.
std::string thread_of(const std::string& root) { return stable_id("thread", root); }

TEST(CanvasMigratePlan, EmptyInventory) {
  const BackfillPlan p = plan(SourceInventory{});
  // The comparison covers the whole plan: apart from the rule text, which is written even with
  // nothing to migrate, each field must keep its default.
  EXPECT_EQ(p, (BackfillPlan{.unscoped_shard_rule = "estimated unscoped nodes 0 <= 1000; one 未归档创作 project"}));
}

TEST(CanvasMigratePlan, UnscopedShardLimit) {
  // An agent run counts its references + 2.
  struct Case {
    const char* name;
    std::size_t refs;
    std::string rule;
    std::string target;
    std::string title;
  };
  // The limit is inclusive: 998 references + 2 give 1000 and keep one shared project, while 999 +
  // 2 give 1001 and split by year.
  const std::vector<Case> cases = {
      {"at the limit", 998, "estimated unscoped nodes 1000 <= 1000; one 未归档创作 project",
       "system-unarchived-creations", "未归档创作"},
      {"one above", 999, "estimated unscoped nodes 1001 > 1000; split by source year",
       "system-unarchived-creations-2024", "未归档创作 2024"},
  };
  for (const Case& c : cases) {
    SourceInventory inv;
    inv.project_names = {{"P", "Mine"}};
    // The time is the first second of 2024 in UTC, hence the 2024 in the split project's id and
    // title.
    add(inv, agent("r", std::vector<std::string>(c.refs, "x"), std::nullopt, std::nullopt, 1704067200));
    // Sources of a project never count towards the sum and keep it.
    add(inv, agent("own", std::vector<std::string>(5000, "y"), std::nullopt, "P", 1704067200));
    const BackfillPlan p = plan(inv);
    EXPECT_EQ(p.unscoped_shard_rule, c.rule) << c.name;
    EXPECT_EQ(p.sources.at("agent:r").project_id, c.target) << c.name;
    EXPECT_EQ(p.sources.at("agent:own").project_id, "P") << c.name;
    // Just the projects that are used get a title: after a split the shared project without a year
    // must not be listed.
    EXPECT_EQ(p.project_titles, (std::map<std::string, std::string>{{"P", "Mine"}, {c.target, c.title}})) << c.name;
    // P is estimated at 5000 + 2 = 5002 nodes, far above the limit, and still does not cause the
    // split in the first case.
    EXPECT_EQ(p.estimated_nodes, (std::map<std::string, std::uint64_t>{{"P", 5002}, {c.target, c.refs + 2}})) << c.name;
    EXPECT_EQ(p.source_counts, (std::map<std::string, std::uint64_t>{{"P", 1}, {c.target, 1}})) << c.name;
  }
}

TEST(CanvasMigratePlan, SourceYears) {
  struct Case {
    const char* name;
    std::int64_t seconds;
    std::int64_t year;
  };
  // Years are taken in UTC. Times at or before zero count as 1970, even 400 days before the epoch,
  // which really lies in 1968. Times past the end of year 262143 fall back to 1970 as well instead
  // of overflowing.
  const std::vector<Case> cases = {
      {"last second of 2023", 1704067199, 2023},
      {"first second of 2024", 1704067200, 2024},
      {"last second of 2024", 1735689599, 2024},
      {"first second after the epoch", 1, 1970},
      {"the epoch", 0, 1970},
      {"before the epoch", -86400 * 400, 1970},
      {"a leap day", 951782400, 2000},
      {"last second of 262143", 8210298412799, 262143},
      {"first second of 262144", 8210298412800, 1970},
      {"the largest time", INT64_MAX, 1970},
  };
  for (const Case& c : cases) EXPECT_EQ(source_year(c.seconds), c.year) << c.name;
}

TEST(CanvasMigratePlan, YearlyProjectsWhenSplit) {
  SourceInventory inv;
  // Two tied sources of different years: one thread, two yearly projects.
  add(inv, agent("big", std::vector<std::string>(1000, "x"), "out", std::nullopt, 1704067200));
  add(inv, agent("later", {"out"}, std::nullopt, std::nullopt, 1735689600));
  add(inv, agent("old", {}, std::nullopt, std::nullopt, -7));
  const BackfillPlan p = plan(inv);
  // The project follows each source's own year, while the thread follows the tied group. Both tied
  // runs therefore share a thread id named after agent:big but land in the projects of 2024 and
  // 2025.
  EXPECT_EQ(p.sources.at("agent:big"), (PlannedSource{"system-unarchived-creations-2024", thread_of("agent:big")}));
  EXPECT_EQ(p.sources.at("agent:later"), (PlannedSource{"system-unarchived-creations-2025", thread_of("agent:big")}));
  // A negative time is treated as 1970, so such a source still gets a valid project.
  EXPECT_EQ(p.sources.at("agent:old"), (PlannedSource{"system-unarchived-creations-1970", thread_of("agent:old")}));
  EXPECT_EQ(p.project_titles.at("system-unarchived-creations-1970"), "未归档创作 1970");
}

// Two sources are tied when one refers to an asset that exactly one other source produced, and
// both have the same project or both have none. Tied sources share a thread named after the
// smallest key of the group; "agent:" sorts before "generation:", so a run gives its name when
// both kinds meet.
TEST(CanvasMigratePlan, CorrelatedPairsAndThreads) {
  struct Case {
    const char* name;
    SourceInventory inv;
    // Counts the distinct tied pairs, whichever side holds the reference.
    std::uint64_t correlations;
    // Counts the pairs that joined two groups still separate, so it equals the number of sources
    // minus the number of threads.
    std::uint64_t merges;
    std::map<std::string, std::string> roots;  // source key -> the key its thread is named after
  };
  auto with = [](std::vector<GenerationSource> gens, std::vector<AgentSource> agents) {
    SourceInventory inv;
    inv.project_names = {{"P", "p"}, {"Q", "q"}};
    // Conversations refer to assets by stored path and need this map to get to the id; agent runs
    // name asset ids directly. The path img/z.png is left out on purpose for the case of an
    // unknown path.
    inv.assets_by_store_path = {{"img/a.png", "A"}, {"img/b.png", "B"}, {"img/c.png", "C"}};
    for (auto& g : gens) add(inv, std::move(g));
    for (auto& a : agents) add(inv, std::move(a));
    return inv;
  };
  const std::vector<Case> cases = {
      {"a reference by stored path to another's output",
       with({generation("b", {"B"}, {"img/a.png"}, "P"), generation("a", {"A"}, {}, "P")}, {}), 1, 1,
       {{"generation:a", "generation:a"}, {"generation:b", "generation:a"}}},
      {"an agent run names the thread it joins",
       with({generation("a", {"A"}, {}, "P")}, {agent("r", {"A"}, std::nullopt, "P")}), 1, 1,
       {{"generation:a", "agent:r"}, {"agent:r", "agent:r"}}},
      {"an agent's final asset referenced by a conversation",
       with({generation("g", {"B"}, {"img/a.png"})}, {agent("r", {}, "A")}), 1, 1,
       {{"generation:g", "agent:r"}, {"agent:r", "agent:r"}}},
      {"an asset of two producers ties nobody",
       with({generation("a", {"A"}), generation("b", {"A"}), generation("c", {"C"}, {"img/a.png"})}, {}), 0, 0,
       {{"generation:a", "generation:a"}, {"generation:b", "generation:b"}, {"generation:c", "generation:c"}}},
      {"a reference to its own output", with({generation("a", {"A"}, {"img/a.png"})}, {}), 0, 0,
       {{"generation:a", "generation:a"}}},
      {"a reference path no asset has", with({generation("a", {"A"}), generation("b", {"B"}, {"img/z.png"})}, {}), 0,
       0, {{"generation:a", "generation:a"}, {"generation:b", "generation:b"}}},
      {"other projects", with({generation("a", {"A"}, {}, "P"), generation("b", {"B"}, {"img/a.png"}, "Q")}, {}), 0, 0,
       {{"generation:a", "generation:a"}, {"generation:b", "generation:b"}}},
      {"own project and none", with({generation("a", {"A"}, {}, "P"), generation("b", {"B"}, {"img/a.png"})}, {}), 0,
       0, {{"generation:a", "generation:a"}, {"generation:b", "generation:b"}}},
      {"a chain of three",
       with({generation("c", {"C"}, {"img/b.png"}), generation("b", {"B"}, {"img/a.png"}), generation("a", {"A"})}, {}),
       2, 2, {{"generation:a", "generation:a"}, {"generation:b", "generation:a"}, {"generation:c", "generation:a"}}},
      {"a pair from both sides counts once",
       with({generation("a", {"A"}, {"img/b.png"}), generation("b", {"B"}, {"img/a.png"})}, {}), 1, 1,
       {{"generation:a", "generation:a"}, {"generation:b", "generation:a"}}},
      {"a pair inside a joined group adds no merge",
       with({generation("a", {"A"}), generation("b", {"B"}, {"img/a.png"}), generation("c", {"C"}, {"img/a.png", "img/b.png"})},
            {}),
       3, 2, {{"generation:a", "generation:a"}, {"generation:b", "generation:a"}, {"generation:c", "generation:a"}}},
  };
  for (const Case& c : cases) {
    const BackfillPlan p = plan(c.inv);
    // In the last case a-b, a-c and b-c are three pairs, but two of them already join all three
    // sources: 3 correlations, 2 merges.
    EXPECT_EQ(p.deterministic_correlations, c.correlations) << c.name;
    EXPECT_EQ(p.deterministic_merges, c.merges) << c.name;
    std::map<std::string, std::string> threads;
    for (const auto& [key, root] : c.roots) threads[key] = thread_of(root);
    std::map<std::string, std::string> planned;
    for (const auto& [key, s] : p.sources) planned[key] = s.thread_id;
    // Comparing whole maps also catches a source that is missing from the plan or was not expected
    // in it.
    EXPECT_EQ(planned, threads) << c.name;
  }
}

TEST(CanvasMigratePlan, PerProjectFigures) {
  SourceInventory inv;
  // The inventory already has a project under the system id, with a title of its own, to see which
  // title ends up in the plan.
  inv.project_names = {{"P", "Mine"}, {"system-unarchived-creations", "an old title"}};
  inv.assets_by_store_path = {{"img/a.png", "A"}};
  // A conversation is estimated as 1 + its references + its outputs. Reference r2 of source b has
  // no asset but counts all the same, so P gets 3 + 4 = 7.
  add(inv, generation("a", {"A", "A2"}, {}, "P"));                // 1 + 0 + 2
  add(inv, generation("b", {"B"}, {"img/a.png", "r2"}, "P"));     // 1 + 2 + 1
  // For a run the sum is references + 2, and one more when it has a final asset: 1 + 2 + 1 = 4.
  add(inv, agent("r", {"x"}, "F"));                               // 1 + 2 + 1
  const BackfillPlan p = plan(inv);
  EXPECT_EQ(p.estimated_nodes, (std::map<std::string, std::uint64_t>{{"P", 7}, {"system-unarchived-creations", 4}}));
  EXPECT_EQ(p.source_counts, (std::map<std::string, std::uint64_t>{{"P", 2}, {"system-unarchived-creations", 1}}));
  // Source b refers to the output of a, so the two sources of P share one thread.
  EXPECT_EQ(p.project_threads, (std::map<std::string, std::set<std::string>>{
                                   {"P", {thread_of("generation:a")}},
                                   {"system-unarchived-creations", {thread_of("agent:r")}}}));
  // The system title replaces a project's own name of that id.
  EXPECT_EQ(p.project_titles, (std::map<std::string, std::string>{{"P", "Mine"}, {"system-unarchived-creations", "未归档创作"}}));
  EXPECT_EQ(p.unscoped_shard_rule, "estimated unscoped nodes 4 <= 1000; one 未归档创作 project");
}

TEST(CanvasMigratePlan, SameInventoryFilledInAnotherOrderGivesTheSamePlan) {
  std::vector<GenerationSource> gens;
  std::vector<std::pair<std::string, std::string>> paths;
  for (int i = 0; i < 60; ++i) {
    const std::string id = "g" + std::to_string(i);
    // Source i refers to the output of source i*7 mod 60, which gives chains such as 1, 7, 49, 43
    // and back to 1. As 7 leaves remainder 1 when divided by 3, both ends of a reference are in P
    // or both are not, so the project rule blocks no tie. Multiples of 10 refer to themselves and
    // tie nobody.
    gens.push_back(generation(id, {"A" + std::to_string(i)}, {"p" + std::to_string((i * 7) % 60)},
                              i % 3 == 0 ? std::optional<std::string>("P") : std::nullopt, 1600000000 + i));
    paths.emplace_back("p" + std::to_string(i), "A" + std::to_string(i));
  }
  SourceInventory forward;
  SourceInventory backward;
  forward.project_names = backward.project_names = {{"P", "p"}};
  backward.assets_by_store_path.reserve(4096);  // another bucket layout
  for (std::size_t i = 0; i < gens.size(); ++i) {
    add(forward, gens[i]);
    forward.assets_by_store_path.insert(paths[i]);
    // Sources go in from the last to the first; add takes a copy, so gens serves both inventories.
    add(backward, gens[gens.size() - 1 - i]);
    backward.assets_by_store_path.insert(paths[gens.size() - 1 - i]);
  }
  const BackfillPlan a = plan(forward);
  // Without any merge the comparison below would say little about order, since joining groups is
  // where order could change the result.
  EXPECT_GT(a.deterministic_merges, 0u);
  EXPECT_EQ(a, plan(backward));
  EXPECT_EQ(a, plan(forward));
}

TEST(CanvasMigratePlan, FindRootCompressesThePath) {
  // A root is its own parent; the rest form the chain d, c, b, a.
  std::unordered_map<std::string, std::string> parents = {{"a", "a"}, {"b", "a"}, {"c", "b"}, {"d", "c"}};
  EXPECT_EQ(find_root(parents, "d"), "a");
  // After one lookup from d, every key passed on the way points straight at the root, so later
  // lookups take one step.
  EXPECT_EQ(parents, (std::unordered_map<std::string, std::string>{{"a", "a"}, {"b", "a"}, {"c", "a"}, {"d", "a"}}));
  // A key without an entry counts as its own root.
  EXPECT_EQ(find_root(parents, "unknown"), "unknown");
}

TEST(CanvasMigratePlan, ExtentEstimates) {
  struct Case {
    std::uint64_t nodes;
    double width;
    double height;
  };
  // The figures follow a near-square grid with cells of 340 by 280: columns are the square root
  // rounded up, at least 1, and rows are nodes divided by columns, rounded up. Ten nodes take 4
  // columns and 3 rows, so 1360 by 840; seventeen take 5 and 4, so 1700 by 1120. No nodes still
  // give the width of one column, but no height.
  for (const Case& c : std::vector<Case>{{0, 340, 0}, {1, 340, 280}, {2, 680, 280}, {10, 1360, 840}, {16, 1360, 1120},
                                         {17, 1700, 1120}}) {
    const CanvasExtent e = estimated_extent(c.nodes);
    EXPECT_EQ(e.width, c.width) << c.nodes;
    EXPECT_EQ(e.height, c.height) << c.nodes;
  }
}

}  // namespace
}  // namespace lumenarch::core::canvas_migrate
