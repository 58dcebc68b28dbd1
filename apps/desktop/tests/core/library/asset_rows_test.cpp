// The asset row reader, reads by id, the near-duplicate scan and colour rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/library/assets.hpp"
#include "core/library/colors.hpp"
#include "json/write.hpp"
#include "support/test_library.hpp"

using namespace lumenarch;
namespace lt = lumenarch::testing;
namespace lib = lumenarch::core::library;

namespace {

// Takes the whole SELECT so that a test decides which columns the reader sees and under which
// names. The connection stays locked until the row has been read.
Result<lib::AssetRecord> read_with(lt::TestLibrary& l, const std::string& select) {
  auto lock = l.db().lock();
  return lock->query_row(select, [](db::Row r) { return lib::asset_from_row(r); });
}

}  // namespace

TEST(AssetRowTest, ReaderIsStrictAboutStorageClasses) {
  lt::TestLibrary l;
  l.add_asset("a1", ", duration, width", ", 5, 7");
  l.add_asset("a2", ", width", ", 5.5");  // an INTEGER column keeps a float only when it is not whole
  // The schema allows only 0 and 1; any non-zero integer reads as true.
  std::string columns(lib::ASSET_COLUMNS);
  // The replaced text is 14 characters long, the length of "library_hidden". The alias keeps the
  // name the reader looks for while giving it the value 2, which the schema would refuse in a
  // stored row.
  columns.replace(columns.find("library_hidden"), 14, "2 AS library_hidden");
  auto a = read_with(l, fmt::format("SELECT {} FROM assets WHERE id = 'a1'", columns));
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->duration, 5.0);
  EXPECT_EQ(a->width, 7);
  EXPECT_TRUE(a->library_hidden);
  EXPECT_EQ(a->reference_count, 0);
  EXPECT_FALSE(a->height);
  EXPECT_EQ(a->source, "imported");

  auto b = read_with(l, fmt::format("SELECT {} FROM assets WHERE id = 'a2'", lib::ASSET_COLUMNS));
  ASSERT_FALSE(b);
  // The reader does not round 5.5 to fit an integer field but fails, naming the column and its
  // zero-based position. Index 7 is the place of width in ASSET_COLUMNS, so reordering that list
  // changes this text.
  EXPECT_EQ(b.error().display(), "db: Invalid column type Real at index: 7, name: width");

  // id and name are present, so the reader gets past them and stops at the first column it misses,
  // ext.
  auto missing = read_with(l, "SELECT id, name FROM assets WHERE id = 'a1'");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "db: Invalid column name: ext");

  // Text that is not UTF-8 is a conversion error, in required and optional fields alike.
  l.add_asset("a3", ", source_url", ", CAST(X'6869FF' AS TEXT)");
  l.exec("INSERT INTO assets (id, name, created_at) VALUES ('a4', CAST(X'C328' AS TEXT), 1)");
  struct Case {
    const char* id;
    const char* expected;
  };
  for (const Case& c : {Case{"a3", "index: 14, name: source_url"}, Case{"a4", "index: 1, name: name"}}) {
    auto bad = read_with(l, fmt::format("SELECT {} FROM assets WHERE id = '{}'", lib::ASSET_COLUMNS, c.id));
    ASSERT_FALSE(bad) << c.id;
    EXPECT_EQ(bad.error().display(),
              fmt::format("db: Conversion error from type Text at {}, invalid utf-8", c.expected));
  }
}

TEST(AssetRowTest, ColumnsAreFoundByNameInAnyOrderAndCase) {
  lt::TestLibrary l;
  l.add_asset("a1", ", ext, size", ", 'png', 42");
  auto plain = read_with(l, fmt::format("SELECT {} FROM assets WHERE id = 'a1'", lib::ASSET_COLUMNS));
  // The extra first column shifts every position, and SIZE, Ext and NAME differ in case, so a
  // reader going by position or by exact spelling would fail here.
  auto shuffled = read_with(
      l, "SELECT 'x' AS extra, library_hidden, reference_count, generation_session_id, file_mtime, created_at, "
         "folder_id, source_url, source, rating, colors, phash, duration, height, width, SIZE, thumb_path, "
         "store_path, origin_path, Ext, NAME, id FROM assets WHERE id = 'a1'");
  ASSERT_TRUE(plain && shuffled) << (shuffled ? "" : shuffled.error().display());
  // Compares the whole records, so a value landing in the wrong field shows up whichever field it
  // is.
  EXPECT_EQ(*plain, *shuffled);
  EXPECT_EQ(shuffled->size, 42);
}

