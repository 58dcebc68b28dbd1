#pragma once
// Readies the library search before the first call: a read connection with
// the schema read, the full-text index connected and the search statement
// prepared, so the first search a user makes costs what every later one does.

#include <filesystem>

#include "db/connection.hpp"

namespace lumenarch::core::library {

// Runs one search of a word no picture is named by on a read connection,
// when the full-text index is filled (the plain path would read the whole
// library for it); its answer and any failure are left alone.
void prime_search(db::DbState& db);

// Has the system read the full-text index of the library file into its page
// cache, and the inner pages of the tables a search looks its hits up in,
// when the index is filled: after a cold start a rare word's search would
// otherwise read the index a page at a time. Blocking (a few hundred inner
// pages are read at once; the rest is read ahead by the system); logs what
// it asked for, and leaves any failure alone.
void prefetch_search_index(db::DbState& db, const std::filesystem::path& file);

}  // namespace lumenarch::core::library
