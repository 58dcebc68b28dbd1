#pragma once
// The project link that follows an import: store first, link second.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::db {
class DbState;
}
namespace lumenarch::shell {
class App;
}

namespace lumenarch::commands::library {

// Makes the stored assets members of the project, when one is named (an
// empty list still checks that the project exists). When the link fails,
// `warn` gets its error, "library://assets-changed" goes out at once (the
// assets stay stored, and the interface must see them) and the answer is
// "素材已写入素材库，但未能加入目标项目：{link error}".
Status link_stored_assets(shell::App& app, db::DbState& db, const std::optional<std::string>& project_id,
                          const std::vector<std::string>& asset_ids,
                          const std::function<void(const AppError&)>& warn);

}  // namespace lumenarch::commands::library
