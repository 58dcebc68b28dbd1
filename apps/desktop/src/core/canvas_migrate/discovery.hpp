#pragma once
// One pass over a library database that reads every source the backfill
// could bring onto a canvas. Stored JSON never fails it; a database error does.

#include "base/error.hpp"
#include "core/canvas_migrate/inventory.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::canvas_migrate {

// Holds the lock from the first table test until it returns; writes nothing.
Result<SourceInventory> discover_sources(db::DbState& db);

}  // namespace lumenarch::core::canvas_migrate