TEST(AssetRowTest, GetAssetIgnoresVisibilityAndGivesNoneForUnknownIds) {
  lt::TestLibrary l;
  l.add_asset("hidden", ", library_hidden", ", 1");
  // The result has two layers: an unknown id is a successful call with an empty optional, while a
  // failed query would be an error.
  auto none = lib::get_asset(l.db(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto hidden = lib::get_asset(l.db(), "hidden");
  ASSERT_TRUE(hidden && *hidden);
  EXPECT_TRUE((*hidden)->library_hidden);
}

TEST(AssetRowTest, NearDuplicateScanPrefersLargestAreaAndFirstOnTies) {
  lt::TestLibrary l;
  // Hashes with many set bits; "ff00ff00ff00ff01" is one bit away from the probe.
  l.add_asset("square", ", phash, width, height", ", 'ff00ff00ff00ff00', 100, 100");
  l.add_asset("wide", ", phash, width, height", ", 'ff00ff00ff00ff01', 200, 50");
  l.add_asset("far", ", phash, width, height", ", '00ff00ff00ff00ff', 900, 900");
  l.add_asset("flat", ", phash, width, height", ", '0000000000000000', 900, 900");
  auto hit = lib::find_near_duplicate(l.db(), "ff00ff00ff00ff00");
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->id, "square");

  // Only the last group differs: ff00 against fff0 is 4 bits. Its area of 90000 beats the exact
  // match of 10000, so size outranks closeness among near hashes.
  l.add_asset("bigger", ", phash, width, height", ", 'ff00ff00ff00fff0', 300, 300");  // 4 bits away
  hit = lib::find_near_duplicate(l.db(), "ff00ff00ff00ff00");
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->id, "bigger");

  // 9 bits away is no longer near; an unusable probe matches nothing.
  l.add_asset("nine", ", phash, width, height", ", '00fffe00ff00ff00', 999, 999");
  hit = lib::find_near_duplicate(l.db(), "ff00ff00ff00ff00");
  EXPECT_EQ((*hit)->id, "bigger");
  // "flat" stores exactly this hash, so the empty answer means that the probe itself is refused
  // and not that nothing lies near it.
  auto unusable = lib::find_near_duplicate(l.db(), "0000000000000000");
  ASSERT_TRUE(unusable);
  EXPECT_FALSE(*unusable);
}

TEST(ColorRowsTest, RecomputeReportsEveryStepAndRebuildsBuckets) {
  lt::TestLibrary l;
  std::vector<std::string> events;
  // Keeping each event as its JSON text checks the order, the numbers and the field names
  // together, including that "ended" appears only in the last event.
  auto sink = [&](const lib::ColorRebuildProgress& p) { events.push_back(json::to_json_string(p)); };
  // With nothing to do there are still two events, a start and an end, so a listener always sees
  // the run finish.
  lib::recompute_colors(sink, l.db());
  EXPECT_EQ(events, (std::vector<std::string>{R"({"done":0,"total":0})", R"({"done":0,"total":0,"ended":true})"}));

  l.add_asset("red", ", colors", ", '[\"#d92424\",\"#1a1a1a\",\"#d92424\"]'");
  l.add_asset("junk", ", colors", ", 'not json'");
  l.add_asset("none");
  // A leftover bucket for an asset whose colours cannot be parsed. The rebuild must clear it, not
  // just add new rows.
  l.exec("INSERT INTO asset_colors (asset_id, bucket) VALUES ('junk', 'blue')");
  events.clear();
  lib::recompute_colors(sink, l.db());
  // The total is 2: "red" and "junk" have a colours value, "none" does not. Unreadable colours
  // still count as a step, so done reaches total.
  EXPECT_EQ(events, (std::vector<std::string>{R"({"done":0,"total":2})", R"({"done":1,"total":2})",
                                              R"({"done":2,"total":2})", R"({"done":2,"total":2,"ended":true})"}));
  // The palette lists its first colour twice, yet the bucket is stored once. Ordering by rowid
  // shows that the buckets are written in palette order.
  EXPECT_EQ(l.scalar("SELECT group_concat(bucket, ',') FROM (SELECT bucket FROM asset_colors WHERE asset_id = 'red' "
                   "ORDER BY rowid)"),
            "red,black");
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM asset_colors WHERE asset_id = 'junk'"), 0);
}

