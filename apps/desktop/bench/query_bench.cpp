// Counts, searches, the first page and the recent generation sessions on a
// generated library of 100,000 assets (or the number given as the first
// argument): median wall and thread CPU time of each on one thread, the
// plain statement beside the form the program runs. The library is made as
// a build without the auxiliary structures left it; the plain statements
// are timed there, then the structures are filled (time and file growth
// reported) and both forms are timed again. Last, 1 and 8 threads of mixed
// list, search and id reads on a library of 20,000 assets, through the
// writer alone and through the read connections.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/generation/gen_job.hpp"
#include "core/library/paths.hpp"
#include "core/library/queries.hpp"
#include "core/library/recent_sessions.hpp"
#include "db/aux.hpp"
#include "db/connection.hpp"
#include "db/migrate.hpp"
#include "db/read_pool.hpp"
#include "db/transaction.hpp"
#include "must.hpp"

namespace fs = std::filesystem;
namespace lib = lumenarch::core::library;
namespace db = lumenarch::db;

namespace {

int kAssets = 100'000;
constexpr int kFolders = 200;
constexpr int kProjects = 20;
constexpr int kTags = 500;

using lumenarch::bench::die;
using lumenarch::bench::must;

// A vocabulary of made-up words; "sunset" is frequent in names and captions,
// "harbor" ends one name in 97 (too many for the index alone, too few for
// the newest rows), "zebracorn" appears in the captions of three assets only.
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
  auto tx = must(db::Transaction::begin(conn.conn()), "begin");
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
    if (i % 97 == 0) name += " harbor";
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
  // 100 finished jobs, each the only one of a session of 50 outputs.
  for (int j = 0; j < 100; ++j) {
    lumenarch::core::generation::GenJob job;
    job.id = fmt::format("job{}", j);
    job.provider = "codex";
    job.status = "done";
    job.prompt = "a prompt";
    job.session_id = fmt::format("GS{}", j);
    job.references = {fmt::format("/lib/images/2024/05/A{:07}.png", j)};
    job.created_at = j + 1;
    exec("INSERT INTO task_queue (id, kind, payload, status, created_at) VALUES (?1, 'generation', ?2, 'done', ?3)",
         job.id, job.to_json(), static_cast<std::int64_t>(j + 1));
    for (int o = 0; o < 50; ++o) {
      const std::string id = fmt::format("O{}-{}", j, o);
      exec("INSERT INTO assets (id, name, store_path, generation_session_id, created_at) VALUES (?1, ?1, ?2, ?3, 1)",
           id, "/out/" + id + ".png", *job.session_id);
      exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (?1, ?2, 'generation_meta', ?3, ?4)",
           "an-" + id, id,
           fmt::format(R"({{"session_id":"GS{0}","job_id":"job{0}","prompt":"a prompt {1}","turn_key":"t{1}",)"
                       R"("provider":"codex","references":["/lib/images/2024/05/A{2:07}.png"]}})",
                       j, o / 4, j + o),
           static_cast<std::int64_t>(j * 50 + o));
    }
  }
  // A few malformed caption payloads, as an older writer may have left them.
  exec("INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('bad1', 'A0000010', 'caption', 'oops')");
  exec("INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('bad2', 'A0000011', 'caption', "
       "'{\"sections\":\"text\"}')");
  must(tx.commit(), "commit");
  // No ANALYZE: the program never runs it, so the planner works without
  // statistics here as it does on users' libraries.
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

