#pragma once
// The run of one planned generation turn inside the task of the command that
// asked for it: registered for cancellation, Dreamina runs one at a time,
// the provider raced against the cancel, the results filed and projected,
// and the final status written.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "codex/provider.hpp"
#include "core/generation/gen_job.hpp"
#include "records/command_inputs.hpp"
#include "shell/async.hpp"

namespace lumenarch::db {
class DbState;
}  // namespace lumenarch::db

namespace lumenarch::core::library {
struct LibraryPaths;
}  // namespace lumenarch::core::library

namespace lumenarch::shell {
class App;
}  // namespace lumenarch::shell

namespace lumenarch::workers {

// The answer of a cancelled turn, of the Codex kind.
inline constexpr std::string_view kCancelledMessage = "已取消";

// The process-wide permit of the Dreamina tool: one run talks to it at a
// time, waiters in arrival order.
shell::async::Permit& dreamina_permit();
// Whether a provider name runs on the Dreamina tool.
bool uses_dreamina_permit(std::string_view provider_name);

// A turn as planned, handed to the run.
struct PlannedTurn {
  core::generation::GenJob job;  // as written when the turn started
  codex::provider::GenRequest request;
  std::optional<records::VideoOptions> video_options;
  std::optional<std::string> resume;  // the session the provider continues
  std::optional<std::string> request_session;  // the request's sessionId
  std::optional<std::string> prompt_raw;
  std::optional<std::vector<std::string>> dimension_sources;
};

// Runs the turn on `provider`; `progress` is the sending end of the turn's
// channel, closed when the run ends. Answers the job id, the Codex-kind
// "已取消" when cancelled or replaced by a later turn of the job, or the
// failure. A replaced turn leaves row and canvas to its successor.
boost::asio::awaitable<Result<std::string>> run_turn(shell::App& app, std::shared_ptr<db::DbState> db,
                                                     std::shared_ptr<const core::library::LibraryPaths> paths,
                                                     std::unique_ptr<PlannedTurn> turn,
                                                     std::unique_ptr<codex::provider::Provider> provider,
                                                     codex::provider::ChunkSender progress);

}  // namespace lumenarch::workers
