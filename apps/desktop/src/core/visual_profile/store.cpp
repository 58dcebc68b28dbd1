/*
 * Moves whole visual profiles between SQLite and the record structs. A profile is one row whose
 * themes, conflicts and directions are JSON text columns, plus one row for each rule and one for
 * each linked asset. Saving writes all three kinds in one transaction; loading reads the row, its
 * rules and its JSON columns, and takes the source assets from the saved payload, not from the
 * link rows. Functions given a bare connection rely on the caller's lock; those given the DbState
 * take it themselves, and the ones that write take the write pass before it.
 */
#include "core/visual_profile/store.hpp"

#include <algorithm>

#include "base/ids.hpp"
#include "db/transaction.hpp"
#include "json/parse.hpp"

namespace lumenarch::core::visual_profile {

namespace {

constexpr std::string_view kInsertRule =
    "INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity, confidence, supporting_asset_ids, "
    "opposing_asset_ids, confirmed_by_user) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

AppError message(std::string_view text) { return AppError::other(std::string(text)); }

// Unparsable text becomes a JSON null, which is no card array, so the card reader ends with an
// empty list instead of an error.
json::Value parse_or_null(std::string_view text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value();
}

// An object without `cards` is itself read as the array, which fails and gives an empty list. The
// cards are converted as one vector, so a single malformed card empties the whole result.
// {"cards":[A, B, A]} gives the ids of A, B, A: duplicates stay for the caller to handle.
std::vector<std::string> card_asset_ids(const json::Value& payload) {
  const json::Value* cards = &payload;
  if (payload.is_object())
    if (const json::Value* member = payload.find("cards")) cards = member;
  auto read = json::from_value<std::vector<VisualEvidenceCard>>(*cards);
  if (!read) return {};
  std::vector<std::string> ids;
  ids.reserve(read->size());
  for (auto& card : *read) ids.push_back(std::move(card.asset_id));
  return ids;
}

Status insert_rule(db::Connection& conn, std::string_view profile_id, std::string_view rule_id,
                   std::string_view category, std::string_view value, std::string_view polarity, double confidence,
                   const std::vector<std::string>& supporting, const std::vector<std::string>& opposing,
                   bool confirmed_by_user) {
  // The rule id is bound first, as ?1, although the profile id comes first in the parameters. Both
  // are string views, so a swap would still compile.
  TRY(conn.execute(kInsertRule, rule_id, profile_id, category, value, polarity, confidence, write_asset_ids(supporting),
                   write_asset_ids(opposing), confirmed_by_user));
  return {};
}

// For queries that select a single text column and take the profile id as ?1.
Result<std::string> text_column(db::Connection& conn, std::string_view sql, std::string_view profile_id) {
  return conn.query_row(sql, [](db::Row r) { return r.get_text(0); }, profile_id);
}

}  // namespace

std::vector<std::string> payload_asset_ids(std::string_view source_payload) {
  return card_asset_ids(parse_or_null(source_payload));
}

// A null pointer stands for a payload that did not parse. A `requirements` of another type than
// string counts as absent, but an empty string is returned as a value.
std::optional<std::string> payload_requirements(const json::Value* payload) {
  if (!payload || !payload->is_object()) return std::nullopt;
  const json::Value* req = payload->find("requirements");
  if (!req || !req->is_string()) return std::nullopt;
  return req->as_string();
}

// Runs several separate queries, so the lock must be held across the whole call for the parts to
// belong to the same state of the profile.
Result<VisualProfile> load_profile(db::Connection& conn, std::string_view profile_id) {
  auto head = conn.query_row(
      "SELECT id, project_id, source_folder_id, name, version, status, summary, source_count, created_at, "
      "confirmed_at, (SELECT COUNT(*) FROM visual_profile_rules r WHERE r.profile_id = p.id), source_scope_hash, "
      "extractor FROM project_visual_profiles p WHERE id = ?1",
      [](db::Row r) -> Result<VisualProfile> {
        // The indexes follow the SELECT list, not the order of the struct's fields: the rule
        // count, worked out by the subquery, is column 10 and the extractor column 12. A change to
        // the SELECT must be made here too.
        VisualProfile p;
        TRY_ASSIGN(p.id, r.get_text(0));
        TRY_ASSIGN(p.project_id, r.get_opt_text(1));
        TRY_ASSIGN(p.folder_id, r.get_text(2));
        TRY_ASSIGN(p.name, r.get_text(3));
        TRY_ASSIGN(p.version, r.get_i64(4));
        TRY_ASSIGN(p.status, r.get_text(5));
        TRY_ASSIGN(p.summary, r.get_text(6));
        TRY_ASSIGN(p.source_count, r.get_i64(7));
        TRY_ASSIGN(p.created_at, r.get_i64(8));
        TRY_ASSIGN(p.confirmed_at, r.get_opt_i64(9));
        TRY_ASSIGN(p.rule_count, r.get_i64(10));
        TRY_ASSIGN(p.source_scope_hash, r.get_text(11));
        TRY_ASSIGN(p.extractor, r.get_text(12));
        return p;
      },
      profile_id);
  // A missing row and an unreadable column both end here with the same message. Errors from the
  // later queries are passed on as they are.
  if (!head) return fail(message(kProfileMissingMessage));
  VisualProfile p = std::move(*head);

  // Highest confidence first; category and value settle equal confidences, so that the order does
  // not depend on how the rows are stored.
  TRY_ASSIGN(db::Statement rules,
             conn.prepare_cached("SELECT category, value, polarity, confidence, supporting_asset_ids, "
                                 "opposing_asset_ids, confirmed_by_user, id FROM visual_profile_rules "
                                 "WHERE profile_id = ?1 ORDER BY confidence DESC, category, value"));
  TRY(rules.bind_all(profile_id));
  TRY_ASSIGN(p.rules, rules.query_map([](db::Row r) -> Result<VisualRule> {
    VisualRule rule;
    TRY_ASSIGN(rule.category, r.get_text(0));
    TRY_ASSIGN(rule.value, r.get_text(1));
    TRY_ASSIGN(rule.polarity, r.get_text(2));
    TRY_ASSIGN(rule.confidence, r.get_f64(3));
    TRY_ASSIGN(std::string supporting, r.get_text(4));
    TRY_ASSIGN(std::string opposing, r.get_text(5));
    TRY_ASSIGN(rule.confirmed_by_user, r.get_bool(6));
    TRY_ASSIGN(rule.id, r.get_text(7));
    // A malformed id list only empties that list; the rule itself is still loaded.
    rule.supporting_asset_ids = read_asset_ids(supporting);
    rule.opposing_asset_ids = read_asset_ids(opposing);
    return rule;
  }));

  TRY_ASSIGN(std::string themes,
             text_column(conn, "SELECT content_themes FROM project_visual_profiles WHERE id = ?1", profile_id));
  TRY_ASSIGN(std::string conflicts,
             text_column(conn, "SELECT conflicts FROM project_visual_profiles WHERE id = ?1", profile_id));
  TRY_ASSIGN(std::string directions,
             text_column(conn, "SELECT candidate_directions FROM project_visual_profiles WHERE id = ?1", profile_id));
  p.content_themes = read_content_themes(themes);
  p.conflicts = read_conflicts(conflicts);
  p.candidate_directions = read_candidate_directions(directions);

  TRY_ASSIGN(std::string payload_text,
             text_column(conn, "SELECT source_payload FROM project_visual_profiles WHERE id = ?1", profile_id));
  // Parsed once for both readers. When the text is malformed the profile still loads, with no
  // source assets and no requirements.
  auto payload = json::parse(payload_text);
  p.source_asset_ids = card_asset_ids(payload ? *payload : json::null_value());
  p.source_requirements = payload_requirements(payload ? &*payload : nullptr);
  return p;
}

// The guard lives until the result has been built, so all queries of load_profile run under one
// lock.
Result<VisualProfile> load_profile_locked(db::DbState& db, std::string_view profile_id) {
  auto lock = db.lock();
  return load_profile(lock.conn(), profile_id);
}

Result<std::string> save_profile(db::Connection& conn, std::string_view source_key, std::string_view name,
                                 const VisualProfileDraft& draft, std::string_view source_payload,
                                 std::int64_t source_count, std::string_view extractor) {
  // Each early return below leaves the transaction uncommitted, so a failed rule or link also
  // takes back the profile row.
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  std::string id = base::ids::new_ulid_string();
  // Versions count up per source key: none stored gives 0 + 1 = 1, while 1 and 3 give 4. Archived
  // profiles count as well, so their numbers are not handed out again. Reading the maximum and
  // inserting must stay under the same write pass, or two saves could get the same number.
  TRY_ASSIGN(std::int64_t version,
             conn.query_row("SELECT COALESCE(MAX(version), 0) + 1 FROM project_visual_profiles "
                            "WHERE source_folder_id = ?1",
                            [](db::Row r) { return r.get_i64(0); }, source_key));
  // The status is a literal, so the placeholders run one behind the columns after it: summary is
  // the seventh column but ?6. The creation time is in whole seconds since the Unix epoch.
  TRY(conn.execute("INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version, status, "
                   "summary, source_scope_hash, source_count, source_payload, extractor, content_themes, conflicts, "
                   "candidate_directions, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'draft', ?6, ?7, ?8, ?9, ?10, ?11, "
                   "?12, ?13, CAST(strftime('%s','now') AS INTEGER))",
                   id, db::Null{}, source_key, name, version, draft.summary, draft.source_scope_hash, source_count,
                   source_payload, extractor, write_content_themes(draft.content_themes),
                   write_conflicts(draft.conflicts), write_candidate_directions(draft.candidate_directions)));
  for (const VisualRule& rule : draft.rules)
    TRY(insert_rule(conn, id, rule.id, rule.category, rule.value, rule.polarity, rule.confidence,
                    rule.supporting_asset_ids, rule.opposing_asset_ids, rule.confirmed_by_user));

  std::vector<std::string> assets = payload_asset_ids(source_payload);
  // std::unique drops only equal neighbours, hence the sort: b, a, b becomes a, b, b and then a,
  // b.
  std::sort(assets.begin(), assets.end());
  assets.erase(std::unique(assets.begin(), assets.end()), assets.end());
  // An asset deleted while the extraction ran keeps its card but gets no
  // link: the foreign key would refuse it even under OR IGNORE and throw the
  // whole extraction away.
  for (const std::string& asset : assets)
    TRY(conn.execute("INSERT OR IGNORE INTO visual_profile_assets (profile_id, asset_id, role) "
                     "SELECT ?1, ?2, 'source' WHERE EXISTS (SELECT 1 FROM assets WHERE id = ?2)",
                     id, asset));
  TRY(tx.commit());
  return id;
}

Result<VisualProfile> replace_draft_rules(db::DbState& db, std::string_view profile_id,
                                          std::span<const RuleEdit> rules) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  db::Connection& conn = lock.conn();
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));

  // The status is read inside the transaction that replaces the rules, so the draft check and the
  // change apply to the same state.
  TRY_ASSIGN(db::Statement status_query,
             conn.prepare_cached("SELECT status FROM project_visual_profiles WHERE id = ?1"));
  TRY(status_query.bind_all(profile_id));
  TRY_ASSIGN(bool found, status_query.step());
  if (!found) return fail(message(kProfileMissingMessage));
  TRY_ASSIGN(std::string status, status_query.row().get_text(0));
  // Lets go of the SELECT, which was stepped to its row but not to its end, before the writes
  // begin. The status was copied into a string and outlives it.
  status_query = db::Statement();

  if (status != "draft") return fail(message(kNotDraftMessage));
  // 64 rules pass and 65 are refused. An empty list is accepted and leaves the draft without
  // rules.
  if (rules.size() > kMaxDraftRules) return fail(message(kTooManyRulesMessage));
  for (const RuleEdit& rule : rules) TRY(validate_rule(rule.category, rule.value, rule.polarity));

  // Unchanged rules are deleted and inserted again too, so ids from before this call no longer
  // match any rule; callers must go on with those in the returned profile.
  TRY(conn.execute("DELETE FROM visual_profile_rules WHERE profile_id = ?1", profile_id));
  for (const RuleEdit& rule : rules)
    TRY(insert_rule(conn, profile_id, base::ids::new_ulid_string(), rule.category, rule.value, rule.polarity,
                    rule.confidence, rule.supporting_asset_ids, rule.opposing_asset_ids, rule.confirmed_by_user));
  // Reads the new rows on the same connection before the commit, so a failed reload undoes the
  // replacement. The lock is already held here, hence load_profile and not load_profile_locked.
  TRY_ASSIGN(VisualProfile profile, load_profile(conn, profile_id));
  TRY(tx.commit());
  return profile;
}

