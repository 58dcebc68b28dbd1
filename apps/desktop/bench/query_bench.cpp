// Listing, count, colour and search queries on a generated library of
// 100,000 assets (or the number given as the first argument): median wall
// and thread CPU time of each on one thread, the plain statement beside the
// form the program runs, with the query plans of the statements that ran.
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/library/queries.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "support/test_library.hpp"

namespace fs = std::filesystem;
namespace lib = lumenarch::core::library;
namespace db = lumenarch::db;

namespace {

int kAssets = 100'000;
constexpr int kFolders = 200;
constexpr int kProjects = 20;
constexpr int kTags = 500;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "query_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto must(R&& r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().display()));
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return std::move(*r);
}

// A vocabulary of made-up words; "sunset" is frequent in names and captions,
// "zebracorn" appears in the captions of three assets only.
std::vector<std::string> make_words(std::mt19937_64& rng) {
  static const char* syll[] = {"ka", "lo", "mi", "ren", "sa", "to", "vu", "ne", "qi", "dor", "pel", "ari",
                               "mon", "sul", "tek", "bri", "osh", "ul", "fen", "zor"};
  std::vector<std::string> words;
  std::uniform_int_distribution<int> s(0, 19), len(2, 4);
  while (words.size() < 3000) {
    std::string w;
    for (int i = len(rng); i > 0; --i) w += syll[s(rng)];
    words.push_back(w);
  }
  return words;
}

struct Generator {
  std::mt19937_64 rng{42};
  std::vector<std::string> words = make_words(rng);

  const std::string& word() { return words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(rng)]; }
  std::string phrase(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += word();
    }
    return out;
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
};

void build_library(db::DbState& state) {
  Generator g;
  auto conn = state.lock();
  // The caption trigger keeps the full-text table in step by deleting the
  // asset's row through an unindexed column: a scan per insert, quadratic in
  // a bulk load. It is set aside for the load and put back unchanged; the
  // queries measured here do not read the full-text table.
  const std::string fts_trigger = must(
      conn->query_row("SELECT sql FROM sqlite_master WHERE type='trigger' AND name='fts_analyses_ai'",
                      [](db::Row r) { return r.get_text(0); }),
      "trigger");
  auto tx = must(db::Transaction::begin(conn.conn()), "begin");
  must(conn->execute_batch("DROP TRIGGER fts_analyses_ai"), "drop trigger");
  auto exec = [&](auto&&... args) { must(conn->execute(args...), "insert"); };

  for (int f = 0; f < kFolders; ++f) {
    exec("INSERT INTO folders (id, name, kind) VALUES (?1, ?2, 'folder')", fmt::format("F{:04}", f),
         fmt::format("{} {}", g.word(), f));
  }
  for (int p = 0; p < kProjects; ++p) {
    exec("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES (?1, ?2, ?3, ?1, 1)",
         fmt::format("P{:02}", p), fmt::format("{} campaign", g.word()), fmt::format("/work/p{}", p));
  }
  for (int t = 0; t < kTags; ++t) {
    exec("INSERT INTO tags (id, name) VALUES (?1, ?2)", fmt::format("T{:03}", t), fmt::format("{}-{}", g.word(), t));
  }
  static const char* buckets[] = {"red", "orange", "yellow", "green", "cyan", "blue",
                                  "purple", "pink", "brown", "black", "white", "gray"};
  const std::int64_t base_time = 1'700'000'000;
  int rare_left = 3;
  for (int i = 0; i < kAssets; ++i) {
    const std::string id = fmt::format("A{:07}", i);
    std::string name = g.phrase(2 + g.pick(2));
    if (g.chance(0.05)) name += " sunset";
    const std::string store = fmt::format("/lib/images/2024/05/{}.png", id);
    const std::string thumb = fmt::format("/lib/thumbnails/{}/{}.jpg", id.substr(0, 2), id);
    std::optional<std::string> url;
    if (g.chance(0.3)) url = fmt::format("https://{}.example/{}/{}", g.word(), g.word(), i);
    std::optional<std::string> folder;
    if (g.chance(0.6)) folder = fmt::format("F{:04}", g.pick(kFolders));
    std::optional<std::string> session;
    if (g.chance(0.2)) session = fmt::format("S{:06}", i / 4);
    exec("INSERT INTO assets (id, name, ext, origin_path, store_path, thumb_path, size, width, height, duration, "
         "phash, colors, source, source_url, folder_id, created_at, file_mtime, generation_session_id, library_hidden) "
         "VALUES (?1, ?2, 'png', ?3, ?3, ?4, 123456, 1024, 768, 0.0, 'a1b2c3d4e5f60718', "
         "'[\"#aa3322\",\"#112233\"]', ?5, ?6, ?7, ?8, ?8, ?9, ?10)",
         id, name, store, thumb, session ? "codex" : "imported", url, folder, base_time + i * 7 + g.pick(5), session,
         g.chance(0.02) ? 1 : 0);

    for (int t = 0; t < 3; ++t) {
      exec("INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES (?1, ?2)", id,
           fmt::format("T{:03}", g.pick(kTags)));
    }
    if (g.chance(0.3)) {
      const std::string pid = fmt::format("PR{:07}", i);
      exec("INSERT INTO prompts (id, body, created_at) VALUES (?1, ?2, 1)", pid, g.phrase(25));
      exec("INSERT INTO asset_prompts (asset_id, prompt_id) VALUES (?1, ?2)", id, pid);
    }
    if (g.chance(0.8)) {
      std::string sections;
      for (int s = 0; s < 4; ++s) {
        std::string body = g.phrase(14);
        if (s == 1 && g.chance(0.05)) body += " sunset";
        if (s == 2 && rare_left > 0 && i % 29989 == 7) {
          body += " zebracorn";
          --rare_left;
        }
        sections += fmt::format("{}{{\"id\":\"sec{}\",\"title\":\"{}\",\"body\":\"{}\"}}", s ? "," : "", s,
                                g.word(), body);
      }
      exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (?1, ?2, 'caption', ?3, 1)",
           "C" + id, id, fmt::format("{{\"text\":\"{}\",\"sections\":[{}]}}", g.phrase(10), sections));
    }
    if (session) {
      exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (?1, ?2, 'generation_meta', ?3, 1)",
           "G" + id, id, fmt::format("{{\"prompt\":\"{}\",\"provider\":\"codex\"}}", g.phrase(12)));
    }
    const int b1 = g.pick(12), b2 = (b1 + 1 + g.pick(11)) % 12;
    exec("INSERT INTO asset_colors (asset_id, bucket) VALUES (?1, ?2), (?1, ?3)", id, buckets[b1], buckets[b2]);
    if (g.chance(0.2)) {
      exec("INSERT INTO project_assets (project_id, asset_id, created_at) VALUES (?1, ?2, 1)",
           fmt::format("P{:02}", g.pick(kProjects)), id);
    }
  }
  // A few malformed caption payloads, as an older writer may have left them.
  exec("INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('bad1', 'A0000010', 'caption', 'oops')");
  exec("INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('bad2', 'A0000011', 'caption', "
       "'{\"sections\":\"text\"}')");
  must(conn->execute_batch(fts_trigger), "restore trigger");
  must(tx.commit(), "commit");
  // No ANALYZE: the program never runs it, so the planner works without
  // statistics here as it does on users' libraries.
}