TEST(ColorRowsTest, PaletteCountsVisibleAssetsAndProjectMembers) {
  lt::TestLibrary l;
  l.add_asset("a");
  l.add_asset("b");
  l.add_asset("c");
  l.add_asset("h", ", library_hidden", ", 1");
  // "h" is hidden and must not count, which leaves red 2, blue 1 and mauve 1. Green belongs to "h"
  // alone, so it drops out entirely.
  l.exec("INSERT INTO asset_colors VALUES ('a','red'),('b','red'),('c','blue'),('h','blue'),('h','green'),"
         "('a','mauve')");
  l.add_project("p1");
  l.add_member("p1", "c");
  l.add_member("p1", "h");
  auto all = lib::palette_overview(l.db(), std::nullopt);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], (lib::PaletteEntry{"red", 2, "#D92424"}));
  // Blue and mauve both have a count of 1, so they are looked up by key and not by position.
  std::map<std::string, lib::PaletteEntry> by_key;
  for (auto& e : *all) by_key[e.key] = e;
  EXPECT_EQ(by_key["blue"].count, 1);
  // A bucket with no colour of its own still appears, with a grey fallback.
  EXPECT_EQ(by_key["mauve"].hex, "#888888");
  // Uses contains because operator[] would insert an empty entry for a missing key.
  EXPECT_FALSE(by_key.contains("green"));

  auto project = lib::palette_overview(l.db(), std::string("p1"));
  ASSERT_TRUE(project);
  // Both members carry blue, but "h" stays hidden inside a project as well, so the count is 1.
  EXPECT_EQ(*project, (std::vector<lib::PaletteEntry>{{"blue", 1, "#2D5BD9"}}));
  EXPECT_EQ(json::to_json_string((*project)[0]), R"({"key":"blue","count":1,"hex":"#2D5BD9"})");
}

// The library's swatches against the join of colour rows and visible
// assets, on ids whose byte order has traps (prefixes, bytes past ASCII),
// with hidden assets and colour rows whose asset is gone.
TEST(ColorRowsTest, PaletteOfTheLibraryIsTheJoinOfColoursAndVisibleAssets) {
  lt::TestLibrary l;
  const char* stems[] = {"a", "a0", "A", "é", "z", "0", "~"};
  static const char* buckets[] = {"red", "blue", "green", "mauve", "pink", "black", "white", "grey",
                                  "orange", "yellow", "purple", "brown", "teal", "cyan"};
  std::string sql = "PRAGMA foreign_keys=OFF; BEGIN;";
  for (int i = 0; i < 1200; ++i) {
    // Every thirteenth id is a bare stem. For example, i = 0 and i = 91 both give "a"; the row
    // from i = 0 wins and is hidden, even though i = 91 would have asked for a visible one.
    const std::string id = fmt::format("{}{}", stems[i % 7], i % 13 == 0 ? "" : std::to_string(i * 37 % 1000));
    // Ids repeat across i: only the first of each is a row, the rest add colours.
    sql += fmt::format("INSERT OR IGNORE INTO assets (id, name, created_at, library_hidden) VALUES ('{}', 'n', 1, {});",
                       id, i % 9 == 0 ? 1 : 0);
    // The growing divisor makes the buckets differ in size: red goes to each even i, blue to each
    // multiple of 3.
    for (int b = 0; b < 14; ++b)
      if ((i * 7 + b * 3) % (b + 2) == 0)
        sql += fmt::format("INSERT OR IGNORE INTO asset_colors (asset_id, bucket) VALUES ('{}', '{}');", id,
                           buckets[b]);
    // These rows all say red, so counting colour rows without looking at assets would give red too
    // much.
    if (i % 50 == 0)
      sql += fmt::format("INSERT OR IGNORE INTO asset_colors (asset_id, bucket) VALUES ('gone-{}', 'red');", i);
  }
  sql += "COMMIT; PRAGMA foreign_keys=ON;";
  l.exec(sql);
  // Guards the fixture: without orphaned colour rows and hidden assets the comparison would pass
  // without testing either.
  ASSERT_GT(l.count("SELECT COUNT(*) FROM asset_colors WHERE asset_id NOT IN (SELECT id FROM assets)"), 0);
  ASSERT_GT(l.count("SELECT COUNT(*) FROM assets WHERE library_hidden = 1"), 0);

  auto got = lib::palette_overview(l.db(), std::nullopt);
  ASSERT_TRUE(got) << got.error().display();
  std::vector<std::pair<std::string, std::int64_t>> want;
  {
    // The block releases the lock and the statement as soon as the expected rows are copied out.
    auto conn = l.db().lock();
    // The plain join serves as the reference. Equal counts are ordered by bucket name, so the
    // order is fully determined and the lists can be compared directly.
    auto st = conn->prepare(
        "SELECT ac.bucket, COUNT(*) FROM asset_colors ac JOIN assets a ON a.id = ac.asset_id AND a.library_hidden = 0 "
        "GROUP BY ac.bucket ORDER BY 2 DESC, 1 LIMIT 12");
    ASSERT_TRUE(st);
    auto rows = st->query_map([](db::Row r) -> Result<std::pair<std::string, std::int64_t>> {
      TRY_ASSIGN(std::string key, r.get_text(0));
      TRY_ASSIGN(std::int64_t n, r.get_i64(1));
      return std::pair{key, n};
    });
    ASSERT_TRUE(rows);
    want = std::move(*rows);
  }
  ASSERT_EQ(want.size(), 12u);
  std::vector<std::pair<std::string, std::int64_t>> counted;
  // The hex value is left out because the reference query has nothing to compare it with.
  for (const auto& e : *got) counted.emplace_back(e.key, e.count);
  EXPECT_EQ(counted, want);
}

