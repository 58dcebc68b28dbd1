// The faster statement forms of search, colour pages and counts against the
// plain statements, on random libraries and random terms: the same rows in
// the same order, created_at ties and paging included; on a library made
// before its auxiliary structures existed, once they are filled, and again
// after a plain SQLite connection changed it behind the program's back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/library/queries.hpp"
#include "db/aux.hpp"
#include "db/connection.hpp"
#include "db/migrate.hpp"
#include "db/read_pool.hpp"
#include "db/transaction.hpp"
#include "support/test_library.hpp"

namespace lumenarch::testing {
namespace {

namespace lib = core::library;
using Ids = std::vector<std::string>;

// Also the range from which random asset rows are drawn later; see nth for a position past the
// end.
constexpr int kAssets = 3000;

// Words of names, addresses, tags, prompts and captions: case variants,
// LIKE wildcards, a backslash, digits that a number body also reads as, and
// text beyond ASCII.
const std::vector<std::string> kWords = {"sun",  "Sunset", "moon", "STAR", "a_b",   "a%b",   "back\\slash", "12",
                                         "100",  "1e2",    "x-y",  "日本", "café",  "true",  "forest",      "zebra",
                                         "Inf",  "k:v",    "q\"t", "sun,", "night", "river", "glow",        "dust"};

// Terms: whole words, pieces, other case, wildcards and punctuation alone.
const std::vector<std::string> kTerms = {
    "sun",  "SUN", "un",  "moon", "star", "a_b", "a%", "_",    "%",        "\\",   "back\\slash", "12",
    "100",  "1",   "0",   "e2",   "x-y",  "-",   "日本", "caf", "é",       "true", "campaign",    "trav",
    "k",    "k:v", "\"",  "sun,", "body", "zeb", "inf",  "ok",  "sections", "glow", "night",       "dust"};

// Draws come from a fixed seed, so a failing run can be repeated. The distributions are left to
// the standard library, so another one may build a different library from the same seed.
struct Rng {
  std::mt19937_64 gen;
  explicit Rng(std::uint64_t seed) : gen(seed) {}
  // Gives 0 to n - 1, both included. n must be at least 1, since an empty range is undefined.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(gen) < p; }
  const std::string& word() { return kWords[static_cast<std::size_t>(pick(static_cast<int>(kWords.size())))]; }
  std::string phrase(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + word();
    return out;
  }
};

// Escapes the quote and the backslash only, which is enough because kWords has no control
// characters: q"t becomes "q\"t" with its outer quotes. Text beyond ASCII passes through as UTF-8.
std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// One section of a caption payload, of every shape the statements meet.
std::string section(Rng& r) {
  // Nine of the twelve draws give an odd shape; 9, 10 and 11 fall to the default, an ordinary
  // section with a title and a body of three words.
  switch (r.pick(12)) {
    case 0: return R"({"body":"\u0073un \n glow"})";  // escapes that decode to a word
    case 1: return R"({"body":100})";
    case 2: return R"({"body":1e2})";
    case 3: return R"({"body":true})";
    case 4: return fmt::format(R"({{"body":{{"k":{}, "n": 12}}}})", json_text(r.word()));
    case 5: return fmt::format(R"({{"body":[{}, 1e2]}})", json_text(r.word()));
    case 6: return fmt::format(R"({{"nobody":{}}})", json_text(r.word()));
    case 7: return r.chance(0.5) ? "1" : json_text(r.word());
    case 8: return "null";
    default: return fmt::format(R"({{"title":{}, "body":{}}})", json_text(r.word()), json_text(r.phrase(3)));
  }
}

// Four draws in ten give a payload that is broken or has no list of sections, the other six a
// proper one. Both forms of search must agree on the broken ones too, not just skip the question.
std::string caption_payload(Rng& r) {
  switch (r.pick(10)) {
    case 0: return "oops " + r.word();                                    // not JSON
    case 1: return fmt::format(R"({{"sections":{}}})", json_text(r.word()));  // not a list
    case 2: return fmt::format(R"({{"sections":{{"a":{{"body":{}}}}}}})", json_text(r.word()));
    case 3: return fmt::format(R"({{"sections":[{{"body":{}}})", json_text(r.word()));  // cut short
    default: {
      std::string sections;
      // Counts down from 0 to 3 through 0, so a proper payload has one to four sections.
      for (int i = r.pick(4); i >= 0; --i) sections += (sections.empty() ? "" : ",") + section(r);
      return fmt::format(R"({{"text":{},"sections":[{}]}})", json_text(r.word()), sections);
    }
  }
}

// A library whose ids sort apart from their insertion order and whose
// creation times repeat (and are sometimes NULL), so that ties show.
void fill_library(db::DbState& state, std::uint64_t seed) {
  Rng r(seed);
  // The lock is held for the whole fill. tx is declared after it and so ends first, while the
  // connection is still held.
  auto conn = state.lock();
  auto tx = db::Transaction::begin(conn.conn());
  ASSERT_TRUE(tx);
  // A failed ASSERT leaves only this lambda, and the loops go on. The caller has to look at
  // HasFatalFailure after the fill.
  auto exec = [&](std::string_view sql, const auto&... args) {
    auto res = conn->execute(sql, args...);
    ASSERT_TRUE(res) << res.error().display() << " in " << sql;
  };
  for (int f = 0; f < 8; ++f) {
    // f0 is fixed as Travel so that the term "trav" has a folder to find in every library.
    exec("INSERT INTO folders (id, name, kind) VALUES (?1, ?2, 'folder')", fmt::format("f{}", f),
         f == 0 ? std::string("Travel") : r.word());
  }
  const std::vector<std::string> projects = {"Alpha campaign", "sun 50%", "Beta"};
  for (std::size_t p = 0; p < projects.size(); ++p) {
    exec("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES (?1, ?2, ?3, ?1, 1)",
         fmt::format("p{}", p), projects[p], fmt::format("/w/{}", p));
  }
  for (int t = 0; t < 12; ++t) {
    // The number keeps the twelve names apart when the same word is drawn twice.
    exec("INSERT INTO tags (id, name) VALUES (?1, ?2)", fmt::format("t{}", t), fmt::format("{} {}", r.word(), t));
  }
  // Each entry is a draw of its own at 0.3. With three entries red reaches about 66 in 100 assets
  // (1 - 0.7 * 0.7 * 0.7), blue and green 30.
  static const char* buckets[] = {"red", "red", "red", "blue", "green"};
  for (int i = 0; i < kAssets; ++i) {
    // Four random hex digits make ids sort apart from insertion, and the counter behind them makes
    // each id unique: draw 255 at i = 7 gives 00ff7.
    const std::string id = fmt::format("{:04x}{}", r.pick(65536), i);
    std::optional<std::string> url;
    if (r.chance(0.4)) url = "https://" + r.word() + ".example/" + r.word();
    std::optional<std::string> folder;
    if (r.chance(0.6)) folder = fmt::format("f{}", r.pick(8));
    std::optional<std::int64_t> created;
    // 400 possible times for 3000 assets put about seven on each, so the order among ties is
    // tested all over; about three in a hundred keep NULL.
    if (!r.chance(0.03)) created = r.pick(400);
    exec("INSERT INTO assets (id, name, ext, source_url, folder_id, created_at, library_hidden) VALUES (?1, ?2, "
         "'png', ?3, ?4, ?5, ?6)",
         id, r.phrase(1 + r.pick(2)), url, folder, created, r.chance(0.1) ? 1 : 0);
    for (int t = r.pick(3); t > 0; --t) {
      exec("INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES (?1, ?2)", id, fmt::format("t{}", r.pick(12)));
    }
    if (r.chance(0.2)) {
      exec("INSERT INTO prompts (id, body) VALUES (?1, ?2)", "pr" + id, r.phrase(4));
      exec("INSERT INTO asset_prompts (asset_id, prompt_id) VALUES (?1, ?2)", id, "pr" + id);
    }
    // One asset in three gets captions, and then one or two of them.
    for (int c = r.pick(3) == 0 ? 1 + r.pick(2) : 0; c > 0; --c) {
      exec("INSERT INTO analyses (id, asset_id, kind, payload) VALUES (?1, ?2, 'caption', ?3)",
           fmt::format("c{}-{}", id, c), id, caption_payload(r));
    }
    // Shaped just like a caption but of another kind: a search that forgot to check the kind would
    // find these words.
    if (r.chance(0.1)) {
      exec("INSERT INTO analyses (id, asset_id, kind, payload) VALUES (?1, ?2, 'generation_meta', ?3)", "g" + id, id,
           fmt::format(R"({{"sections":[{{"body":{}}}]}})", json_text(r.word())));
    }
    for (const char* b : buckets) {
      if (r.chance(0.3)) exec("INSERT OR IGNORE INTO asset_colors (asset_id, bucket) VALUES (?1, ?2)", id, b);
    }
    for (std::size_t p = 0; p < projects.size(); ++p) {
      if (r.chance(0.08)) {
        exec("INSERT INTO project_assets (project_id, asset_id, created_at) VALUES (?1, ?2, 1)",
             fmt::format("p{}", p), id);
      }
    }
  }
  ASSERT_TRUE(tx->commit());
}

// Reports a failed query and returns no ids; the order of the rows is kept, because the
// comparisons are about order as well.
Ids ids_of(const Result<std::vector<lib::AssetRecord>>& r) {
  Ids out;
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  if (r) {
    for (const auto& a : *r) out.push_back(a.id);
  }
  return out;
}

struct Scope {
  std::optional<std::string_view> project;
  bool hide;
};
// p1 with the hide flag covers the case where a chosen project overrides the flag, and "nope"
// names no project.
const Scope kScopes[] = {{std::nullopt, false}, {std::nullopt, true}, {"p0", false}, {"p1", true}, {"nope", false}};

// Runs thirty random queries through the plain statement and the faster one, with the same scope
// and limit, and expects equal id lists. The seed is changed first so that the terms do not follow
// the draws that filled the library.
void check_search(db::DbState& s, std::uint64_t seed) {
  Rng r(seed * 7 + 1);
  // -1 asks for all rows and 0 for none; small limits cut through ties in created_at.
  const std::int64_t limits[] = {5, 20, 100, -1, 0, 1};
  std::size_t nonempty = 0;
  for (int q = 0; q < 30; ++q) {
    std::string query;
    for (int t = 1 + r.pick(3); t > 0; --t) {
      if (!query.empty()) query += r.chance(0.5) ? " " : "\t ";
      // Any term may become negative, so some queries have no positive term and both forms must
      // then find nothing.
      if (r.chance(0.3)) query += "-";
      query += kTerms[static_cast<std::size_t>(r.pick(static_cast<int>(kTerms.size())))];
    }
    const Scope& sc = kScopes[r.pick(5)];
    const std::int64_t limit = limits[r.pick(6)];
    const Ids want = ids_of(lib::reference::search_assets(s, query, sc.project, sc.hide, limit));
    nonempty += want.empty() ? 0 : 1;
    EXPECT_EQ(ids_of(lib::search_assets(s, query, sc.project, sc.hide, limit)), want)
        << "query [" << query << "] project " << sc.project.value_or("-") << " hide " << sc.hide << " limit "
        << limit;
  }
  EXPECT_GT(nonempty, 5u);  // the terms find things, so the comparison means something
}

// Nothing random here: four buckets, five scopes, three folders and seven pages make 420
// comparisons. No asset has the bucket mauve.
void check_colour_pages(db::DbState& s) {
  struct Page {
    std::int64_t limit, offset;
  };
  // Offset 600 is a deep page, and the pair 3, -5 relies on SQLite taking a negative offset as 0.
  const Page pages[] = {{100, 0}, {7, 0}, {7, 30}, {50, 600}, {-1, 0}, {3, -5}, {0, 0}};
  const std::optional<std::string_view> folders[] = {std::nullopt, "f3", "no-such-folder"};
  std::size_t rows = 0;
  for (const char* bucket : {"red", "blue", "green", "mauve"}) {
    for (const Scope& sc : kScopes) {
      for (const auto& folder : folders) {
        for (const Page& p : pages) {
          const Ids want = ids_of(
              lib::reference::list_assets_by_color(s, folder, sc.project, bucket, sc.hide, p.limit, p.offset));
          rows += want.size();
          EXPECT_EQ(ids_of(lib::list_assets_by_color(s, folder, sc.project, bucket, sc.hide, p.limit, p.offset)), want)
              << bucket << " folder " << folder.value_or("-") << " project " << sc.project.value_or("-") << " hide "
              << sc.hide << " limit " << p.limit << " offset " << p.offset;
        }
      }
    }
  }
  // Guards against a run in which both sides agree only because the pages are empty.
  EXPECT_GT(rows, 1000u);
}

void check_counts(db::DbState& s) {
  for (const Scope& sc : kScopes) {
    auto want = lib::reference::count_assets(s, sc.project, sc.hide);
    auto got = lib::count_assets(s, sc.project, sc.hide);
    ASSERT_TRUE(want) << want.error().display();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, *want) << sc.project.value_or("-") << " hide " << sc.hide;
    // Known scopes must count something; for "nope" the bound of -1 lets a count of 0 pass.
    EXPECT_GT(*want, sc.project == "nope" ? -1 : 0);
  }
}

// A connection of SQLite alone, as another program or the sqlite3 shell
// has it: no foreign keys, nothing of this program's code.
class PlainWriter {
 public:
  // EXPECT rather than ASSERT, because ASSERT returns a value-less return that a constructor does
  // not allow. The timeout lets a write wait up to five seconds for a lock that another connection
  // holds on the file.
  explicit PlainWriter(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~PlainWriter() { sqlite3_close_v2(db_); }
  sqlite3* raw() const { return db_; }

  // One statement with ?1 … ?n bound (nullopt as NULL, else text).
  void run(const std::string& sql, const std::vector<std::optional<std::string>>& args = {}) {
    // Prepares the first statement of the text only; anything after its semicolon would be
    // ignored. Texts with several statements go through sqlite3_exec_plain.
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_) << " in " << sql;
    // SQLite numbers parameters from 1, so args[0] is bound to ?1.
    for (std::size_t i = 0; i < args.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      if (args[i])
        sqlite3_bind_text(st, at, args[i]->data(), static_cast<int>(args[i]->size()), SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(st, at);
    }
    int rc = sqlite3_step(st);
    while (rc == SQLITE_ROW) rc = sqlite3_step(st);
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_) << " in " << sql;
    sqlite3_finalize(st);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Runs all statements in the text, which the "rows deleted" case needs. A message set on failure
// belongs to the caller, who frees it with sqlite3_free.
int sqlite3_exec_plain(PlainWriter& w, const char* sql, char** message) {
  return sqlite3_exec(w.raw(), sql, nullptr, nullptr, message);
}

// The n-th row of a table in rowid order, for statements on a random row.
std::string nth(const char* table, int n) {
  // With n past the last row the subquery gives NULL, and rowid = NULL matches nothing, so the
  // statement around it runs without effect instead of failing.
  return fmt::format("(SELECT rowid FROM {} ORDER BY rowid LIMIT 1 OFFSET {})", table, n);
}

// Inserts, changes and deletes of assets, captions, addresses and prompts
// through the plain connection, malformed payloads, ids that change or
// name no asset, and replaced rows included.
void change_behind_the_back(const std::filesystem::path& file, std::uint64_t seed) {
  Rng r(seed * 13 + 5);
  PlainWriter w(file);
  // One transaction for all the changes: the program's connections see none of them before the
  // COMMIT, and then all at once.
  w.run("BEGIN");
  for (int i = 0; i < 400; ++i) {
    const std::string id = fmt::format("n{}", i);
    const int row = r.pick(kAssets);
    // Cases 0 to 13 are written out and 14 falls to the default. The row is drawn before the
    // switch, even for cases that do not use it.
    switch (r.pick(15)) {
      case 0:
        w.run("INSERT INTO assets (id, name, source_url, created_at, library_hidden) VALUES (?1, ?2, ?3, ?4, 0)",
              {id, r.phrase(2), r.chance(0.5) ? std::optional<std::string>("https://" + r.word() + ".example")
                                               : std::nullopt,
               std::to_string(r.pick(400))});
        break;
      case 1: w.run("UPDATE assets SET name = ?1 WHERE rowid = " + nth("assets", row), {r.phrase(2)}); break;
      case 2:
        w.run("UPDATE assets SET source_url = ?1 WHERE rowid = " + nth("assets", row),
              {r.chance(0.5) ? std::optional<std::string>("https://" + r.word() + "/x") : std::nullopt});
        break;
      case 3: w.run("DELETE FROM assets WHERE rowid = " + nth("assets", row)); break;
      // With no foreign keys on this connection, captions, tags and memberships keep the old id
      // and now point at no asset.
      case 4: w.run("UPDATE assets SET id = ?1 WHERE rowid = " + nth("assets", row), {id}); break;
      case 5:
        // REPLACE removes the old row and inserts a new one with a new rowid, and SQLite fires no
        // delete triggers for that removal unless recursive triggers are on. Index entries of the
        // old name and address must not survive it.
        w.run("INSERT OR REPLACE INTO assets (id, name, created_at) SELECT id, ?1, created_at FROM assets WHERE "
              "rowid = " + nth("assets", row),
              {r.phrase(1)});
        break;
      case 6:
        // Sometimes for an asset that does not exist yet, and then does.
        if (r.chance(0.8)) {
          w.run("INSERT INTO analyses (id, asset_id, kind, payload) SELECT ?1, id, 'caption', ?2 FROM assets WHERE "
                "rowid = " + nth("assets", row),
                {"x" + id, caption_payload(r)});
        } else {
          // The caption comes first and its asset, if at all, afterwards, so text indexed without
          // an owner has to be found once the owner exists.
          w.run("INSERT INTO analyses (id, asset_id, kind, payload) VALUES (?1, ?2, 'caption', ?3)",
                {"x" + id, id, caption_payload(r)});
          if (r.chance(0.5)) w.run("INSERT INTO assets (id, name, created_at) VALUES (?1, 'late', 7)", {id});
        }
        break;
      case 7:
        w.run("UPDATE analyses SET payload = ?1 WHERE rowid = " + nth("analyses", r.pick(600)), {caption_payload(r)});
        break;
      case 8:
        // Works both ways: a caption leaves the searched text as a note, and a generation record
        // or a note enters it as a caption.
        w.run("UPDATE analyses SET kind = CASE kind WHEN 'caption' THEN 'note' ELSE 'caption' END WHERE rowid = " +
              nth("analyses", r.pick(600)));
        break;
      case 9: w.run("DELETE FROM analyses WHERE rowid = " + nth("analyses", r.pick(600))); break;
      case 10:
        w.run("INSERT INTO prompts (id, body) VALUES (?1, ?2)", {"p" + id, r.phrase(3)});
        w.run("INSERT OR IGNORE INTO asset_prompts (asset_id, prompt_id) SELECT id, ?1 FROM assets WHERE rowid = " +
                  nth("assets", row),
              {"p" + id});
        break;
      case 11:
        // A further project for a member, or a first one.
        w.run("INSERT OR IGNORE INTO project_assets (project_id, asset_id, created_at) SELECT ?1, id, 1 FROM assets "
              "WHERE rowid = " + nth("assets", row),
              {fmt::format("p{}", r.pick(3))});
        break;
      case 12:
        // A membership whose asset does not exist. Counts must not be thrown off by it.
        w.run("INSERT OR IGNORE INTO project_assets (project_id, asset_id, created_at) VALUES (?1, ?2, 1)",
              {fmt::format("p{}", r.pick(3)), "ghost" + id});
        break;
      case 13: w.run("UPDATE assets SET library_hidden = 1 - library_hidden WHERE rowid = " + nth("assets", row)); break;
      default:
        // The two statements draw their rows apart, so the changed prompt is seldom the deleted
        // one. Links in asset_prompts to a deleted prompt remain.
        w.run("UPDATE prompts SET body = ?1 WHERE rowid = " + nth("prompts", r.pick(300)), {r.phrase(3)});
        w.run("DELETE FROM prompts WHERE rowid = " + nth("prompts", r.pick(300)));
        break;
    }
  }
  // Hide flags no build writes, past the check: the first five hide the
  // asset from every count; a text or real zero is stored as the integer
  // and shows it.
  w.run("PRAGMA ignore_check_constraints = 1");
  for (const char* flag : {"2", "-1", "'no'", "x'00'", "0.5", "'0'", "0.0"}) {
    // The flag is written into the SQL because run binds text or NULL only, and a blob or a real
    // has to arrive as such.
    w.run(fmt::format("UPDATE assets SET library_hidden = {} WHERE rowid = {}", flag, nth("assets", r.pick(kAssets))));
  }
  w.run("COMMIT");
}

// One library per seed serves all comparisons: filling it is most of the
// time. It is made as the build before the auxiliary structures made it,
// then opened as the program opens it.
class QueryForms : public ::testing::TestWithParam<std::uint64_t> {};

// The rows are written before the auxiliary structures are installed, so the first round tests
// what fill builds from existing data. The second round, after the outside writes, tests how the
// structures keep up with changes made without the program.
TEST_P(QueryForms, AnswerAsThePlainStatements) {
  TempDir dir;
  const std::filesystem::path file = dir / "library.db";
  auto state = db::open_state(file);
  ASSERT_TRUE(state);
  db::DbState& s = **state;
  ASSERT_TRUE(db::migrate(s));
  fill_library(s, GetParam());
  // An ASSERT inside fill_library ends only that function, so the test has to stop here itself;
  // otherwise it would compare half-filled libraries.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // A NULL id is allowed by the schema; no count may lose that asset.
  exec_sql(s, "INSERT INTO assets (id, name, created_at) VALUES (NULL, 'no id', 5)");
  db::enable_read_pool(*state, file, db::default_read_pool_size());
  ASSERT_TRUE(db::aux::install(s));
  ASSERT_TRUE(db::aux::fill(s));
  // Confirms that the text index is complete before the comparisons rely on it.
  ASSERT_TRUE(db::aux::ready(s, "lumenarch_aux_text"));

  check_search(s, GetParam());
  check_colour_pages(s);
  check_counts(s);

  change_behind_the_back(file, GetParam());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // Another seed gives other terms than the first round.
  check_search(s, GetParam() + 100);
  check_counts(s);
}

// Each value builds its own library and runs as its own test; one more seed costs one more fill.
INSTANTIATE_TEST_SUITE_P(RandomLibraries, QueryForms, ::testing::Values(1u, 2u));

// Statements of another writer on a library that holds the structures,
// with the program closed: none may fail because of a trigger or an index.
struct WriterCase {
  const char* name;
  const char* sql;
};
// The cases run in this order on one file and build on each other. w2, for example, is inserted,
// gets captions, becomes w9 and is deleted in the last case, so moving or dropping a case can
// change what later ones touch.
const WriterCase kWriterCases[] = {
    {"asset without address", "INSERT INTO assets (id, name, created_at) VALUES ('w1', 'plain sun', 3)"},
    {"asset with a number as name", "INSERT INTO assets (id, name, source_url) VALUES ('w2', 12345, 678)"},
    {"asset with a blob name", "INSERT INTO assets (id, name, source_url) VALUES ('w3', x'73756e00ff', x'00')"},
    {"asset without id", "INSERT INTO assets (id, name) VALUES (NULL, 'without id')"},
    {"caption not JSON", "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('c1', 'w1', 'caption', 'oops')"},
    {"caption cut short",
     "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('c2', 'w1', 'caption', '{\"sections\":[{\"bo')"},
    {"caption sections a text",
     "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('c3', 'w2', 'caption', '{\"sections\":\"sun\"}')"},
    {"caption bodies of every type",
     "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('c4', 'w2', 'caption', '{\"sections\":[{\"body\":1e2},"
     "{\"body\":true},{\"body\":null},{\"body\":[\"sun\"]},3,\"x\"]}')"},
    {"caption as a blob", "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('c5', 'w3', 'caption', x'7b00')"},
    {"caption as a number", "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('c6', 'w3', 'caption', 42)"},
    {"caption of no asset",
     "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('c7', 'ghost', 'caption', '{\"sections\":[]}')"},
    {"generation record not JSON",
     "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('g1', 'w1', 'generation_meta', '{\"session_id\":')"},
    {"generation record with a number session",
     "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('g2', 'w1', 'generation_meta', "
     "'{\"session_id\":7,\"job_id\":[1]}')"},
    {"generation record as a blob",
     "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('g3', 'w2', 'generation_meta', x'ff')"},
    {"payload changed to malformed", "UPDATE analyses SET payload = '{[' WHERE id IN ('c4', 'g2')"},
    {"kind changed", "UPDATE analyses SET kind = 'caption' WHERE id = 'g1'"},
    {"asset renamed and readdressed", "UPDATE assets SET name = 'moon', source_url = NULL WHERE id = 'w1'"},
    {"asset id changed", "UPDATE assets SET id = 'w9' WHERE id = 'w2'"},
    {"asset replaced", "INSERT OR REPLACE INTO assets (id, name) VALUES ('w3', 'replaced sun')"},
    {"prompt with a blob body", "INSERT INTO prompts (id, body) VALUES ('p1', x'00'), (NULL, 'no id')"},
    {"rows deleted", "DELETE FROM analyses WHERE id = 'c1'; DELETE FROM assets WHERE id = 'w9'"},
};

TEST(PlainWriter, WritesALibraryThatHoldsTheStructures) {
  TempDir dir;
  {
    // The inner block closes the library before the plain connection opens the file; the next
    // block closes that connection before the library is opened again.
    auto made = open_library(dir / "library");
    ASSERT_TRUE(made) << made.error().display();
  }
  const std::filesystem::path file = dir / "library" / "library.db";
  {
    PlainWriter w(file);
    for (const WriterCase& c : kWriterCases) {
      SCOPED_TRACE(c.name);
      char* message = nullptr;
      EXPECT_EQ(sqlite3_exec_plain(w, c.sql, &message), SQLITE_OK) << (message ? message : "");
      // Freed even on success, when message is still null; sqlite3_free does nothing then.
      sqlite3_free(message);
    }
  }
  auto opened = open_library(dir / "library");
  ASSERT_TRUE(opened) << opened.error().display();
  db::DbState& s = *opened->db;
  // The structures must still count as ready after the outside writes.
  ASSERT_TRUE(db::aux::ready(s, "lumenarch_aux_text"));
  // Agreement is what matters, not a hit: "oops" stood in caption c1, which the last case deleted.
  for (const char* query : {"sun", "moon", "replaced", "100.0", "oops"}) {
    EXPECT_EQ(ids_of(lib::search_assets(s, query, std::nullopt, false, -1)),
              ids_of(lib::reference::search_assets(s, query, std::nullopt, false, -1)))
        << query;
  }
  // w1 was renamed to moon, w2 is gone, and the caption that held "sun" in a list is now
  // malformed. Only the replaced w3 still has the word in its name.
  EXPECT_EQ(ids_of(lib::search_assets(s, "sun", std::nullopt, false, -1)), Ids{"w3"});
}

// The comparison above means something only while the index decides which
// rows are looked at: with its text gone, the indexed search finds less.
TEST(IndexedSearch, ReadsTheTrigramIndex) {
  TestLibrary db;
  db.add_named_asset("a1", "sunset over water", 10);
  db.add_named_asset("a2", "moon", 20);
  ASSERT_EQ(ids_of(lib::search_assets(db.db(), "sunset", std::nullopt, false, 10)), Ids{"a1"});
  // Takes a1 out of the index while its row in assets stays. The faster search then misses it and
  // the plain one below still finds it, which proves that the two really work differently.
  db.exec("DELETE FROM lumenarch_aux_text_docs WHERE kind = 'asset' AND ref = 'a1'");
  EXPECT_EQ(ids_of(lib::search_assets(db.db(), "sunset", std::nullopt, false, 10)), Ids{});
  EXPECT_EQ(ids_of(lib::reference::search_assets(db.db(), "sunset", std::nullopt, false, 10)), Ids{"a1"});
}

// A description stored without sections is caption text like any section
// body; a caption with section bodies is matched by those alone.
TEST(CaptionSearch, FindsACaptionsTextWhenItHasNoSections) {
  TestLibrary db;
  struct Shape {
    const char* asset;
    const char* payload;
  };
  // 风景 stands in the text of all five. In "sectioned" it is outside the section body and in
  // "malformed" the JSON is cut short, so neither may be found by it.
  const Shape shapes[] = {
      {"plain", R"({"text":"一幅安静的风景图，远处有山","sections":[]})"},
      {"no-list", R"({"text":"海边的风景，远处有灯塔"})"},
      {"null-bodies", R"({"text":"雨中的风景","sections":[{"title":"画面","body":null}]})"},
      {"sectioned", R"({"text":"构图：远处有山的风景","sections":[{"title":"构图","body":"近景是一棵树"}]})"},
      {"malformed", R"({"text":"风景)"},
  };
  // Times rise from 10 in the order of shapes, so results come in the reverse order: null-bodies
  // (12), no-list (11), plain (10).
  std::int64_t at = 10;
  for (const Shape& c : shapes) {
    db.add_named_asset(c.asset, std::string("图 ") + c.asset, at++);
    // The payload goes into a quoted SQL text as it is, so a shape must not contain a single
    // quote.
    db.exec(fmt::format("INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('cap-{0}', '{0}', 'caption', '{1}')",
                        c.asset, c.payload));
  }
  struct Query {
    const char* name;
    const char* text;
    Ids want;  // newest first
  };
  // The index holds pieces of three characters, so the two characters of 风景 cannot be looked up in
  // it and must be found another way. In the last query plain has both phrases and drops out
  // through the negative one.
  const Query queries[] = {
      {"a word too short for the index", "风景", {"null-bodies", "no-list", "plain"}},
      {"a phrase the index answers", "远处有山", {"plain"}},
      {"a section body", "一棵树", {"sectioned"}},
      {"what a sectioned caption's raw text holds besides its bodies", "构图", {}},
      {"two words", "风景 灯塔", {"no-list"}},
      {"a word left out", "风景 -远处有山", {"null-bodies", "no-list"}},
  };
  for (const Query& q : queries) {
    EXPECT_EQ(ids_of(lib::search_assets(db.db(), q.text, std::nullopt, false, 10)), q.want) << q.name;
    // Asked again without a limit, since the answer must not depend on whether the search may stop
    // early.
    EXPECT_EQ(ids_of(lib::search_assets(db.db(), q.text, std::nullopt, false, -1)), q.want) << q.name;
    EXPECT_EQ(ids_of(lib::reference::search_assets(db.db(), q.text, std::nullopt, false, 10)), q.want) << q.name;
  }
  // The index holds it: a plain description changed later is found by its new words only.
  db.exec(R"(UPDATE analyses SET payload = '{"text":"城市夜景","sections":[]}' WHERE id = 'cap-plain')");
  // The old words must be gone from the index and the new ones in it, though the change was a bare
  // UPDATE of the payload.
  EXPECT_EQ(ids_of(lib::search_assets(db.db(), "远处有山", std::nullopt, false, 10)), Ids{});
  EXPECT_EQ(ids_of(lib::search_assets(db.db(), "城市夜景", std::nullopt, false, 10)), Ids{"plain"});
}

}  // namespace
}  // namespace lumenarch::testing
