#pragma once
// Structures kept for speed alone, outside the migrations: created at open
// under one name prefix, kept right by triggers in the database (so any
// writer keeps them, this program or not), filled once in the background,
// and never the only judge of an answer. A library that holds them opens
// and writes in a build that knows nothing of them; `PRAGMA user_version`
// does not count them.
//
// Each structure is one entry of the list in aux_structures.cpp; its state
// (definition version, filled or not) is a row of lumenarch_aux_registry.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::db::aux {

inline constexpr std::string_view kPrefix = "lumenarch_aux_";

// One statement of a fill, run for consecutive rowid ranges (?1 to ?2) of
// `table`, each range in a short transaction of its own; rows the triggers
// wrote meanwhile are already right, so it must skip them (INSERT OR
// IGNORE, NOT EXISTS).
struct FillPass {
  std::string table;
  std::string sql;
};

struct Structure {
  std::string name;                  // registry key, with kPrefix
  int version;                       // raised whenever a definition below changes
  std::string create;                // at open: CREATE … IF NOT EXISTS, tables and triggers
  std::vector<std::string> objects;  // the schema objects it has
  std::string drop;                  // removes every object and its rows
  std::vector<FillPass> passes;      // in the background; none: filled once made
  std::string finish;                // at open after `create`, once: an index build
};

// Every structure of this build.
std::span<const Structure> structures();

// At open, after the migrations, in one transaction: the registry table,
// then each structure's tables, triggers and indexes. A structure of
// another version, or one missing an object, is dropped and made again,
// unfilled; one left half filled keeps its rows and its fill goes on. The
// schema changes here only: a connection that read it once (this
// program's or any other writer's) never meets a change of it later, which
// would fail the first use of a virtual table there.
Status install(DbState& state);

struct Progress {
  std::string_view structure;
  std::int64_t done;   // ranges filled so far, this structure
  std::int64_t total;  // ranges of this structure
};

// Whether a structure is filled and kept (its registry row says so); false
// when the registry cannot be read.
bool ready(Connection& conn, std::string_view name);
bool ready(DbState& state, std::string_view name);

// Fills every structure not yet filled, range by range, each range under a
// write pass and the lock for a moment only, and marks each ready when it
// is complete. It writes rows only, never the schema. The first failure ends the fill; what is not marked stays
// on the plain path.
Status fill(DbState& state, const std::function<void(const Progress&)>& progress = {});

// The named structures, made and filled now on the caller's thread, the
// others left as they are: for a tool whose own work needs a few of them.
Status build_now(DbState& state, std::span<const std::string_view> names);

// Whether install left anything to fill.
bool fill_pending(DbState& state);

}  // namespace lumenarch::db::aux