TEST(AssetRowTest, FilePathsAndThumbnailByStorePath) {
  lt::TestLibrary l;
  l.add_asset("a", ", origin_path, store_path, thumb_path", ", '/o/a.mp4', '/s/a.mp4', '/t/a.jpg'");
  l.add_asset("b", ", store_path", ", '/s/b.mp4'");

  struct PathsCase {
    std::string id;
    std::optional<std::string> origin, store;
  };
  // A missing asset gives two empty paths and no error, so it looks the same as a row that has
  // neither path.
  for (const auto& c : {PathsCase{"a", "/o/a.mp4", "/s/a.mp4"}, PathsCase{"b", std::nullopt, "/s/b.mp4"},
                        PathsCase{"missing", std::nullopt, std::nullopt}}) {
    auto p = lt::ok(lib::get_asset_file_paths(l.db(), c.id));
    EXPECT_EQ(p.origin_path, c.origin) << c.id;
    EXPECT_EQ(p.store_path, c.store) << c.id;
  }

  struct StoredCase {
    std::string store_path;
    std::optional<std::string> id, thumb;
  };
  // The last path is the origin_path of "a", which must not match: the search looks at store_path
  // alone.
  for (const auto& c : {StoredCase{"/s/a.mp4", "a", "/t/a.jpg"}, StoredCase{"/s/b.mp4", "b", std::nullopt},
                        StoredCase{"/o/a.mp4", std::nullopt, std::nullopt}}) {
    auto found = lt::ok(lib::find_asset_by_store_path(l.db(), c.store_path));
    EXPECT_EQ(found.has_value(), c.id.has_value()) << c.store_path;
    // A wrong presence has already been reported above; this guard keeps a mismatch from
    // dereferencing an empty optional.
    if (found && c.id) {
      EXPECT_EQ(found->id, *c.id);
      EXPECT_EQ(found->thumb_path, c.thumb);
    }
  }

  // Recorded only while the asset is still stored where the poster was made from.
  EXPECT_FALSE(lt::ok(lib::set_thumb_path_if_stored_at(l.db(), "b", "/s/moved.mp4", "/t/b.jpg")));
  // The stored path is right but belongs to "b", so the id has to match as well as the path.
  EXPECT_FALSE(lt::ok(lib::set_thumb_path_if_stored_at(l.db(), "gone", "/s/b.mp4", "/t/b.jpg")));
  EXPECT_EQ(l.scalar("SELECT thumb_path FROM assets WHERE id = 'b'"), "NULL");
  EXPECT_TRUE(lt::ok(lib::set_thumb_path_if_stored_at(l.db(), "b", "/s/b.mp4", "/t/b.jpg")));
  EXPECT_EQ(l.scalar("SELECT thumb_path FROM assets WHERE id = 'b'"), "/t/b.jpg");
  // The successful write touched only the row of "b".
  EXPECT_EQ(l.scalar("SELECT thumb_path FROM assets WHERE id = 'a'"), "/t/a.jpg");
}
