#pragma once
// The pictures on a project's canvas as the library lists them: the asset of
// every visible asset card, once, at its newest card, those kept out of the
// library grid too; a page of them with how many there are.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/library/view.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::json {
class Writer;
}

namespace lumenarch::core::canvas_library {

struct CanvasAssetsPage {
  std::vector<records::AssetRecord> assets;
  std::int64_t count = 0;

  void to_json(json::Writer& w) const;  // keys assets, count
};

// Newest card first, ties by the card's id from the last; oldest the exact
// reverse; name by the interface's name order, then newest. A limit below 0
// reads to the end; an offset below 0 counts as 0. An asset gone since its
// card was placed is not counted.
Result<CanvasAssetsPage> list_canvas_assets(db::DbState& db, std::string_view project_id,
                                            library::ViewSort sort, std::int64_t offset, std::int64_t limit);

}  // namespace lumenarch::core::canvas_library
