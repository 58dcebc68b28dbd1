// Pages of the library view against the whole view in the same order: every
// kind of filter in every order, on a library whose names and creation
// times repeat, read in pages of several sizes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/name_order.hpp"
#include "core/library/queries.hpp"
#include "core/library/view.hpp"
#include "db/migrate.hpp"
#include "db/read_pool.hpp"
#include "db/transaction.hpp"
#include "support/test_library.hpp"

namespace lumenarch::testing {
namespace {

namespace lib = core::library;
using lib::ViewSort;
using Ids = std::vector<std::string>;

constexpr int kPagedAssets = 2500;

// Names that tie, differ only in case or in a number's width, and go beyond
// ASCII, so the name order has ties and numbers to get right.
const std::vector<std::string> kNames = {"图2", "图10", "图1", "sun", "Sun", "sunset", "moon 3", "moon 20",
                                         "日本", "café", "a_b", "zebra", "", "苹果", "香蕉"};

void fill(TestLibrary& t) {
  std::mt19937_64 gen(7);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen); };
  auto conn = t.db().lock();
  auto tx = db::Transaction::begin(conn.conn());
  ASSERT_TRUE(tx);
  auto exec = [&](std::string_view sql, const auto&... args) {
    auto res = conn->execute(sql, args...);
    ASSERT_TRUE(res) << res.error().display() << " in " << sql;
  };
  exec("INSERT INTO folders (id, name, kind) VALUES ('f1', 'Travel', 'folder'), ('f2', 'Work', 'folder')");
  exec("INSERT INTO folders (id, name, kind, smart_query) VALUES ('s1', 'Sunny', 'smart', 'tag:sunny'), "
       "('s2', 'Made', 'smart', 'source:generated')");
  exec("INSERT INTO folders (id, name, kind) VALUES ('c1', 'Best', 'collection')");
  exec("INSERT INTO tags (id, name) VALUES ('t1', 'sunny'), ('t2', 'night')");
  exec("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES ('p1', 'One', '/w/1', "
       "'p1', 1), ('p2', 'Old', '/w/2', 'p2', 1)");
  exec("UPDATE projects SET archived_at = 5 WHERE id = 'p2'");
  static const char* buckets[] = {"red", "blue", "green"};
  for (int i = 0; i < kPagedAssets; ++i) {
    // Ids sort apart from insertion order, so no order can lean on them.
    const std::string id = fmt::format("{:04x}-{}", pick(65536), i);
    std::optional<std::string> folder;
    if (pick(3) > 0) folder = pick(2) ? "f1" : "f2";
    std::optional<std::int64_t> created;
    if (pick(40) > 0) created = pick(300);
    std::optional<std::string> session;
    if (pick(4) == 0) session = fmt::format("g{}", pick(50));
    exec("INSERT INTO assets (id, name, ext, folder_id, created_at, generation_session_id, library_hidden) VALUES "
         "(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
         id, kNames[static_cast<std::size_t>(pick(static_cast<int>(kNames.size())))], pick(2) ? "png" : "jpg", folder,
         created, session, pick(12) == 0 ? 1 : 0);
    if (pick(3) == 0) exec("INSERT INTO asset_tags (asset_id, tag_id) VALUES (?1, 't1')", id);
    if (pick(5) == 0) exec("INSERT INTO asset_tags (asset_id, tag_id) VALUES (?1, 't2')", id);
    if (pick(6) == 0)
      exec("INSERT INTO asset_collections (asset_id, folder_id, created_at) VALUES (?1, 'c1', ?2)", id, pick(9));
    for (const char* b : buckets)
      if (pick(3) == 0) exec("INSERT INTO asset_colors (asset_id, bucket) VALUES (?1, ?2)", id, b);
    if (pick(10) == 0) exec("INSERT INTO project_assets (project_id, asset_id, created_at) VALUES ('p1', ?1, 1)", id);
    if (pick(10) == 0) exec("INSERT INTO project_assets (project_id, asset_id, created_at) VALUES ('p2', ?1, 1)", id);
  }
  ASSERT_TRUE(tx->commit());
}

