#pragma once
// Readies the library search before the first call: a read connection with
// the schema read, the full-text index connected and the search statement
// prepared, so the first search a user makes costs what every later one does.

#include "db/connection.hpp"

namespace lumenarch::core::library {

// Runs one search of a word no picture is named by on a read connection,
// when the full-text index is filled (the plain path would read the whole
// library for it); its answer and any failure are left alone.
void prime_search(db::DbState& db);

}  // namespace lumenarch::core::library
