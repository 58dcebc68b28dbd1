#pragma once
// What the status command answers: the stored status with the platform,
// the pack's readiness and the automatic-processing switch filled in.

#include "base/error.hpp"
#include "workers/classification/classifier.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::workers::classification {

// Fails only when the switch cannot be read. Blocking (reads the database
// and the pack folder).
Result<LocalClassificationStatus> status_query(const LocalClassifier& classifier, db::DbState& db);

}  // namespace lumenarch::workers::classification
