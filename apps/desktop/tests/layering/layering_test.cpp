// The plain layers (db, records, media, core) never include a header of the
// layers above them (shell, commands, workers, app). Folders are told apart by
// name only, so files can move within them freely.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::array kPlain = {"db", "records", "media", "core"};
constexpr std::array kUpper = {"shell", "commands", "workers", "app"};

struct Scan {
  std::size_t files = 0;
  std::vector<std::string> violations;  // "core/x.cpp:3 includes shell/y.hpp"
};

bool is_source(const fs::path& p) {
  static const std::array kExt = {".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".cxx", ".ipp", ".inl", ".inc"};
  return std::ranges::find(kExt, p.extension().string()) != kExt.end();
}

// The file an include names, relative to `src`: a quoted name is looked up
// beside the including file first, as the compiler does, then under `src`.
fs::path included(const fs::path& src, const fs::path& file, char quote, const std::string& name) {
  if (quote == '"') {
    const fs::path beside = (file.parent_path() / name).lexically_normal();
    if (name.starts_with(".") || fs::exists(beside)) return beside.lexically_relative(src);
  }
  return fs::path(name).lexically_normal();
}

Scan scan(const fs::path& src) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  Scan out;
  for (const char* layer : kPlain) {
    if (!fs::is_directory(src / layer)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(src / layer)) {
      if (!entry.is_regular_file() || !is_source(entry.path())) continue;
      ++out.files;
      std::ifstream in(entry.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        std::smatch m;
        if (!std::regex_search(line, m, kInclude)) continue;
        const fs::path target = included(src, entry.path(), m[1].str()[0], m[2].str());
        const std::string top = target.empty() ? "" : target.begin()->string();
        if (std::ranges::find(kUpper, top) == kUpper.end()) continue;
        out.violations.push_back(entry.path().lexically_relative(src).string() + ":" + std::to_string(n) +
                                 " includes " + target.string());
      }
    }
  }
  std::ranges::sort(out.violations);
  return out;
}

TEST(Layering, TheScanFindsUpwardIncludesByFolderName) {
  TempDir src;
  struct File {
    const char* path;
    const char* text;
  } files[] = {
      {"core/a.cpp", "#include \"core/a.hpp\"\n#include \"shell/app.hpp\"\n"},
      {"core/deep/b.hpp", "#pragma once\n#include \"../../commands/library.hpp\"\n"},
      {"media/c.cpp", "#include <workers/queue.hpp>\n#include <vector>\n"},
      {"db/d.cpp", "  #  include \"app/setup.hpp\"\n"},
      {"records/e.hpp", "#include \"json/value.hpp\"\n// #include \"shell/app.hpp\"\n"},
      // A sub-folder named like an upper layer, found beside the includer.
      {"core/f.cpp", "#include \"app/local.hpp\"\n#include \"shell.hpp\"\n"},
      {"core/app/local.hpp", "#pragma once\n"},
      {"core/notes.txt", "#include \"shell/app.hpp\"\n"},
      // Upper layers may include anything.
      {"shell/g.cpp", "#include \"app/setup.hpp\"\n"},
  };
  for (const auto& f : files) write_file(src / f.path, f.text);
  const Scan s = scan(src.path());
  EXPECT_EQ(s.files, 7u);
  EXPECT_EQ(s.violations, (std::vector<std::string>{
                              "core/a.cpp:2 includes shell/app.hpp",
                              "core/deep/b.hpp:2 includes commands/library.hpp",
                              "db/d.cpp:1 includes app/setup.hpp",
                              "media/c.cpp:1 includes workers/queue.hpp",
                          }));
}

TEST(Layering, NoPlainLayerIncludesShellCommandsWorkersOrApp) {
  const fs::path src = fs::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/src";
  ASSERT_TRUE(fs::is_directory(src / "db")) << src;
  ASSERT_TRUE(fs::is_directory(src / "core")) << src;
  const Scan s = scan(src);
  EXPECT_GT(s.files, 20u);
  EXPECT_EQ(s.violations, std::vector<std::string>{});
}

}  // namespace
}  // namespace lumenarch::testing
