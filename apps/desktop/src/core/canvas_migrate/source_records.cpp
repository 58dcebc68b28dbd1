/*
 * Derives what a run needs to know about a source from the inventory alone: its key, age, project,
 * turns and expected node keys. Lookups split a key into kind and id and then search the map of
 * that kind. For generations, generation_turns is the centre: the node estimate and the node keys
 * are both computed from its result, so a change in how items are grouped moves both. Nothing here
 * reads the clock or the database, so the same inventory gives the same ids and keys on a later
 * run.
 */
#include "core/canvas_migrate/source_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/sha256.hpp"
#include "base/utf8.hpp"

namespace lumenarch::core::canvas_migrate {

std::string source_key(std::string_view kind, std::string_view id) {
  std::string key;
  key.reserve(kind.size() + 1 + id.size());
  key.append(kind).push_back(':');
  key.append(id);
  return key;
}

// Splits at the first colon, so an id may contain colons but a kind may not: "k:a:b" gives "k" and
// "a:b". A key without a colon is taken as a generation id. Both views point into the key's text,
// which must outlive them.
std::pair<std::string_view, std::string_view> split_source_key(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return {kGenerationKind, key};
  return {key.substr(0, colon), key.substr(colon + 1)};
}

namespace {

// The pointer refers to the map's own element, so it is valid only while the inventory keeps that
// entry; an unknown id gives null.
template <class M>
const typename M::mapped_type* find_in(const M& map, std::string_view id) {
  // std::map<std::string, …> has no heterogeneous find without a transparent
  // comparator; a copy of the id is cheap next to the lookup.
  auto it = map.find(std::string(id));
  return it == map.end() ? nullptr : &it->second;
}

bool is_agent(std::string_view kind) { return kind == kAgentKind; }

}  // namespace

const GenerationSource* find_generation_source(const SourceInventory& inv, std::string_view id) {
  return find_in(inv.generation_sources, id);
}

const AgentSource* find_agent_source(const SourceInventory& inv, std::string_view run_id) {
  return find_in(inv.agent_sources, run_id);
}

// An unknown key answers 0, which earliest_source_of_thread ranks ahead of any positive time.
std::int64_t source_created_at(const SourceInventory& inv, std::string_view key) {
  const auto [kind, id] = split_source_key(key);
  if (is_agent(kind)) {
    const AgentSource* a = find_agent_source(inv, id);
    return a ? a->created_at : 0;
  }
  const GenerationSource* g = find_generation_source(inv, id);
  return g ? g->created_at : 0;
}

// An empty answer means either an unknown source or a source without a project; callers cannot
// tell the two apart.
std::optional<std::string> source_project_id(const SourceInventory& inv, std::string_view key) {
  const auto [kind, id] = split_source_key(key);
  if (is_agent(kind)) {
    const AgentSource* a = find_agent_source(inv, id);
    return a ? a->project_id : std::nullopt;
  }
  const GenerationSource* g = find_generation_source(inv, id);
  return g ? g->project_id : std::nullopt;
}

// One prompt per turn plus its references and outputs. The gen-parent key is left out, so a turn
// with 2 references and 3 outputs counts 6 while generation_node_keys lists 7.
std::uint64_t estimated_node_count(const GenerationSource& source) {
  std::uint64_t n = 0;
  for (const GenerationTurn& t : generation_turns(source)) n += 1 + t.references.size() + t.output_asset_ids.size();
  return n;
}

// The 2 stands for the prompt and the group that agent_node_keys always lists.
std::uint64_t estimated_node_count(const AgentSource& source) {
  return source.reference_asset_ids.size() + 2 + (source.final_asset_id ? 1 : 0);
}

std::uint64_t estimated_node_count(const SourceInventory& inv, std::string_view key) {
  const auto [kind, id] = split_source_key(key);
  if (is_agent(kind)) {
    const AgentSource* a = find_agent_source(inv, id);
    return a ? estimated_node_count(*a) : 0;
  }
  const GenerationSource* g = find_generation_source(inv, id);
  return g ? estimated_node_count(*g) : 0;
}

// Scans the whole plan. Equal times go to the smaller key, so the answer does not depend on the
// scan order; a thread with no planned source gives nothing.
std::optional<std::pair<std::string, std::int64_t>> earliest_source_of_thread(
    const std::map<std::string, PlannedSource>& sources, std::string_view thread_id, const SourceInventory& inv) {
  std::optional<std::pair<std::string, std::int64_t>> best;
  for (const auto& [key, planned] : sources) {
    if (planned.thread_id != thread_id) continue;
    const std::int64_t at = source_created_at(inv, key);
    if (!best || at < best->second || (at == best->second && key < best->first)) best.emplace(key, at);
  }
  return best;
}

// Blank text counts as absent, so callers' value_or defaults also apply to a member that holds
// only whitespace.
std::optional<std::string> json_text(const json::Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view t = base::utf8::trim(value->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> json_member_text(const json::Value& object, std::string_view key) {
  return json_text(object.find(key));
}

// Entries that are not text or are blank are dropped and the rest move up: ["a", 5, "b"] gives "b"
// position 1, and that position becomes part of its reference node key.
std::vector<std::string> text_list(const json::Value* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const json::Value& e : value->as_array())
    if (auto t = json_text(&e)) out.push_back(std::move(*t));
  return out;
}

// All three members or nothing: a reference lacking its id, hash or usable version is dropped
// whole.
std::optional<records::VisualProfileRefV1> visual_profile_ref(const json::Value* value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto profile_id = json_member_text(*value, "profile_id");
  auto hash = json_member_text(*value, "hash");
  const json::Value* version = value->find("version");
  if (!profile_id || !hash || !version) return std::nullopt;
  std::int64_t v = 0;
  // Negative and unsigned integers are held apart in the JSON value. An unsigned one above the
  // int64 maximum is refused, since it would not fit the signed version.
  if (version->is_negative()) {
    v = version->as_negative();
  } else if (version->is_unsigned() &&
             version->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    v = static_cast<std::int64_t>(version->as_unsigned());
  } else {
    return std::nullopt;
  }
  return records::VisualProfileRefV1{std::move(*profile_id), v, std::move(*hash)};
}

namespace {

GenerationTurn turn_from_item(const GenerationItem& item, std::string key, std::string prompt,
                              std::string applied_prompt, std::optional<std::string> session_id) {
  const json::Value& p = item.payload;
  GenerationTurn t;
  // Without a job id, one is derived from the item's id, so a repeated run arrives at the same
  // node keys.
  t.job_id = json_member_text(p, "job_id").value_or(stable_id("job", item.id));
  t.turn_key = std::move(key);
  t.prompt = std::move(prompt);
  t.applied_prompt = std::move(applied_prompt);
  t.provider = json_member_text(p, "provider").value_or(std::string(kUnknownProvider));
  t.visual_profile = visual_profile_ref(p.find("visual_profile"));
  t.references = text_list(p.find("references"));
  t.output_asset_ids.push_back(item.asset_id);
  t.session_id = std::move(session_id);
  t.created_at = item.created_at;
  return t;
}

}  // namespace

// Items take precedence: jobs are looked at only when there are no items, and then only the first
// job, which gives one turn without outputs. A source with neither gives no turns.
std::vector<GenerationTurn> generation_turns(const GenerationSource& source) {
  std::vector<GenerationTurn> turns;
  if (!source.items.empty()) {
    std::unordered_map<std::string, std::size_t> index;  // turn key -> position
    for (const GenerationItem& item : source.items) {
      const json::Value& p = item.payload;
      std::string prompt = json_member_text(p, "prompt").value_or(std::string(kDefaultPrompt));
      std::string applied = json_member_text(p, "applied_prompt").value_or(prompt);
      std::optional<std::string> session = json_member_text(p, "session_id");
      std::string key;
      // An explicit turn key wins over the job id, so items of one job with different turn keys
      // stay separate turns.
      if (auto k = json_member_text(p, "turn_key")) {
        key = std::move(*k);
      } else if (auto j = json_member_text(p, "job_id")) {
        key = std::move(*j);
      } else {
        // The last resort groups by session, prompt and applied prompt. The NUL between the parts
        // keeps "ab" + "c" apart from "a" + "bc".
        key = session.value_or(std::string());
        key.push_back('\0');
        key += prompt;
        key.push_back('\0');
        key += applied;
      }
      // The first item of a key sets the turn's prompt, provider and references; later ones add
      // only their asset, once. Items with assets A, B, A under one key give one turn with outputs
      // A and B.
      if (auto seen = index.find(key); seen != index.end()) {
        auto& outs = turns[seen->second].output_asset_ids;
        if (std::find(outs.begin(), outs.end(), item.asset_id) == outs.end()) outs.push_back(item.asset_id);
        continue;
      }
      // Must come before the push: turns.size() is still the position the new turn will take, and
      // the key is moved away on the next line.
      index.emplace(key, turns.size());
      turns.push_back(turn_from_item(item, std::move(key), std::move(prompt), std::move(applied), std::move(session)));
    }
    return turns;
  }
  if (source.jobs.empty()) return turns;
  const json::Value& p = source.jobs.front();
  GenerationTurn t;
  t.prompt = json_member_text(p, "prompt").value_or(std::string(kDefaultPrompt));
  t.applied_prompt = json_member_text(p, "applied_prompt").value_or(t.prompt);
  t.job_id = json_member_text(p, "id").value_or(stable_id("job", source.id));
  t.turn_key = json_member_text(p, "turn_key").value_or(stable_id("turn", source.id));
  t.provider = json_member_text(p, "provider").value_or(std::string(kUnknownProvider));
  t.session_id = json_member_text(p, "session_id");
  t.visual_profile = visual_profile_ref(p.find("visual_profile"));
  t.references = text_list(p.find("references"));
  t.created_at = source.created_at;
  turns.push_back(std::move(t));
  return turns;
}

// The prefix, the NUL separators and the cut to 24 hex digits are all part of the id. Changing any
// of them gives every derived job, turn and launch a new id, which no longer matches nodes written
// earlier. Kind "job" gives "history-job-" and 24 digits.
std::string stable_id(std::string_view kind, std::string_view id) {
  std::string material = "project-canvas-v2";
  material.push_back('\0');
  material.append(kind);
  material.push_back('\0');
  material.append(id);
  const std::string digest = base::sha256_hex(material);
  return fmt::format("history-{}-{}", kind, std::string_view(digest).substr(0, 24));
}

// expected_nodes in run_copy.cpp builds the same strings, so the formats must change together; a
// key it does not know is passed over in the check for nodes shown elsewhere. References are keyed
// by position, outputs by asset id.
std::vector<std::string> generation_node_keys(const GenerationSource& source) {
  std::vector<std::string> keys;
  for (const GenerationTurn& t : generation_turns(source)) {
    keys.push_back(fmt::format("gen-prompt:{}:{}:0", t.job_id, t.turn_key));
    keys.push_back(fmt::format("gen-parent:{}:{}:0", t.job_id, t.turn_key));
    for (std::size_t i = 0; i < t.references.size(); ++i)
      keys.push_back(fmt::format("gen-reference:{}:{}:{}", t.job_id, t.turn_key, i));
    for (const std::string& asset : t.output_asset_ids)
      keys.push_back(fmt::format("gen-output:{}:{}:{}", t.job_id, t.turn_key, asset));
  }
  return keys;
}

std::string final_artifact_id(const json::Value& snapshot) {
  const json::Value* artifacts = snapshot.find("artifacts");
  if (!artifacts || !artifacts->is_array()) return "legacy-final";
  for (const json::Value& a : artifacts->as_array()) {
    const json::Value* visible = a.find("user_visible");
    // Only an explicit false hides an artifact; a missing or non-boolean flag counts as visible.
    if (visible && visible->is_bool() && !visible->as_bool()) continue;
    // The first visible artifact decides, even without an id: the fallback is returned and later
    // artifacts are not tried.
    return json_member_text(a, "id").value_or("legacy-final");
  }
  return "legacy-final";
}

// Prompt and references hang on the derived launch id, group and artifact on the run id itself.
// The artifact key exists only if the run has a final asset.
std::vector<std::string> agent_node_keys(const AgentSource& source) {
  const std::string launch = stable_id("agent-launch", source.run_id);
  std::vector<std::string> keys;
  keys.push_back(fmt::format("agent-prompt:{}:0:0", launch));
  keys.push_back(fmt::format("agent-group:{}:0:0", source.run_id));
  for (std::size_t i = 0; i < source.reference_asset_ids.size(); ++i)
    keys.push_back(fmt::format("agent-reference:{}:0:{}", launch, i));
  if (source.final_asset_id)
    keys.push_back(fmt::format("agent-artifact:{}:0:{}", source.run_id, final_artifact_id(source.snapshot)));
  return keys;
}

std::optional<std::string> thread_project_id(const std::optional<records::CreativeThread>& thread) {
  if (!thread) return std::nullopt;
  return thread->project_id;
}

}  // namespace lumenarch::core::canvas_migrate