Result<std::vector<VisualProfileSummary>> list_profiles(db::DbState& db, const std::optional<std::string>& folder_id) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached(
                 "SELECT p.id, p.project_id, p.source_folder_id, p.name, p.version, p.status, p.summary, "
                 "p.source_count, p.created_at, p.confirmed_at, (SELECT COUNT(*) FROM visual_profile_rules r WHERE "
                 "r.profile_id = p.id), p.extractor FROM project_visual_profiles p WHERE p.status != 'archived' AND "
                 "(?1 IS NULL OR p.source_folder_id = ?1) ORDER BY p.source_folder_id, p.version DESC, "
                 "p.created_at DESC, p.id DESC"));
  // An absent folder id binds as NULL, which makes the first half of the OR true and lets every
  // source key through.
  TRY(st.bind_all(folder_id));
  return st.query_map([](db::Row r) -> Result<VisualProfileSummary> {
    VisualProfileSummary s;
    TRY_ASSIGN(s.id, r.get_text(0));
    TRY_ASSIGN(s.project_id, r.get_opt_text(1));
    TRY_ASSIGN(s.folder_id, r.get_text(2));
    TRY_ASSIGN(s.name, r.get_text(3));
    TRY_ASSIGN(s.version, r.get_i64(4));
    TRY_ASSIGN(s.status, r.get_text(5));
    TRY_ASSIGN(s.summary, r.get_text(6));
    TRY_ASSIGN(s.source_count, r.get_i64(7));
    TRY_ASSIGN(s.created_at, r.get_i64(8));
    TRY_ASSIGN(s.confirmed_at, r.get_opt_i64(9));
    TRY_ASSIGN(s.rule_count, r.get_i64(10));
    TRY_ASSIGN(s.extractor, r.get_text(11));
    return s;
  });
}

Status archive_profile(db::DbState& db, std::string_view profile_id) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  // A single UPDATE is atomic by itself and needs no transaction. SQLite counts matched rows even
  // when the value stays the same, so archiving twice succeeds and 0 means that no profile has
  // this id.
  TRY_ASSIGN(std::int64_t changed,
             lock->execute("UPDATE project_visual_profiles SET status = 'archived' WHERE id = ?1", profile_id));
  if (changed == 0) return fail(message(kArchiveMissingMessage));
  return {};
}

}  // namespace lumenarch::core::visual_profile
