#pragma once
// The read operations through which the program sees the library's assets:
// pages of the grid, smart folders, collections and colour buckets, free-text
// search, counts, generation groups and reads by id.
//
// Every list, page, search, count and group shows only rows with
// library_hidden = 0. A project id limits the answer to the project's member
// assets; without one, a set hide flag (the setting hide_project_assets)
// leaves out every asset that belongs to any project. Reads by id apply no
// visibility rule.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::library {

using records::AssetRecord;
using ProjectId = std::optional<std::string_view>;

// One page of the grid, newest first. A folder id limits it to that folder's
// own assets; a smart folder's id answers its query instead.
Result<std::vector<AssetRecord>> list_assets(db::DbState& db, std::optional<std::string_view> folder_id,
                                             ProjectId project_id, bool hide_project_assets,
                                             std::int64_t limit, std::int64_t offset);

// One page for one smart-folder term: "tag:NAME", "source:generated",
// "source:!generated", "source:VALUE", "ext:VALUE"; anything else lists all.
Result<std::vector<AssetRecord>> list_assets_by_smart_query(db::DbState& db, std::string_view query,
                                                            ProjectId project_id, bool hide_project_assets,
                                                            std::int64_t limit, std::int64_t offset);

// One page of the assets carrying a colour bucket.
Result<std::vector<AssetRecord>> list_assets_by_color(db::DbState& db, std::optional<std::string_view> folder_id,
                                                      ProjectId project_id, std::string_view bucket,
                                                      bool hide_project_assets, std::int64_t limit,
                                                      std::int64_t offset);

// One page of a collection's members, in the assets' own created_at order.
Result<std::vector<AssetRecord>> list_assets_by_collection(db::DbState& db, std::string_view collection_id,
                                                           ProjectId project_id, bool hide_project_assets,
                                                           std::int64_t limit, std::int64_t offset);

// Free-text search: white-space separated terms, each a case-insensitive
// substring of the name, source address, a tag, a linked prompt, a caption
// section's body, the folder name or a project name; "-term" excludes. No
// positive term finds nothing.
Result<std::vector<AssetRecord>> search_assets(db::DbState& db, std::string_view query, ProjectId project_id,
                                               bool hide_project_assets, std::int64_t limit);

// The number of visible assets under the project filter and the hide rule.
Result<std::int64_t> count_assets(db::DbState& db, ProjectId project_id, bool hide_project_assets);

// Every visible asset of the asset's generation group (its session widened
// by the session's conversation), in ascending id order.
Result<std::vector<AssetRecord>> list_generation_group(db::DbState& db, std::string_view asset_id,
                                                       ProjectId project_id);

// The records of the ids that exist, in input order, each id once.
Result<std::vector<AssetRecord>> get_assets_by_ids(db::DbState& db, std::span<const std::string> ids);

// The statement of a search and the values bound to it, for the query's
// terms; absent when the query has no positive term. Exposed for the plan
// printout of the benchmark.
struct SearchStatement {
  std::string sql;
  std::vector<std::string> patterns;  // ?1 … ?n
};
std::optional<SearchStatement> build_search_statement(std::string_view query);

// The statements in their plain form, one statement per call. The functions
// above answer the same rows in the same order with statements whose plans
// hold up on large libraries; the tests compare the two.
namespace reference {
Result<std::vector<AssetRecord>> list_assets_by_color(db::DbState& db, std::optional<std::string_view> folder_id,
                                                      ProjectId project_id, std::string_view bucket,
                                                      bool hide_project_assets, std::int64_t limit,
                                                      std::int64_t offset);
Result<std::vector<AssetRecord>> search_assets(db::DbState& db, std::string_view query, ProjectId project_id,
                                               bool hide_project_assets, std::int64_t limit);
Result<std::int64_t> count_assets(db::DbState& db, ProjectId project_id, bool hide_project_assets);
}  // namespace reference

// A search term as a LIKE pattern with "\" as escape: "%" + escaped + "%".
std::string like_pattern(std::string_view term);

}  // namespace lumenarch::core::library
