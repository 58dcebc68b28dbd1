#pragma once
// The stored workflow templates (table `workflow_templates`): one row per
// template with its revision and its compact document text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::workflow_templates {

// The stored document texts, most recently saved first, equal times by id.
Result<std::vector<std::string>> list_documents(db::DbState& db);

// The stored document text of `id`; "Query returned no rows" when none.
Result<std::string> document_of(db::DbState& db, std::string_view id);

// In one transaction: when the stored revision of `id` (0 without a row) is
// `expected_revision`, stores `document_json` as revision `expected_revision
// + 1` saved at `updated_at_ms` and returns true; otherwise changes nothing
// and returns false.
Result<bool> save_document(db::DbState& db, std::string_view id, std::int64_t expected_revision,
                           std::string_view document_json, std::int64_t updated_at_ms);

// Deletes `id` when its stored revision is `revision`; false when no row went.
Result<bool> delete_document(db::DbState& db, std::string_view id, std::int64_t revision);

}  // namespace lumenarch::core::workflow_templates
