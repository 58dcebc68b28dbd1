#pragma once
// A finished run's images in the library: a verified local copy of one
// artifact to look at, the whole visible group imported onto the run's
// canvas thread, or one artifact taken as the run's final asset. Every step
// is complete on its own, so a repeat after a failure finds what the first
// attempt made instead of making it again.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "core/agent_runs/artifacts.hpp"
#include "core/library/paths.hpp"
#include "json/write.hpp"
#include "records/library_rows_json.hpp"
#include "shell/command.hpp"

namespace lumenarch::db {
class DbState;
}
namespace lumenarch::shell {
class Runtime;
}

namespace lumenarch::commands::cloud_agent {

// A previewed artifact as the interface reads it.
void write_artifact_preview(json::Writer& w, const core::agent_runs::DownloadedArtifact& d);

// {"runId": …, "artifactId": …}
struct RunArtifactArgs {
  std::string run_id;
  std::string artifact_id;
  static const ArgsInfo& args();
};

// The asset an earlier ingest made of the cache file, else the file filed
// as a new agent asset of the run's conversation; on the blocking pool.
boost::asio::awaitable<Result<records::AssetRecord>> import_agent_artifact(shell::Runtime& rt,
                                                                          core::library::LibraryPaths paths,
                                                                          std::shared_ptr<db::DbState> db,
                                                                          std::string path,
                                                                          std::string conversation_id);

void cloud_agent_preview_artifact(shell::CommandCall call);  // RunArtifactArgs
void cloud_agent_preview_final(shell::CommandCall call);     // RunArtifactArgs
void cloud_agent_ingest_artifacts(shell::CommandCall call);  // RunIdArgs
void cloud_agent_ingest_final(shell::CommandCall call);      // RunArtifactArgs

}  // namespace lumenarch::commands::cloud_agent
