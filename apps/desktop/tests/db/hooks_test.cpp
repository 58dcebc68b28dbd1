/*
 * Checks what the schema migrations do to rows already in a library, and how triggers keep the
 * full-text index in step with later writes. The usual path is to migrate to a version just before
 * a step, insert rows, migrate past it and read the outcome with plain SQL. The version numbers
 * are therefore part of each test: rows inserted after a step has run are not treated by it.
 * Helpers turn results into one string, so a single comparison covers content, order and absence.
 * One test counts SQLite's virtual machine steps instead, to show that the cost of a write does
 * not grow with the library.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "db/migrate.hpp"
#include "support/test_db.hpp"

namespace lumenarch::testing {
namespace {

// One row to insert. The sizes and the time are pasted into the SQL unquoted, which lets a case
// use NULL or the largest 64-bit integer; id and phash are put between quotes without escaping and
// so must contain none.
struct Asset {
  const char* id;
  const char* phash;  // nullptr for NULL
  const char* width;  // SQL literal
  const char* height;
  const char* created_at;
};

// Writes one INSERT per asset in the order given, which matters to cases where only the order
// decides. The id doubles as the name.
std::string insert_assets(const std::vector<Asset>& assets) {
  std::string sql;
  for (const auto& a : assets) {
    sql += std::string("INSERT INTO assets (id, name, phash, width, height, created_at) VALUES ('") + a.id + "', '" +
           a.id + "', " + (a.phash ? std::string("'") + a.phash + "'" : "NULL") + ", " + a.width + ", " + a.height +
           ", " + a.created_at + ");\n";
  }
  return sql;
}

// Filed ids in filing order, or "none" when no collection was made.
std::string filed(TestDb& db) {
  // Looked up first to tell a collection that was never made ("none") from one that exists but is
  // empty, for which the query below gives "".
  if (db.count("SELECT COUNT(*) FROM folders WHERE id = 'merged_duplicates'") == 0) return "none";
  return db.scalar(
      "SELECT COALESCE(group_concat(asset_id, ','), '') FROM (SELECT asset_id FROM asset_collections "
      "WHERE folder_id = 'merged_duplicates' ORDER BY rowid)");
}

TEST(MergeDhashDuplicates, FilesTheSmallerOrLaterNearDuplicate) {
  // Distance is the number of differing bits. In h8 only the last byte differs, 0f against f0,
  // which is all 8 bits; h9 also has 1f in place of 0f in the byte before, one bit more. The two
  // sit on either side of the limit.
  const char* h = "0f0f0f0f0f0f0f0f";   // 32 one-bits
  const char* h8 = "0f0f0f0f0f0f0ff0";  // distance 8 from h
  const char* h9 = "0f0f0f0f0f0f1ff0";  // distance 9 from h
  // The smaller area is filed: 236 * 354 = 83,544 loses to 1,500,000 whichever row comes first.
  // Equal areas, such as 10 * 20 and 20 * 10, fall back to created_at, where the later one is
  // filed, and then to row order. In a group one asset stays: 'large' with 900 outlasts 'mid' with
  // 400 and 'tiny' with 25. A missing width loses even to an area of 1 and despite the earlier
  // time. Identical hashes do not pair when they are all zeros, have just 11 one-bits or are not
  // hexadecimal.
  struct Case {
    const char* name;
    std::vector<Asset> assets;
    const char* expected;
  } cases[] = {
      {"no hashes", {{"a", nullptr, "1", "1", "1"}, {"b", nullptr, "1", "1", "1"}}, "none"},
      {"identical, smaller moves", {{"big", h, "1000", "1500", "1"}, {"small", h, "236", "354", "2"}}, "small"},
      {"smaller first in order", {{"small", h, "236", "354", "9"}, {"big", h, "1000", "1500", "1"}}, "small"},
      {"distance 8 pairs", {{"a", h, "10", "10", "1"}, {"b", h8, "20", "20", "1"}}, "a"},
      {"distance 9 does not", {{"a", h, "10", "10", "1"}, {"b", h9, "20", "20", "1"}}, "none"},
      {"equal areas, later import", {{"late", h, "10", "20", "5"}, {"early", h, "20", "10", "4"}}, "late"},
      {"equal areas and times, second", {{"first", h, "10", "10", "5"}, {"second", h, "10", "10", "5"}}, "second"},
      {"three close assets",
       {{"mid", h, "20", "20", "1"}, {"large", h8, "30", "30", "1"}, {"tiny", h, "5", "5", "1"}},
       "mid,tiny"},
      {"unusable hashes never pair",
       {{"zero1", "0000000000000000", "1", "1", "1"},
        {"zero2", "0000000000000000", "9", "9", "1"},
        {"eleven", "00000000000007ff", "1", "1", "1"},
        {"eleven2", "00000000000007ff", "9", "9", "1"},
        {"junk", "not-a-hash", "1", "1", "1"},
        {"junk2", "not-a-hash", "9", "9", "1"}},
       "none"},
      {"missing size loses", {{"sized", h, "1", "1", "9"}, {"nosize", h, "NULL", "100", "1"}}, "nosize"},
      {"saturating areas",
       {{"huge", h, "9223372036854775807", "2", "1"}, {"huger", h, "9223372036854775807", "3", "2"}},
       "huger"},  // both saturate to the same area, so the later import moves
      {"upper-case digits are the same hash", {{"a", "0F0F0F0F0F0F0F0F", "5", "5", "1"}, {"b", h, "9", "9", "1"}},
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db;
    // The assets have to be there at version 10, before the step runs; the next test inserts them
    // at 11 and nothing is filed.
    db.migrate_to(10);
    db.exec(insert_assets(c.assets));
    db.migrate_to(34);
    EXPECT_EQ(filed(db), c.expected);
    if (std::string(c.expected) != "none") {
      EXPECT_EQ(db.scalar("SELECT name || '|' || kind || '|' || (parent_id IS NULL) FROM folders WHERE id = "
                          "'merged_duplicates'"),
                "已合并去重（重复）|collection|1");
      // Nothing else changes: every asset keeps its row and folder.
      EXPECT_EQ(db.count("SELECT COUNT(*) FROM assets"), static_cast<std::int64_t>(c.assets.size()));
      EXPECT_EQ(db.count("SELECT COUNT(*) FROM assets WHERE library_hidden <> 0 OR folder_id IS NOT NULL"), 0);
      // The filing time is set by the step itself; the assets' own created_at values are only 1 to
      // 9.
      EXPECT_GT(db.count("SELECT MIN(created_at) FROM asset_collections"), 1700000000);
    }
  }
}

TEST(MergeDhashDuplicates, DoesNotRunAgainOnLaterStarts) {
  TestDb db;
  db.migrate_to(11);
  // The same hash with areas 1 and 4 would put 'a' in the collection if the step saw these rows.
  db.exec(insert_assets({{"a", "0f0f0f0f0f0f0f0f", "1", "1", "1"}, {"b", "0f0f0f0f0f0f0f0f", "2", "2", "1"}}));
  db.migrate_to(34);
  EXPECT_EQ(filed(db), "none");
}

TEST(BackfillReferenceCounts, CountsEachPathOncePerPayload) {
  TestDb db;
  db.migrate_to(19);
  // Each payload covers one rule. Only generation_meta counts, only when the whole text is valid
  // JSON, and only for strings directly inside a top-level "references" array. Paths in nested
  // objects or arrays, in a bare string, under another key or in a top-level array are ignored, as
  // is a path that belongs to no asset.
  db.exec(R"sql(
    INSERT INTO assets (id, name, store_path) VALUES
      ('a', 'a', '/lib/a.png'), ('b', 'b', '/lib/b.png'), ('c', 'c', '/lib/c.png'), ('d', 'd', '/lib/d.png');
    INSERT INTO analyses (id, asset_id, kind, payload) VALUES
      ('g1', 'a', 'generation_meta', '{"references":["/lib/a.png","/lib/a.png","/lib/b.png"]}'),
      ('g2', 'b', 'generation_meta', '{"references":["/lib/a.png", 7, "", null, {"p":"/lib/c.png"}, ["/lib/c.png"]]}'),
      ('g3', 'c', 'generation_meta', 'not json ["/lib/c.png"]'),
      ('g4', 'c', 'generation_meta', '["/lib/c.png"]'),
      ('g5', 'c', 'generation_meta', '{"references":"/lib/c.png"}'),
      ('g6', 'c', 'generation_meta', '{"refs":["/lib/c.png"]}'),
      ('g7', 'c', 'caption', '{"references":["/lib/d.png"]}'),
      ('g8', 'd', 'generation_meta', '{"references":["/lib/none.png", "/lib/d.png"]}'),
      -- A repeated key keeps its last value; escapes are decoded.
      ('g9', 'd', 'generation_meta', '{"references":["/lib/d.png"],"references":"x"}'),
      ('g10', 'd', 'generation_meta', '{"references":1,"references":["\/lib\/d.png"]}'),
      ('g11', 'd', 'generation_meta', '{"references":["/lib/d.png"]} trailing');
  )sql");
  db.migrate_to(20);
  // 'a' gets 2 from g1, where its path stands twice but counts once, and g2. 'b' gets 1 from g1.
  // 'c' appears only in forms that do not count. 'd' gets 2 from g8 and g10; g7 has the wrong
  // kind, in g9 the last value is a string, and g11 has text after the JSON. An asset naming
  // itself counts too, as g1 and g8 do.
  EXPECT_EQ(db.scalar("SELECT group_concat(id || '=' || reference_count, ',') FROM (SELECT * FROM assets ORDER BY id)"),
            "a=2,b=1,c=0,d=2");
}

TEST(FullTextColumns, CaptionAndAnnotationTextsFollowTheAnalyses) {
  for (int version : {19, db::kLatestVersion}) {  // later migrations replace the triggers
    SCOPED_TRACE(version);
    TestDb db;
    db.migrate_to(1);
    // Stored long before the backfill and without analyses, so it checks that such an asset still
    // gets a row, with only the name filled.
    db.exec("INSERT INTO assets (id, name) VALUES ('early', 'Early one');");
    db.migrate_to(18);
    // c0 has no sections, so its text must stay out of the index, while c1's goes in. Tokens of
    // one annotation are joined by spaces and separate annotations by a newline, giving "a b\nc";
    // the string and the number among n2's shapes are skipped.
    db.exec(R"sql(
      INSERT INTO assets (id, name) VALUES ('x', 'Sunset');
      INSERT INTO analyses (id, asset_id, kind, payload) VALUES
        ('c0', 'x', 'caption', '{"text":"basic only","sections":[]}'),
        ('c1', 'x', 'caption', '{"text":"warm sky","sections":[{"k":1}]}'),
        ('n1', 'x', 'annotation', '{"shapes":[{"token":"a"},{"token":"b"}]}'),
        ('n2', 'x', 'annotation', '{"shapes":[{"token":"c"}, "plain", 3]}');
    )sql");
    db.migrate_to(version);  // 19's backfill rebuilds every row
    // Joins the five indexed columns with '|', so "Sunset||warm sky|a b\nc|" also states that tags
    // and ocr are empty. scalar fails the test when the asset has no row at all.
    auto row = [&](const char* id) {
      return db.scalar(
          std::string("SELECT name || '|' || tags || '|' || prompt_body || '|' || annotation || '|' || ocr "
                      "FROM library_fts WHERE asset_id = '") +
          id + "'");
    };
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM library_fts"), 2);
    EXPECT_EQ(row("early"), "Early one||||");
    EXPECT_EQ(row("x"), "Sunset||warm sky|a b\nc|");

    // The steps build on each other, so their order matters: each expected text is the previous
    // one with a single change. When c1 stops being a caption the column empties, and c0 without
    // sections does not take its place. An object where the list of shapes should be counts as no
    // shapes.
    struct Step {
      const char* sql;
      const char* expected;
    } steps[] = {
        // A payload that is not JSON is written without error and adds nothing.
        {"INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('bad', 'x', 'annotation', 'not json')",
         "Sunset||warm sky|a b\nc|"},
        {"UPDATE assets SET name = 'Dusk' WHERE id = 'x'", "Dusk||warm sky|a b\nc|"},
        {"UPDATE analyses SET kind = 'keywords' WHERE id = 'c1'", "Dusk|||a b\nc|"},
        {"UPDATE analyses SET payload = '{\"shapes\":{}}' WHERE id = 'n2'", "Dusk|||a b|"},
        {"DELETE FROM analyses WHERE id = 'n1'", "Dusk||||"},
        {"INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('c2', 'x', 'caption', "
         "'{\"text\":\"second\",\"sections\":[1]}')",
         "Dusk||second||"},
    };
    for (const auto& s : steps) {
      db.exec(s.sql);
      EXPECT_EQ(row("x"), s.expected) << s.sql;
      // Reading one row would not reveal a second, stale one, so the number of rows is checked
      // after each write too.
      EXPECT_EQ(db.count("SELECT COUNT(*) FROM library_fts WHERE asset_id = 'x'"), 1) << s.sql;
    }
    // An asset is searchable by name from its insert on, before any analysis exists.
    db.exec("INSERT INTO assets (id, name) VALUES ('y', 'New')");
    EXPECT_EQ(row("y"), "New||||");
    db.exec("DELETE FROM assets WHERE id = 'early'");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM library_fts WHERE asset_id = 'early'"), 0);
    // Deleting an asset with analyses leaves no full-text row behind either.
    db.exec("DELETE FROM assets WHERE id = 'x'");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM library_fts WHERE asset_id = 'x'"), 0);
  }
}

// Assets that carry each term in library_fts, in id order ("-" for a row
// without an asset id).
std::string fts_hits(TestDb& db, const std::string& term) {
  // DISTINCT is needed because an asset can have several rows before the migration. Two words in a
  // term must both occur in the same row, which is how "early arrival" tells split rows from
  // merged ones. Without hits the result is "", not a missing row, so scalar does not fail.
  return db.scalar(
      "SELECT IFNULL(group_concat(id, ','), '') FROM (SELECT DISTINCT IFNULL(asset_id, '-') AS id FROM "
      "library_fts WHERE library_fts MATCH " +
      sql_text(term) + " ORDER BY id)");
}

// Every row of library_fts but the asset's own, with its rowid.
std::string other_fts_rows(TestDb& db, const std::string& asset) {
  // IS NOT keeps the row whose asset_id is NULL; with <> the comparison would be NULL and that row
  // would drop out of the check unseen.
  return db.scalar(
      "SELECT IFNULL(group_concat(r, ';'), '') FROM (SELECT rowid || ':' || IFNULL(asset_id, '-') || ':' || "
      "name || ':' || prompt_body || ':' || annotation AS r FROM library_fts WHERE asset_id IS NOT " +
      sql_text(asset) + " ORDER BY rowid)");
}

TEST(FullTextRows, MigrationKeepsTheHitsWithOneRowPerAsset) {
  TestDb db;
  db.migrate_to(34);  // the version before one row per asset
  // REPLACE removes the old asset row without firing delete triggers unless recursive_triggers is
  // on, so the 'City night' text stays in the index beside 'City lights'. SQLite lets a TEXT
  // primary key be NULL, which gives a nameless asset with a full-text row but no id.
  db.exec(R"sql(
    INSERT INTO assets (id, name) VALUES ('a', 'Harbor sunset'), ('b', 'Mountain lake'), ('c', 'City night');
    INSERT INTO assets (id, name) VALUES (NULL, 'Nameless harbor');
    INSERT INTO tags (id, name) VALUES ('t1', 'travel');
    INSERT INTO asset_tags (asset_id, tag_id) VALUES ('a', 't1');
    INSERT INTO analyses (id, asset_id, kind, payload) VALUES
      ('ca', 'a', 'caption', '{"text":"golden water","sections":[{"body":"x"}]}'),
      ('nb', 'b', 'annotation', '{"shapes":[{"token":"peak"},{"token":"pine"}]}');
    -- A replaced asset row fires the insert trigger alone: a second row.
    INSERT OR REPLACE INTO assets (id, name) VALUES ('c', 'City lights');
  )sql");
  // A caption written before its asset (a writer without foreign keys): the
  // asset's insert adds a second row beside the caption's.
  db.exec("PRAGMA foreign_keys = OFF");
  db.exec(R"sql(
    INSERT INTO analyses (id, asset_id, kind, payload) VALUES
      ('cl', 'late', 'caption', '{"text":"early caption","sections":[1]}');
    INSERT INTO assets (id, name) VALUES ('late', 'Late arrival');
  )sql");
  db.exec("PRAGMA foreign_keys = ON");
  // Two rows each for 'c' and 'late'. Without these duplicates the migration would have nothing to
  // merge, so the test stops here if the setup did not produce them.
  ASSERT_EQ(db.count("SELECT COUNT(*) FROM library_fts WHERE asset_id IN ('c', 'late')"), 4);

  struct Case {
    const char* term;
    const char* before;
    const char* after;
  } cases[] = {
      {"sunset", "a", "a"},
      {"golden", "a", "a"},
      {"peak pine", "b", "b"},
      {"harbor", "-,a", "-,a"},
      {"lights", "c", "c"},
      {"early", "late", "late"},
      {"arrival", "late", "late"},
      {"early arrival", "", "late"},  // both texts in one row now
      {"night", "c", ""},             // the replaced name was stale
  };
  // The same terms are searched before and after, so the table shows the two intended differences
  // and that the other hits survive.
  for (const auto& c : cases) EXPECT_EQ(fts_hits(db, c.term), c.before) << c.term;

  db.migrate_to(db::kLatestVersion);
  for (const auto& c : cases) EXPECT_EQ(fts_hits(db, c.term), c.after) << c.term;
  // Five groups with one row each: 'a', 'b', 'c', 'late' and the row without an asset id.
  EXPECT_EQ(db.scalar("SELECT group_concat(n, ',') FROM (SELECT COUNT(*) AS n FROM library_fts GROUP BY asset_id "
                      "ORDER BY asset_id)"),
            "1,1,1,1,1");
  // Every row with an asset id is mapped, each to its own row.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM asset_fts_rows m JOIN library_fts f ON f.rowid = m.fts_rowid AND "
                     "f.asset_id = m.asset_id"),
            4);
  // The join above proves four entries lead to the right row; the same total here proves there are
  // no stray entries besides them. The row without an asset id is not mapped.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM asset_fts_rows"), 4);

  // A caption written afterwards rewrites its asset's row, in place, and no
  // other.
  const std::string others = other_fts_rows(db, "b");
  // Remembered because asset_fts_rows refers to full-text rows by rowid: deleting and inserting
  // anew could change it and leave the mapping pointing elsewhere.
  const std::string rowid = db.scalar("SELECT rowid FROM library_fts WHERE asset_id = 'b'");
  db.exec(R"sql(INSERT INTO analyses (id, asset_id, kind, payload) VALUES
                  ('cb', 'b', 'caption', '{"text":"still water","sections":[1]}'))sql");
  EXPECT_EQ(other_fts_rows(db, "b"), others);
  EXPECT_EQ(db.scalar("SELECT rowid || ':' || name || ':' || prompt_body || ':' || annotation FROM library_fts "
                      "WHERE asset_id = 'b'"),
            rowid + ":Mountain lake:still water:peak pine");
  // 'a' has "golden water" from before the migration and 'b' has just gained "still water".
  EXPECT_EQ(fts_hits(db, "water"), "a,b");
}

// Virtual machine steps of one statement with its triggers: reading a table
// row by row costs steps in proportion to its rows.
int vm_steps(TestDb& db, const std::string& sql) {
  // Uses the raw SQLite API because the step counter belongs to a single prepared statement. The
  // statement really runs, so each call also changes the library.
  auto lock = db.state().lock();
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(lock->raw(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  int rc = SQLITE_ROW;
  // Runs to completion, discarding rows, as a partly stepped statement would give too low a count.
  // When preparing failed the loop is skipped and rc stays SQLITE_ROW, so the check after it fails
  // as well.
  while (st && (rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(lock->raw());
  // Has to be read before the statement is finalized, as the counter goes with it.
  const int steps = st ? sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 0) : -1;
  sqlite3_finalize(st);
  return steps;
}

TEST(FullTextRows, AWriteCostsTheSameInASmallAndALargeLibrary) {
  // Both libraries hold the same asset 'x' with the same caption; only the number of unrelated
  // assets differs, so a difference in steps can come only from those.
  struct Library {
    TestDb db;
    explicit Library(int others) {
      db.migrate_to(db::kLatestVersion);
      // The recursive query yields the numbers 1 to others, so a single statement makes all the
      // rows.
      db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(others) +
              ") INSERT INTO assets (id, name) SELECT 'o' || i, 'other ' || i FROM n");
      db.exec(R"sql(
        INSERT INTO assets (id, name) VALUES ('x', 'Sunset');
        INSERT INTO analyses (id, asset_id, kind, payload) VALUES
          ('c1', 'x', 'caption', '{"text":"warm sky","sections":[1]}');
      )sql");
    }
  };
  Library small(10);
  Library large(3000);
  // Run in this order on both libraries, and some lean on earlier ones: changing the kind of c2
  // needs the insert before it, and 'x' goes last because the other writes to its analyses need
  // it.
  const char* writes[] = {
      "UPDATE assets SET name = 'Dusk' WHERE id = 'x'",
      R"(INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('c2', 'x', 'caption', '{"text":"red","sections":[1]}'))",
      R"(UPDATE analyses SET payload = '{"text":"cool sky","sections":[1]}' WHERE id = 'c1')",
      R"(INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('n1', 'x', 'annotation', '{"shapes":[{"token":"t"}]}'))",
      "UPDATE analyses SET kind = 'keywords' WHERE id = 'c2'",
      "DELETE FROM analyses WHERE id = 'c1'",
      "INSERT INTO assets (id, name) VALUES ('y', 'New one')",
      "DELETE FROM assets WHERE id = 'x'",
  };
  for (const char* sql : writes) {
    const int few = vm_steps(small.db, sql);
    const int many = vm_steps(large.db, sql);
    // A pass over the index would cost at least a step per row.
    EXPECT_LT(many - few, 300) << sql << ": " << few << " steps beside 10 assets, " << many << " beside 3000";
  }
}

TEST(EarlyMigrations, DataSteps) {
  TestDb db;
  db.migrate_to(1);
  // 'g' has one payload with a null session and one with a real one; 'i' has a session id but was
  // imported; 'b' has a payload that is not JSON.
  db.exec(R"sql(
    INSERT INTO assets (id, name, source) VALUES ('g', 'gen', 'codex'), ('i', 'imp', 'imported'), ('b', 'bad', 'codex');
    INSERT INTO analyses (id, asset_id, kind, payload) VALUES
      ('m1', 'g', 'generation_meta', '{"session_id":null}'),
      ('m2', 'g', 'generation_meta', '{"session_id":"s-1"}'),
      ('m3', 'i', 'generation_meta', '{"session_id":"s-2"}'),
      ('m4', 'b', 'generation_meta', 'not json');
    INSERT INTO tags (id, name) VALUES ('mine', '人像');
  )sql");
  db.migrate_to(7);
  // Only 'g' receives a session, taken from m2. 'i' stays empty in spite of s-2 because its source
  // is not codex, and the broken payload of 'b' leaves it empty without stopping the migration.
  EXPECT_EQ(db.scalar("SELECT group_concat(id || '=' || COALESCE(generation_session_id, '-'), ',') FROM "
                      "(SELECT * FROM assets ORDER BY id)"),
            "b=-,g=s-1,i=-");
  // 3 and 4 in one run leave no templates; the user's tag named like a seed
  // tag stays and keeps the seed row out.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM prompts"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM tags WHERE id = 'cat_portrait'"), 0);
  // The tag was inserted without a source and must not be taken for a seed tag, since the source
  // later decides which tags may be retired.
  EXPECT_EQ(db.scalar("SELECT source FROM tags WHERE id = 'mine'"), "manual");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM tags WHERE source = 'auto'"), 9);
}

TEST(EarlyMigrations, TemplatesExistOnlyAtVersionThree) {
  TestDb db;
  db.migrate_to(3);
  // The count covers the whole shape of a template at once: kind, id prefix, no source model and a
  // body with " | " in it. In LIKE the underscore matches any one character, so 'tpl_%' asks for
  // at least one character after "tpl".
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM prompts WHERE kind = 'template' AND id LIKE 'tpl_%' AND source_model IS "
                     "NULL AND body LIKE '% | %'"),
            24);
  // 24 rows share 6 titles, so a title does not identify a template; the id does.
  EXPECT_EQ(db.count("SELECT COUNT(DISTINCT title) FROM prompts"), 6);
  db.migrate_to(4);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM prompts"), 0);
}

TEST(EarlyMigrations, SeedTagsRetiredUnlessCarried) {
  TestDb db;
  db.migrate_to(25);
  // Covers both reasons to keep a tag: cat_portrait is a seed tag that an asset carries, and
  // user_food is carried by none but was made by the user.
  db.exec(R"sql(
    INSERT INTO assets (id, name) VALUES ('a', 'a');
    INSERT INTO asset_tags (asset_id, tag_id) VALUES ('a', 'cat_portrait');
    INSERT INTO tags (id, name) VALUES ('user_food', 'food');
  )sql");
  db.migrate_to(26);
  // Seed tags that no asset carried are gone. Being unused is not enough by itself, as user_food
  // shows.
  EXPECT_EQ(db.scalar("SELECT group_concat(id || ':' || source, ',') FROM (SELECT * FROM tags ORDER BY id)"),
            "cat_portrait:auto,user_food:manual");
  // A link that was there before version 26 is marked 'legacy', which sets it apart from links
  // written with an origin of their own.
  EXPECT_EQ(db.scalar("SELECT origin FROM asset_tags"), "legacy");
  // The table is limited to a single row with id 1, so a second state row is refused by the schema
  // itself.
  EXPECT_EQ(db.try_exec("INSERT INTO local_classification_state (id) VALUES (2)"),
            "CHECK constraint failed: id = 1");
}

}  // namespace
}  // namespace lumenarch::testing
