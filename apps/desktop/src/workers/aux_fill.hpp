#pragma once
// The one background fill of the library's auxiliary structures after
// start-up (see db/aux.hpp): on the blocking pool, with log lines of its
// progress; until it ends the plain statements answer.
#include <memory>

#include "shell/app.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::workers {

// Returns at once; does nothing when every structure is filled.
void start_aux_fill(shell::App& app, std::shared_ptr<db::DbState> db);

}  // namespace lumenarch::workers
