#pragma once
// The colour-bucket rebuild of the whole library as background work: it
// runs on the blocking pool, reports only through its progress events, and
// nobody waits for it.
#include <memory>

#include "shell/app.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::workers {

// Starts the rebuild and returns at once. Each step goes out as
// "color://rebuild-progress" (done, total, and ended on the last).
void start_color_rebuild(shell::App& app, std::shared_ptr<db::DbState> db);

}  // namespace lumenarch::workers
