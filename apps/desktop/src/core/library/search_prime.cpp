#include "core/library/search_prime.hpp"

#include <chrono>
#include <vector>

#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "core/library/queries.hpp"
#include "db/aux.hpp"
#include "db/page_prefetch.hpp"
#include "db/read_pool.hpp"

namespace lumenarch::core::library {

namespace {
constexpr std::string_view kTarget = log_targets::kLibrary;
}  // namespace

void prime_search(db::DbState& db) {
  {
    auto conn = db::read(db);
    if (!db::aux::ready(conn.conn(), "lumenarch_aux_text")) return;
  }
  // The read connection goes back to the pool's idle list, the first one
  // taken next, with its prepared statements.
  (void)search_assets(db, "qzxjvkwqzx", std::nullopt, false, 500);
}

void prefetch_search_index(db::DbState& db, const std::filesystem::path& file) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<db::BtreeRoot> roots;
  {
    auto conn = db::read(db);
    if (!db::aux::ready(conn.conn(), "lumenarch_aux_text")) return;
    // The index whole; the documents and assets a hit is looked up in by
    // their inner pages only.
    auto rows = [&]() -> Result<std::vector<db::BtreeRoot>> {
      TRY_ASSIGN(db::Statement st, conn->prepare(
        "SELECT rootpage, tbl_name IN ('lumenarch_aux_text_data', 'lumenarch_aux_text_idx') FROM sqlite_master WHERE "
        "type IN ('table', 'index') AND rootpage > 0 AND tbl_name IN ('lumenarch_aux_text_data', "
        "'lumenarch_aux_text_idx', 'lumenarch_aux_text_docs', 'assets') ORDER BY 2 DESC, rootpage"));
      return st.query_map([](db::Row r) -> Result<db::BtreeRoot> {
          TRY_ASSIGN(std::int64_t page, r.get_i64(0));
          TRY_ASSIGN(bool whole, r.get_bool(1));
          return db::BtreeRoot{static_cast<std::uint32_t>(page), whole};
        });
    }();
    if (!rows) {
      log::warn(kTarget, "search index not read ahead: {}", rows.error().display());
      return;
    }
    roots = std::move(*rows);
  }
  auto count = db::prefetch_btrees(file, roots);
  if (!count) {
    log::warn(kTarget, "search index not read ahead: {}", count.error().display());
    return;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  log::info(kTarget, "search index read ahead: {} inner pages read, {} leaf pages asked for, in {:.0f} ms",
            count->inner_pages, count->leaf_pages, ms);
}

}  // namespace lumenarch::core::library
