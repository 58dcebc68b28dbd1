#pragma once
// What a generation turn reads and raises in the library around its run:
// the reference counts of its references, the names of its references, and
// the providers and Codex thread of the session it continues.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::db {
class DbState;
}  // namespace lumenarch::db

namespace lumenarch::core::library {

// Raises reference_count by one for each distinct, non-blank path, in byte
// order, under one hold of the lock. A failed statement is logged and the
// next path follows; a path of no asset changes nothing.
void bump_reference_counts(db::DbState& db, std::span<const std::string> paths);

// The name of the asset stored at each path, in order; the first database
// error ends the look-up.
Result<std::vector<std::optional<std::string>>> asset_name_by_store_path(db::DbState& db,
                                                                        std::span<const std::string> paths);

// The provider of the session's oldest (or newest) generation record; none
// when there is none, it is null or the read fails. A record whose payload
// is not JSON counts as one without keys.
std::optional<std::string> session_provider(db::DbState& db, std::string_view session_id, bool newest);

// The newest Codex thread recorded for the session; none as above.
std::optional<std::string> session_codex_thread(db::DbState& db, std::string_view session_id);

}  // namespace lumenarch::core::library
