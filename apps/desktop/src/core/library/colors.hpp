#pragma once
// Colour-bucket rows of assets: replace one asset's buckets, rebuild them for
// the whole library with progress reports, and the palette overview.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::json { class Writer; }

namespace lumenarch::core::library {

// One step of the rebuild; `ended` only on the last report. The caller sends
// it as "color://rebuild-progress" (payload keys done, total, ended).
struct ColorRebuildProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;
  bool ended = false;

  void to_json(json::Writer& w) const;  // "ended" only when set
};
using ColorProgressSink = std::function<void(const ColorRebuildProgress&)>;

struct PaletteEntry {
  std::string key;
  std::int64_t count = 0;
  std::string hex;

  void to_json(json::Writer& w) const;  // keys key, count, hex
  bool operator==(const PaletteEntry&) const = default;
};

// Deletes the asset's bucket rows and inserts `buckets` in one transaction.
Status replace_asset_colors(db::DbState& db, std::string_view asset_id,
                            const std::vector<std::string>& buckets);
// The same inside a write that holds the pass already.
Status replace_asset_colors(const db::WritePass& held, db::DbState& db, std::string_view asset_id,
                            const std::vector<std::string>& buckets);

// Rebuilds every asset's buckets from its stored colours, reporting
// {0, n}, then {i, n} per asset, then {n, n, ended}, under one write pass.
// Never fails: a refused pass or a failing list is logged and reports
// nothing; a failing asset is skipped.
void recompute_colors(const ColorProgressSink& sink, db::DbState& db);

// Visible assets per bucket, most first, at most 12 lines; with a project id
// only its member assets count.
Result<std::vector<PaletteEntry>> palette_overview(db::DbState& db,
                                                   const std::optional<std::string>& project_id);

}  // namespace lumenarch::core::library
