/*
 * Reads tags under the database lock into plain rows that write themselves as JSON objects. One
 * query lists a single asset's tags; the other counts visible assets per tag, narrowed by tag
 * source and project. Both read columns by position, so a SELECT list and its row lambda must
 * change together.
 */
#include "core/library/tags.hpp"

#include "json/write.hpp"

namespace lumenarch::core::library {

void AssetTagEntry::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("name", name);
  w.field("source", source);
  w.field("origin", origin);
  w.end_object();
}

void TagCount::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("name", name);
  w.field("count", count);
  w.end_object();
}

Result<std::vector<AssetTagEntry>> list_asset_tags(db::DbState& db, std::string_view asset_id) {
  // Declared before the statement, so the statement is destroyed first, with the lock still held.
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached("SELECT t.name, t.source, at.origin FROM tags t JOIN asset_tags at ON "
                                  "at.tag_id = t.id WHERE at.asset_id = ?1 ORDER BY t.source, t.name"));
  TRY(st.bind_all(asset_id));
  return st.query_map([](db::Row r) -> Result<AssetTagEntry> {
    AssetTagEntry e;
    TRY_ASSIGN(e.name, r.get_text(0));
    TRY_ASSIGN(e.source, r.get_text(1));
    TRY_ASSIGN(e.origin, r.get_text(2));
    return e;
  });
}

Result<std::vector<TagCount>> list_tags(db::DbState& db, const std::optional<std::string>& source,
                                        const std::optional<std::string>& project_id) {
  const std::string filter = source.value_or("auto");
  auto lock = db.lock();
  // The hidden test sits in the join, not in WHERE, so a tag whose assets are all hidden still
  // yields a row with count 0, which HAVING keeps for 'all' alone. A tag on three assets, one
  // hidden, counts 2. With a project, unmatched rows have a null asset_id and fail EXISTS.
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached(
                 "SELECT t.id, t.name, COUNT(at.asset_id) AS cnt FROM tags t LEFT JOIN asset_tags at ON "
                 "at.tag_id = t.id AND at.asset_id IN (SELECT id FROM assets WHERE library_hidden=0) WHERE "
                 "(?1 = 'all' OR t.source = ?1) AND (?2 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa "
                 "WHERE pa.asset_id = at.asset_id AND pa.project_id IS ?2)) GROUP BY t.id HAVING cnt > 0 OR "
                 "?1 = 'all' ORDER BY cnt DESC, t.name"));
  TRY(st.bind_all(filter, project_id));
  return st.query_map([](db::Row r) -> Result<TagCount> {
    TagCount t;
    TRY_ASSIGN(t.id, r.get_text(0));
    TRY_ASSIGN(t.name, r.get_text(1));
    TRY_ASSIGN(t.count, r.get_i64(2));
    return t;
  });
}

}  // namespace lumenarch::core::library
