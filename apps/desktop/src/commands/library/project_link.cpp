/*
 * Adds already stored assets to a project and, when that fails, reports it without undoing the
 * storage.
 */
#include "commands/library/project_link.hpp"

#include <fmt/format.h>

#include "base/vocabulary.hpp"
#include "core/projects/projects.hpp"
#include "json/value.hpp"
#include "shell/app.hpp"

namespace lumenarch::commands::library {

Status link_stored_assets(shell::App& app, db::DbState& db, const std::optional<std::string>& project_id,
                          const std::vector<std::string>& asset_ids,
                          const std::function<void(const AppError&)>& warn) {
  // Ends before `warn` can run, so a caller's `warn` may dereference project_id, as the imports
  // do.
  if (!project_id) return {};
  auto linked = core::projects::add_assets(db, *project_id, asset_ids);
  if (linked) return {};
  warn(linked.error());
  // Emitted here because the failure returned next skips the caller's own announcement.
  app.emit(events::kAssetsChanged, json::Value(nullptr));
  return fail(AppError::other(fmt::format("素材已写入素材库，但未能加入目标项目：{}", linked.error().display())));
}

}  // namespace lumenarch::commands::library
