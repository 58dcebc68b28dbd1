#pragma once
// The analyses store: derived knowledge about assets (captions, annotations,
// generation records, …) kept as JSON payloads, and the caption views.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/connection.hpp"
#include "core/library/view.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::json { class Writer; }

namespace lumenarch::core::library {

using records::CaptionSection;
using records::PromptedAssetRecord;

struct NewAnalysis {
  std::string id;
  std::string asset_id;
  std::string kind;
  std::string payload;  // JSON text, stored as given
  std::optional<std::string> provider;
};

struct AnalysisRecord {
  std::string id;
  std::string asset_id;
  std::string kind;
  std::string payload;
  std::optional<std::string> provider;
  std::optional<std::int64_t> created_at;

  void to_json(json::Writer& w) const;  // keys in field order
  bool operator==(const AnalysisRecord&) const = default;
};

// The row's time is the database clock.
Status insert_analysis(db::DbState& db, const NewAnalysis& analysis);
// The same inside a write that holds the pass already.
Status insert_analysis(const db::WritePass& held, db::DbState& db, const NewAnalysis& analysis);
Result<std::vector<AnalysisRecord>> list_analyses_by_asset(db::DbState& db, std::string_view asset_id);
Result<bool> has_analysis(db::DbState& db, std::string_view asset_id, std::string_view kind);
// `text` of the newest caption; absent when that one has none.
Result<std::optional<std::string>> latest_caption_text(db::DbState& db, std::string_view asset_id);
// `prompt` of the newest "generation_meta"; absent when that one has none.
Result<std::optional<std::string>> latest_generation_prompt(db::DbState& db, std::string_view asset_id);
// Whether the user named the asset; false for an unknown id.
Result<bool> asset_name_manual(db::DbState& db, std::string_view asset_id);
Status delete_analysis(db::DbState& db, std::string_view analysis_id);
// Hidden assets included; no order.
Result<std::vector<std::string>> list_captioned_asset_ids(db::DbState& db,
                                                          const std::optional<std::string>& project_id);
// Assets with a caption or an annotation, newest first, with the caption view
// and the annotation section merged in.
Result<std::vector<PromptedAssetRecord>> list_prompted_assets(db::DbState& db,
                                                              const std::optional<std::string>& project_id);

// One page of that listing for the grid, in the same order, assets kept to a
// canvas left out as the grid leaves them out; with how many there are.
struct PromptedAssetsPage {
  std::vector<PromptedAssetRecord> assets;
  std::int64_t count = 0;

  void to_json(json::Writer& w) const;  // keys assets, count
};
// A limit below 0 reads to the end; an offset below 0 counts as 0. The
// other orders are the grid's: oldest the exact reverse, name by the
// interface's name order, then newest.
Result<PromptedAssetsPage> list_prompted_assets_page(db::DbState& db, const std::optional<std::string>& project_id,
                                                     std::int64_t offset, std::int64_t limit,
                                                     ViewSort sort = ViewSort::Newest);
Result<std::optional<PromptedAssetRecord>> get_prompted_asset(db::DbState& db, std::string_view asset_id);

// Rewrites a caption's sections (and with them its dimensions, status and
// text) from the user's edit; returns the analysis's asset id.
Result<std::string> update_caption_sections(db::DbState& db, std::string_view analysis_id,
                                            const std::vector<CaptionSection>& sections);

}  // namespace lumenarch::core::library
