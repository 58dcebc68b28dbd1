#pragma once
// The stored canvas workflow document of each project and its revision.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"

namespace lumenarch::db {
class DbState;
}
namespace lumenarch::json {
class Writer;
}

namespace lumenarch::core::canvas_workflow {

// A save that names a revision other than the stored one.
inline constexpr std::string_view kStaleRevisionMessage = "工作流已被其他窗口修改，请重新打开项目";

struct Workflow {
  std::int64_t revision = 0;
  json::Value document;
  void to_json(json::Writer& w) const;  // revision, then document
};

// What a project without a stored document has: revision 0 and an empty graph.
json::Value default_document();

// The stored document, read again without a new check; a stored text that is
// not JSON answers "json: " and the parser's message.
Result<Workflow> get(db::DbState& db, std::string_view project_id);

// Stores `document_json` (the compact text of a checked document) as the
// revision after `revision`, when `revision` is the stored one (no row is
// revision 0), and makes the named assets that exist members of the project;
// existing memberships keep their rows. One transaction: a failure leaves
// neither document nor memberships. Answers the new revision.
Result<std::int64_t> save(db::DbState& db, std::string_view project_id, std::int64_t revision,
                          const std::set<std::string>& asset_ids, std::string_view document_json);

}  // namespace lumenarch::core::canvas_workflow