// The SQL of the statements run while `f` runs, through the trace hook.
std::vector<std::string> traced(db::DbState& state, const std::function<void()>& f) {
  std::vector<std::string> seen;
  sqlite3* raw = state.lock()->raw();
  sqlite3_trace_v2(
      raw, SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* p, void*) -> int {
        auto* out = static_cast<std::vector<std::string>*>(ctx);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        if (sql && (out->empty() || out->back() != sql)) out->push_back(sql);
        return 0;
      },
      &seen);
  f();
  sqlite3_trace_v2(raw, 0, nullptr, nullptr);
  return seen;
}

void print_plan(db::DbState& state, const std::string& sql) {
  auto conn = state.lock();
  auto st = must(conn->prepare("EXPLAIN QUERY PLAN " + sql), "explain");
  struct Line {
    int id, parent;
    std::string detail;
  };
  std::vector<Line> lines;
  must(st.for_each([&](db::Row r) -> lumenarch::Status {
         lines.push_back({static_cast<int>(*r.get_i64(0)), static_cast<int>(*r.get_i64(1)), *r.get_text(3)});
         return {};
       }),
       "plan");
  std::function<void(int, int)> show = [&](int parent, int depth) {
    for (const Line& l : lines) {
      if (l.parent != parent) continue;
      std::printf("      %*s%s\n", depth * 2, "", l.detail.c_str());
      show(l.id, depth + 1);
    }
  };
  show(0, 0);
}

double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timing {
  double wall_ms, cpu_ms;
};

