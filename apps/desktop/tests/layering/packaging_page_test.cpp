// docs/packaging.md names every build setting the CMake files define, so a
// packager never meets a setting the page does not explain.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/test_support.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;

// The LUMENARCH_ cache values and options of one CMake file.
void collect_settings(const std::string& text, std::set<std::string>& out) {
  static const std::regex cache(R"(set\(\s*(LUMENARCH_[A-Z0-9_]+)\s[^)]*\bCACHE\b)");
  static const std::regex option(R"(option\(\s*(LUMENARCH_[A-Z0-9_]+)\s)");
  for (const std::regex* re : {&cache, &option})
    for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) out.insert((*it)[1].str());
}

TEST(PackagingPage, NamesEveryBuildSetting) {
  const fs::path root(LUMENARCH_SOURCE_DIR);
  std::set<std::string> settings;
  collect_settings(read_file(root / "CMakeLists.txt"), settings);
  for (const char* dir : {"apps", "tools", "cmake"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && (name == "CMakeLists.txt" || e.path().extension() == ".cmake"))
        collect_settings(read_file(e.path()), settings);
    }
  }
  ASSERT_TRUE(settings.contains("LUMENARCH_CLOUD_BASE_URL")) << "the scan found the cloud's setting";
  ASSERT_TRUE(settings.contains("LUMENARCH_DEVELOPMENT")) << "the scan found the options";

  const std::string page = read_file(root / "docs" / "packaging.md");
  for (const std::string& s : settings)
    EXPECT_NE(page.find("| `" + s + "` |"), std::string::npos) << "docs/packaging.md has no row for " << s;
}

}  // namespace
}  // namespace lumenarch::testing
