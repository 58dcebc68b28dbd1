// Imports through the bridge with one preparing worker and with several:
// the same answers, rows, stored files and events, ids and times aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/images.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;

// Ids become their order of first appearance; times and the library's
// own folder go.
struct Normaliser {
  // The app's data folder as text, cut out because each run has its own. It must not be empty: an
  // empty string is found in any text, so the loop below would never end.
  std::string library;
  // Kept across calls, so an id met in an answer, an event, a row and a file name gets one number
  // throughout a run.
  std::map<std::string, std::string> ids = {};
  std::string operator()(std::string text) {
    for (std::size_t at; (at = text.find(library)) != std::string::npos;) text.replace(at, library.size(), "<library>");
    static const std::regex kTime(R"re("(created_at|file_mtime|updated_at)":[0-9]+)re");
    // Twenty-six characters of the ULID alphabet, which has no I, L, O or U; lower-case text is
    // left alone.
    static const std::regex kId("[0-9A-HJKMNP-TV-Z]{26}");
    // The key stays and only its number goes: "created_at":123 becomes "created_at":T.
    text = std::regex_replace(text, kTime, "\"$1\":T");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), kId);
    std::size_t at = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      out += text.substr(at, it->position() - at);
      // The size is read before the insertion, so the first id becomes #0 and the next new one #1.
      // A known id keeps its old number, as try_emplace changes nothing then.
      auto [pos, fresh] = ids.try_emplace(it->str(), "#" + std::to_string(ids.size()));
      out += pos->second;
      at = it->position() + it->length();
    }
    return out + text.substr(at);
  }
};

// What a run of the same imports shows from outside.
std::vector<std::string> run_imports(const fs::path& sources, const std::string& workers) {
  LibraryApp app({"LUMENARCH_TEST_IMPORT_WORKERS=" + workers});
  EXPECT_TRUE(app.started()) << app.output();
  // This function returns a value, so it cannot use ASSERT. The empty list is what the test's
  // ASSERT_FALSE catches.
  if (!app.started()) return {};
  Normaliser norm{app.app_data().string()};
  std::vector<std::string> seen;
  // The answer is normalised before its events, so ids are numbered in the same order in each run.
  // Draining the events here ties them to the call just made.
  auto record = [&](const std::string& what, const Answer& a) {
    seen.push_back(what + ": " + (a.ok ? norm(a.json) : "error " + norm(a.error)));
    for (const Event& e : app.take_events()) seen.push_back("event " + e.name + " " + norm(e.payload));
  };
  const fs::path tree = sources / "tree";
  // none.png is never written, so the list mixes a missing source with two good ones.
  record("files", app.call("import_files", R"({"sources":[")" + (sources / "first.png").string() + R"(",")" +
                                               (tree / "red.png").string() + R"(",")" + (sources / "none.png").string() +
                                               "\"]}"));
  record("folder", app.call("import_folder", R"({"path":")" + tree.string() + "\"}"));
  // The second pass over the same folder meets pictures the first pass has already stored.
  record("again", app.call("import_folder", R"({"path":")" + tree.string() + "\"}"));
  // Sorting by rowid makes the order of insertion part of the comparison. No time column is
  // selected, and origin_path agrees between runs because both read the same source folder.
  for (const std::string& row : column_of(
           app.db(), "SELECT id || '|' || name || '|' || ext || '|' || size || '|' || IFNULL(width, '') || 'x' || "
                     "IFNULL(height, '') || '|' || IFNULL(phash, '') || '|' || IFNULL(colors, '') || '|' || "
                     "IFNULL(origin_path, '') || '|' || (thumb_path IS NOT NULL) FROM assets ORDER BY rowid"))
    seen.push_back("row " + norm(row));
  std::vector<std::string> stored;
  // The database is skipped along with files whose names extend library.db, such as SQLite's -wal
  // and -shm files, whose sizes say nothing about the import.
  for (const auto& e : fs::recursive_directory_iterator(app.app_data()))
    if (e.is_regular_file() && e.path().extension() != ".db" && e.path().string().find("library.db") == std::string::npos)
      stored.push_back(norm(fs::relative(e.path(), app.app_data()).string()) + " " + std::to_string(e.file_size()));
  // A directory is walked in no promised order. Sorting after the ids are replaced keeps fresh ids
  // from deciding the order.
  std::sort(stored.begin(), stored.end());
  for (auto& s : stored) seen.push_back("file " + s);
  return seen;
}

TEST(ImportWorkersE2E, OneWorkerAndSeveralGiveTheSameAnswersRowsFilesAndEvents) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub");
  write_file(dir / "first.png", fx::png(fx::flat(40, 30, 9, 9, 9)));
  const std::string red = fx::png(fx::scene(64, 48, 0.3f));
  write_file(tree / "red.png", red);
  write_file(tree / "sub" / "red copy.png", red);  // the same bytes again inside the folder
  write_file(tree / "photo.jpg", fx::jpeg(fx::photo(120, 80, 4), 85));
  write_file(tree / "sub" / "first again.png", fx::png(fx::flat(40, 30, 9, 9, 9)));  // stored by the first call
  // A PNG's signature and header chunk take 33 bytes, so 40 bytes keep the size readable but lose
  // the pixels.
  write_file(tree / "broken.png", fx::png(fx::flat(8, 8, 1, 2, 3)).substr(0, 40));
  write_file(tree / "text.jpg", "not a picture");
  write_file(tree / "sub" / "pattern.webp", fx::webp(fx::scene(50, 50, 0.7f)));

  // Both runs share one source folder, and each starts its own app.
  const auto one = run_imports(dir.path(), "1");
  const auto several = run_imports(dir.path(), "4");
  ASSERT_FALSE(one.empty());
  // Comparing the lists compares order too: an event or a row that comes earlier with four workers
  // fails here.
  EXPECT_EQ(one, several);
  // The runs did import, fail and find duplicates, so the comparison says something.
  std::string all;
  for (auto& line : one) all += line + "\n";
  EXPECT_NE(all.find("event library://assets-changed"), std::string::npos) << all;
  // Four different pictures can be read: first.png, red.png, photo.jpg and pattern.webp. The two
  // copies and the two unreadable files add no row.
  EXPECT_EQ(std::count_if(one.begin(), one.end(), [](const std::string& l) { return l.starts_with("row "); }), 4)
      << all;
}

}  // namespace
}  // namespace lumenarch::e2e
