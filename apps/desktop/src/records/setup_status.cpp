/*
 * Writes a setup status as a JSON object, `ok` before `reason`.
 */
#include "records/setup_status.hpp"

#include "json/write.hpp"

namespace lumenarch::records {

void SetupStatus::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("ok", ok);
  w.field("reason", reason);
  w.end_object();
}

}  // namespace lumenarch::records
