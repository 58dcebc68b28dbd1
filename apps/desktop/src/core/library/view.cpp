#include "core/library/view.hpp"

#include <optional>
#include <string_view>

#include "core/library/queries.hpp"
#include "db/connection.hpp"
#include "json/write.hpp"

namespace lumenarch::core::library {

namespace lib = core::library;

namespace {

constexpr std::int64_t kNoLimit = -1;

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The generated / not-generated refinement of a search; any other query
// keeps every hit.
void refine(std::vector<records::AssetRecord>& assets, const std::optional<std::string>& smart) {
  if (!smart) return;
  if (*smart == "source:generated") {
    std::erase_if(assets, [](const records::AssetRecord& a) { return !a.generation_session_id; });
  } else if (*smart == "source:!generated") {
    std::erase_if(assets, [](const records::AssetRecord& a) { return a.generation_session_id.has_value(); });
  }
}

Result<std::vector<records::AssetRecord>> listing(db::DbState& db, const records::LibraryViewFilter& f) {
  if (f.search && !f.search->empty()) {
    TRY_ASSIGN(auto hits, lib::search_assets(db, *f.search, std::nullopt, false, kNoLimit));
    refine(hits, f.smart);
    return hits;
  }
  if (f.smart) {
    TRY_ASSIGN(auto page, lib::list_assets_by_smart_query(db, *f.smart, std::nullopt, false, kNoLimit, 0));
    refine(page, f.smart);
    return page;
  }
  if (f.collection_id) return lib::list_assets_by_collection(db, *f.collection_id, std::nullopt, false, kNoLimit, 0);
  if (f.color) return lib::list_assets_by_color(db, view(f.folder_id), std::nullopt, *f.color, false, kNoLimit, 0);
  return lib::list_assets(db, view(f.folder_id), std::nullopt, false, kNoLimit, 0);
}

}  // namespace

void LibraryViewMembership::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("assetId", asset_id);
  w.field("projectId", project_id);
  w.end_object();
}

void LibraryViewResult::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("assets");
  records::AssetRecord::write_json_array(w, assets);
  w.field("memberships", memberships);
  w.field("total", total);
  w.end_object();
}

Result<std::vector<LibraryViewMembership>> read_memberships(db::DbState& db) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached("SELECT pa.asset_id, pa.project_id FROM project_assets pa JOIN projects p ON p.id = "
                                  "pa.project_id WHERE p.archived_at IS NULL"));
  return st.query_map([](db::Row r) -> Result<LibraryViewMembership> {
    LibraryViewMembership m;
    TRY_ASSIGN(m.asset_id, r.get_text(0));
    TRY_ASSIGN(m.project_id, r.get_text(1));
    return m;
  });
}

Result<LibraryViewResult> list_library_view(db::DbState& db, const records::LibraryViewFilter& filter) {
  LibraryViewResult out;
  TRY_ASSIGN(out.assets, listing(db, filter));
  TRY_ASSIGN(out.total, lib::count_assets(db, std::nullopt, false));
  TRY_ASSIGN(out.memberships, read_memberships(db));
  return out;
}

}  // namespace lumenarch::core::library
