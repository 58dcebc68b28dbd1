// What the page reaches of the back end: every command is called from the
// interface's own code (its tests and generated files aside) but for a few
// that no person meets, each listed with why.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/command_table.hpp"
#include "support/test_support.hpp"

namespace lumenarch::app {
namespace {

namespace fs = std::filesystem;

// Commands no screen calls, and why no person meets them there.
const std::map<std::string_view, std::string_view> kNotCalledByThePage = {
    // The grid reads these views, in every order, through list_library_view's
    // pages; the whole-list answers stay for other callers of the bridge.
    {"list_assets_by_collection", "views are paged through list_library_view"},
    {"list_assets_by_color", "views are paged through list_library_view"},
    {"list_assets_smart", "views are paged through list_library_view"},
    // The library asks how to delete (from a project, back to its origin, for
    // good) and deletes through delete_asset_with_mode.
    {"delete_asset", "deletion goes through delete_asset_with_mode"},
    // Answers an empty object whatever it is asked: there is no font data to
    // put into an export, so the PSD export has nothing to ask.
    {"layer_export_font_names", "always empty"},
};

fs::path page_root() { return fs::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/frontend/src"; }

// The interface's own code: tests, test helpers and generated files left out.
std::string page_sources() {
  std::string text;
  for (const auto& e : fs::recursive_directory_iterator(page_root())) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), page_root()).generic_string();
    const std::string ext = e.path().extension().string();
    if (ext != ".ts" && ext != ".tsx") continue;
    if (rel.starts_with("test/") || rel.find(".test.") != std::string::npos ||
        rel.find(".gen.") != std::string::npos) {
      continue;
    }
    text += lumenarch::testing::read_file(e.path());
    text += '\n';
  }
  return text;
}

// As a string literal of the code, in any of its three quotes.
bool names(const std::string& text, std::string_view word) {
  for (const char q : {'"', '\'', '`'}) {
    if (text.find(fmt::format("{}{}{}", q, word, q)) != std::string::npos) return true;
  }
  return false;
}

TEST(InterfaceReach, EveryCommandIsCalledByThePageButTheListedFew) {
  const std::string text = page_sources();
  ASSERT_FALSE(text.empty());
  std::vector<std::string_view> uncalled, listed_yet_called, listed_unknown;
  for (const CommandEntry& e : command_table()) {
    const bool called = names(text, e.name);
    const bool listed = kNotCalledByThePage.contains(e.name);
    if (!called && !listed) uncalled.push_back(e.name);
    if (called && listed) listed_yet_called.push_back(e.name);
  }
  for (const auto& [name, why] : kNotCalledByThePage) {
    if (!find_command(name)) listed_unknown.push_back(name);
  }
  EXPECT_TRUE(uncalled.empty()) << "no screen calls: " << fmt::format("{}", fmt::join(uncalled, ", "));
  EXPECT_TRUE(listed_yet_called.empty())
      << "listed as never called, yet called: " << fmt::format("{}", fmt::join(listed_yet_called, ", "));
  EXPECT_TRUE(listed_unknown.empty()) << "listed, but no such command: "
                                      << fmt::format("{}", fmt::join(listed_unknown, ", "));
}

}  // namespace
}  // namespace lumenarch::app
