#pragma once
// What the generation records of the library ("generation_meta" analyses)
// say about jobs: the assets a job turn produced and the remote task ids
// they came from. Payloads that are not JSON are passed over, not errors.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::db {
class DbState;
}  // namespace lumenarch::db

namespace lumenarch::core::library {

// The distinct asset ids filed for the job's turn, oldest record first
// (a record without a time counts as 0), then by record id.
Result<std::vector<std::string>> generation_output_asset_ids(db::DbState& db, std::string_view job_id,
                                                             std::string_view turn_key);

// The distinct stored files of those assets, in the same order.
Result<std::vector<std::string>> generation_output_store_paths(db::DbState& db, std::string_view job_id,
                                                               std::string_view turn_key);

// Every submit id a generation record names.
Result<std::vector<std::string>> generation_record_submit_ids(db::DbState& db);

}  // namespace lumenarch::core::library
