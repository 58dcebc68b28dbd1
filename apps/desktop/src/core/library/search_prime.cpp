#include "core/library/search_prime.hpp"

#include "core/library/queries.hpp"
#include "db/aux.hpp"
#include "db/read_pool.hpp"

namespace lumenarch::core::library {

void prime_search(db::DbState& db) {
  {
    auto conn = db::read(db);
    if (!db::aux::ready(conn.conn(), "lumenarch_aux_text")) return;
  }
  // The read connection goes back to the pool's idle list, the first one
  // taken next, with its prepared statements.
  (void)search_assets(db, "qzxjvkwqzx", std::nullopt, false, 500);
}

}  // namespace lumenarch::core::library
