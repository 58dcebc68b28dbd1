// The import journal: what an import is about to write, and the start-up
// removal of exactly the files of imports that never got their row.
#include "core/ingest/import_journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_library.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
using core::ingest::begin_import;
using core::ingest::kImportJournalFolder;
using core::ingest::PendingImport;
using core::ingest::recover_imports;

// The process is killed while the import is under way: no destructor runs,
// so the entry stays as it was written.
void killed(PendingImport p) { new PendingImport(std::move(p)); }

// The two files an import of `id` writes.
std::vector<fs::path> files_of(const TestLibrary& lib, const std::string& id) {
  return {lib.paths().images / "2026/12" / (id + ".png"), core::library::thumbnail_path(lib.paths().thumbnails, id)};
}

void write_all(const std::vector<fs::path>& files) {
  for (const fs::path& f : files) {
    fs::create_directories(f.parent_path());
    write_file(f, "bytes of " + f.filename().string());
  }
}

std::size_t entries(const TestLibrary& lib) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(lib.paths().root / kImportJournalFolder, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(ImportJournal, AtStartOnlyTheFilesOfImportsThatNeverGotTheirRowGo) {
  TestLibrary lib;
  TempDir outside;
  const fs::path images = lib.paths().images;

  // Killed between the copy and the row.
  const auto lost = files_of(lib, "01LOST");
  auto a = begin_import(lib.paths(), "01LOST", lost);
  ASSERT_TRUE(a) << a.error().display();
  write_all(lost);
  killed(std::move(*a));

  // Killed after the row, before the entry went.
  const auto kept = files_of(lib, "01KEPT");
  auto b = begin_import(lib.paths(), "01KEPT", kept);
  ASSERT_TRUE(b);
  write_all(kept);
  lib.add_named_asset("01KEPT", "k", 1, "ext, store_path, thumb_path",
                      "'png', " + sql_text(kept[0].string()) + ", " + sql_text(kept[1].string()));
  killed(std::move(*b));

  // Killed before a byte was written.
  auto c = begin_import(lib.paths(), "01EARLY", files_of(lib, "01EARLY"));
  ASSERT_TRUE(c);
  killed(std::move(*c));

  // An entry naming files that are not an unfinished import's own: one a
  // row names, one outside the library, a link in the store to outside.
  const fs::path named = images / "2026/12/named.png";
  const fs::path beyond = outside / "beyond.png";
  const fs::path link = images / "2026/12/link.png";
  auto d = begin_import(lib.paths(), "01ODD", {named, beyond, link});
  ASSERT_TRUE(d);
  write_all({named, beyond});
  fs::create_symlink(beyond, link);
  lib.add_named_asset("01OTHER", "o", 1, "ext, store_path", "'png', " + sql_text(named.string()));
  killed(std::move(*d));

  // A file no entry names.
  const fs::path unrelated = images / "2026/12/unrelated.png";
  write_all({unrelated});
  write_file(lib.paths().root / kImportJournalFolder / "cut-short.json", "{\"id\":\"01CUT\",\"fil");

  auto removed = recover_imports(lib.db(), lib.paths());
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 2u);
  for (const fs::path& f : lost) EXPECT_FALSE(fs::exists(f)) << f;
  for (const fs::path& f : std::vector<fs::path>{kept[0], kept[1], named, beyond, unrelated})
    EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(entries(lib), 0u);

  // A second start finds nothing to do.
  auto again = recover_imports(lib.db(), lib.paths());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(ImportJournal, AFailedImportTakesItsFilesAwayAndACommittedOneKeepsThem) {
  TestLibrary lib;
  const auto failed = files_of(lib, "01FAILED");
  {
    auto p = begin_import(lib.paths(), "01FAILED", failed);
    ASSERT_TRUE(p);
    EXPECT_EQ(entries(lib), 1u);
    write_all(failed);
  }
  for (const fs::path& f : failed) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(entries(lib), 0u);

  const auto done = files_of(lib, "01DONE");
  {
    auto p = begin_import(lib.paths(), "01DONE", done);
    ASSERT_TRUE(p);
    write_all(done);
    p->committed();
  }
  for (const fs::path& f : done) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(entries(lib), 0u);

  // A file already there is not the import's to write, nor to take away.
  auto taken = begin_import(lib.paths(), "01TAKEN", {done[0]});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "io: File exists (os error 17)");
  EXPECT_TRUE(fs::exists(done[0]));
}

}  // namespace
}  // namespace lumenarch::testing
