/*
 * Runs the fill of the auxiliary structures as one task on the blocking pool, if any is pending,
 * and turns its progress reports into a thinned log; a failed fill ends as a log line and reaches
 * no caller.
 */
#include "workers/aux_fill.hpp"

#include <chrono>
#include <exception>

#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "db/aux.hpp"
#include "db/connection.hpp"

namespace lumenarch::workers {

namespace {

constexpr std::string_view kTarget = log_targets::kLibrary;

void run_fill(db::DbState& db) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last_line = start;
  // Integer division makes -1 / 10 equal 0, so 0% to 9% count as the tenth already seen: with 40
  // ranges, 3 done (7%) logs nothing and 4 done (10%) may log.
  std::int64_t last_percent = -1;
  auto progress = [&](const db::aux::Progress& p) {
    // A line per tenth, at most one a second, and the last of each structure.
    const std::int64_t percent = p.total > 0 ? p.done * 100 / p.total : 100;
    const auto now = Clock::now();
    const bool last = p.done == p.total;
    if (!last && (percent / 10 == last_percent / 10 || now - last_line < std::chrono::seconds(1))) return;
    last_line = now;
    last_percent = last ? -1 : percent;
    log::info(kTarget, "filling {}: {}% ({}/{} ranges)", p.structure, percent, p.done, p.total);
  };
  auto filled = db::aux::fill(db, progress);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!filled) {
    log::warn(kTarget, "auxiliary structures not filled, the plain statements answer: {}", filled.error().display());
    return;
  }
  log::info(kTarget, "auxiliary structures filled in {:.1f} s", seconds);
}

}  // namespace

void start_aux_fill(shell::App& app, std::shared_ptr<db::DbState> db) {
  if (!db::aux::fill_pending(*db)) return;
  // The task holds its own shared_ptr, so the database outlives a caller that lets go first.
  app.runtime().spawn_blocking([db = std::move(db)] {
    try {
      run_fill(*db);
    } catch (const std::exception& e) {
      log::error(kTarget, "auxiliary fill failed: {}", e.what());
    }
  });
}

}  // namespace lumenarch::workers
