/*
 * These tests check how many pages db::prefetch_btrees reports for given B-tree roots, using
 * SQLite's own dbstat table as the reference. A table and an index large enough to have inner
 * pages are filled, their roots are looked up in sqlite_master, and the counts are compared for
 * whole trees, inner pages alone and a mix. Files that are missing or not databases must give an
 * error.
 */
#include "db/page_prefetch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/test_db.hpp"

namespace lumenarch::testing {
namespace {

TEST(PagePrefetch, ReadsTheInnerPagesOfEachTreeAndAsksForTheLeavesOfWholeOnes) {
  TestDb db;
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT); CREATE INDEX t_body ON t (body); CREATE TABLE one (x)");
  // Three levels of pages in the table and more in its index.
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) INSERT INTO t SELECT i, "
          "printf('%0200d', i) FROM n");
  db.exec("INSERT INTO one VALUES (1)");
  // prefetch_btrees is given a path and not this connection, so the pages still in the write-ahead
  // log are first moved into the database file.
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  auto root = [&](const char* name) {
    return db::BtreeRoot{
        static_cast<std::uint32_t>(db.count(fmt::format("SELECT rootpage FROM sqlite_master WHERE name='{}'", name)))};
  };
  auto pages = [&](const char* name, const char* type) {
    return static_cast<std::size_t>(
        db.count(fmt::format("SELECT COUNT(*) FROM dbstat WHERE name='{}' AND pagetype='{}'", name, type)));
  };
  const db::BtreeRoot table = root("t"), index = root("t_body"), one = root("one");
  // The root is taken by value, so whole(table) marks a copy and leaves table itself unmarked.
  auto whole = [](db::BtreeRoot r) { return r.whole = true, r; };
  // Two internal pages mean a root plus at least one inner page below it; a flatter tree would not
  // test the descent.
  ASSERT_GE(pages("t", "internal"), 2u);

  struct Case {
    const char* name;
    std::vector<db::BtreeRoot> roots;
    std::size_t inner, leaves;
  };
  const Case cases[] = {
      {"a table whole", {whole(table)}, pages("t", "internal"), pages("t", "leaf")},
      {"an index by its inner pages", {index}, pages("t_body", "internal"), 0},
      {"both", {index, whole(table)}, pages("t_body", "internal") + pages("t", "internal"), pages("t", "leaf")},
      {"a tree of one page", {whole(one)}, 0, 1},
  };
  // In the one-page case the root is itself a leaf, so it counts as 0 inner pages and 1 leaf.
  for (const Case& c : cases) {
    auto count = db::prefetch_btrees(db.path(), c.roots);
    ASSERT_TRUE(count) << c.name << ": " << count.error().display();
    EXPECT_EQ(count->inner_pages, c.inner) << c.name;
    EXPECT_EQ(count->leaf_pages, c.leaves) << c.name;
  }
}

TEST(PagePrefetch, AFileThatIsNoDatabaseIsRefused) {
  TempDir dir;
  std::ofstream(dir / "x.db") << std::string(8192, 'x');
  auto count = db::prefetch_btrees(dir / "x.db", std::vector<db::BtreeRoot>{{2, true}});
  ASSERT_FALSE(count);
  EXPECT_NE(count.error().display().find("not a database file"), std::string::npos);
  EXPECT_FALSE(db::prefetch_btrees(dir / "missing.db", std::vector<db::BtreeRoot>{{2, true}}));
}

}  // namespace
}  // namespace lumenarch::testing