// The database and its size with the write-ahead log.
double file_mib(const fs::path& dir) {
  std::uintmax_t bytes = 0;
  for (const char* f : {"library.db", "library.db-wal"}) {
    std::error_code ec;
    const auto n = fs::file_size(dir / f, ec);
    if (!ec) bytes += n;
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// A library at the latest schema with nothing auxiliary, as the build
// before the structures made it; read connections beside the writer.
db::DbHandle old_library(const fs::path& dir) {
  auto state = must(db::open_state(dir / "library.db"), "open");
  must(db::migrate(*state), "migrate");
  db::enable_read_pool(state, dir / "library.db", db::default_read_pool_size());
  return state;
}

void fill_structures(db::DbState& state, const fs::path& dir) {
  const double before = file_mib(dir);
  auto t0 = std::chrono::steady_clock::now();
  must(db::aux::install(state), "install");
  must(db::aux::fill(state), "fill");
  {
    auto conn = state.lock();
    must(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("auxiliary structures filled in %.1f s; file %.1f MiB -> %.1f MiB (+%.1f MiB)\n", s, before,
              file_mib(dir), file_mib(dir) - before);
}

double process_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Throughput {
  double calls_per_s;
  double cores;  // CPU time over wall time: below the clients, they waited
};

// Calls per second of `threads` threads making mixed reads for `span`:
// the first page of 500, a search of a random name word, 50 ids. Every
// thread calls until the same deadline, so one slow last call does not
// leave the others' cores idle in the figure.
Throughput mixed_reads(db::DbState& s, int threads, std::chrono::milliseconds span) {
  std::vector<std::thread> pool;
  std::atomic<long> done{0};
  const double cpu0 = process_cpu_s();
  const auto t0 = std::chrono::steady_clock::now();
  const auto deadline = t0 + span;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&s, &done, t, deadline] {
      Generator g;
      g.rng.seed(1000 + t);
      long calls = 0;
      for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i, ++calls) {
        switch (i % 3) {
          case 0: must(lib::list_assets(s, std::nullopt, std::nullopt, false, 500, 0), "list"); break;
          case 1: must(lib::search_assets(s, g.word(), std::nullopt, false, 500), "search"); break;
          default: {
            std::vector<std::string> ids;
            for (int k = 0; k < 50; ++k) ids.push_back(fmt::format("A{:07}", g.pick(kAssets)));
            must(lib::get_assets_by_ids(s, ids), "ids");
          }
        }
      }
      done += calls;
    });
  }
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {static_cast<double>(done.load()) / secs, (process_cpu_s() - cpu0) / secs};
}

}  // namespace

void reads_side_by_side();

