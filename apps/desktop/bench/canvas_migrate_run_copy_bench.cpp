// run-copy of a library with 5,000 and with 20,000 generation records (five
// records in three turns per conversation, one queued job per conversation,
// one agent run per hundred records), each beside its floor: the same reads
// of the six tables that discovery reads and the same row writes (every row
// that run-copy inserted or changed, taken from its copy) by plain SQLite in
// one transaction, on a second copy of the same library; and the same floor
// again with the page cache and file mapping that run-copy's connection has.
// CPU time (user plus system) of this process, median of three runs of each.
//
// Usage: canvas_migrate_run_copy_bench [records ...]   (default 5000 20000)
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/canvas_migrate/run_copy.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "must.hpp"
#include "support/test_library.hpp"
#include "support/test_support.hpp"

namespace db = lumenarch::db;
namespace cm = lumenarch::core::canvas_migrate;
namespace fs = std::filesystem;

namespace {

// The cases on j in seed() are written for five records per conversation (j from 0 to 4); another
// value here needs other cases there.
constexpr int kRecordsPerConversation = 5;
constexpr int kProjects = 40;
constexpr int kRounds = 3;

using lumenarch::bench::die;
using lumenarch::bench::must;

// Accepts the three codes of success, since it serves exec and prepare, which answer SQLITE_OK, as
// well as step, which answers SQLITE_ROW or SQLITE_DONE. The message is read from the connection,
// so it must be asked for before another call on h replaces it.
void check(int rc, sqlite3* h, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(fmt::format("{}: {}", what, sqlite3_errmsg(h)));
}

// Seconds spent by one timed call, not a time of day.
struct Clock {
  double cpu = 0;
  double wall = 0;
};

// RUSAGE_SELF adds up all threads of the process, so work handed to another thread is still
// counted. Microseconds are summed apart and divided by 1e6 to keep the fraction.
double cpu_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs f once and returns what it used. The members of a braced list are evaluated from left to
// right, so CPU time is read first after the call, then the wall clock.
template <class F>
Clock timed(F&& f) {
  const double c0 = cpu_now();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return {cpu_now() - c0, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

// Conversation k holds records 5k … 5k+4 in turns (0,1), (2,3) and (4);
// turn 2 continues from an output of turn 1, and every first turn refers
// to an output of an earlier conversation. One conversation in five has no
// project of its own.
void seed(db::Connection& c, int records) {
  auto tx = must(db::Transaction::begin(c), "begin");
  for (int p = 0; p < kProjects; ++p)
    must(c.execute("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at, updated_at) VALUES "
                   "(?1, ?1, '/w/' || ?1, ?1, 1, 1)",
                   fmt::format("p{}", p)),
         "project");
  // Integer division: with 12 records there are two full conversations and two jobs, while records
  // 10 and 11 still form c2, which has no job.
  const int conversations = records / kRecordsPerConversation;
  for (int i = 0; i < records; ++i) {
    const int k = i / kRecordsPerConversation;
    const int j = i % kRecordsPerConversation;
    const std::string asset = fmt::format("A{:06}", i);
    must(c.execute("INSERT INTO assets (id, name, created_at, store_path, width, height) VALUES (?1, ?1 || '.png', ?2, "
                   "?3, 1024, 768)",
                   asset, 1600000000 + i * 3000, fmt::format("images/{}.png", asset)),
         "asset");
    std::string refs;
    // Stays below k on both branches, so the reference points back to a conversation already
    // seeded. For k = 30 it is 15 + 2 = 17, and record 17 * 5 + 2 gives A000087, the first output
    // of turn 1 there. Conversation 0 has nothing earlier and gets no reference.
    const int earlier = k > 20 ? k / 2 + k % 7 : k - 1;
    if (j == 0 && k > 0) refs = fmt::format(R"("images/A{:06}.png")", earlier * kRecordsPerConversation + 2);
    if (j == 2 || j == 3) refs = fmt::format(R"("images/A{:06}.png")", k * kRecordsPerConversation);
    // The last turn also names a picture that no asset row stores, so each full conversation holds
    // one reference that cannot be resolved to an asset.
    if (j == 4) refs = fmt::format(R"("images/A{:06}.png","images/missing-{}.png")", k * kRecordsPerConversation + 2, k);
    const std::string project = k % 5 == 0 ? "" : fmt::format(R"(,"project_id":"p{}")", k % kProjects);
    // j / 2 turns 0 to 4 into turns 0, 0, 1, 1, 2: record 13 is j = 3 of conversation 2 and gets
    // turn t2-1 and job j2-1. The default 20,000 records end at time 1,659,997,000, still within
    // an int.
    must(c.execute("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (?1, ?2, 'generation_meta', "
                   "?3, ?4)",
                   fmt::format("m{}", i), asset,
                   fmt::format(R"({{"conversation_id":"c{}","session_id":"s{}","turn_key":"t{}-{}","job_id":"j{}-{}",)"
                               R"("prompt":"prompt {} of conversation {}","provider":"cloud","references":[{}]{}}})",
                               k, k, k, j / 2, k, j / 2, j / 2, k, refs, project),
                   1600000000 + i * 3000),
         "analysis");
  }
  // A job bears the time of the first record of its conversation, record 5k.
  for (int k = 0; k < conversations; ++k)
    must(c.execute("INSERT INTO task_queue (id, kind, payload, status, created_at) VALUES (?1, 'generation', ?2, "
                   "'done', ?3)",
                   fmt::format("q{}", k), fmt::format(R"({{"conversation_id":"c{}","prompt":"job {}"}})", k, k),
                   1600000000 + k * kRecordsPerConversation * 3000),
         "job");
  // Run r refers to record 100r, ends in record 100r + 1 and is dated one after the former. Below
  // 100 records there are no runs.
  for (int r = 0; r < records / 100; ++r) {
    const int a = r * 100;
    must(c.execute("INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, "
                   "reference_asset_ids, project_id, snapshot_json, final_asset_id, created_at, updated_at) VALUES (?1, "
                   "'c', 's', 'completed', 'make three variants', ?2, ?3, '{\"artifacts\":[{\"id\":\"x\"}]}', ?4, ?5, ?5)",
                   fmt::format("r{}", r), fmt::format(R"(["A{:06}"])", a), fmt::format("p{}", r % kProjects),
                   fmt::format("A{:06}", a + 1), 1600000000 + a * 3000 + 1),
         "run");
  }
  must(tx.commit(), "commit");
}

// ---- the floor, in plain SQLite

// The settings of the program's connection and of run-copy's: a page cache
// of 64 MiB and the file mapped. With SQLite's own 2 MiB the floor's page
// reads and spills grow with the library, which run-copy does not pay.
constexpr const char* kRunSettings =
    "PRAGMA cache_size=-65536; PRAGMA mmap_size=268435456; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;";

// Owns one connection to an existing database; without SQLITE_OPEN_CREATE a wrong path fails
// instead of making an empty file. NOMUTEX leaves out SQLite's locking, so a handle must stay with
// one thread at a time.
struct Handle {
  sqlite3* h = nullptr;
  explicit Handle(const fs::path& p, bool run_settings = false) {
    if (sqlite3_open_v2(p.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      die("open floor copy");
    sqlite3_extended_result_codes(h, 1);
    // SQLite leaves foreign keys unchecked unless a connection asks for them; with them on, the
    // floor pays for those checks too. The copies arrive in DELETE mode and are switched to WAL
    // here.
    exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
    if (run_settings) exec(kRunSettings);
  }
  ~Handle() { sqlite3_close_v2(h); }
  void exec(const std::string& sql) { check(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), h, sql.c_str()); }
};

// Owns one prepared statement. Declared after its Handle, it is finalized before the connection
// closes.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* h, const std::string& sql) { check(sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr), h, sql.c_str()); }
  ~Stmt() { sqlite3_finalize(s); }
};

// `type` says which field holds the value: i for an integer, f for a float, bytes for text and
// blobs, and none for NULL.
struct Value {
  int type = SQLITE_NULL;
  std::int64_t i = 0;
  double f = 0;
  std::string bytes;
};

// The rows of one table that run-copy inserted (rowid absent before) or
// changed (same rowid, other values).
struct TableWrites {
  std::string table;
  std::vector<std::string> columns;
  // Each entry is a rowid with its values in the order of `columns`.
  std::vector<std::pair<std::int64_t, std::vector<Value>>> inserted, changed;
};

std::vector<std::string> columns_of(sqlite3* h, const std::string& table) {
  std::vector<std::string> out;
  // Declared order, which the SELECT, the INSERT and the binding all share. table_info leaves out
  // generated columns, which could not be written anyway.
  Stmt st(h, fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
  while (sqlite3_step(st.s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)));
  return out;
}

// What run-copy wrote, table by table in the order its parents come first.
std::vector<TableWrites> writes_of(const fs::path& after, const fs::path& before) {
  Handle a(after);
  // Both databases hang on one connection, so that SQLite itself can compare their tables.
  a.exec(fmt::format("ATTACH '{}' AS b", before.native()));
  std::vector<std::string> tables;
  {
    // Virtual tables, SQLite's own tables and those without a rowid are left out; the comparison
    // below identifies a row by its rowid.
    Stmt st(a.h, "SELECT name FROM main.sqlite_master WHERE type='table' AND sql NOT LIKE 'CREATE VIRTUAL%' AND name "
                 "NOT LIKE 'sqlite_%' AND name NOT LIKE 'lumenarch_aux_%' AND sql NOT LIKE '%WITHOUT ROWID%' ORDER BY "
                 "rootpage");
    while (sqlite3_step(st.s) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)));
  }
  std::vector<TableWrites> out;
  for (const std::string& t : tables) {
    TableWrites w{t, columns_of(a.h, t), {}, {}};
    std::string cols;
    for (const std::string& c : w.columns) cols += (cols.empty() ? "" : ",") + ("\"" + c + "\"");
    // EXCEPT keeps the rows of the copy that have no exact equal before, rowid included, and takes
    // two NULLs as equal. The EXISTS flag then splits them: rowid 7 with a new name was there
    // before and counts as changed, a rowid not found before as inserted. Deleted rows do not show
    // up.
    Stmt st(a.h, fmt::format("SELECT rowid,{0},EXISTS(SELECT 1 FROM b.\"{1}\" o WHERE o.rowid=n.rowid) FROM "
                             "(SELECT rowid,{0} FROM main.\"{1}\" EXCEPT SELECT rowid,{0} FROM b.\"{1}\") n",
                             cols, t));
    // Result columns are the rowid at 0, the values from 1 to n and the EXISTS flag at n + 1.
    const int n = static_cast<int>(w.columns.size());
    while (sqlite3_step(st.s) == SQLITE_ROW) {
      std::vector<Value> row(n);
      for (int c = 0; c < n; ++c) {
        Value& v = row[c];
        // The type has to be asked for before the value is fetched, since a conversion by SQLite
        // would leave it undefined. Text is fetched as a blob to keep its bytes as stored.
        v.type = sqlite3_column_type(st.s, c + 1);
        if (v.type == SQLITE_INTEGER) v.i = sqlite3_column_int64(st.s, c + 1);
        else if (v.type == SQLITE_FLOAT) v.f = sqlite3_column_double(st.s, c + 1);
        else if (v.type != SQLITE_NULL)
          v.bytes.assign(static_cast<const char*>(sqlite3_column_blob(st.s, c + 1)),
                         static_cast<std::size_t>(sqlite3_column_bytes(st.s, c + 1)));
      }
      (sqlite3_column_int(st.s, n + 1) ? w.changed : w.inserted).emplace_back(sqlite3_column_int64(st.s, 0), std::move(row));
    }
    // Untouched tables are dropped, so floor_run prepares no statements for them.
    if (!w.inserted.empty() || !w.changed.empty()) out.push_back(std::move(w));
  }
  return out;
}

// Binds the values from parameter `first` on. SQLITE_STATIC means SQLite keeps the pointer and
// makes no copy, so `row` must live until the statement has been stepped. NULLs are bound
// explicitly because sqlite3_reset keeps old bindings, and the previous row's value would
// otherwise be written again.
void bind_row(sqlite3_stmt* s, const std::vector<Value>& row, int first) {
  for (std::size_t c = 0; c < row.size(); ++c) {
    const Value& v = row[c];
    const int at = first + static_cast<int>(c);
    if (v.type == SQLITE_INTEGER) sqlite3_bind_int64(s, at, v.i);
    else if (v.type == SQLITE_FLOAT) sqlite3_bind_double(s, at, v.f);
    else if (v.type == SQLITE_TEXT) sqlite3_bind_text(s, at, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_STATIC);
    else if (v.type == SQLITE_BLOB) sqlite3_bind_blob(s, at, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_STATIC);
    else sqlite3_bind_null(s, at);
  }
}

// Fetches every column as text, so that long payloads are really loaded and not just stepped over.
// The length is asked for after the text, when it counts the converted bytes.
std::size_t read_all(sqlite3* h, const char* sql) {
  Stmt st(h, sql);
  std::size_t bytes = 0;
  while (sqlite3_step(st.s) == SQLITE_ROW)
    for (int c = 0; c < sqlite3_column_count(st.s); ++c) {
      sqlite3_column_text(st.s, c);
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(st.s, c));
    }
  return bytes;
}

