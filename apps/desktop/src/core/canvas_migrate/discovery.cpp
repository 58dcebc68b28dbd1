/*
 * Reads the library tables under one lock and gathers them into a SourceInventory. Projects,
 * assets and the session map come first, because later steps look things up in them. Metadata
 * records and queued jobs are then collected by conversation key in a pending map, and each group
 * becomes one GenerationSource with a settled project and time. Agent runs follow, one source per
 * run. A missing table counts as empty and unreadable JSON costs a row or a field, while a
 * database error stops the whole pass.
 */
#include "core/canvas_migrate/discovery.hpp"

#include <limits>
#include <unordered_map>
#include <utility>

#include "core/canvas_migrate/source_records.hpp"
#include "db/probes.hpp"
#include "json/parse.hpp"

namespace lumenarch::core::canvas_migrate {

namespace {

// Runs `sql` over every row when `table` exists; a missing table reads as no rows.
template <class F>
Status each_row_of(db::Connection& conn, std::string_view table, std::string_view sql, F&& f) {
  // The test comes before prepare, because preparing a statement against a table that does not
  // exist is an error in SQLite. This lets a database of an older schema be read with the same
  // code.
  TRY_ASSIGN(const bool exists, db::table_exists(conn, table));
  if (!exists) return {};
  TRY_ASSIGN(db::Statement st, conn.prepare(sql));
  return st.for_each(std::forward<F>(f));
}

std::optional<json::Value> parse_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The conversation key of a metadata record.
std::optional<std::string> item_key(const json::Value& payload,
                                    const std::unordered_map<std::string, std::string>& sessions) {
  // A direct "conversation_id" wins. Otherwise the session is translated through `sessions`: with
  // s1 mapped to c9, a record of s1 gets the key c9 and joins the records that name c9 themselves.
  // An unmapped session serves as its own key, so its records still stay together.
  if (auto c = json_member_text(payload, "conversation_id")) return c;
  auto session = json_member_text(payload, "session_id");
  if (!session) return std::nullopt;
  if (auto it = sessions.find(*session); it != sessions.end()) return it->second;
  return session;
}

// A job's member "created_at" counts only as a positive JSON integer.
std::optional<std::int64_t> positive_job_time(const json::Value& job) {
  const json::Value* at = job.find("created_at");
  if (!at || !at->is_unsigned()) return std::nullopt;
  const std::uint64_t v = at->as_unsigned();
  // The upper bound keeps the cast below from turning negative: 9223372036854775808 is one above
  // the largest int64 and is refused. Zero is refused too, as it stands for an unknown time.
  if (v == 0 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// A JSON array whose elements are all strings, kept unchanged.
std::vector<std::string> string_array(std::string_view text) {
  auto v = parse_json(text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(v->as_array().size());
  for (json::Value& e : v->as_array()) {
    // One element of another kind drops the whole list, so ["a", 1] gives an empty list and not
    // just "a". Unreadable text and values that are no array end the same way.
    if (!e.is_string()) return {};
    out.push_back(std::move(e.as_string()));
  }
  return out;
}

// What one conversation key has gathered so far. Both lists keep the order of their queries, by
// time and then by id.
struct Pending {
  std::vector<GenerationItem> items;
  std::vector<json::Value> jobs;
};

}  // namespace

Result<SourceInventory> discover_sources(db::DbState& db) {
  // Held across all the queries below, so that other users of this DbState cannot change rows
  // between one table and the next.
  auto lock = db.lock();
  db::Connection& conn = lock.conn();
  SourceInventory inv;

  TRY(each_row_of(conn, "projects", "SELECT id,name FROM projects", [&](db::Row r) -> Status {
    TRY_ASSIGN(std::string id, r.get_text(0));
    TRY_ASSIGN(std::string name, r.get_text(1));
    inv.project_names.insert_or_assign(std::move(id), std::move(name));
    return {};
  }));

  TRY(each_row_of(conn, "assets",
                  "SELECT id,store_path FROM assets WHERE store_path IS NOT NULL ORDER BY created_at,id",
                  [&](db::Row r) -> Status {
                    TRY_ASSIGN(std::string id, r.get_text(0));
                    TRY_ASSIGN(std::string path, r.get_text(1));
                    // When several assets share a store path the last row wins; by the ORDER BY
                    // that is the newest one, or the greater id at equal times. Without the order,
                    // the asset a path leads to could differ between runs.
                    inv.assets_by_store_path.insert_or_assign(std::move(path), std::move(id));
                    return {};
                  }));

  std::unordered_map<std::string, std::string> sessions;
  TRY(each_row_of(conn, "generation_conversations",
                  "SELECT session_id,conversation_id FROM generation_conversations", [&](db::Row r) -> Status {
                    TRY_ASSIGN(std::string session, r.get_text(0));
                    TRY_ASSIGN(std::string conversation, r.get_text(1));
                    sessions.insert_or_assign(std::move(session), std::move(conversation));
                    return {};
                  }));

  // Ordered by key, which the emplace_hint below relies on. Records and jobs with the same key
  // meet here whichever table they come from.
  std::map<std::string, Pending> pending;
  TRY(each_row_of(conn, "analyses",
                  "SELECT id,asset_id,payload,COALESCE(created_at,0) FROM analyses WHERE kind='generation_meta' "
                  "ORDER BY COALESCE(created_at,0),id",
                  [&](db::Row r) -> Status {
                    TRY_ASSIGN(std::string id, r.get_text(0));
                    TRY_ASSIGN(std::string asset_id, r.get_text(1));
                    TRY_ASSIGN(std::string text, r.get_text(2));
                    TRY_ASSIGN(std::int64_t created_at, r.get_i64(3));
                    auto payload = parse_json(text);
                    // Returning success skips this row and goes on with the next; an error here
                    // would end the whole discovery.
                    if (!payload) return {};
                    auto key = item_key(*payload, sessions);
                    if (!key) return {};
                    pending[std::move(*key)].items.push_back(
                        GenerationItem{std::move(id), std::move(asset_id), std::move(*payload), created_at});
                    return {};
                  }));

  TRY(each_row_of(conn, "task_queue",
                  "SELECT id,payload,COALESCE(created_at,0) FROM task_queue WHERE kind='generation' "
                  "ORDER BY COALESCE(created_at,0),id",
                  [&](db::Row r) -> Status {
                    TRY_ASSIGN(std::string id, r.get_text(0));
                    TRY_ASSIGN(std::string text, r.get_text(1));
                    TRY_ASSIGN(std::int64_t created_at, r.get_i64(2));
                    auto payload = parse_json(text);
                    if (!payload) return {};
                    // A null payload is treated as an empty object, so the job survives with the
                    // id and time of its row. Other values that are not objects have no members to
                    // complete and are skipped.
                    if (payload->is_null()) *payload = json::Value::object();
                    if (!payload->is_object()) return {};
                    json::Object& o = payload->as_object();
                    // Members already in the payload take precedence over the columns. This has to
                    // happen before the key is chosen, because the id may become the key.
                    if (!o.contains("id")) o.insert_or_assign("id", json::Value(id));
                    // A row without a time gets 0 here, which positive_job_time later ignores.
                    if (!o.contains("created_at")) o.insert_or_assign("created_at", json::Value(static_cast<long long>(created_at)));
                    auto key = json_member_text(*payload, "conversation_id");
                    // A job that names no conversation becomes a source of its own under its id,
                    // or joins a group that already has that key.
                    if (!key) key = json_member_text(*payload, "id");
                    if (!key) return {};
                    pending[std::move(*key)].jobs.push_back(std::move(*payload));
                    return {};
                  }));

  for (auto& [key, p] : pending) {
    GenerationSource s;
    s.id = key;
    s.items = std::move(p.items);
    s.jobs = std::move(p.jobs);

    std::optional<std::string> project;
    bool conflict = false;
    // Projects missing from the projects table are passed over and do not cause a conflict.
    // Payloads naming p1, a removed project and p1 again give p1; payloads naming p1 and p2, both
    // known, give no project, whichever came first.
    auto consider = [&](const json::Value& payload) {
      auto id = json_member_text(payload, "project_id");
      if (!id || !inv.project_names.contains(*id)) return;
      if (!project) project = std::move(id);
      else if (*project != *id) conflict = true;
    };
    for (const GenerationItem& item : s.items) consider(item.payload);
    for (const json::Value& job : s.jobs) consider(job);
    if (!conflict) s.project_id = std::move(project);

    std::int64_t earliest = 0;
    // Keeps the smallest positive time, with 0 meaning none yet: 0, 500 and 300 give 300. If
    // nothing has a usable time the source keeps 0, which source_year maps to 1970.
    auto take = [&](std::int64_t at) {
      if (at > 0 && (earliest == 0 || at < earliest)) earliest = at;
    };
    for (const GenerationItem& item : s.items) take(item.created_at);
    for (const json::Value& job : s.jobs)
      if (auto at = positive_job_time(job)) take(*at);
    s.created_at = earliest;

    // `pending` is walked in ascending key order and the target map sorts the same way, so each
    // new entry belongs at the end and the hint is right.
    inv.generation_sources.emplace_hint(inv.generation_sources.end(), key, std::move(s));
  }

  TRY(each_row_of(conn, "cloud_agent_runs",
                  "SELECT run_id,conversation_id,skill_id,status,intent_prompt,reference_asset_ids,project_id,"
                  "snapshot_json,final_asset_id,COALESCE(created_at,0) FROM cloud_agent_runs "
                  "ORDER BY COALESCE(created_at,0),run_id",
                  [&](db::Row r) -> Status {
                    AgentSource a;
                    TRY_ASSIGN(a.run_id, r.get_text(0));
                    TRY_ASSIGN(a.conversation_id, r.get_text(1));
                    TRY_ASSIGN(a.skill_id, r.get_text(2));
                    TRY_ASSIGN(a.status, r.get_text(3));
                    TRY_ASSIGN(a.intent_prompt, r.get_text(4));
                    TRY_ASSIGN(std::string refs, r.get_text(5));
                    TRY_ASSIGN(std::optional<std::string> project, r.get_opt_text(6));
                    TRY_ASSIGN(std::string snapshot, r.get_text(7));
                    TRY_ASSIGN(a.final_asset_id, r.get_opt_text(8));
                    TRY_ASSIGN(a.created_at, r.get_i64(9));
                    a.reference_asset_ids = string_array(refs);
                    // A project that is no longer in the table leaves the run without one, so
                    // planning handles it like other runs that have no project.
                    if (project && inv.project_names.contains(*project)) a.project_id = std::move(project);
                    // A snapshot that cannot be parsed becomes a default value and the run is
                    // kept, unlike metadata rows, which are dropped for it.
                    a.snapshot = parse_json(snapshot).value_or(json::Value());
                    // Copied first because `a` is moved in the same call; its own run_id could not
                    // serve as the key while its contents are being moved away.
                    std::string run_id = a.run_id;
                    inv.agent_sources.insert_or_assign(std::move(run_id), std::move(a));
                    return {};
                  }));
  return inv;
}

}  // namespace lumenarch::core::canvas_migrate
