/*
 * Assigns every source of an inventory a target project and a thread. It estimates each source's
 * nodes, finds which source alone produced an asset, and ties a source that refers to such an
 * asset to its producer when their projects match. Union-find turns these pairs into groups, and
 * the smallest key of a group determines the thread id. Sources without a project share one system
 * project, or one per year when their estimate is too large. Ordered maps and sets keep the result
 * independent of hash order.
 */
#include "core/canvas_migrate/plan.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>
#include <vector>

#include "core/canvas_migrate/source_records.hpp"

namespace lumenarch::core::canvas_migrate {

std::string find_root(std::unordered_map<std::string, std::string>& parents, const std::string& key) {
  std::string root = key;
  for (;;) {
    auto it = parents.find(root);
    // A key without an entry counts as its own root, so unknown keys need no setup and are not
    // added.
    if (it == parents.end() || it->second == root) break;
    root = it->second;
  }
  // Point every key on the way straight at the root.
  std::string at = key;
  while (at != root) {
    auto it = parents.find(at);
    if (it == parents.end()) break;
    // The old parent is taken out before the entry is overwritten, or the walk would lose its way.
    // With a to b to c, a call for a leaves both a and b pointing at c.
    std::string next = std::move(it->second);
    it->second = root;
    at = std::move(next);
  }
  return root;
}

std::int64_t source_year(std::int64_t seconds) {
  // Sources with no known time carry 0 and so fall into 1970.
  if (seconds <= 0) return 1970;
  // Days-from-civil inverted (proleptic Gregorian), in 64-bit arithmetic.
  const std::int64_t days = seconds / 86400;
  // Shifts the day count so that it starts on 1 March of year 0. Years then begin in March, which
  // puts the leap day at the very end of a year.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the following calendar year. Day 58, 28 February 1970, gives
  // era 4, yoe 369 and month 2, hence 369 + 1600 + 1 = 1970; one day later yoe is 370, month 3 and
  // nothing is added.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return year > 262143 ? 1970 : year;
}

CanvasExtent estimated_extent(std::uint64_t nodes) {
  const double n = static_cast<double>(nodes);
  // A nearly square grid: 10 nodes take 4 columns and 3 rows, so 1360 by 840. The floor of 1
  // avoids a division by zero, and 0 nodes give one column and no rows, so 340 by 0.
  const double columns = std::ceil(std::sqrt(std::max(n, 1.0)));
  const double rows = std::ceil(n / columns);
  return {columns * kEstimateCellWidth, rows * kEstimateCellHeight};
}

BackfillPlan plan(const SourceInventory& inv) {
  BackfillPlan out;

  // The working record of one source. `thread` stays empty until all merges are done.
  struct Entry {
    std::string key;
    std::optional<std::string> project;
    std::int64_t created_at = 0;
    std::uint64_t estimate = 0;
    std::string thread;
  };
  std::vector<Entry> entries;
  entries.reserve(inv.generation_sources.size() + inv.agent_sources.size());
  // Turns are read once per generation source here, for the estimate and the
  // references; only the references, in turn order, are kept.
  std::unordered_map<std::string, std::vector<std::string>> references_of;
  references_of.reserve(inv.generation_sources.size());
  for (const auto& [id, s] : inv.generation_sources) {
    std::vector<GenerationTurn> turns = generation_turns(s);
    std::uint64_t estimate = 0;
    std::vector<std::string> references;
    for (GenerationTurn& t : turns) {
      // One node for the turn itself plus one for each reference and output, so 2 references and 4
      // outputs make 7.
      estimate += 1 + t.references.size() + t.output_asset_ids.size();
      for (std::string& ref : t.references) references.push_back(std::move(ref));
    }
    Entry e{source_key(kGenerationKind, id), s.project_id, s.created_at, estimate, {}};
    references_of.emplace(e.key, std::move(references));
    entries.push_back(std::move(e));
  }
  for (const auto& [id, a] : inv.agent_sources)
    entries.push_back(Entry{source_key(kAgentKind, id), a.project_id, a.created_at, estimated_node_count(a), {}});

  std::unordered_map<std::string, std::string> parents;
  parents.reserve(entries.size());
  std::unordered_map<std::string, const Entry*> by_key;
  by_key.reserve(entries.size());
  for (const Entry& e : entries) {
    parents.emplace(e.key, e.key);
    // Points into `entries`, which must not grow or be reordered from here on.
    by_key.emplace(e.key, &e);
  }

  // Producers: an asset made by more than one source ties nobody.
  std::unordered_map<std::string, std::string> unique_producer;
  {
    struct Producer {
      std::string key;
      bool shared = false;
    };
    std::unordered_map<std::string, Producer> producers;
    auto produced = [&](const std::string& asset, const std::string& key) {
      auto [it, fresh] = producers.try_emplace(asset, Producer{key});
      // A source that lists the same asset twice is still its single producer; just a different
      // key marks it shared.
      if (!fresh && it->second.key != key) it->second.shared = true;
    };
    for (const auto& [id, s] : inv.generation_sources) {
      const std::string key = source_key(kGenerationKind, id);
      for (const GenerationItem& item : s.items) produced(item.asset_id, key);
    }
    for (const auto& [id, a] : inv.agent_sources)
      if (a.final_asset_id) produced(*a.final_asset_id, source_key(kAgentKind, id));
    unique_producer.reserve(producers.size());
    for (auto& [asset, p] : producers)
      if (!p.shared) unique_producer.emplace(asset, std::move(p.key));
  }

  // Each pair is stored with the smaller key first, so two sources that refer to each other count
  // as one correlation.
  std::set<std::pair<std::string, std::string>> pairs;
  auto test_pair = [&](const Entry& self, const std::string& asset_id) {
    auto p = unique_producer.find(asset_id);
    if (p == unique_producer.end() || p->second == self.key) return;
    const Entry& other = *by_key.at(p->second);
    // Only the sources' own projects count, never a system project.
    if (self.project != other.project) return;
    if (self.key < other.key) pairs.emplace(self.key, other.key);
    else pairs.emplace(other.key, self.key);
  };
  for (const Entry& e : entries) {
    const auto [kind, id] = split_source_key(e.key);
    if (kind == kAgentKind) {
      // Agent references are asset ids already, while generation references are store paths and
      // need the lookup below. The find cannot miss, as the entries were built from this same
      // inventory.
      for (const std::string& ref : inv.agent_sources.find(std::string(id))->second.reference_asset_ids)
        test_pair(e, ref);
      continue;
    }
    for (const std::string& ref : references_of.at(e.key))
      if (auto asset = inv.assets_by_store_path.find(ref); asset != inv.assets_by_store_path.end())
        test_pair(e, asset->second);
  }
  out.deterministic_correlations = pairs.size();

  for (const auto& [a, b] : pairs) {
    std::string ra = find_root(parents, a);
    std::string rb = find_root(parents, b);
    // Already in one group through earlier pairs. Pairs a-b, a-c and b-c make 3 correlations but 2
    // merges.
    if (ra == rb) continue;
    // The smaller root always wins, so a group's root is its smallest key in whatever order the
    // pairs come, and the thread id derived from it is stable.
    if (ra < rb) parents[rb] = ra;
    else parents[ra] = rb;
    ++out.deterministic_merges;
  }

  std::uint64_t unscoped = 0;
  for (Entry& e : entries) {
    e.thread = stable_id("thread", find_root(parents, e.key));
    if (!e.project) unscoped += e.estimate;
  }
  // Strictly greater: an estimate of 1000 keeps one project, 1001 splits by year.
  const bool split = unscoped > kUnscopedShardLimit;
  out.unscoped_shard_rule =
      split ? fmt::format("estimated unscoped nodes {} > {}; split by source year", unscoped, kUnscopedShardLimit)
            : fmt::format("estimated unscoped nodes {} <= {}; one 未归档创作 project", unscoped, kUnscopedShardLimit);

  // Starts with every known project, including those that receive no source, so this map does not
  // tell which projects are targets; source_counts does.
  out.project_titles = inv.project_names;
  for (const Entry& e : entries) {
    std::string target;
    if (e.project) {
      target = *e.project;
    } else if (split) {
      const std::int64_t year = source_year(e.created_at);
      target = fmt::format("{}-{}", kSystemProjectId, year);
      out.project_titles.insert_or_assign(target, fmt::format("{} {}", kSystemProjectTitle, year));
    } else {
      target = std::string(kSystemProjectId);
      out.project_titles.insert_or_assign(target, std::string(kSystemProjectTitle));
    }
    out.estimated_nodes[target] += e.estimate;
    out.source_counts[target] += 1;
    out.project_threads[target].insert(e.thread);
    // Must stay last, because it moves `target` away after the three lines above have used it as a
    // key.
    out.sources.insert_or_assign(e.key, PlannedSource{std::move(target), e.thread});
  }
  return out;
}

}  // namespace lumenarch::core::canvas_migrate
