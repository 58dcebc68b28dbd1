/*
 * Queues the colour recomputation on the blocking pool and forwards each progress report as an
 * event, translated to JSON by progress_payload.
 */
#include "workers/color_rebuild.hpp"

#include <exception>

#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "core/library/colors.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"

namespace lumenarch::workers {

namespace lib = core::library;

namespace {

json::Value progress_payload(const lib::ColorRebuildProgress& p) {
  json::Object o;
  o.insert_or_assign("done", json::Value(static_cast<long long>(p.done)));
  o.insert_or_assign("total", json::Value(static_cast<long long>(p.total)));
  // The key is left out until the rebuild has ended, so a listener should test for its presence.
  if (p.ended) o.insert_or_assign("ended", json::Value(true));
  return json::Value(std::move(o));
}

}  // namespace

void start_color_rebuild(shell::App& app, std::shared_ptr<db::DbState> db) {
  shell::App* a = &app;
  // The task shares ownership of the database, but holds the app only by plain pointer, so the app
  // must outlive the task.
  app.runtime().spawn_blocking([a, db = std::move(db)] {
    try {
      lib::recompute_colors(
          [a](const lib::ColorRebuildProgress& p) { a->emit(events::kColorRebuildProgress, progress_payload(p)); },
          *db);
    } catch (const std::exception& e) {
      // Nobody waits for the rebuild: log its end and keep the pool thread.
      log::error(log_targets::kLibraryCommands, "colour rebuild failed: {}", e.what());
    }
  });
}

}  // namespace lumenarch::workers
