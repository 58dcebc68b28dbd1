/*
 * Serves the commands that read agent runs. Fetching a single run refreshes it from the cloud in a
 * coroutine and sends the change event along with the answer. The list and the newest run need
 * only the database state and share one helper, which reads the rows and then runs the recovery
 * over them before they are answered.
 */
#include "commands/agents/cloud_agent_runs.hpp"

#include <optional>
#include <vector>

#include "base/vocabulary.hpp"
#include "cloud/agent_run_refresh.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "commands/frame_async.hpp"
#include "core/agent_runs/checkpoint.hpp"
#include "core/agent_runs/rows.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::cloud_agent {

namespace asio = boost::asio;
namespace runs = core::agent_runs;
using records::CloudAgentRun;

namespace {

constexpr std::int64_t kListLimit = 100;

struct EmitRunChanged {
  void operator()(shell::App& app, const CloudAgentRun& run) const { emit_run_changed(app, run); }
};

// The recovery gets just the rows read here, so its reach follows the limit: up to 100 runs for
// the list, one for the newest run.
Result<std::vector<CloudAgentRun>> listed(db::DbState& db, std::int64_t limit) {
  TRY_ASSIGN(std::vector<CloudAgentRun> found, runs::list_runs(db, limit));
  runs::recover_listed_runs(db, found);
  return found;
}

}  // namespace

const ArgsInfo& RunIdArgs::args() {
  using A = RunIdArgs;
  static const ArgsInfo info = args_info<A>({required<&A::run_id>("runId")});
  return info;
}

void emit_run_changed(shell::App& app, const CloudAgentRun& run) {
  // Must come first, since both optionals are dereferenced below.
  if (!run.project_id || !run.thread_id) return;
  app.emit(events::kCreativeChanged, json::Value(json::Object{{"projectId", json::Value(*run.project_id)},
                                                              {"runId", json::Value(run.run_id)},
                                                              {"status", json::Value(run.status)},
                                                              {"threadId", json::Value(*run.thread_id)}}));
}

void cloud_agent_get(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<RunIdArgs>());
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto cloud, f.state<cloud::client::CloudClient>("cloud"));
  FRAME_TRY(f, auto auth, f.state<cloud::auth::AuthClient>("auth"));
  // Taken now because the frame is moved from in the next statement.
  shell::Runtime& rt = f.app().runtime();
  std::move(f).run_async(
      [&rt, db, cloud, auth, a = std::move(a)]() -> asio::awaitable<Result<CloudAgentRun>> {
        auto refreshing = cloud::agent_run::refresh_run(rt, db, *cloud, *auth, a.run_id);
        co_return co_await std::move(refreshing);
      },
      write_json, EmitRunChanged{});
}

void cloud_agent_list(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  std::move(f).run([db]() { return listed(*db, kListLimit); });
}

void cloud_agent_latest(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  std::move(f).run([db]() -> Result<std::optional<CloudAgentRun>> {
    TRY_ASSIGN(std::vector<CloudAgentRun> found, listed(*db, 1));
    // No stored run is an ordinary answer, an empty optional, and not an error.
    if (found.empty()) return std::optional<CloudAgentRun>();
    return std::optional<CloudAgentRun>(std::move(found.front()));
  });
}

}  // namespace lumenarch::commands::cloud_agent
