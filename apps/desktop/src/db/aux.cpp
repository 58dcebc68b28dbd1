#include "db/aux.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "db/transaction.hpp"

namespace lumenarch::db::aux {

namespace {

constexpr std::string_view kRegistrySql =
    "CREATE TABLE IF NOT EXISTS lumenarch_aux_registry (name TEXT PRIMARY KEY, version INTEGER NOT NULL, "
    "filled INTEGER NOT NULL)";

// Rowids per fill range: a moment of the writer's lock each.
constexpr std::int64_t kRangeRows = 2000;

struct Mark {
  std::int64_t version;
  bool filled;
};

Result<std::optional<Mark>> mark_of(Connection& conn, const Structure& s) {
  TRY_ASSIGN(Statement st, conn.prepare_cached("SELECT version, filled FROM lumenarch_aux_registry WHERE name = ?1"));
  TRY(st.bind_all(s.name));
  TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<Mark>();
  TRY_ASSIGN(std::int64_t version, st.row().get_i64(0));
  TRY_ASSIGN(std::int64_t filled, st.row().get_i64(1));
  return std::optional<Mark>(Mark{version, filled != 0});
}

Result<bool> complete(Connection& conn, const Structure& s) {
  for (const std::string& object : s.objects) {
    TRY_ASSIGN(std::int64_t n, conn.query_row("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1",
                                              [](Row r) { return r.get_i64(0); }, object));
    if (n == 0) return false;
  }
  return true;
}

struct Span {
  std::int64_t lo, hi;
};

// The rowids a pass walks; none for an empty table.
Result<std::optional<Span>> rowids_of(Connection& conn, const std::string& table) {
  TRY_ASSIGN(Statement st, conn.prepare(fmt::format("SELECT MIN(rowid), MAX(rowid) FROM {}", table)));
  TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<Span>();
  TRY_ASSIGN(std::optional<std::int64_t> lo, st.row().get_opt_i64(0));
  TRY_ASSIGN(std::optional<std::int64_t> hi, st.row().get_opt_i64(1));
  if (!lo || !hi) return std::optional<Span>();
  return std::optional<Span>(Span{*lo, *hi});
}

Status fill_one(DbState& state, const Structure& s, const std::function<void(const Progress&)>& progress) {
  std::vector<std::optional<Span>> spans;
  std::int64_t total = 0;
  {
    auto conn = state.lock();
    for (const FillPass& p : s.passes) {
      TRY_ASSIGN(std::optional<Span> span, rowids_of(*conn, p.table));
      spans.push_back(span);
      if (span) total += (span->hi - span->lo) / kRangeRows + 1;
    }
  }
  std::int64_t done = 0;
  for (std::size_t i = 0; i < s.passes.size(); ++i) {
    if (!spans[i]) continue;
    const Span span = *spans[i];
    for (std::int64_t lo = span.lo; lo <= span.hi; lo += kRangeRows) {
      TRY_ASSIGN(WritePass pass, state.write_pass());
      auto conn = state.lock();
      TRY_ASSIGN(Transaction tx, Transaction::begin(*conn, TxMode::Immediate));
      TRY(conn->execute(s.passes[i].sql, lo, std::min(span.hi, lo + kRangeRows - 1)));
      TRY(tx.commit());
      ++done;
      if (progress) progress(Progress{s.name, done, total});
      if (span.hi - lo < kRangeRows) break;  // no overflow past the last range
    }
  }
  TRY_ASSIGN(WritePass pass, state.write_pass());
  auto conn = state.lock();
  TRY_ASSIGN(Transaction tx, Transaction::begin(*conn, TxMode::Immediate));
  TRY(conn->execute("UPDATE lumenarch_aux_registry SET filled = 1 WHERE name = ?1", s.name));
  TRY(tx.commit());
  if (progress && total == 0) progress(Progress{s.name, 0, 0});
  return {};
}

// One structure at open: kept, or remade unfilled. Every schema object is
// made here, so a fill only ever writes rows.
Status install_one(Connection& conn, const Structure& s) {
  TRY_ASSIGN(std::optional<Mark> mark, mark_of(conn, s));
  // A fill left unfinished resumes where it stopped: its rows were kept
  // right by the triggers all along. Remaking it at every open would
  // restart a long fill each time, and change the schema under other
  // connections. An index of an older build may still be to come.
  bool keep = mark && mark->version == s.version;
  if (keep && (mark->filled || s.finish.empty())) {
    TRY_ASSIGN(keep, complete(conn, s));
  }
  if (!keep) {
    // Whatever is there is stale or lost a part: start it afresh.
    TRY(conn.execute_batch(s.drop));
    TRY(conn.execute("DELETE FROM lumenarch_aux_registry WHERE name = ?1", s.name));
    TRY(conn.execute("INSERT INTO lumenarch_aux_registry (name, version, filled) VALUES (?1, ?2, 0)", s.name,
                     static_cast<std::int64_t>(s.version)));
  }
  // IF NOT EXISTS: on a library that has them the schema stays as it is.
  TRY(conn.execute_batch(s.create));
  if (!s.finish.empty()) TRY(conn.execute_batch(s.finish));
  // With nothing to fill it is ready now, and the registry says so from
  // this open on.
  if (s.passes.empty() && !(mark && keep && mark->filled))
    TRY(conn.execute("UPDATE lumenarch_aux_registry SET filled = 1 WHERE name = ?1", s.name));
  return {};
}

}  // namespace

Status install(DbState& state) {
  auto conn = state.lock();
  TRY_ASSIGN(Transaction tx, Transaction::begin(*conn, TxMode::Immediate));
  TRY(conn->execute_batch(kRegistrySql));
  for (const Structure& s : structures()) TRY(install_one(*conn, s));
  return tx.commit();
}

Status build_now(DbState& state, std::span<const std::string_view> names) {
  std::vector<const Structure*> wanted;
  for (const Structure& s : structures())
    if (std::find(names.begin(), names.end(), s.name) != names.end()) wanted.push_back(&s);
  {
    auto conn = state.lock();
    TRY_ASSIGN(Transaction tx, Transaction::begin(*conn, TxMode::Immediate));
    TRY(conn->execute_batch(kRegistrySql));
    for (const Structure* s : wanted) TRY(install_one(*conn, *s));
    TRY(tx.commit());
  }
  for (const Structure* s : wanted)
    if (!ready(state, s->name)) TRY(fill_one(state, *s, {}));
  return {};
}

bool ready(Connection& conn, std::string_view name) {
  auto filled = conn.query_row("SELECT filled FROM lumenarch_aux_registry WHERE name = ?1",
                               [](Row r) { return r.get_i64(0); }, name);
  return filled && *filled == 1;
}

bool ready(DbState& state, std::string_view name) {
  auto conn = state.lock();
  return ready(*conn, name);
}

bool fill_pending(DbState& state) {
  for (const Structure& s : structures())
    if (!ready(state, s.name)) return true;
  return false;
}

Status fill(DbState& state, const std::function<void(const Progress&)>& progress) {
  for (const Structure& s : structures()) {
    if (ready(state, s.name)) continue;
    TRY(fill_one(state, s, progress));
  }
  return {};
}

}  // namespace lumenarch::db::aux
