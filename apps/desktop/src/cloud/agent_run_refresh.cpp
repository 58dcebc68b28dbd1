/*
 * Brings a locally stored agent run up to date with the cloud. refresh_run reads the row, asks the
 * cloud for the run, merges the reply and writes through a compare-and-set, so the lock taken for
 * the read is not held during the request. If another writer got in between, it may repeat once
 * from that writer's row. Each path without an earlier error ends in project_on_pool, whose result
 * the caller receives.
 */
#include "cloud/agent_run_refresh.hpp"

#include "base/time.hpp"
#include "cloud/agent_run.hpp"
#include "core/agent_runs/checkpoint.hpp"
#include "core/agent_runs/rows.hpp"
#include "db/connection.hpp"
#include "shell/asio_runtime.hpp"

namespace lumenarch::cloud::agent_run {

namespace asio = boost::asio;
namespace runs = core::agent_runs;
using records::CloudAgentRun;
using records::StoredCloudAgentRun;

namespace {

// The stored row S turned into the newer view N by the cloud's reply.
Result<CloudAgentRun> newer_view(const CloudAgentRun& stored, json::Value reply) {
  const json::Value* run = reply.find("run");
  const json::Value* status = run ? run->find("status") : nullptr;
  if (!status || !status->is_string()) return fail(AppError::cloud("Agent 响应缺少 Run 状态"));
  CloudAgentRun n = stored;
  n.status = status->as_string();
  // Only the two answers the desktop knows replace the stored feedback.
  if (const json::Value* f = run->find("result_feedback_action"); f && f->is_string())
    if (f->as_string() == "accept" || f->as_string() == "retry") n.feedback_action = f->as_string();
  // The reply is given away only now, because run and status point into it.
  n.snapshot = std::move(reply);
  n.updated_at = base::time::now_unix_seconds();
  return n;
}

// The projection and checkpoint of the run on the blocking pool.
auto project_on_pool(shell::Runtime& rt, std::shared_ptr<db::DbState> db, CloudAgentRun run) {
  return shell::on_blocking(rt, [db = std::move(db), run = std::move(run)] {
    return runs::project_and_checkpoint_run(*db, run);
  });
}

}  // namespace

asio::awaitable<Result<CloudAgentRun>> refresh_run(shell::Runtime& rt, std::shared_ptr<db::DbState> db,
                                                   const client::CloudClient& cloud, auth::AuthClient& auth,
                                                   std::string run_id) {
  auto reading = shell::on_blocking(rt, [db, run_id]() -> Result<StoredCloudAgentRun> {
    auto conn = db->lock();
    return runs::read_run(conn.conn(), run_id);
  });
  Result<StoredCloudAgentRun> read = co_await std::move(reading);
  if (!read) co_return fail(std::move(read).error());
  StoredCloudAgentRun base = std::move(*read);

  // Two attempts at most, each with a fresh request to the cloud.
  for (int attempt = 0;; ++attempt) {
    json::Value get(json::Object{{"action", json::Value("get")}, {"runId", json::Value(run_id)}});
    auto asking = call_agent_run(cloud, auth, std::move(get), "读取 Agent Run 失败");
    Result<json::Value> reply = co_await std::move(asking);
    if (!reply) co_return fail(std::move(reply).error());
    Result<CloudAgentRun> newer = newer_view(base.run, std::move(*reply));
    if (!newer) co_return fail(std::move(newer).error());

    // A stored terminal status is not replaced by a different one: the reply is dropped and the
    // stored row projected. An equal status goes on to the merge.
    const bool sticky = runs::is_terminal_status(base.run.status) && newer->status != base.run.status;
    if (sticky) {
      auto projecting = project_on_pool(rt, db, base.run);
      co_return co_await std::move(projecting);
    }
    Result<CloudAgentRun> merged = runs::merge_run_records(base.run, *newer);
    if (!merged) co_return fail(std::move(merged).error());

    // newer is copied, not moved, since its status is compared again after the write.
    auto writing = shell::on_blocking(rt, [db, base, merged = std::move(*merged), newer = *newer] {
      return runs::compare_and_set_run(*db, base, merged, newer);
    });
    Result<runs::CasOutcome> cas = co_await std::move(writing);
    if (!cas) co_return fail(std::move(cas).error());
    const CloudAgentRun& current = cas->current.run;
    const bool settled_elsewhere = runs::is_terminal_status(current.status) && current.status != newer->status;
    // Ends on a write, on a different terminal status found in the current row, or on the second
    // attempt, where the current row is projected even if nothing was written.
    if (cas->written || settled_elsewhere || attempt == 1) {
      auto projecting = project_on_pool(rt, db, current);
      co_return co_await std::move(projecting);
    }
    // Another writer came first: start again from its row.
    base = std::move(cas->current);
  }
}

}  // namespace lumenarch::cloud::agent_run
