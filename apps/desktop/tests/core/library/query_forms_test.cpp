// The faster statement forms of search, colour pages and counts against the
// plain statements, on random libraries and random terms: the same rows in
// the same order, created_at ties and paging included.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/library/queries.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "support/test_library.hpp"

namespace lumenarch::testing {
namespace {

namespace lib = core::library;
using Ids = std::vector<std::string>;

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

struct Rng {
  std::mt19937_64 gen;
  explicit Rng(std::uint64_t seed) : gen(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(gen) < p; }
  const std::string& word() { return kWords[static_cast<std::size_t>(pick(static_cast<int>(kWords.size())))]; }
  std::string phrase(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + word();
    return out;
  }
};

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

std::string caption_payload(Rng& r) {
  switch (r.pick(10)) {
    case 0: return "oops " + r.word();                                    // not JSON
    case 1: return fmt::format(R"({{"sections":{}}})", json_text(r.word()));  // not a list
    case 2: return fmt::format(R"({{"sections":{{"a":{{"body":{}}}}}}})", json_text(r.word()));
    case 3: return fmt::format(R"({{"sections":[{{"body":{}}})", json_text(r.word()));  // cut short
    default: {
      std::string sections;
      for (int i = r.pick(4); i >= 0; --i) sections += (sections.empty() ? "" : ",") + section(r);
      return fmt::format(R"({{"text":{},"sections":[{}]}})", json_text(r.word()), sections);
    }
  }
}

// A library whose ids sort apart from their insertion order and whose
// creation times repeat (and are sometimes NULL), so that ties show.
void fill_library(db::DbState& state, std::uint64_t seed) {
  Rng r(seed);
  auto conn = state.lock();
  auto tx = db::Transaction::begin(conn.conn());
  ASSERT_TRUE(tx);
  auto exec = [&](std::string_view sql, const auto&... args) {
    auto res = conn->execute(sql, args...);
    ASSERT_TRUE(res) << res.error().display() << " in " << sql;
  };
  for (int f = 0; f < 8; ++f) {
    exec("INSERT INTO folders (id, name, kind) VALUES (?1, ?2, 'folder')", fmt::format("f{}", f),
         f == 0 ? std::string("Travel") : r.word());
  }
  const std::vector<std::string> projects = {"Alpha campaign", "sun 50%", "Beta"};
  for (std::size_t p = 0; p < projects.size(); ++p) {
    exec("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES (?1, ?2, ?3, ?1, 1)",
         fmt::format("p{}", p), projects[p], fmt::format("/w/{}", p));
  }
  for (int t = 0; t < 12; ++t) {
    exec("INSERT INTO tags (id, name) VALUES (?1, ?2)", fmt::format("t{}", t), fmt::format("{} {}", r.word(), t));
  }
  static const char* buckets[] = {"red", "red", "red", "blue", "green"};
  for (int i = 0; i < kAssets; ++i) {
    const std::string id = fmt::format("{:04x}{}", r.pick(65536), i);
    std::optional<std::string> url;
    if (r.chance(0.4)) url = "https://" + r.word() + ".example/" + r.word();
    std::optional<std::string> folder;
    if (r.chance(0.6)) folder = fmt::format("f{}", r.pick(8));
    std::optional<std::int64_t> created;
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
    for (int c = r.pick(3) == 0 ? 1 + r.pick(2) : 0; c > 0; --c) {
      exec("INSERT INTO analyses (id, asset_id, kind, payload) VALUES (?1, ?2, 'caption', ?3)",
           fmt::format("c{}-{}", id, c), id, caption_payload(r));
    }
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
const Scope kScopes[] = {{std::nullopt, false}, {std::nullopt, true}, {"p0", false}, {"p1", true}, {"nope", false}};

void check_search(db::DbState& s, std::uint64_t seed) {
  Rng r(seed * 7 + 1);
  const std::int64_t limits[] = {5, 20, 100, -1, 0, 1};
  std::size_t nonempty = 0;
  for (int q = 0; q < 30; ++q) {
    std::string query;
    for (int t = 1 + r.pick(3); t > 0; --t) {
      if (!query.empty()) query += r.chance(0.5) ? " " : "\t ";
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

void check_colour_pages(db::DbState& s) {
  struct Page {
    std::int64_t limit, offset;
  };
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
  EXPECT_GT(rows, 1000u);
}

void check_counts(TestLibrary& db) {
  auto& s = db.db();
  // A NULL id is allowed by the schema; neither form may lose that asset.
  db.exec("INSERT INTO assets (id, name, created_at) VALUES (NULL, 'no id', 5)");
  for (const Scope& sc : kScopes) {
    auto want = lib::reference::count_assets(s, sc.project, sc.hide);
    auto got = lib::count_assets(s, sc.project, sc.hide);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got, *want) << sc.project.value_or("-") << " hide " << sc.hide;
    EXPECT_GT(*want, sc.project == "nope" ? -1 : 0);
  }
}

// One library per seed serves all three comparisons: filling it is most of
// the time.
class QueryForms : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(QueryForms, AnswerAsThePlainStatements) {
  TestLibrary db;
  fill_library(db.db(), GetParam());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  check_search(db.db(), GetParam());
  check_colour_pages(db.db());
  check_counts(db);
}

INSTANTIATE_TEST_SUITE_P(RandomLibraries, QueryForms, ::testing::Values(1u, 2u));

}  // namespace
}  // namespace lumenarch::testing
