#pragma once
// What the asset listings share: the hide flag, the default page size and
// the writers of a page of assets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/frame.hpp"
#include "core/settings/settings.hpp"
#include "db/connection.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::commands::library {

// The hide flag: on exactly when hide_project_assets is on and the call
// names no project. Takes one settings snapshot.
bool hide_flag(const core::settings::SettingsState& settings, const std::optional<std::string>& project_id);

// An optional argument as the queries take it.
inline std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The page size of the listing commands when the call names none.
inline constexpr std::int64_t kDefaultPageLimit = 500;

// Keeps, in order, the assets without a generation session and the first
// asset of each session; the later ones of a session are dropped.
void drop_repeated_sessions(std::vector<records::AssetRecord>& page);

// The compact JSON of a list of assets.
std::string write_asset_list(const std::vector<records::AssetRecord>& assets);
// The listing answer: repeated generation results removed, then written.
std::string write_asset_page(std::vector<records::AssetRecord>& assets);

// The body the listings share: states `db` and `settings`, then the argument
// struct A (which names the call's projectId), then `query(db, args, hide)`
// on the blocking pool, answered through `write`.
template <class A, class Query, class Write>
void run_listing(shell::CommandCall call, Query query, Write write) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto settings, f.state<core::settings::SettingsState>("settings"));
  FRAME_TRY(f, auto a, f.args<A>());
  const bool hide = hide_flag(*settings, a.project_id);
  std::move(f).run([db, a = std::move(a), hide, query] { return query(*db, a, hide); }, write);
}

}  // namespace lumenarch::commands::library
