/*
 * Reads and one write that a generation turn needs from the library database. One function cleans
 * a list of paths and adds one to the count of each matching asset, another looks up asset names
 * by stored path, and the two session look-ups pull single values out of generation_meta payloads.
 * Those two differ only in their SQL and share a helper that turns failures into an empty result.
 */
#include "core/library/generation_refs.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::library {

namespace {

constexpr std::string_view kLogTarget = log_targets::kLibrary;

// json_extract fails the whole statement on one malformed payload; the CASE
// reads such a payload as one without keys.
#define LUMENARCH_META(path) "(CASE WHEN json_valid(payload) THEN json_extract(payload,'" path "') END)"

// A failed statement, no row and a NULL value all come back as nullopt, so callers cannot tell an
// error from an absent value. Only column 0 of the first row is read, and the session id is the
// one parameter bound.
std::optional<std::string> optional_text(db::DbState& db, std::string_view sql, std::string_view session_id) {
  auto conn = db.lock();
  auto st = conn->prepare_cached(sql);
  if (!st) return std::nullopt;
  if (!st->bind_all(session_id)) return std::nullopt;
  auto found = st->step();
  if (!found || !*found) return std::nullopt;
  auto v = st->row().get_opt_text(0);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

void bump_reference_counts(db::DbState& db, std::span<const std::string> paths) {
  std::vector<std::string> kept;
  for (const std::string& p : paths) {
    // The trimmed text serves only this blank test. The path is kept as given, because the UPDATE
    // compares store_path with it exactly.
    if (base::utf8::trim(p).empty()) continue;
    if (std::find(kept.begin(), kept.end(), p) != kept.end()) continue;
    kept.push_back(p);
  }
  if (kept.empty()) return;
  // For example, "b", "a", "b" and a blank entry leave "a", "b" here, so each asset rises by one
  // however often the turn names it.
  std::sort(kept.begin(), kept.end());
  // The pass is taken before the lock, the same order as the writers in presets.cpp and
  // prompt_store.cpp.
  auto pass = db.write_pass();
  if (!pass) {
    log::warn(kLogTarget, "素材参考计数失败（忽略）: {}", pass.error().display());
    return;
  }
  auto conn = db.lock();
  for (const std::string& p : kept) {
    auto r = conn->execute("UPDATE assets SET reference_count = reference_count + 1 WHERE store_path = ?1", p);
    if (!r) log::warn(kLogTarget, "素材参考计数失败（忽略）: {}", r.error().display());
  }
}

Result<std::vector<std::optional<std::string>>> asset_name_by_store_path(db::DbState& db,
                                                                        std::span<const std::string> paths) {
  std::vector<std::optional<std::string>> out;
  auto conn = db.lock();
  for (const std::string& p : paths) {
    TRY_ASSIGN(db::Statement st, conn->prepare_cached("SELECT name FROM assets WHERE store_path = ?1"));
    TRY(st.bind_all(p));
    TRY_ASSIGN(bool found, st.step());
    // An empty entry holds the place of an unknown path, so out[i] always belongs to paths[i]. A
    // NULL name gives the same empty entry.
    if (!found) {
      out.emplace_back();
      continue;
    }
    TRY_ASSIGN(std::optional<std::string> name, st.row().get_opt_text(0));
    out.push_back(std::move(name));
  }
  return out;
}

// The id settles ties between records of the same created_at. SQLite sorts NULL lowest, so a
// record without a time counts as the oldest in both directions.
std::optional<std::string> session_provider(db::DbState& db, std::string_view session_id, bool newest) {
  static constexpr std::string_view kOldest =
      "SELECT " LUMENARCH_META("$.provider") " FROM analyses WHERE kind = 'generation_meta' AND " LUMENARCH_META(
          "$.session_id") " = ?1 ORDER BY created_at ASC, id ASC LIMIT 1";
  static constexpr std::string_view kNewest =
      "SELECT " LUMENARCH_META("$.provider") " FROM analyses WHERE kind = 'generation_meta' AND " LUMENARCH_META(
          "$.session_id") " = ?1 ORDER BY created_at DESC, id DESC LIMIT 1";
  return optional_text(db, newest ? kNewest : kOldest, session_id);
}

std::optional<std::string> session_codex_thread(db::DbState& db, std::string_view session_id) {
  // Records without a thread are filtered out before the newest is chosen. With thread "t"
  // recorded at 10 and none at 20 the result is "t", whereas session_provider would look at the
  // record of 20 alone.
  static constexpr std::string_view kSql =
      "SELECT " LUMENARCH_META("$.codex_thread") " FROM analyses WHERE kind = 'generation_meta' AND " LUMENARCH_META(
          "$.session_id") " = ?1 AND " LUMENARCH_META("$.codex_thread") " IS NOT NULL ORDER BY created_at DESC, id DESC "
                          "LIMIT 1";
  return optional_text(db, kSql, session_id);
}

#undef LUMENARCH_META

}  // namespace lumenarch::core::library
