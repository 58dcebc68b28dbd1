#pragma once
// What the result recovery tasks share: their "codex://chunk" reports, the
// blocking task-queue writes whose failures they ignore, and the end of a
// recovered job whose files arrived (filing, canvas, row, reports).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/generation/gen_job.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::library {
struct LibraryPaths;
}

namespace lumenarch::shell {
class App;
}

namespace lumenarch::workers {

using core::generation::GenJob;
// Jobs travel between the task's steps behind a pointer: g++ 12 takes the
// release of a large coroutine frame for a mismatched deallocation, so
// frames stay small.
using JobPtr = std::shared_ptr<const GenJob>;

// The shared handles a recovery task is started with.
struct RecoveryContext {
  shell::App* app = nullptr;
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<core::library::LibraryPaths> paths;
};

void emit_recover_started(shell::App& app, const GenJob& job, const std::string& provider_session);
void emit_chunk_error(shell::App& app, const std::string& job_id, const std::string& message);
void emit_recover_polling(shell::App& app, const std::string& job_id, const std::string& message);

// Blocking writes whose outcome the tasks ignore.
boost::asio::awaitable<void> upsert_quietly(const RecoveryContext& cx, JobPtr job);
boost::asio::awaitable<void> mark_failed_quietly(const RecoveryContext& cx, std::string job_id, std::string error);
boost::asio::awaitable<void> mark_cancelled_quietly(const RecoveryContext& cx, std::string job_id);
boost::asio::awaitable<void> update_graph(const RecoveryContext& cx, JobPtr job, std::string status,
                                          std::optional<std::string> provider_session);

// The start every recovery shares: "started" reported (not for agent jobs),
// the row and the prompt card set to "querying". Answers the job as stored.
boost::asio::awaitable<JobPtr> begin_recovery(const RecoveryContext& cx, JobPtr given, std::string provider_session);

// A job that ends failed: the row, the prompt card, the report.
boost::asio::awaitable<void> fail_recovery(const RecoveryContext& cx, JobPtr job, std::string message,
                                           std::string provider_session);

// The files a recovered remote task delivered, in its order, and the
// folder that holds them.
struct RecoveredFiles {
  std::vector<std::filesystem::path> files;
  std::filesystem::path folder;
};

// Files them under `provider` (the job's own provider, or the tool's fixed
// one), places them on the canvas when the job has a card, marks the row
// done and reports "done" naming `done_provider`; a failed filing fails the
// job.
boost::asio::awaitable<void> finish_recovery(const RecoveryContext& cx, JobPtr job, std::string provider,
                                             std::string done_provider, std::string provider_session,
                                             RecoveredFiles files);

}  // namespace lumenarch::workers
