#pragma once
// What the asset listings share: the hide flag, the default page size and
// the writers of a page of assets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/library_rows_json.hpp"

namespace lumenarch::core::settings {
class SettingsState;
}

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

}  // namespace lumenarch::commands::library