// Another program's connection to the library, for commits not made by
// the library's writer.
class OtherProgram {
 public:
  explicit OtherProgram(TestLibrary& t) {
    EXPECT_EQ(sqlite3_open_v2(t.paths().db_path.c_str(), &conn_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~OtherProgram() { sqlite3_close(conn_); }
  void touch() {
    EXPECT_EQ(sqlite3_exec(conn_, "UPDATE folders SET name = name WHERE id = 'f1'", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(conn_);
  }

 private:
  sqlite3* conn_ = nullptr;
};

struct ViewCase {
  const char* name;
  records::LibraryViewFilter filter;
};

records::LibraryViewFilter make(std::optional<std::string> search, std::optional<std::string> smart,
                                std::optional<std::string> folder, std::optional<std::string> collection,
                                std::optional<std::string> color) {
  return {std::move(search), std::move(smart), std::move(folder), std::move(collection), std::move(color)};
}

const std::vector<ViewCase>& view_cases() {
  static const std::vector<ViewCase> cases = {
      {"whole library", make({}, {}, {}, {}, {})},
      {"ordinary folder", make({}, {}, "f1", {}, {})},
      {"smart folder of a tag", make({}, {}, "s1", {}, {})},
      {"smart folder of generated", make({}, {}, "s2", {}, {})},
      {"tag", make({}, "tag:night", {}, {}, {})},
      {"extension", make({}, "ext:jpg", {}, {}, {})},
      {"collection", make({}, {}, {}, "c1", {})},
      {"colour", make({}, {}, {}, {}, "red")},
      {"colour in a folder", make({}, {}, "f2", {}, "blue")},
      {"search", make("sun", {}, {}, {}, {})},
      {"search of generated", make("moon", "source:generated", {}, {}, {})},
      {"unknown folder", make({}, {}, "nope", {}, {})},
  };
  return cases;
}

struct SortCase {
  const char* name;
  ViewSort sort;
};
const SortCase kSorts[] = {{"newest", ViewSort::Newest}, {"oldest", ViewSort::Oldest}, {"name", ViewSort::Name}};

lib::LibraryViewPageResult page_of(db::DbState& db, const records::LibraryViewFilter& f, ViewSort sort,
                                   std::int64_t offset, std::int64_t limit, bool ids_only = false) {
  auto r = lib::list_library_view_page(db, f, {offset, limit, sort, ids_only});
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? std::move(*r) : lib::LibraryViewPageResult{};
}

Ids ids_of(const std::vector<records::AssetRecord>& assets) {
  Ids out;
  for (const auto& a : assets) out.push_back(a.id);
  return out;
}

class ViewPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib_ = new TestLibrary();
    fill(*lib_);
  }
  static void TearDownTestSuite() {
    delete lib_;
    lib_ = nullptr;
  }
  db::DbState& db() { return lib_->db(); }
  static TestLibrary* lib_;
};
TestLibrary* ViewPages::lib_ = nullptr;

TEST_F(ViewPages, PagesJoinToTheWholeViewInEveryOrder) {
  OtherProgram other(*lib_);
  for (const ViewCase& v : view_cases()) {
    // The view as the grid read it before paging: its assets, in any order.
    auto unpaged = lib::list_library_view(db(), v.filter);
    ASSERT_TRUE(unpaged) << v.name;
    Ids every = ids_of(unpaged->assets);
    std::sort(every.begin(), every.end());
    for (const SortCase& s : kSorts) {
      SCOPED_TRACE(fmt::format("{} by {}", v.name, s.name));
      const lib::LibraryViewPageResult whole = page_of(db(), v.filter, s.sort, 0, -1);
      const Ids whole_ids = ids_of(whole.assets);
      EXPECT_EQ(whole.count, static_cast<std::int64_t>(whole_ids.size()));
      EXPECT_EQ(whole.total, unpaged->total);
      Ids sorted_ids = whole_ids;
      std::sort(sorted_ids.begin(), sorted_ids.end());
      EXPECT_EQ(sorted_ids, every);
      // Small pages on the small views only: the number of calls grows
      // with the square of the view. Each size is read with the view's
      // order kept, and again after a change of the library, when the first
      // pages are read without it.
      for (std::int64_t size : {1, 7, 97, 500}) {
        if (size * 60 < static_cast<std::int64_t>(whole_ids.size())) continue;
        for (const bool kept : {true, false}) {
          if (kept) {
            (void)page_of(db(), v.filter, s.sort, 0, -1);
          } else {
            // A kept order follows this program's own writes; another
            // program's write has it read again.
            other.touch();
          }
          Ids joined;
          Ids joined_ids_only;
          for (std::int64_t offset = 0; offset <= static_cast<std::int64_t>(whole_ids.size()); offset += size) {
            const auto page = page_of(db(), v.filter, s.sort, offset, size);
            EXPECT_EQ(page.count, whole.count);
            EXPECT_LE(static_cast<std::int64_t>(page.assets.size()), size);
            for (const auto& a : page.assets) joined.push_back(a.id);
            // Their ids alone too, from the kept order or, not kept, from
            // the first pages' walk.
            if (size != 97) continue;
            const auto ids = page_of(db(), v.filter, s.sort, offset, size, true);
            ASSERT_TRUE(ids.ids);
            EXPECT_TRUE(ids.assets.empty());
            joined_ids_only.insert(joined_ids_only.end(), ids.ids->begin(), ids.ids->end());
          }
          EXPECT_EQ(joined, whole_ids) << "pages of " << size << (kept ? " with the order kept" : " after a change");
          if (size == 97) {
            EXPECT_EQ(joined_ids_only, whole_ids) << "id pages" << (kept ? " with the order kept" : " after a change");
          }
        }
      }
    }
  }
}

TEST_F(ViewPages, OrdersHoldAndOldestIsNewestReversed) {
  std::size_t ties = 0;
  for (const ViewCase& v : view_cases()) {
    SCOPED_TRACE(v.name);
    const auto newest = page_of(db(), v.filter, ViewSort::Newest, 0, -1).assets;
    const auto oldest = page_of(db(), v.filter, ViewSort::Oldest, 0, -1).assets;
    const auto by_name = page_of(db(), v.filter, ViewSort::Name, 0, -1).assets;
    Ids reversed = ids_of(newest);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(ids_of(oldest), reversed);
    for (std::size_t i = 1; i < newest.size(); ++i) {
      EXPECT_GE(newest[i - 1].created_at, newest[i].created_at) << "at " << i;
      ties += newest[i - 1].created_at == newest[i].created_at;
    }
    for (std::size_t i = 1; i < by_name.size(); ++i) {
      const int c = base::compare_names(by_name[i - 1].name, by_name[i].name);
      EXPECT_LE(c, 0) << by_name[i - 1].name << " before " << by_name[i].name;
      // Equal names keep the newest order among themselves.
      if (c == 0) {
        EXPECT_GE(by_name[i - 1].created_at, by_name[i].created_at) << "at " << i;
      }
    }
  }
  EXPECT_GT(ties, 100u);  // the library has the ties the orders must break
}

TEST_F(ViewPages, APageCarriesTheMembershipsOfItsOwnAssets) {
  const auto all = lib::read_memberships(db());
  ASSERT_TRUE(all);
  const auto page = page_of(db(), make({}, {}, {}, {}, {}), ViewSort::Name, 40, 300);
  std::set<std::string> on_page;
  for (const auto& a : page.assets) on_page.insert(a.id);
  std::multiset<std::pair<std::string, std::string>> want, got;
  for (const auto& m : *all) {
    if (on_page.count(m.asset_id)) want.insert({m.asset_id, m.project_id});
  }
  for (const auto& m : page.memberships) got.insert({m.asset_id, m.project_id});
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(got, want);
}

// A change of the library shows in the next page of a view read before it,
// whoever wrote it: this program's writer, or another program's connection
// while the pages are read through read connections.
struct Change {
  const char* name;
  bool other_program;
  const char* sql;
  records::LibraryViewFilter filter;
  ViewSort sort;
  Ids first;  // the view's first ids after the change
};

TEST(ViewPageChanges, TheNextPageShowsEveryChange) {
  const auto all = make({}, {}, {}, {}, {});
  const auto in_f = make({}, {}, "f", {}, {});
  const Change changes[] = {
      {"renamed to sort first", false, "UPDATE assets SET name = 'a 0' WHERE id = 'x3'", all, ViewSort::Name,
       {"x3", "x0", "x1"}},
      {"moved out of the folder", false, "UPDATE assets SET folder_id = NULL WHERE id = 'x0'", in_f,
       ViewSort::Newest, {"x2", "x4"}},
      {"deleted", false, "DELETE FROM assets WHERE id = 'x2'", in_f, ViewSort::Newest, {"x4"}},
      {"added by another program", true,
       "INSERT INTO assets (id, name, folder_id, created_at) VALUES ('y', 'b 9', 'f', 100)", in_f, ViewSort::Newest,
       {"y", "x4"}},
      {"renamed by another program", true, "UPDATE assets SET name = 'a' WHERE id = 'x5'", all, ViewSort::Name,
       {"x5", "x3", "x0"}},
      {"renamed out of a search", false, "UPDATE assets SET name = 'b 1' WHERE id = 'x1'", make("a", {}, {}, {}, {}),
       ViewSort::Newest, {"x0", "x3", "x4", "x5"}},
      {"named as another", false, "UPDATE assets SET name = 'a 1' WHERE id = 'x4'", all, ViewSort::Name,
       {"x5", "x3", "x0", "x4"}},
      {"another program's commit of no asset", true, "UPDATE folders SET name = name WHERE id = 'f'", all,
       ViewSort::Name, {"x5", "x3", "x0", "x4"}},
      // The names as they were: the time alone moves it before its namesake.
      {"given a newer time by another program", true, "UPDATE assets SET created_at = 99 WHERE id = 'x4'", all,
       ViewSort::Name, {"x5", "x3", "x4", "x0"}},
      // Back to the rows the order was last read from, but not to that order.
      {"renamed by this program", false, "UPDATE assets SET name = 'c' WHERE id = 'x4'", all, ViewSort::Name,
       {"x5", "x3", "x0", "x1"}},
      {"renamed back by another program", true, "UPDATE assets SET name = 'a 1' WHERE id = 'x4'", all,
       ViewSort::Name, {"x5", "x3", "x4", "x0"}},
      {"deleted by another program", true, "DELETE FROM assets WHERE id = 'x3'", all, ViewSort::Name,
       {"x5", "x4", "x0", "x1"}},
  };
  TempDir dir;
  const std::filesystem::path file = dir / "library.db";
  auto state = db::open_state(file);
  ASSERT_TRUE(state);
  ASSERT_TRUE(db::migrate(**state));
  exec_sql(**state, "INSERT INTO folders (id, name, kind) VALUES ('f', 'F', 'folder')");
  // x0 … x5: names "a 1" … "a 6", newest last, the even ones in f.
  for (int i = 0; i < 6; ++i) {
    exec_sql(**state, fmt::format("INSERT INTO assets (id, name, folder_id, created_at) VALUES ('x{0}', 'a {1}', {2}, "
                                  "{3})",
                                  i, i + 1, i % 2 == 0 ? "'f'" : "NULL", 50 - i));
  }
  db::enable_read_pool(*state, file, 2);
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    // The view read before the change, so its order is in memory.
    (void)page_of(**state, c.filter, c.sort, 0, 3);
    if (c.other_program) {
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(other, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
      sqlite3_close(other);
    } else {
      exec_sql(**state, c.sql);
    }
    const auto page = page_of(**state, c.filter, c.sort, 0, static_cast<std::int64_t>(c.first.size()));
    EXPECT_EQ(ids_of(page.assets), c.first);
  }
}

// A view's order kept across this program's own writes is mended by the
// rows they changed: after each kind of change, its pages must join to the
// order read afresh. The views are taken a few at a time, as many as are
// kept at once, each few changing rows of its own ({r} + …).
TEST(ViewOrderMended, PagesAfterEachKindOfChangeJoinToTheOrderReadAgain) {
  TestLibrary t;
  fill(t);
  OtherProgram other(t);
  struct ChangeCase {
    const char* name;
    std::vector<const char*> commits;  // each one commit, between two reads
  };
  const ChangeCase changes[] = {
      {"added with a tied name and time",
       {"INSERT INTO assets (id, name, ext, folder_id, created_at) VALUES ('new-1-{r}', 'sun', 'jpg', 'f1', 150);"
        "INSERT INTO asset_colors (asset_id, bucket) VALUES ('new-1-{r}', 'red')"}},
      {"added without a time",
       {"INSERT INTO assets (id, name, ext, folder_id) VALUES ('new-2-{r}', 'moon 3', 'png', 'f1')"}},
      {"renamed",
       {"UPDATE assets SET name = 'a_b' WHERE rowid = {r} + 11", "UPDATE assets SET name = '图1' WHERE rowid = {r} + 12"}},
      {"renamed to the name it had", {"UPDATE assets SET name = name WHERE rowid = {r} + 13"}},
      {"deleted", {"DELETE FROM assets WHERE rowid IN ({r} + 14, {r} + 15)"}},
      {"hidden", {"UPDATE assets SET library_hidden = 1 WHERE rowid BETWEEN {r} + 20 AND {r} + 24"}},
      {"shown again", {"UPDATE assets SET library_hidden = 0 WHERE rowid BETWEEN {r} + 16 AND {r} + 24"}},
      {"created at another time",
       {"UPDATE assets SET created_at = 299 WHERE rowid = {r} + 30",
        "UPDATE assets SET created_at = NULL WHERE rowid = {r} + 31"}},
      {"moved to another folder",
       {"UPDATE assets SET folder_id = CASE folder_id WHEN 'f1' THEN 'f2' ELSE 'f1' END WHERE rowid BETWEEN {r} + 40 "
        "AND {r} + 60"}},
      {"several kinds in one commit",
       {"BEGIN; UPDATE assets SET name = 'zebra' WHERE rowid = {r} + 70; DELETE FROM assets WHERE rowid = {r} + 71;"
        "UPDATE assets SET library_hidden = 1 WHERE rowid = {r} + 72;"
        "INSERT INTO assets (id, name, ext, created_at) VALUES ('new-3-{r}', '', 'jpg', 0); COMMIT"}},
      {"a change rolled back", {"BEGIN; UPDATE assets SET name = 'zzz' WHERE rowid = {r} + 80; ROLLBACK"}},
      {"tagged and collected",
       {"INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) SELECT id, 't2' FROM assets WHERE rowid = {r} + 90",
        "INSERT OR IGNORE INTO asset_collections (asset_id, folder_id, created_at) SELECT id, 'c1', 3 FROM assets "
        "WHERE rowid = {r} + 91"}},
      {"colour taken off",
       {"DELETE FROM asset_colors WHERE asset_id = (SELECT id FROM assets WHERE rowid = {r} + 92)"}},
  };
  const ViewCase views[] = {
      {"whole library", make({}, {}, {}, {}, {})},     {"ordinary folder", make({}, {}, "f1", {}, {})},
      {"extension", make({}, "ext:jpg", {}, {}, {})}, {"tag", make({}, "tag:night", {}, {}, {})},
      {"collection", make({}, {}, {}, "c1", {})},     {"colour", make({}, {}, {}, {}, "red")},
  };
  struct Read {
    const ViewCase* view;
    const SortCase* sort;
  };
  std::vector<Read> reads;
  for (const ViewCase& v : views)
    for (const SortCase& s : kSorts) reads.push_back({&v, &s});
  constexpr std::size_t kKeptAtOnce = 4;
  constexpr std::int64_t kPage = 400;
  for (std::size_t group = 0; group * kKeptAtOnce < reads.size(); ++group) {
    const std::span<const Read> few(reads.begin() + static_cast<std::ptrdiff_t>(group * kKeptAtOnce),
                                    std::min(kKeptAtOnce, reads.size() - group * kKeptAtOnce));
    const int r = static_cast<int>(group) * 100;
    for (const Read& read : few) (void)page_of(t.db(), read.view->filter, read.sort->sort, 0, kPage);
    for (const ChangeCase& change : changes) {
      for (const char* sql : change.commits) {
        auto conn = t.db().lock();
        // The rolled back one fails on purpose.
        (void)conn->execute_batch(fmt::format(fmt::runtime(sql), fmt::arg("r", r)));
      }
      std::vector<Ids> joined;
      for (const Read& read : few) {
        Ids ids;
        for (std::int64_t offset = 0;; offset += kPage) {
          const auto page = page_of(t.db(), read.view->filter, read.sort->sort, offset, kPage, true);
          ASSERT_TRUE(page.ids);
          ids.insert(ids.end(), page.ids->begin(), page.ids->end());
          if (offset + kPage >= page.count) break;
        }
        joined.push_back(std::move(ids));
      }
      // Read again whole: these orders are kept for the next change.
      other.touch();
      for (std::size_t i = 0; i < few.size(); ++i) {
        const Ids fresh = page_of(t.db(), few[i].view->filter, few[i].sort->sort, 0, -1, true).ids.value_or(Ids{});
        EXPECT_EQ(joined[i], fresh) << change.name << ": " << few[i].view->name << " by " << few[i].sort->name;
      }
    }
  }
}

// The grid's default view, the whole library newest first as list_assets
// pages it without folder or project, with the hide flag off and on.
const bool kHideFlags[] = {false, true};

// Past every first page that walks the creation index: a call there keeps
// the listing's order, as the End key's does.
constexpr std::int64_t kFar = std::int64_t{1} << 30;

Ids listing_page(db::DbState& db, bool hide, std::int64_t limit, std::int64_t offset) {
  auto r = lib::list_assets(db, std::nullopt, std::nullopt, hide, limit, offset);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? ids_of(*r) : Ids{};
}

// The fill numbers its rows in the ids' ends ("…-17"), in the order they
// were written: equal times list the earlier row first, missing times last.
std::int64_t row_of(const std::string& id) { return std::stoll(id.substr(id.rfind('-') + 1)); }

Ids newest_first(std::vector<records::AssetRecord> assets) {
  std::sort(assets.begin(), assets.end(), [](const records::AssetRecord& a, const records::AssetRecord& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return row_of(a.id) < row_of(b.id);
  });
  return ids_of(assets);
}

// The visible assets, without those of any project (archived ones too)
// when hidden, newest first by the rule above.
Ids expected_listing(db::DbState& db, bool hide) {
  auto every = lib::list_library_view(db, make({}, {}, {}, {}, {}));
  EXPECT_TRUE(every);
  if (!every) return {};
  std::vector<records::AssetRecord> assets = std::move(every->assets);
  if (hide) {
    std::set<std::string> in_projects;
    auto conn = db.lock();
    auto st = conn->prepare("SELECT asset_id FROM project_assets");
    EXPECT_TRUE(st);
    auto rows = st->query_map([](db::Row r) { return r.get_text(0); });
    EXPECT_TRUE(rows);
    in_projects.insert(rows->begin(), rows->end());
    std::erase_if(assets, [&](const records::AssetRecord& a) { return in_projects.count(a.id) > 0; });
  }
  return newest_first(std::move(assets));
}

TEST_F(ViewPages, DefaultListingPagesJoinToItsWholeListing) {
  OtherProgram other(*lib_);
  for (const bool hide : kHideFlags) {
    SCOPED_TRACE(hide ? "hide flag on" : "hide flag off");
    const Ids whole = listing_page(db(), hide, -1, 0);
    EXPECT_EQ(whole, expected_listing(db(), hide));
    auto count = lib::count_assets(db(), std::nullopt, hide);
    ASSERT_TRUE(count);
    EXPECT_EQ(static_cast<std::int64_t>(whole.size()), *count);
    // Read from the kept order; from the walk of the index after another
    // program's commit; and both in one reading, the order kept halfway.
    enum class From { Kept, Walk, Both };
    for (std::int64_t size : {7, 97, 500}) {
      for (const From from : {From::Kept, From::Walk, From::Both}) {
        SCOPED_TRACE(fmt::format("pages of {}, {}", size,
                                 from == From::Kept ? "order kept" : from == From::Walk ? "index walked" : "both"));
        if (from == From::Kept) {
          EXPECT_TRUE(listing_page(db(), hide, 1, kFar).empty());
        } else {
          other.touch();
        }
        const std::int64_t half = static_cast<std::int64_t>(whole.size()) / 2;
        Ids joined;
        for (std::int64_t offset = 0; offset <= static_cast<std::int64_t>(whole.size()); offset += size) {
          if (from == From::Both && offset >= half && offset - size < half) {
            EXPECT_TRUE(listing_page(db(), hide, 1, kFar).empty());
          }
          const Ids page = listing_page(db(), hide, size, offset);
          EXPECT_LE(static_cast<std::int64_t>(page.size()), size);
          joined.insert(joined.end(), page.begin(), page.end());
        }
        EXPECT_EQ(joined, whole);
      }
    }
    // The edges the listing's callers rely on.
    EXPECT_TRUE(listing_page(db(), hide, 0, 0).empty());
    EXPECT_EQ(listing_page(db(), hide, 3, -5), Ids(whole.begin(), whole.begin() + 3));
    EXPECT_EQ(listing_page(db(), hide, 5, static_cast<std::int64_t>(whole.size()) - 2),
              Ids(whole.end() - 2, whole.end()));
  }
}

// A write between two pages of the default listing, at or past the
// boundary: the pages read before it and those read after join to the
// listing as it is after the write, whoever wrote, with the order kept
// (mended by this program's writes, read again after another program's)
// or not yet.
TEST(DefaultListingChanges, PagesAcrossAWriteJoinToTheListingAfterIt) {
  struct Case {
    const char* name;
    bool other_program;
    // {t}: the boundary's time (the last asset read); {next}: the id of the
    // first asset after it; {n}: a number for a new row's id.
    const char* sql;
  };
  const Case cases[] = {
      {"added at the boundary's time", false,
       "INSERT INTO assets (id, name, ext, created_at) VALUES ('new-{n}', 'sun', 'jpg', {t})"},
      {"added older", false,
       "INSERT INTO assets (id, name, ext, created_at) VALUES ('new-{n}', 'sun', 'jpg', {t} - 1)"},
      {"added without a time", false, "INSERT INTO assets (id, name, ext) VALUES ('new-{n}', 'moon 3', 'png')"},
      {"deleted", false, "DELETE FROM assets WHERE id = '{next}'"},
      {"hidden", false, "UPDATE assets SET library_hidden = 1 WHERE id = '{next}'"},
      {"renamed", false, "UPDATE assets SET name = 'zebra' WHERE id = '{next}'"},
      {"given an older time", false, "UPDATE assets SET created_at = {t} - 3 WHERE id = '{next}'"},
      {"put in a project", false,
       "INSERT OR IGNORE INTO project_assets (project_id, asset_id, created_at) VALUES ('p1', '{next}', 2)"},
      {"added at the boundary's time by another program", true,
       "INSERT INTO assets (id, name, ext, created_at) VALUES ('new-{n}', 'sun', 'jpg', {t})"},
      {"deleted by another program", true, "DELETE FROM assets WHERE id = '{next}'"},
  };
  TestLibrary t;
  fill(t);
  OtherProgram other(t);
  constexpr std::int64_t kSize = 97;
  int n = 10000;
  for (const bool hide : kHideFlags) {
    for (const bool kept : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(
            fmt::format("{}, hide flag {}, order {}", c.name, hide ? "on" : "off", kept ? "kept" : "not kept"));
        if (kept) {
          EXPECT_TRUE(listing_page(t.db(), hide, 1, kFar).empty());
        } else {
          other.touch();
        }
        const Ids before = listing_page(t.db(), hide, -1, 0);
        const std::int64_t half = static_cast<std::int64_t>(before.size()) / 2 / kSize * kSize;
        Ids joined;
        for (std::int64_t offset = 0; offset < half; offset += kSize) {
          const Ids page = listing_page(t.db(), hide, kSize, offset);
          joined.insert(joined.end(), page.begin(), page.end());
        }
        ASSERT_EQ(joined, Ids(before.begin(), before.begin() + half));
        const std::string t_of_last =
            t.scalar(fmt::format("SELECT created_at FROM assets WHERE id = '{}'", joined.back()));
        ASSERT_FALSE(t_of_last.empty());
        const std::string sql =
            fmt::format(fmt::runtime(c.sql), fmt::arg("t", t_of_last),
                        fmt::arg("next", before[static_cast<std::size_t>(half)]), fmt::arg("n", ++n));
        if (c.other_program) {
          sqlite3* conn = nullptr;
          ASSERT_EQ(sqlite3_open_v2(t.paths().db_path.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
          EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
          sqlite3_close(conn);
        } else {
          t.exec(sql);
        }
        for (std::int64_t offset = half;; offset += kSize) {
          const Ids page = listing_page(t.db(), hide, kSize, offset);
          joined.insert(joined.end(), page.begin(), page.end());
          if (page.empty()) break;
        }
        const Ids after = expected_listing(t.db(), hide);
        EXPECT_EQ(joined, after);
        EXPECT_EQ(listing_page(t.db(), hide, -1, 0), after);
      }
    }
  }
}

TEST(NameOrder, ComparesAsTheInterfaceSorts) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"numbers by value", "图2", "图10"},
      {"longer numbers later", "moon 3", "moon 20"},
      {"lower case first", "sun", "Sun"},
      {"prefix first", "sun", "sunset"},
      {"empty first", "", "a"},
      {"Chinese by reading", "苹果", "香蕉"},
  };
  for (const Case& c : cases) {
    EXPECT_LT(base::compare_names(c.before, c.after), 0) << c.name;
    EXPECT_GT(base::compare_names(c.after, c.before), 0) << c.name;
  }
  EXPECT_EQ(base::compare_names("图2", "图2"), 0);
}

}  // namespace
}  // namespace lumenarch::testing
