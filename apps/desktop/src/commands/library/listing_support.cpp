/*
 * Decides whether project assets are hidden and turns query results into JSON. A page first loses
 * its repeated sessions and is then written by the same writer that plain lists use.
 */
#include "commands/library/listing_support.hpp"

#include <unordered_set>

#include "core/settings/settings.hpp"
#include "json/write.hpp"

namespace lumenarch::commands::library {

bool hide_flag(const core::settings::SettingsState& settings, const std::optional<std::string>& project_id) {
  bool hide = settings.get().hide_project_assets;
  return hide && !project_id.has_value();
}

void drop_repeated_sessions(std::vector<records::AssetRecord>& page) {
  std::unordered_set<std::string> seen;
  std::erase_if(page, [&](const records::AssetRecord& a) {
    if (!a.generation_session_id) return false;
    // insert reports false in `second` when the session was already seen: sessions A, B, A keep
    // the first two assets.
    return !seen.insert(*a.generation_session_id).second;
  });
}

std::string write_asset_list(const std::vector<records::AssetRecord>& assets) {
  std::string out;
  json::Writer w(out);
  records::AssetRecord::write_json_array(w, assets);
  return out;
}

std::string write_asset_page(std::vector<records::AssetRecord>& assets) {
  drop_repeated_sessions(assets);
  return write_asset_list(assets);
}

}  // namespace lumenarch::commands::library