// Medians of wall and thread CPU time; the CPU time shows the work when
// other programs share the core.
Timing median_ms(int runs, const std::function<std::size_t()>& f, std::size_t& rows) {
  std::vector<double> wall, cpu;
  rows = f();  // warm-up
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_ms();
    rows = f();
    cpu.push_back(cpu_ms() - c0);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

struct Bench {
  std::string label;
  double goal_ms;
  std::function<std::size_t()> reference;  // the plain statement
  std::function<std::size_t()> run;        // what the program runs
};

bool run_all(db::DbState& state, const std::vector<Bench>& benches, bool plans) {
  bool ok = true;
  for (const Bench& b : benches) {
    std::size_t ref_rows = 0, rows = 0;
    const Timing ref = median_ms(3, b.reference, ref_rows);
    const Timing now = median_ms(b.goal_ms > 100 ? 9 : 21, b.run, rows);
    const bool met = now.wall_ms < b.goal_ms;
    ok = ok && met;
    std::printf("  %-44s plain %9.2f ms (cpu %8.2f)  new %8.2f ms (cpu %8.2f)  ratio %.3f  (%zu rows%s, goal < "
                "%.0f ms%s)\n",
                b.label.c_str(), ref.wall_ms, ref.cpu_ms, now.wall_ms, now.cpu_ms, now.wall_ms / ref.wall_ms, rows,
                rows == ref_rows ? "" : " DIFFER", b.goal_ms, met ? "" : ", MISSED");
    if (plans) {
      std::printf("    plain:\n");
      for (const std::string& sql : traced(state, [&] { b.reference(); })) print_plan(state, sql);
      std::printf("    new:\n");
      for (const std::string& sql : traced(state, [&] { b.run(); })) print_plan(state, sql);
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kAssets = std::atoi(argv[1]);
  if (kAssets <= 0) die("the number of assets must be positive");
  char tmpl[] = "/tmp/lumenarch-query-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path dir(tmpl);
  auto state = must(lumenarch::testing::open_library(dir), "library").db;

  auto t0 = std::chrono::steady_clock::now();
  build_library(*state);
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("library: %d assets, %d folders, %d projects, %d tags; built in %.1f s; file %.1f MiB\n", kAssets,
              kFolders, kProjects, kTags, build_s,
              static_cast<double>(fs::file_size(dir / "library.db") + fs::file_size(dir / "library.db-wal")) /
                  (1024.0 * 1024.0));

  auto& s = *state;
  auto size = [](auto&& r) -> std::size_t {
    if (!r) die(r.error().display());
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::int64_t>) {
      return static_cast<std::size_t>(*r);
    } else {
      return r->size();
    }
  };
  const std::vector<Bench> benches = {
      {"list_assets first page (100)", 50,
       [&] { return size(lib::list_assets(s, std::nullopt, std::nullopt, false, 100, 0)); },
       [&] { return size(lib::list_assets(s, std::nullopt, std::nullopt, false, 100, 0)); }},
      {"list_assets first page, hide flag", 50,
       [&] { return size(lib::list_assets(s, std::nullopt, std::nullopt, true, 100, 0)); },
       [&] { return size(lib::list_assets(s, std::nullopt, std::nullopt, true, 100, 0)); }},
      {"list_assets first page, project P03", 50,
       [&] { return size(lib::list_assets(s, std::nullopt, "P03", false, 100, 0)); },
       [&] { return size(lib::list_assets(s, std::nullopt, "P03", false, 100, 0)); }},
      {"count_assets", 50, [&] { return size(lib::reference::count_assets(s, std::nullopt, false)); },
       [&] { return size(lib::count_assets(s, std::nullopt, false)); }},
      {"count_assets, hide flag", 50, [&] { return size(lib::reference::count_assets(s, std::nullopt, true)); },
       [&] { return size(lib::count_assets(s, std::nullopt, true)); }},
      {"count_assets, project P03", 50, [&] { return size(lib::reference::count_assets(s, "P03", false)); },
       [&] { return size(lib::count_assets(s, "P03", false)); }},
      {"list_assets_by_color 'red' first page", 50,
       [&] {
         return size(lib::reference::list_assets_by_color(s, std::nullopt, std::nullopt, "red", false, 100, 0));
       },
       [&] { return size(lib::list_assets_by_color(s, std::nullopt, std::nullopt, "red", false, 100, 0)); }},
      {"search_assets \"sunset\" (hit-rich)", 300,
       [&] { return size(lib::reference::search_assets(s, "sunset", std::nullopt, false, 100)); },
       [&] { return size(lib::search_assets(s, "sunset", std::nullopt, false, 100)); }},
      {"search_assets \"zebracorn\" (rare)", 300,
       [&] { return size(lib::reference::search_assets(s, "zebracorn", std::nullopt, false, 100)); },
       [&] { return size(lib::search_assets(s, "zebracorn", std::nullopt, false, 100)); }},
      {"search_assets \"sunset -campaign\" (two words)", 300,
       [&] { return size(lib::reference::search_assets(s, "sunset -campaign", std::nullopt, false, 100)); },
       [&] { return size(lib::search_assets(s, "sunset -campaign", std::nullopt, false, 100)); }},
      {"search_assets \"zebracorn sunset\" (two, rare)", 300,
       [&] { return size(lib::reference::search_assets(s, "zebracorn sunset", std::nullopt, false, 100)); },
       [&] { return size(lib::search_assets(s, "zebracorn sunset", std::nullopt, false, 100)); }},
  };

  std::printf("\nconnection as db::open leaves it (page cache %s, mmap off):\n", "2000 KiB");
  bool ok_default = run_all(s, benches, true);

  {
    auto conn = s.lock();
    must(conn->execute_batch("PRAGMA cache_size=-65536; PRAGMA mmap_size=268435456;"), "pragma");
  }
  std::printf("\nwith PRAGMA cache_size=-65536 (64 MiB) and mmap_size=268435456 (256 MiB):\n");
  bool ok_tuned = run_all(s, benches, false);

  state.reset();
  if (const char* keep = std::getenv("QUERY_BENCH_KEEP"); keep && *keep) {
    std::printf("kept %s\n", (dir / "library.db").c_str());
  } else {
    fs::remove_all(dir);
  }
  std::printf("\ngoals %s with the default connection, %s with the larger cache and mmap\n",
              ok_default ? "met" : "not all met", ok_tuned ? "met" : "not all met");
  return 0;
}
