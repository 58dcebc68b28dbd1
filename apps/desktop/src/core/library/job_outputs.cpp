/*
 * Read-only queries over the generation_meta analyses. Two of them take a job id and turn key and
 * return distinct asset ids or stored paths, ordered by the oldest record behind each; the third
 * collects submit ids across all jobs. Each holds the database lock until its rows have been
 * copied into strings.
 */
#include "core/library/job_outputs.hpp"

#include "db/connection.hpp"

namespace lumenarch::core::library {

Result<std::vector<std::string>> generation_output_asset_ids(db::DbState& db, std::string_view job_id,
                                                             std::string_view turn_key) {
  // One row per asset, at the place of its oldest record.
  auto conn = db.lock();
  // Grouping gives one row per asset and MIN places it. If asset A has records at 30 and 10 and
  // asset B has one at 20, A comes first because its oldest is 10.
  TRY_ASSIGN(db::Statement st,
             conn->prepare_cached(
                 "SELECT asset_id FROM analyses WHERE kind = 'generation_meta' AND json_valid(payload) "
                 "AND json_extract(payload, '$.job_id') = ?1 AND json_extract(payload, '$.turn_key') = ?2 "
                 "GROUP BY asset_id ORDER BY MIN(COALESCE(created_at, 0)), MIN(id)"));
  TRY(st.bind_all(job_id, turn_key));
  return st.query_map([](db::Row r) { return r.get_text(0); });
}

Result<std::vector<std::string>> generation_output_store_paths(db::DbState& db, std::string_view job_id,
                                                               std::string_view turn_key) {
  // json_valid first: one malformed payload must not fail every lookup.
  auto conn = db.lock();
  // The grouping is by path, so two assets that share a file yield one entry. The join drops
  // records whose asset row is gone, and the NULL test lets get_text below read the column as
  // required text.
  TRY_ASSIGN(db::Statement st,
             conn->prepare_cached(
                 "SELECT a.store_path FROM analyses an JOIN assets a ON a.id = an.asset_id "
                 "WHERE an.kind = 'generation_meta' AND a.store_path IS NOT NULL AND json_valid(an.payload) "
                 "AND json_extract(an.payload, '$.job_id') = ?1 AND json_extract(an.payload, '$.turn_key') = ?2 "
                 "GROUP BY a.store_path ORDER BY MIN(COALESCE(an.created_at, 0)), MIN(an.id)"));
  TRY(st.bind_all(job_id, turn_key));
  return st.query_map([](db::Row r) { return r.get_text(0); });
}

Result<std::vector<std::string>> generation_record_submit_ids(db::DbState& db) {
  // A number is kept as its text rather than failing the read.
  auto conn = db.lock();
  // Nothing is grouped or sorted here: an id named by several records appears several times, in no
  // promised order.
  TRY_ASSIGN(db::Statement st,
             conn->prepare_cached("SELECT CAST(json_extract(payload, '$.submit_id') AS TEXT) FROM analyses "
                                  "WHERE kind = 'generation_meta' AND json_valid(payload)"));
  std::vector<std::string> ids;
  TRY(st.for_each([&](db::Row r) -> Status {
    TRY_ASSIGN(std::optional<std::string> id, r.get_opt_text(0));
    // A missing or null submit_id stays NULL through the CAST and is left out.
    if (id) ids.push_back(std::move(*id));
    return {};
  }));
  return ids;
}

}  // namespace lumenarch::core::library
