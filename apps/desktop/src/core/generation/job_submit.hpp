#pragma once
// A provider's remote task id written into its job's row.

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "core/generation/gen_job.hpp"

namespace lumenarch::db {
class DbState;
}  // namespace lumenarch::db

namespace lumenarch::core::task_queue {

struct SubmitRecord {
  generation::GenJob job;  // as stored after the write
  // The row was still "queued" or "running": it now says "querying".
  bool active = false;
};

// One conditional statement on the row status, so that a late submit never
// reopens a finished job: a row still "queued" or "running" gets the id and
// the job status "querying" (row status running); a done, failed or
// cancelled row gets only the id. None without a generation row of that id
// whose payload reads.
Result<std::optional<SubmitRecord>> record_submit(db::DbState& db, std::string_view job_id,
                                                  std::string_view submit_id);

}  // namespace lumenarch::core::task_queue