// Arguments: the number of assets (100,000), then "queries" or "reads" to
// run one half only (each pinned as it needs: the queries to one core, the
// reads to as many as the clients).
int main(int argc, char** argv) {
  if (argc > 1) kAssets = std::atoi(argv[1]);
  if (kAssets <= 0) die("the number of assets must be positive");
  const std::string part = argc > 2 ? argv[2] : "";
  if (part == "reads") {
    reads_side_by_side();
    return 0;
  }
  char tmpl[] = "/tmp/lumenarch-query-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path dir(tmpl);
  auto state = old_library(dir);

  auto t0 = std::chrono::steady_clock::now();
  build_library(*state);
  {
    auto conn = state->lock();
    must(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("library: %d assets, %d folders, %d projects, %d tags, 100 sessions of 50 outputs; built in %.1f s; "
              "file %.1f MiB\n",
              kAssets, kFolders, kProjects, kTags, build_s, file_mib(dir));

  auto& s = *state;
  auto size = [](auto&& r) -> std::size_t {
    if (!r) die(r.error().display());
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::int64_t>) {
      return static_cast<std::size_t>(*r);
    } else {
      return r->size();
    }
  };
  const fs::path annotations = dir / "annotations";
  auto recent = [&](std::int64_t limit) { return size(lib::recent_gen_sessions(s, limit, annotations)); };
  const std::vector<Bench> benches = {
      {"count_assets", 0, [&] { return size(lib::reference::count_assets(s, std::nullopt, false)); },
       [&] { return size(lib::count_assets(s, std::nullopt, false)); }},
      {"count_assets, hide flag", 0, [&] { return size(lib::reference::count_assets(s, std::nullopt, true)); },
       [&] { return size(lib::count_assets(s, std::nullopt, true)); }},
      {"count_assets, project P03", 0, [&] { return size(lib::reference::count_assets(s, "P03", false)); },
       [&] { return size(lib::count_assets(s, "P03", false)); }},
      {"search_assets \"sunset\" (hit-rich)", 0,
       [&] { return size(lib::reference::search_assets(s, "sunset", std::nullopt, false, 100)); },
       [&] { return size(lib::search_assets(s, "sunset", std::nullopt, false, 100)); }},
      {"search_assets \"harbor\" (one name in 97), the first 120", 0,
       [&] { return size(lib::reference::search_assets(s, "harbor", std::nullopt, false, 120)); },
       [&] { return size(lib::search_assets(s, "harbor", std::nullopt, false, 120)); }},
      {"search_assets \"zebracorn\" (rare)", 0,
       [&] { return size(lib::reference::search_assets(s, "zebracorn", std::nullopt, false, 100)); },
       [&] { return size(lib::search_assets(s, "zebracorn", std::nullopt, false, 100)); }},
      {"search_assets \"zebracorn sunset\" (two words)", 0,
       [&] { return size(lib::reference::search_assets(s, "zebracorn sunset", std::nullopt, false, 100)); },
       [&] { return size(lib::search_assets(s, "zebracorn sunset", std::nullopt, false, 100)); }},
      {"search_assets \"sunset -campaign\" (negative)", 0,
       [&] { return size(lib::reference::search_assets(s, "sunset -campaign", std::nullopt, false, 100)); },
       [&] { return size(lib::search_assets(s, "sunset -campaign", std::nullopt, false, 100)); }},
      {"list_assets first page (100)", 0,
       [&] { return size(lib::list_assets(s, std::nullopt, std::nullopt, false, 100, 0)); },
       [&] { return size(lib::list_assets(s, std::nullopt, std::nullopt, false, 100, 0)); }},
      {"recent_gen_sessions limit 100", 0, [&] { return recent(100); }, [&] { return recent(100); }},
  };

  // Before: the plain statements, and the program's forms, on the library
  // as it was.
  // The slow ones once each, after one warm-up of the cheaper ones; the
  // recent sessions without a warm-up (a call reads every analysis per
  // session).
  auto once = [](const std::function<std::size_t()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_ms();
    f();
    return Timing{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
                  cpu_ms() - c0};
  };
  std::vector<Timing> before;
  for (const Bench& b : benches) {
    std::size_t rows = 0;
    before.push_back(b.label.starts_with("recent") ? once(b.reference) : median_ms(1, b.reference, rows));
  }
  const Timing recent_before_10 = once([&] { return recent(10); });

  fill_structures(s, dir);

  std::printf("\n  %-46s %12s %12s %12s  %s\n", "", "plain before", "plain after", "new", "new / plain before");
  for (std::size_t i = 0; i < benches.size(); ++i) {
    const Bench& b = benches[i];
    std::size_t ref_rows = 0, rows = 0;
    const Timing ref = median_ms(1, b.reference, ref_rows);
    const Timing now = median_ms(11, b.run, rows);
    std::printf("  %-46s %9.2f ms %9.2f ms %9.2f ms  %.4f  (cpu %.2f ms; %zu rows%s)\n", b.label.c_str(),
                before[i].wall_ms, ref.wall_ms, now.wall_ms, now.wall_ms / before[i].wall_ms, now.cpu_ms, rows,
                rows == ref_rows ? "" : " DIFFER");
  }
  for (std::int64_t limit : {10, 50, 100}) {
    std::size_t rows = 0;
    const Timing t = median_ms(11, [&] { return recent(limit); }, rows);
    std::printf("  recent_gen_sessions limit %-3lld: %8.2f ms, %.3f ms per entry (%zu entries)\n",
                static_cast<long long>(limit), t.wall_ms, t.wall_ms / static_cast<double>(rows), rows);
  }
  std::printf("  recent_gen_sessions limit 10 before: %.2f ms\n", recent_before_10.wall_ms);

  state.reset();
  if (const char* keep = std::getenv("QUERY_BENCH_KEEP"); keep && *keep) {
    std::printf("kept %s\n", (dir / "library.db").c_str());
  } else {
    fs::remove_all(dir);
  }
  if (part != "queries") reads_side_by_side();
  return 0;
}

// 1 and 8 clients of mixed reads on a library of 20,000 assets, through
// the writer alone and through the read connections.
void reads_side_by_side() {
  const int big = kAssets;
  kAssets = 20'000;
  char tmpl2[] = "/tmp/lumenarch-query-bench-XXXXXX";
  if (!::mkdtemp(tmpl2)) die("mkdtemp failed");
  const fs::path dir2(tmpl2);
  {
    auto small = old_library(dir2);
    build_library(*small);
    must(db::aux::install(*small), "install");
    must(db::aux::fill(*small), "fill");
  }
  auto pooled = old_library(dir2);
  must(db::aux::install(*pooled), "install");
  auto single = db::open_state(dir2 / "library.db");  // no read connections
  if (!single) die("open");
  must(db::aux::install(**single), "install");
  std::printf("\nmixed reads over %d assets (500-row pages, searches of one word, 50 ids):\n", kAssets);
  for (auto [label, st] : {std::pair{"one writer connection", single->get()}, std::pair{"read connections", pooled.get()}}) {
    // Warm-up with every client, so that each read connection is open and
    // has its statements prepared before the clock runs.
    mixed_reads(*st, 8, std::chrono::milliseconds(300));
    const Throughput one = mixed_reads(*st, 1, std::chrono::milliseconds(3000));
    const Throughput eight = mixed_reads(*st, 8, std::chrono::milliseconds(3000));
    std::printf("  %-22s 1 client %7.1f calls/s, 8 clients %7.1f calls/s (x%.2f; %.1f cores busy)\n", label,
                one.calls_per_s, eight.calls_per_s, eight.calls_per_s / one.calls_per_s, eight.cores);
  }
  pooled.reset();
  single->reset();
  kAssets = big;
  fs::remove_all(dir2);
}
