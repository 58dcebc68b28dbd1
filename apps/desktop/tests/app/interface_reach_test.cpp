// What the page reaches of the back end: every command is called from the
// interface's own code (its tests and generated files aside) but for a few
// that no person meets, each listed with why; and every event the back end
// emits is listened to there by its generated name.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/command_table.hpp"
#include "app/event_table.hpp"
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

// The generated names of the events, EVENT.<key> = "<name>", by name.
std::map<std::string, std::string> generated_event_keys() {
  const std::string gen = lumenarch::testing::read_file(page_root() / "bridge/commands.gen.ts");
  const std::size_t begin = gen.find("export const EVENT = {");
  const std::size_t end = gen.find("}", begin);
  std::map<std::string, std::string> keys;
  if (begin == std::string::npos || end == std::string::npos) return keys;
  const std::string block = gen.substr(begin, end - begin);
  const std::regex row(R"re((\w+): "([^"]+)")re");
  for (std::sregex_iterator it(block.begin(), block.end(), row), done; it != done; ++it) {
    keys[(*it)[2].str()] = (*it)[1].str();
  }
  return keys;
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

// `word` as a whole name: EVENT.dreaminaLogin is not in EVENT.dreaminaLoginDone.
bool mentions(const std::string& text, const std::string& word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const std::size_t after = at + word.size();
    if (after == text.size() || !(std::isalnum(static_cast<unsigned char>(text[after])) || text[after] == '_'))
      return true;
  }
  return false;
}

// Every event is heard by its generated name: a listener or a row of the
// event table that refreshes queries on it.
TEST(InterfaceReach, EveryEventHasAListenerInThePage) {
  const std::string text = page_sources();
  const auto keys = generated_event_keys();
  std::vector<std::string_view> unnamed, unheard;
  for (const EventEntry& e : event_table()) {
    const auto key = keys.find(std::string(e.name));
    if (key == keys.end()) {
      unnamed.push_back(e.name);
      continue;
    }
    if (!mentions(text, "EVENT." + key->second)) unheard.push_back(e.name);
  }
  EXPECT_TRUE(unnamed.empty()) << "no generated name: " << fmt::format("{}", fmt::join(unnamed, ", "));
  EXPECT_TRUE(unheard.empty()) << "nothing in the page listens to: " << fmt::format("{}", fmt::join(unheard, ", "));
}

}  // namespace
}  // namespace lumenarch::app
