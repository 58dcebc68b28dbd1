#pragma once
// Imports the images of a card's result into the library, every file
// checked before the first is imported.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "commands/agents/agent_qv_codex.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "records/library_rows_json.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::agent_qv {

Result<std::vector<records::AssetRecord>> ingest_result_images(const core::library::LibraryPaths& paths,
                                                               db::DbState& db, const std::string& request_id);

void agent_qv_workflow_ingest_images(shell::CommandCall call);  // CardIdArgs, DbState, LibraryPaths

}  // namespace lumenarch::commands::agent_qv
