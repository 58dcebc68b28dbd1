// Listing, search and count queries on a real migrated database: filters,
// order, visibility, project membership and the hide flag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/library/queries.hpp"
#include "support/test_library.hpp"

namespace lumenarch::testing {
namespace {

namespace lib = core::library;
using Ids = std::vector<std::string>;

// a5 is hidden; f2 is a sub-folder of f1; p1 "Alpha campaign" holds a1 and
// a6, p2 "Beta" holds a2 and a6; s1 and s2 share conversation c1.
const char* kLibrary = R"sql(
  INSERT INTO folders (id, name, parent_id, kind, smart_query) VALUES
    ('f1', 'Travel', NULL, 'folder', NULL),
    ('f2', 'Sub', 'f1', 'folder', NULL),
    ('sm_tag', 'Warm things', NULL, 'smart', 'tag:warm'),
    ('sm_null', 'Everything', NULL, 'smart', NULL),
    ('col', 'Picks', NULL, 'collection', NULL);
  INSERT INTO assets (id, name, ext, source, source_url, folder_id, created_at, generation_session_id) VALUES
    ('a1', 'Sunset beach', 'png', 'imported', NULL, 'f1', 10, NULL),
    ('a2', 'city night', 'jpg', 'extension', 'https://example.com/neon', NULL, 20, NULL),
    ('a3', '100% cotton_tee', 'png', '', NULL, 'f2', 30, NULL),
    ('a4', 'back\slash', 'webp', 'imported', NULL, NULL, 40, NULL),
    ('a5', 'Sunset hidden', 'png', 'imported', NULL, NULL, 50, 's1'),
    ('a6', 'plain', 'png', 'codex', NULL, NULL, 60, 's1'),
    ('a7', 'gen-2', 'png', 'codex', NULL, NULL, 70, 's2'),
    ('a8', 'third', 'mp4', 'codex', NULL, NULL, 5, 's3');
  UPDATE assets SET library_hidden = 1 WHERE id = 'a5';
  INSERT INTO tags (id, name) VALUES ('t1', 'warm'), ('t2', 'two words');
  INSERT INTO asset_tags (asset_id, tag_id) VALUES ('a1', 't1'), ('a5', 't1'), ('a4', 't2');
  INSERT INTO prompts (id, body) VALUES ('pr1', 'a neon street at night');
  INSERT INTO asset_prompts (asset_id, prompt_id) VALUES ('a2', 'pr1');
  INSERT INTO analyses (id, asset_id, kind, payload) VALUES
    ('c4', 'a4', 'caption', '{"sections":[{"title":"mood","body":"a quiet forest"}]}'),
    ('c8a', 'a8', 'caption', 'not json at all'),
    ('c8b', 'a8', 'caption', '{"sections":"a string, not a list"}'),
    ('c8c', 'a8', 'caption', '{"sections":[1, "text forest", null, {"body":"forest edge"}]}'),
    ('g6', 'a6', 'generation_meta', '{"body":"forest"}');
  INSERT INTO asset_colors (asset_id, bucket) VALUES ('a1', 'red'), ('a4', 'red'), ('a5', 'red'), ('a3', 'blue');
  INSERT INTO asset_collections (asset_id, folder_id, created_at) VALUES ('a3', 'col', 1), ('a1', 'col', 2);
  INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES
    ('p1', 'Alpha campaign', '/w/1', 'k1', 1), ('p2', 'Beta', '/w/2', 'k2', 1);
  INSERT INTO project_assets (project_id, asset_id, created_at) VALUES
    ('p1', 'a1', 1), ('p1', 'a6', 1), ('p2', 'a2', 1), ('p2', 'a6', 1);
  INSERT INTO generation_conversations (session_id, conversation_id) VALUES ('s1', 'c1'), ('s2', 'c1');
)sql";

// A failed query is reported here and then gives an empty list, so a test that expects no ids
// still fails on an error.
Ids ids_of(const Result<std::vector<lib::AssetRecord>>& r) {
  Ids out;
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  if (r) {
    for (const auto& a : *r) out.push_back(a.id);
  }
  return out;
}

// Each test gets its own library filled from kLibrary, so a test may change rows without
// disturbing the others.
class Queries : public ::testing::Test {
 protected:
  void SetUp() override { db.exec(kLibrary); }
  TestLibrary db;
};

TEST_F(Queries, PagesAreNewestFirstAndFolderLimited) {
  auto& s = db.db();
  // Order follows created_at downwards, from a7 at 70 to a8 at 5. a5, at 50, is hidden and missing
  // from the page.
  EXPECT_EQ(ids_of(lib::list_assets(s, std::nullopt, std::nullopt, false, 100, 0)),
            (Ids{"a7", "a6", "a4", "a3", "a2", "a1", "a8"}));
  EXPECT_EQ(ids_of(lib::list_assets(s, std::nullopt, std::nullopt, false, 2, 1)), (Ids{"a6", "a4"}));
  // A limit of -1 means no limit: offset 5 skips a7, a6, a4, a3 and a2 and leaves the last two of
  // seven.
  EXPECT_EQ(ids_of(lib::list_assets(s, std::nullopt, std::nullopt, false, -1, 5)), (Ids{"a1", "a8"}));
  // A folder's page holds its own assets, not those of its sub-folders.
  EXPECT_EQ(ids_of(lib::list_assets(s, "f1", std::nullopt, false, 100, 0)), (Ids{"a1"}));
  EXPECT_EQ(ids_of(lib::list_assets(s, "f2", std::nullopt, false, 100, 0)), (Ids{"a3"}));
  // An unknown folder is an empty page, not an error.
  EXPECT_EQ(ids_of(lib::list_assets(s, "no-such-folder", std::nullopt, false, 100, 0)), Ids{});
}

TEST_F(Queries, SmartFoldersAnswerTheirQuery) {
  auto& s = db.db();
  // Both a1 and a5 carry the tag, but the hidden a5 stays out of smart folders too.
  EXPECT_EQ(ids_of(lib::list_assets(s, "sm_tag", std::nullopt, false, 100, 0)), (Ids{"a1"}));
  // A smart folder without a query lists all seven visible assets.
  EXPECT_EQ(ids_of(lib::list_assets(s, "sm_null", std::nullopt, false, 100, 0)).size(), 7u);

  // Keywords are matched exactly. "TAG:warm" is no known filter and so lists everything, while
  // "source:generated " with its trailing space is taken as a source name that no asset has. An
  // empty "source:" looks for the empty source of a3. In this data the generated assets are those
  // with source codex, and a3 falls on the other side.
  struct Case {
    const char* query;
    Ids ids;
  } cases[] = {
      {"tag:warm", {"a1"}},
      {"tag:two words", {"a4"}},
      {"tag:war", {}},
      {"TAG:warm", {"a7", "a6", "a4", "a3", "a2", "a1", "a8"}},
      {"source:generated", {"a7", "a6", "a8"}},
      {"source:!generated", {"a4", "a3", "a2", "a1"}},
      {"source:generated ", {}},
      {"source:", {"a3"}},
      {"source:extension", {"a2"}},
      {"ext:png", {"a7", "a6", "a3", "a1"}},
      {"", {"a7", "a6", "a4", "a3", "a2", "a1", "a8"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(lib::list_assets_by_smart_query(s, c.query, std::nullopt, false, 100, 0)), c.ids) << c.query;
  }
  // The filter comes before paging: of a7, a6, a3 and a1, offset 1 and limit 1 pick a6.
  EXPECT_EQ(ids_of(lib::list_assets_by_smart_query(s, "ext:png", std::nullopt, false, 1, 1)), (Ids{"a6"}));
}

// The hide flag leaves out assets that belong to any project, but only while no project is chosen.
// Without a project it drops a6, a2 and a1 and the count falls from 7 to 4; with p1 or p2 the flag
// changes nothing. An unknown project such as p9 gives empty lists and a count of 0.
TEST_F(Queries, ProjectFilterAndHideFlagApplyToEveryList) {
  auto& s = db.db();
  struct Case {
    std::optional<std::string_view> project;
    bool hide;
    Ids page;
    Ids red;
    Ids search_a;  // search for "a"
    std::int64_t count;
  } cases[] = {
      {std::nullopt, false, {"a7", "a6", "a4", "a3", "a2", "a1", "a8"}, {"a4", "a1"}, {"a6", "a4", "a2", "a1"}, 7},
      {std::nullopt, true, {"a7", "a4", "a3", "a8"}, {"a4"}, {"a4"}, 4},
      {"p1", false, {"a6", "a1"}, {"a1"}, {"a6", "a1"}, 2},
      {"p1", true, {"a6", "a1"}, {"a1"}, {"a6", "a1"}, 2},
      {"p2", true, {"a6", "a2"}, {}, {"a6", "a2"}, 2},
      {"p9", false, {}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.project.value_or("-")) + (c.hide ? " hide" : "");
    // The same scope goes through page, colour, search and count, so a rule changed in one of them
    // alone shows up here.
    EXPECT_EQ(ids_of(lib::list_assets(s, std::nullopt, c.project, c.hide, 100, 0)), c.page) << label;
    EXPECT_EQ(ids_of(lib::list_assets_by_color(s, std::nullopt, c.project, "red", c.hide, 100, 0)), c.red) << label;
    EXPECT_EQ(ids_of(lib::search_assets(s, "a", c.project, c.hide, 100)), c.search_a) << label;
    auto n = lib::count_assets(s, c.project, c.hide);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.count) << label;
  }
}

TEST_F(Queries, ColourAndCollectionPages) {
  auto& s = db.db();
  EXPECT_EQ(ids_of(lib::list_assets_by_color(s, "f1", std::nullopt, "red", false, 100, 0)), (Ids{"a1"}));
  EXPECT_EQ(ids_of(lib::list_assets_by_color(s, std::nullopt, std::nullopt, "red", false, 1, 1)), (Ids{"a1"}));
  // Bucket names are compared with case, unlike search terms.
  EXPECT_EQ(ids_of(lib::list_assets_by_color(s, std::nullopt, std::nullopt, "Red", false, 100, 0)), Ids{});
  // Ordered by the assets' own time, not by when they joined the collection.
  EXPECT_EQ(ids_of(lib::list_assets_by_collection(s, "col", std::nullopt, false, 100, 0)), (Ids{"a3", "a1"}));
  // a1 belongs to p1, so the hide flag takes it out of the collection page as well.
  EXPECT_EQ(ids_of(lib::list_assets_by_collection(s, "col", std::nullopt, true, 100, 0)), (Ids{"a3"}));
  EXPECT_EQ(ids_of(lib::list_assets_by_collection(s, "col", "p1", false, 100, 0)), (Ids{"a1"}));
}

TEST_F(Queries, SearchMatchesEveryFieldAsLiteralSubstrings) {
  auto& s = db.db();
  // Terms are matched within the name, source address, tag names, prompt bodies, caption section
  // bodies, folder name and project names. "forest" does not find a6, whose only forest is in a
  // generation_meta row. "n_ght" would find a2's "night" if the underscore were a wildcard. "neon
  // -street" finds nothing because the prompt of a2 holds both words.
  struct Case {
    const char* query;
    Ids ids;
  } cases[] = {
      {"sunset", {"a1"}},              // name; the hidden a5 never shows
      {"SUNSET", {"a1"}},              // ASCII letters ignore case
      {"neon", {"a2"}},                // source address and prompt body
      {"street", {"a2"}},              // prompt body only
      {"warm", {"a1"}},                // tag name
      {"quiet", {"a4"}},               // caption section body
      {"mood", {}},                    // a section's title is not searched
      {"forest", {"a4", "a8"}},        // malformed captions beside a valid one
      {"travel", {"a1"}},              // folder name, own folder only
      {"alpha", {"a6", "a1"}},         // project name
      {"100%", {"a3"}},
      {"%", {"a3"}},                   // "%" is literal, not a wildcard
      {"_", {"a3"}},                   // so is "_"
      {"n_ght", {}},
      {"\\", {"a4"}},                  // a backslash
      {"-", {"a7"}},                   // a lone hyphen looks for a hyphen
      {"sun beach", {"a1"}},           // every positive term must match
      {"beach sun", {"a1"}},
      {"city -beach", {"a2"}},         // negative term
      {"neon -street", {}},
      {"sunset -city", {"a1"}},        // no source address is not a match
      {"-beach", {}},                  // only negative terms find nothing
      {" \t\n ", {}},
      {"\xe3\x80\x80sunset\xe3\x80\x80", {"a1"}},  // Unicode white space splits
      {"gen", {"a7"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(lib::search_assets(s, c.query, std::nullopt, false, 100)), c.ids) << c.query;
  }
  // The limit cuts after ordering: a6, a4, a2 and a1 match, and the two newest remain.
  EXPECT_EQ(ids_of(lib::search_assets(s, "a", std::nullopt, false, 2)), (Ids{"a6", "a4"}));
  // Matching the name of another project still finds a member of the filter project.
  EXPECT_EQ(ids_of(lib::search_assets(s, "alpha", "p2", false, 100)), (Ids{"a6"}));
}

TEST(SearchStatement, NumbersPositiveTermsFirstAndEscapesPatterns) {
  auto st = lib::build_search_statement("x -y z");
  ASSERT_TRUE(st);
  // The statement numbers its parameters in the order of this list. For "x -y z", x is ?1, z is ?2
  // and the negative y is ?3; the project, the hide flag and the limit follow as ?4, ?5 and ?6.
  // Whoever binds the values must keep that order.
  EXPECT_EQ(st->patterns, (Ids{"%x%", "%z%", "%y%"}));
  // IFNULL is needed because LIKE on a NULL source address gives NULL, and NOT NULL is not true:
  // an asset without an address would drop out of any search with a negative term.
  EXPECT_NE(st->sql.find("AND NOT IFNULL((a.name LIKE ?3 ESCAPE '\\'"), std::string::npos);
  EXPECT_NE(st->sql.find("(?4 IS NULL OR EXISTS(SELECT 1 FROM project_assets pf WHERE pf.asset_id = a.id AND "
                         "pf.project_id IS ?4)) AND (?5 = 0 OR ?4 IS NOT NULL OR NOT EXISTS(SELECT 1 FROM "
                         "project_assets pg WHERE pg.asset_id = a.id)) ORDER BY a.created_at DESC LIMIT ?6"),
            std::string::npos);
  // A backslash goes before each backslash, percent sign and underscore of the term; the outer
  // percent signs stay bare and act as wildcards.
  EXPECT_EQ(lib::like_pattern("a\\b%c_d"), "%a\\\\b\\%c\\_d%");
  // No positive term means no statement at all, which is how a search for "-beach" comes to find
  // nothing.
  EXPECT_FALSE(lib::build_search_statement("-only -negative"));
}

TEST_F(Queries, GenerationGroupsFollowConversations) {
  auto& s = db.db();
  // a6 is in session s1 and a7 in s2, and both sessions map to conversation c1. Groups run oldest
  // first, 60 before 70, the reverse of the pages. The hidden a5 shares s1 but is left out.
  EXPECT_EQ(ids_of(lib::list_generation_group(s, "a6", std::nullopt)), (Ids{"a6", "a7"}));
  EXPECT_EQ(ids_of(lib::list_generation_group(s, "a7", std::nullopt)), (Ids{"a6", "a7"}));
  // The project filter applies to the asset asked about as well: a7 is not in p1, so its group
  // comes back without it.
  EXPECT_EQ(ids_of(lib::list_generation_group(s, "a7", "p1")), (Ids{"a6"}));
  EXPECT_EQ(ids_of(lib::list_generation_group(s, "a8", std::nullopt)), (Ids{"a8"}));  // no conversation
  EXPECT_EQ(ids_of(lib::list_generation_group(s, "a1", std::nullopt)), Ids{});        // no session
  EXPECT_EQ(ids_of(lib::list_generation_group(s, "a5", std::nullopt)), Ids{});        // hidden asset
}

TEST_F(Queries, ByIdsKeepsInputOrderAndIgnoresVisibility) {
  // A repeated id keeps its first place only, an unknown one is skipped, and the hidden a5 is
  // returned because it was asked for by id.
  std::vector<std::string> ids{"a2", "a5", "a2", "unknown", "a1"};
  EXPECT_EQ(ids_of(lib::get_assets_by_ids(db.db(), ids)), (Ids{"a2", "a5", "a1"}));
  auto r = lib::get_assets_by_ids(db.db(), std::vector<std::string>{"a4"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // kLibrary is a raw string and SQL gives backslashes no meaning, so the stored name holds a
  // single backslash.
  EXPECT_EQ((*r)[0].name, "back\\slash");
  EXPECT_EQ((*r)[0].ext, "webp");
  EXPECT_EQ((*r)[0].folder_id, std::nullopt);
  EXPECT_EQ((*r)[0].created_at, 40);
}

TEST_F(Queries, ABadRowFailsTheWholeList) {
  // 5.5 has no integer form, so SQLite keeps it as a real. Reading a3 then fails, and the call
  // returns an error rather than the other six rows.
  db.exec("UPDATE assets SET width = 5.5 WHERE id = 'a3'");
  auto r = lib::list_assets(db.db(), std::nullopt, std::nullopt, false, 100, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Db);
  // "cotton" matches a3 alone, so the search has to read the bad row too.
  EXPECT_EQ(lib::search_assets(db.db(), "cotton", std::nullopt, false, 10).error().kind(), AppError::Kind::Db);
}

}  // namespace
}  // namespace lumenarch::testing