// Does the floor's work on one copy and returns the number of rows written. The copy must still be
// in the state from before run-copy, or the inserts would meet rowids already taken.
std::size_t floor_run(const fs::path& copy, const std::vector<TableWrites>& writes, bool run_settings) {
  Handle f(copy, run_settings);
  // Discovery's reads.
  read_all(f.h, "SELECT id,name FROM projects");
  read_all(f.h, "SELECT id,store_path FROM assets WHERE store_path IS NOT NULL ORDER BY created_at,id");
  read_all(f.h, "SELECT session_id,conversation_id FROM generation_conversations");
  read_all(f.h, "SELECT id,asset_id,payload,COALESCE(created_at,0) FROM analyses WHERE kind='generation_meta' ORDER BY "
                "COALESCE(created_at,0),id");
  read_all(f.h, "SELECT id,payload,COALESCE(created_at,0) FROM task_queue WHERE kind='generation' ORDER BY "
                "COALESCE(created_at,0),id");
  read_all(f.h, "SELECT run_id,conversation_id,skill_id,status,intent_prompt,reference_asset_ids,project_id,"
                "snapshot_json,final_asset_id,COALESCE(created_at,0) FROM cloud_agent_runs ORDER BY "
                "COALESCE(created_at,0),run_id");
  // The rows, in one transaction.
  std::size_t rows = 0;
  // Deferred foreign keys are checked at COMMIT, so a row may go in before the row it points to.
  f.exec("PRAGMA defer_foreign_keys=ON; BEGIN");
  for (const TableWrites& w : writes) {
    // Parameter 1 is the rowid in both statements and the columns follow from 2. Columns a and b
    // give (rowid,"a","b") VALUES (?1,?2,?3) and SET "a"=?2,"b"=?3 WHERE rowid=?1.
    std::string cols, marks, sets;
    for (std::size_t c = 0; c < w.columns.size(); ++c) {
      cols += fmt::format("{}\"{}\"", c ? "," : "", w.columns[c]);
      marks += fmt::format("{}?{}", c ? "," : "", c + 2);
      sets += fmt::format("{}\"{}\"=?{}", c ? "," : "", w.columns[c], c + 2);
    }
    // Prepared once per table and reset after each row, so the floor does not pay for parsing SQL
    // row by row.
    Stmt ins(f.h, fmt::format("INSERT INTO \"{}\" (rowid,{}) VALUES (?1,{})", w.table, cols, marks));
    Stmt upd(f.h, fmt::format("UPDATE \"{}\" SET {} WHERE rowid=?1", w.table, sets));
    for (const auto& [rowid, row] : w.inserted) {
      sqlite3_bind_int64(ins.s, 1, rowid);
      bind_row(ins.s, row, 2);
      check(sqlite3_step(ins.s), f.h, w.table.c_str());
      sqlite3_reset(ins.s);
      ++rows;
    }
    for (const auto& [rowid, row] : w.changed) {
      sqlite3_bind_int64(upd.s, 1, rowid);
      bind_row(upd.s, row, 2);
      check(sqlite3_step(upd.s), f.h, w.table.c_str());
      sqlite3_reset(upd.s);
      ++rows;
    }
  }
  f.exec("COMMIT");
  return rows;
}

// Copies the one database file and no -wal beside it, so the source must have been checkpointed
// first.
void place_copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Medians in seconds; the fair_ members belong to the floor that runs with kRunSettings. `rows`
// comes from the last round.
struct Figures {
  double run_cpu, run_wall, floor_cpu, floor_wall, fair_cpu, fair_wall;
  std::size_t rows;
};

Figures measure(int records) {
  lumenarch::testing::TempDir dir;
  fs::path master;
  {
    auto lib = must(lumenarch::testing::open_library(dir / "lib"), "library");
    auto conn = lib.db->lock();
    seed(conn.conn(), records);
    // Empties the write-ahead log into the database and leaves WAL mode, so that library.db alone
    // holds the whole seed for place_copy.
    must(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;"), "checkpoint");
    master = lib.paths.db_path;
  }
  std::vector<double> run_cpu, run_wall, floor_cpu, floor_wall, fair_cpu, fair_wall;
  std::size_t rows = 0;
  // Every round starts from three fresh copies, since run-copy and both floors write to theirs.
  for (int round = 0; round < kRounds; ++round) {
    const fs::path run = dir / fmt::format("canvas-migrate-copy-{}", round) / "library.db";
    const fs::path plain = dir / fmt::format("floor-{}", round) / "library.db";
    const fs::path fair = dir / fmt::format("fair-floor-{}", round) / "library.db";
    place_copy(master, run);
    place_copy(master, plain);
    place_copy(master, fair);
    std::string report;
    const Clock r = timed([&] { report = must(cm::run_copy(run), "run-copy"); });
    // A run with failed sources would have written less and look faster than it is, so the
    // benchmark stops. The test matches the report's text, down to the space after the colon.
    if (report.find("\"failed\": 0") == std::string::npos) die("a source failed:\n" + report);
    // Must come before the floor runs on `plain`: once it has the same rows, the comparison would
    // find nothing to write. It stands outside the timed calls.
    const std::vector<TableWrites> writes = writes_of(run, plain);
    const Clock f = timed([&] { rows = floor_run(plain, writes, false); });
    const Clock t = timed([&] { floor_run(fair, writes, true); });
    run_cpu.push_back(r.cpu), run_wall.push_back(r.wall);
    floor_cpu.push_back(f.cpu), floor_wall.push_back(f.wall);
    fair_cpu.push_back(t.cpu), fair_wall.push_back(t.wall);
  }
  // Takes its vector by value, so sorting leaves the caller's alone. CPU and wall medians are
  // chosen separately and may stem from different rounds.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(run_cpu),   median(run_wall), median(floor_cpu), median(floor_wall),
          median(fair_cpu), median(fair_wall), rows};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {5'000, 20'000};
  // Ordered by size, so the scaling lines below compare the smallest with the largest whatever the
  // order of the arguments.
  std::map<int, Figures> all;
  for (int records : sizes) {
    // Asks for at least two full conversations. An argument that is no number becomes 0 in atoi
    // and ends here as well.
    if (records < kRecordsPerConversation * 2) die("too few records");
    const Figures f = measure(records);
    all.emplace(records, f);
    std::printf("canvas_migrate run-copy: %d generation records in %d conversations, %d agent runs; %zu row writes\n",
                records, records / kRecordsPerConversation, records / 100, f.rows);
    std::printf("  run-copy CPU %.3f s (wall %.3f s); floor CPU %.3f s (wall %.3f s); %.2fx the floor; goal within 3x\n",
                f.run_cpu, f.run_wall, f.floor_cpu, f.floor_wall, f.run_cpu / f.floor_cpu);
    std::printf("  floor with run-copy's connection settings: CPU %.3f s (wall %.3f s); run-copy %.2fx it\n", f.fair_cpu,
                f.fair_wall, f.run_cpu / f.fair_cpu);
  }
  // A size given twice is measured twice but kept once, so "5000 5000" prints no scaling. For the
  // default sizes the record ratio is 20,000 / 5,000 = 4.0.
  if (all.size() >= 2) {
    const auto& [small_n, small] = *all.begin();
    const auto& [large_n, large] = *all.rbegin();
    std::printf("  scaling %d -> %d records: CPU %.2fx (records %.1fx); goal at most 4.5x for 4x\n", small_n, large_n,
                large.run_cpu / small.run_cpu, static_cast<double>(large_n) / small_n);
    std::printf("  the floors scale %.2fx (SQLite's own settings) and %.2fx (run-copy's)\n",
                large.floor_cpu / small.floor_cpu, large.fair_cpu / small.fair_cpu);
  }
  return 0;
}
