#include "core/library/view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/name_order.hpp"
#include "core/library/assets.hpp"
#include "core/library/queries.hpp"
#include "db/aux.hpp"
#include "db/connection.hpp"
#include "db/read_pool.hpp"
#include "db/transaction.hpp"
#include "json/write.hpp"

namespace lumenarch::core::library {

namespace lib = core::library;

namespace {

constexpr std::int64_t kNoLimit = -1;

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The generated / not-generated refinement of a search; any other query
// keeps every hit.
void refine(std::vector<records::AssetRecord>& assets, const std::optional<std::string>& smart) {
  if (!smart) return;
  if (*smart == "source:generated") {
    std::erase_if(assets, [](const records::AssetRecord& a) { return !a.generation_session_id; });
  } else if (*smart == "source:!generated") {
    std::erase_if(assets, [](const records::AssetRecord& a) { return a.generation_session_id.has_value(); });
  }
}

Result<std::vector<records::AssetRecord>> listing(db::DbState& db, const records::LibraryViewFilter& f) {
  if (f.search && !f.search->empty()) {
    TRY_ASSIGN(auto hits, lib::search_assets(db, *f.search, std::nullopt, false, kNoLimit));
    refine(hits, f.smart);
    return hits;
  }
  if (f.smart) {
    TRY_ASSIGN(auto page, lib::list_assets_by_smart_query(db, *f.smart, std::nullopt, false, kNoLimit, 0));
    refine(page, f.smart);
    return page;
  }
  if (f.collection_id) return lib::list_assets_by_collection(db, *f.collection_id, std::nullopt, false, kNoLimit, 0);
  if (f.color) return lib::list_assets_by_color(db, view(f.folder_id), std::nullopt, *f.color, false, kNoLimit, 0);
  return lib::list_assets(db, view(f.folder_id), std::nullopt, false, kNoLimit, 0);
}

// The assets of a view as one condition on the assets table, its values
// bound in order; an empty condition is the whole library.
struct Condition {
  std::string sql;
  std::vector<std::optional<std::string>> values;
  // Tests of the row's own columns only: a walk of the creation index finds
  // a page quickly. A set of other rows (tags, a collection, a colour) is
  // cheaper to read whole and sort.
  bool on_row = true;
  // The same test written so that no index of its column serves it (unary
  // plus): a walk of the creation index, whatever the planner would guess
  // without statistics.
  std::string walk_sql = {};
  // The view's count from an index of its own, when that is built: the
  // statement, bound with the same values.
  std::string_view count_index = {};
  std::string count_sql = {};
  // The view's rows read from covering indexes, when both are built: the
  // FROM and WHERE of a statement on assets, bound with the same values.
  std::array<std::string_view, 2> read_indexes = {};
  std::string read_sql = {};
  // The view's rows in creation order from the count's index (its first
  // column the creation time), when that is built: the FROM and WHERE of a
  // first page's walk that reads no row outside the view.
  std::string walk_indexed_sql = {};
  // The same test of one row, when `sql` reads a set of other rows whole
  // (an IN of a subquery is made once for the statement): a look-up of
  // the row's own, bound with the same values.
  std::string member_sql = {};
  // Equal times with the later row first in the newest order (and last in
  // the oldest), as a listing read by the creation index backwards has them.
  bool later_row_first = false;
};

Condition row_test(std::string sql, std::vector<std::optional<std::string>> values = {}) {
  Condition c{std::move(sql), std::move(values)};
  c.walk_sql = "+" + c.sql;
  return c;
}

// A smart query's term, as list_assets_by_smart_query reads it.
Condition smart_condition(std::string_view q) {
  if (q.starts_with("tag:")) {
    Condition c{"id IN (SELECT at.asset_id FROM asset_tags at JOIN tags t ON t.id = at.tag_id WHERE t.name = ?)",
                {std::string(q.substr(4))},
                false};
    c.member_sql =
        "EXISTS (SELECT 1 FROM asset_tags at JOIN tags t ON t.id = at.tag_id WHERE at.asset_id = assets.id AND t.name = "
        "?)";
    return c;
  }
  if (q == "source:generated") {
    Condition c = row_test("generation_session_id IS NOT NULL");
    c.count_index = "lumenarch_aux_assets_generated_visible";
    c.count_sql =
        "SELECT COUNT(*) FROM assets INDEXED BY lumenarch_aux_assets_generated_visible WHERE library_hidden IS 0 AND "
        "generation_session_id IS NOT NULL";
    c.read_indexes = {"lumenarch_aux_assets_generated_visible", "lumenarch_aux_assets_generated_visible"};
    c.read_sql =
        "assets INDEXED BY lumenarch_aux_assets_generated_visible WHERE library_hidden IS 0 AND generation_session_id "
        "IS NOT NULL";
    // One asset in a dozen is generated: the creation index's walk reads
    // a dozen rows for each one it keeps.
    c.walk_indexed_sql = c.read_sql;
    return c;
  }
  if (q == "source:!generated") return row_test("generation_session_id IS NULL");
  if (q.starts_with("source:")) return row_test("source = ?", {std::string(q.substr(7))});
  if (q.starts_with("ext:")) return row_test("ext = ?", {std::string(q.substr(4))});
  return {};
}

// The whole library's visible assets, with the hide flag those of no
// project, as list_assets reads them without folder or project.
Condition library_condition(bool hide_project_assets) {
  Condition c;
  if (!hide_project_assets) {
    c.read_indexes = {"lumenarch_aux_assets_visible_created", "lumenarch_aux_assets_visible_created"};
    c.read_sql = "assets INDEXED BY lumenarch_aux_assets_visible_created WHERE library_hidden IS 0";
    return c;
  }
  c.sql = "NOT EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id)";
  // No index serves the test: a walk of the creation index, as list_assets walks it.
  c.walk_sql = c.sql;
  c.read_indexes = {"lumenarch_aux_assets_visible_created", "lumenarch_aux_assets_visible_created"};
  c.read_sql = "assets INDEXED BY lumenarch_aux_assets_visible_created WHERE library_hidden IS 0 AND " + c.sql;
  return c;
}

// The same precedence as the whole listing, the search aside.
Result<Condition> view_condition(db::DbState& db, const records::LibraryViewFilter& f) {
  if (f.smart) return smart_condition(*f.smart);
  if (f.collection_id) {
    Condition c{"id IN (SELECT asset_id FROM asset_collections WHERE folder_id = ?)", {*f.collection_id}, false};
    c.member_sql = "EXISTS (SELECT 1 FROM asset_collections WHERE asset_id = assets.id AND folder_id = ?)";
    return c;
  }
  if (f.color) {
    Condition c{"id IN (SELECT asset_id FROM asset_colors WHERE bucket = ?)", {*f.color}, false};
    c.member_sql = "EXISTS (SELECT 1 FROM asset_colors WHERE asset_id = assets.id AND bucket = ?)";
    if (f.folder_id) {
      c.sql += " AND folder_id IS ?";
      c.member_sql += " AND folder_id IS ?";
      c.values.push_back(*f.folder_id);
      return c;
    }
    // Without them every member costs a look-up of its colour row and of
    // its assets row, for its time and name alone.
    c.read_indexes = {"lumenarch_aux_asset_colors_bucket", "lumenarch_aux_assets_visible_created"};
    c.read_sql =
        "assets INDEXED BY lumenarch_aux_assets_visible_created WHERE library_hidden IS 0 AND id IN (SELECT asset_id "
        "FROM asset_colors INDEXED BY lumenarch_aux_asset_colors_bucket WHERE bucket = ?)";
    return c;
  }
  // The whole library's times and names from the index of the visible
  // assets' alone, not from every assets row.
  if (!f.folder_id) return library_condition(false);
  auto conn = db::read(db);
  TRY_ASSIGN(db::Statement st, conn->prepare_cached("SELECT kind, smart_query FROM folders WHERE id = ?1"));
  TRY(st.bind_all(*f.folder_id));
  TRY_ASSIGN(bool has_row, st.step());
  if (has_row) {
    db::Row row = st.row();
    TRY_ASSIGN(std::optional<std::string> kind, row.get_opt_text(0));
    TRY_ASSIGN(std::optional<std::string> query, row.get_opt_text(1));
    if (kind && *kind == "smart") return smart_condition(query.value_or(""));
  }
  Condition c = row_test("folder_id IS ?", {*f.folder_id});
  // library_hidden is NOT NULL, so "IS 0" is "= 0".
  c.count_index = "lumenarch_aux_assets_folder_visible";
  c.count_sql =
      "SELECT COUNT(*) FROM assets INDEXED BY lumenarch_aux_assets_folder_visible WHERE folder_id IS ?1 AND "
      "library_hidden IS 0";
  return c;
}

// Each order is one scan of the creation index (newest forwards, oldest
// backwards); the name order sorts by the names' keys.
std::string_view order_by(ViewSort sort, bool later_row_first = false) {
  switch (sort) {
    case ViewSort::Oldest:
      return later_row_first ? "created_at ASC, rowid ASC" : "created_at ASC, rowid DESC";
    case ViewSort::Name:
      return later_row_first ? "lumenarch_name_key(name), created_at DESC, rowid DESC"
                             : "lumenarch_name_key(name), created_at DESC, rowid ASC";
    case ViewSort::Newest:
      break;
  }
  return later_row_first ? "created_at DESC, rowid DESC" : "created_at DESC, rowid ASC";
}

Status bind_values(db::Statement& st, const std::vector<std::optional<std::string>>& values, int from = 1) {
  for (std::size_t i = 0; i < values.size(); ++i) TRY(st.bind(from + static_cast<int>(i), values[i]));
  return {};
}

std::string where(const Condition& c) {
  return c.sql.empty() ? std::string("library_hidden=0") : fmt::format("library_hidden=0 AND {}", c.sql);
}

// FROM and WHERE of a statement that reads the view's rows in any order.
std::string rows_of(db::Connection& conn, const Condition& c) {
  if (!c.read_sql.empty() && std::ranges::all_of(c.read_indexes, [&](std::string_view i) {
        return db::aux::ready(conn, i);
      }))
    return c.read_sql;
  return "assets WHERE " + where(c);
}

// The search's hits in the page's order: the search answers newest first
// (ties in its own order), the other orders are stable sorts of that.
void order_hits(std::vector<records::AssetRecord>& hits, ViewSort sort) {
  if (sort == ViewSort::Oldest) {
    std::reverse(hits.begin(), hits.end());
    std::stable_sort(hits.begin(), hits.end(),
                     [](const records::AssetRecord& a, const records::AssetRecord& b) { return a.created_at < b.created_at; });
  } else if (sort == ViewSort::Name) {
    std::stable_sort(hits.begin(), hits.end(), [](const records::AssetRecord& a, const records::AssetRecord& b) {
      return base::compare_names(a.name, b.name) < 0;
    });
  }
}

// The rows a name order was sorted from, in the order they were read
// (the same every read of the same rows), each with a print of its time and
// name: a later read that finds the same prints needs no sort, and one that
// finds a few rows changed (another program's commit) puts back those rows
// alone. 16 bytes a row.
struct ReadRows {
  std::vector<std::int64_t> rowids;
  std::vector<std::uint64_t> prints;
  // Rows this program changed since, already mended into the order: their
  // prints may be of before the change. Sorted.
  std::vector<std::int64_t> dirty;
};

std::uint64_t print_of(std::optional<std::int64_t> created_at, std::optional<std::string_view> name) {
  std::uint64_t t = created_at ? static_cast<std::uint64_t>(*created_at) * 0x9e3779b97f4a7c15 : 0x51afd7ed558ccd;
  const std::uint64_t n = name ? std::hash<std::string_view>{}(*name) : 0xc4ceb9fe1a85ec53;
  return std::rotl(t, 23) ^ n;
}

// Past this many rows to put back, the whole order is cheaper read again.
constexpr std::size_t kMendMax = 2048;

// The rows whose time or name may differ between two reads, sorted; none
// when there are too many to mend.
std::optional<std::vector<std::int64_t>> changed_rows(const ReadRows& before, const std::vector<std::int64_t>& rowids,
                                                      const std::vector<std::uint64_t>& prints) {
  std::vector<std::int64_t> out = before.dirty;
  const std::size_t n = rowids.size(), m = before.rowids.size();
  std::size_t i = 0;
  for (; i < n && i < m && rowids[i] == before.rowids[i]; ++i) {
    if (prints[i] == before.prints[i]) continue;
    out.push_back(rowids[i]);
    if (out.size() > kMendMax) return std::nullopt;
  }
  if (i < n || i < m) {
    // Rows added or gone: the rest matched by their numbers.
    std::unordered_map<std::int64_t, std::uint64_t> was;
    was.reserve(m - i);
    for (std::size_t j = i; j < m; ++j) was.emplace(before.rowids[j], before.prints[j]);
    for (std::size_t k = i; k < n; ++k) {
      auto it = was.find(rowids[k]);
      if (it == was.end() || it->second != prints[k]) out.push_back(rowids[k]);
      if (it != was.end()) was.erase(it);
      if (out.size() > kMendMax) return std::nullopt;
    }
    for (const auto& gone : was) {
      out.push_back(gone.first);
      if (out.size() > kMendMax) return std::nullopt;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::optional<std::vector<std::int64_t>>> mend(db::Connection& conn, const Condition& c, ViewSort sort,
                                                      const std::vector<std::int64_t>& order,
                                                      const std::vector<std::int64_t>& changed);

struct SortedOrder {
  std::shared_ptr<const std::vector<std::int64_t>> rows;
  std::shared_ptr<ReadRows> read;  // the name order's only
};

// A view's order sorted here, as order_by sorts: the name order by the
// names' keys made once each and compared as bytes, ties by the newest
// order; the creation orders by time and row, cheaper sorted here than by
// the database's sorter. The keys are made and sorted in slices on several
// threads, as a large view's keys cost more than its reading; names and
// keys live in one buffer per slice, so a view of many assets makes a few
// large blocks, all given back after. A name order kept from an earlier read
// (`kept`, `kept_read`) is mended by the rows that differ instead.
Result<SortedOrder> sorted_order(db::Connection& conn, const Condition& c, ViewSort sort,
                                 const std::shared_ptr<const std::vector<std::int64_t>>& kept,
                                 const ReadRows* kept_read) {
  const bool by_name = sort == ViewSort::Name;
  struct Entry {
    std::size_t key = 0;  // key bytes' start in the slice's buffer
    std::uint32_t key_size = 0;
    std::uint32_t slice = 0;
    std::optional<std::int64_t> created_at;
    std::int64_t rowid = 0;
  };
  struct Read {
    std::int64_t rowid;
    std::optional<std::int64_t> created_at;
    std::size_t name;  // start in the names' buffer, or npos for no text
    std::uint32_t name_size;
  };
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(fmt::format("SELECT rowid, {}, created_at FROM {}",
                                                               by_name ? "name" : "NULL", rows_of(conn, c))));
  TRY(bind_values(st, c.values));
  std::vector<Read> rows_read;
  std::string names;
  auto read = by_name ? std::make_shared<ReadRows>() : nullptr;
  while (true) {
    TRY_ASSIGN(bool has_row, st.step());
    if (!has_row) break;
    db::Row r = st.row();
    Read e{};
    TRY_ASSIGN(e.rowid, r.get_i64(0));
    // A value of another type than a program writes (a number as name, a
    // text as time) leaves the order to the database's own comparison.
    TRY_ASSIGN(std::optional<std::string> name, r.get_opt_text(1));
    TRY_ASSIGN(e.created_at, r.get_opt_i64(2));
    e.name = name ? names.size() : std::string::npos;
    e.name_size = name ? static_cast<std::uint32_t>(name->size()) : 0;
    if (name) names += *name;
    if (read) {
      read->rowids.push_back(e.rowid);
      read->prints.push_back(print_of(e.created_at, name ? std::optional<std::string_view>(*name) : std::nullopt));
    }
    rows_read.push_back(e);
  }
  TRY(st.reset());
  if (read && kept && kept_read) {
    if (auto changed = changed_rows(*kept_read, read->rowids, read->prints)) {
      if (changed->empty()) return SortedOrder{kept, read};
      auto mended = mend(conn, c, sort, *kept, *changed);
      if (mended && *mended) return SortedOrder{std::make_shared<const std::vector<std::int64_t>>(std::move(**mended)), read};
    }
  }

  const std::size_t n = rows_read.size();
  constexpr std::size_t kSliceMin = 512;
  const std::size_t slices =
      std::clamp<std::size_t>(n / kSliceMin, 1, std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8));
  const std::size_t per = (n + slices - 1) / std::max<std::size_t>(slices, 1);
  std::vector<Entry> entries(n);
  std::vector<std::string> keys(slices);
  const bool later_first = c.later_row_first;
  auto before = [&](const Entry& a, const Entry& b) {
    if (sort == ViewSort::Oldest) {
      if (a.created_at != b.created_at) return a.created_at < b.created_at;
      return later_first ? a.rowid < b.rowid : a.rowid > b.rowid;
    }
    const std::string_view ka(keys[a.slice].data() + a.key, a.key_size);
    const std::string_view kb(keys[b.slice].data() + b.key, b.key_size);
    if (int k = ka.compare(kb); k != 0) return k < 0;
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return later_first ? a.rowid > b.rowid : a.rowid < b.rowid;
  };
  auto make_slice = [&](std::size_t k) {
    const std::size_t from = std::min(n, k * per), to = std::min(n, from + per);
    std::string& buf = keys[k];
    for (std::size_t i = from; i < to; ++i) {
      const Read& r = rows_read[i];
      Entry& e = entries[i];
      e.slice = static_cast<std::uint32_t>(k);
      e.key = buf.size();
      if (r.name != std::string::npos) buf += base::name_sort_key(std::string_view(names).substr(r.name, r.name_size));
      e.key_size = static_cast<std::uint32_t>(buf.size() - e.key);
      e.created_at = r.created_at;
      e.rowid = r.rowid;
    }
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.begin() + static_cast<std::ptrdiff_t>(to),
              before);
  };
  {
    std::vector<std::jthread> workers;
    for (std::size_t k = 1; k < slices; ++k) workers.emplace_back(make_slice, k);
    make_slice(0);
  }
  std::vector<Read>().swap(rows_read);
  std::string().swap(names);
  // The sorted slices merged pairwise.
  for (std::size_t width = per; width < n; width *= 2) {
    for (std::size_t from = 0; from + width < n; from += 2 * width) {
      const auto begin = entries.begin() + static_cast<std::ptrdiff_t>(from);
      std::inplace_merge(begin, begin + static_cast<std::ptrdiff_t>(width),
                         entries.begin() + static_cast<std::ptrdiff_t>(std::min(n, from + 2 * width)), before);
    }
  }
  std::vector<std::int64_t> rows;
  rows.reserve(n);
  for (const Entry& e : entries) rows.push_back(e.rowid);
  return SortedOrder{std::make_shared<const std::vector<std::int64_t>>(std::move(rows)), read};
}

// The order of a few recent views as row ids: the pages of a view then cost
// their own rows only, not a sort of the whole view each. A kept order
// follows the writer's commits: the rows they changed are taken out and put
// back at their places, found by a binary search of the order, so only the
// first opening of a view pays its sort; a change by another connection
// (which moves the writer's data_version), one of a table the view tests
// beside assets, or one of very many rows has it read again. A few
// megabytes at most at 250,000 assets.
struct CachedOrder {
  const db::DbState* db = nullptr;
  std::string key;
  std::uint64_t generation = 0;
  std::shared_ptr<const std::vector<std::int64_t>> rows;
  // How it follows the writer's commits; none without a log or a reading
  // of the writer's data_version when it was read.
  std::uint64_t log = 0;
  std::uint64_t position = 0;  // rows changed by commits after it may be out of place
  std::optional<std::int64_t> others;
  std::uint32_t tables = 0;
  // The name order's rows as read, when it was sorted here.
  std::shared_ptr<ReadRows> read;
};
// The whole library's three orders, made at start, and a few views more.
constexpr std::size_t kCachedOrders = 8;
std::mutex g_orders_mutex;
std::vector<CachedOrder> g_orders;  // most recent last

std::string order_key(const Condition& c, ViewSort sort) {
  std::string key = fmt::format("{}{}|{}", static_cast<int>(sort), c.later_row_first ? "L" : "", c.sql);
  for (const auto& v : c.values) {
    key += '\x1f';
    if (v) {
      key += '=';
      key += *v;
    }
  }
  return key;
}

using Order = std::shared_ptr<const std::vector<std::int64_t>>;

// Taken before the page's snapshot begins: the writer's log position every
// earlier commit has landed at, and the writer's data_version, which moves
// with every commit of another connection (none when the writer is busy).
struct Watch {
  std::shared_ptr<db::RowChanges> log;
  std::uint64_t position = 0;
  std::optional<std::int64_t> others;
};

Watch watch(db::DbState& db, db::ReadLock& conn) {
  Watch w;
  w.log = db.row_changes();
  if (!w.log) return w;
  w.position = w.log->landed();
  auto data_version = [](db::Connection& c) -> std::optional<std::int64_t> {
    auto v = c.query_row("PRAGMA data_version", [](db::Row r) { return r.get_i64(0); });
    return v ? std::optional<std::int64_t>(*v) : std::nullopt;
  };
  if (conn.is_writer()) {
    w.others = data_version(conn.conn());
    return w;
  }
  // The writer holds its lock for a short write at a time (the background
  // fills, a batch of an import): worth a few moments' wait, as without the
  // number a kept order is read again whole.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(25);
  do {
    if (auto writer = db.try_lock()) {
      w.others = data_version(writer->conn());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < until);
  return w;
}

// A row's place in a view's order, as order_by and sorted_order sort.
struct SortKey {
  std::string name_key;  // the name order's only
  std::optional<std::int64_t> created_at;
  std::int64_t rowid = 0;
};

bool sorts_before(ViewSort sort, bool later_first, const SortKey& a, const SortKey& b) {
  if (sort == ViewSort::Oldest) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return later_first ? a.rowid < b.rowid : a.rowid > b.rowid;
  }
  if (sort == ViewSort::Name) {
    if (int k = a.name_key.compare(b.name_key); k != 0) return k < 0;
  }
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return later_first ? a.rowid > b.rowid : a.rowid < b.rowid;
}

// The statement stepped to the row of (name, created_at); a value of
// another type than a program writes fails, and the order is read again.
Result<SortKey> sort_key_of(db::Statement& st, ViewSort sort, std::int64_t rowid) {
  db::Row r = st.row();
  SortKey k;
  k.rowid = rowid;
  TRY_ASSIGN(std::optional<std::string> name, r.get_opt_text(0));
  TRY_ASSIGN(k.created_at, r.get_opt_i64(1));
  if (sort == ViewSort::Name && name) k.name_key = base::name_sort_key(*name);
  return k;
}

// The order with the changed rows (sorted) out and those still in the view
// back at their places; nothing when reading it again is cheaper, or a row
// is not as the order expects.
Result<std::optional<std::vector<std::int64_t>>> mend(db::Connection& conn, const Condition& c, ViewSort sort,
                                                      const std::vector<std::int64_t>& order,
                                                      const std::vector<std::int64_t>& changed) {
  using Mended = std::optional<std::vector<std::int64_t>>;
  const int n = static_cast<int>(c.values.size());
  // The condition's values are bound by position ("?"), so the row's own
  // number comes after them in the text.
  Condition one = c;
  if (!c.member_sql.empty()) one.sql = c.member_sql;
  TRY_ASSIGN(db::Statement member, conn.prepare_cached(fmt::format(
                                       "SELECT name, created_at FROM assets WHERE {} AND rowid = ?{}", where(one), n + 1)));
  std::vector<SortKey> back;
  for (std::int64_t rowid : changed) {
    TRY(member.reset());
    TRY(bind_values(member, c.values));
    TRY(member.bind_i64(n + 1, rowid));
    TRY_ASSIGN(bool has_row, member.step());
    if (!has_row) continue;
    if (back.size() == kMendMax) return Mended();
    TRY_ASSIGN(SortKey k, sort_key_of(member, sort, rowid));
    back.push_back(std::move(k));
  }
  TRY(member.reset());
  std::sort(back.begin(), back.end(),
            [&](const SortKey& a, const SortKey& b) { return sorts_before(sort, c.later_row_first, a, b); });

  std::vector<std::int64_t> kept;
  kept.reserve(order.size());
  for (std::int64_t rowid : order)
    if (!std::binary_search(changed.begin(), changed.end(), rowid)) kept.push_back(rowid);

  TRY_ASSIGN(db::Statement row, conn.prepare_cached("SELECT name, created_at FROM assets WHERE rowid = ?1"));
  // The first probes of every search are the same rows.
  std::unordered_map<std::int64_t, SortKey> read;
  std::vector<std::size_t> at(back.size());
  std::size_t lo = 0;
  for (std::size_t j = 0; j < back.size(); ++j) {
    std::size_t hi = kept.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const std::int64_t rowid = kept[mid];
      auto it = read.find(rowid);
      if (it == read.end()) {
        TRY(row.reset());
        TRY(row.bind_i64(1, rowid));
        TRY_ASSIGN(bool has_row, row.step());
        // A row of the order gone without a change of it: read it again.
        if (!has_row) return Mended();
        TRY_ASSIGN(SortKey k, sort_key_of(row, sort, rowid));
        it = read.emplace(rowid, std::move(k)).first;
      }
      if (sorts_before(sort, c.later_row_first, it->second, back[j]))
        lo = mid + 1;
      else
        hi = mid;
    }
    at[j] = lo;
  }
  TRY(row.reset());

  std::vector<std::int64_t> out;
  out.reserve(kept.size() + back.size());
  std::size_t from = 0;
  for (std::size_t j = 0; j < back.size(); ++j) {
    out.insert(out.end(), kept.begin() + static_cast<std::ptrdiff_t>(from),
               kept.begin() + static_cast<std::ptrdiff_t>(at[j]));
    out.push_back(back[j].rowid);
    from = at[j];
  }
  out.insert(out.end(), kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end());
  return Mended(std::move(out));
}

void keep(CachedOrder entry) {
  std::lock_guard lock(g_orders_mutex);
  std::erase_if(g_orders, [&](const CachedOrder& o) { return o.db == entry.db && o.key == entry.key; });
  if (g_orders.size() >= kCachedOrders) g_orders.erase(g_orders.begin());
  g_orders.push_back(std::move(entry));
}

// The tables beside assets whose rows the view's condition reads.
std::uint32_t tables_of(const Condition& c) {
  std::uint32_t t = 0;
  if (c.sql.find("asset_colors") != std::string::npos) t |= db::RowChanges::kAssetColors;
  if (c.sql.find("asset_tags") != std::string::npos) t |= db::RowChanges::kAssetTags | db::RowChanges::kTags;
  if (c.sql.find("asset_collections") != std::string::npos) t |= db::RowChanges::kAssetCollections;
  if (c.sql.find("analyses") != std::string::npos) t |= db::RowChanges::kAnalyses;
  if (c.sql.find("project_assets") != std::string::npos) t |= db::RowChanges::kProjectAssets;
  return t;
}

// The view's order when it is kept and still holds, or can be mended to the
// page's snapshot (which has begun), else null and the kept one that no
// longer holds in `stale`.
Result<Order> cached_order(db::DbState& db, db::Connection& conn, const Condition& c, ViewSort sort,
                           const Watch& w, std::optional<CachedOrder>& stale) {
  TRY_ASSIGN(std::uint64_t generation, conn.change_generation());
  const std::string key = order_key(c, sort);
  std::optional<CachedOrder> found;
  {
    std::lock_guard lock(g_orders_mutex);
    for (auto it = g_orders.begin(); it != g_orders.end(); ++it) {
      if (it->db != &db || it->key != key) continue;
      found = std::move(*it);
      g_orders.erase(it);
      break;
    }
    if (found && found->generation == generation) {
      g_orders.push_back(std::move(*found));
      return g_orders.back().rows;
    }
  }
  if (!found) return Order();
  auto gone = [&] {
    stale = std::move(found);
    return Order();
  };
  if (!w.log || found->log != w.log->id() || !found->others || found->others != w.others) return gone();
  const db::RowChanges::Since since = w.log->since(found->position);
  if (!since.complete || (since.tables & found->tables) != 0) return gone();
  if (!since.assets.empty()) {
    auto mended = mend(conn, c, sort, *found->rows, since.assets);
    if (!mended || !*mended) return gone();
    found->rows = std::make_shared<const std::vector<std::int64_t>>(std::move(**mended));
    if (found->read) {
      auto& dirty = found->read->dirty;
      const std::size_t was = dirty.size();
      dirty.insert(dirty.end(), since.assets.begin(), since.assets.end());
      std::inplace_merge(dirty.begin(), dirty.begin() + static_cast<std::ptrdiff_t>(was), dirty.end());
      dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
      if (dirty.size() > kMendMax) found->read.reset();
    }
  }
  found->generation = generation;
  found->position = w.position;
  Order rows = found->rows;
  keep(std::move(*found));
  return rows;
}

// Reads the view's whole order and keeps it; `stale` is the one kept before.
Result<Order> view_order(db::DbState& db, db::Connection& conn, const Condition& c, ViewSort sort, const Watch& w,
                         const std::optional<CachedOrder>& stale) {
  TRY_ASSIGN(std::uint64_t generation, conn.change_generation());
  std::vector<std::int64_t> rows;
  Order shared;
  std::shared_ptr<ReadRows> read;
  auto sorted_here = stale ? sorted_order(conn, c, sort, stale->rows, stale->read.get())
                           : sorted_order(conn, c, sort, nullptr, nullptr);
  // Only an order sorted as sorts_before sorts can be mended.
  bool mendable = true;
  if (sorted_here) {
    shared = std::move(sorted_here->rows);
    read = std::move(sorted_here->read);
  } else {
    mendable = false;
    TRY_ASSIGN(db::Statement st, conn.prepare_cached(fmt::format("SELECT rowid FROM {} ORDER BY {}", rows_of(conn, c),
                                                                 order_by(sort, c.later_row_first))));
    TRY(bind_values(st, c.values));
    TRY_ASSIGN(rows, st.query_map([](db::Row r) { return r.get_i64(0); }));
    shared = std::make_shared<const std::vector<std::int64_t>>(std::move(rows));
  }
  CachedOrder entry;
  entry.db = &db;
  entry.key = order_key(c, sort);
  entry.generation = generation;
  entry.rows = shared;
  entry.read = std::move(read);
  if (mendable && w.log && w.others) {
    entry.log = w.log->id();
    entry.position = w.position;
    entry.others = w.others;
    entry.tables = tables_of(c);
  }
  keep(std::move(entry));
  return shared;
}

// The hits of a few recent searches in the order of their view, kept as
// ids the same way; a search of very many hits is not kept.
struct CachedHits {
  const db::DbState* db;
  std::string key;
  std::uint64_t generation;
  std::shared_ptr<const std::vector<std::string>> ids;
};
constexpr std::size_t kKeptHitsMax = 50000;
std::vector<CachedHits> g_hits;  // under g_orders_mutex, most recent last

Result<std::shared_ptr<const std::vector<std::string>>> search_order(db::DbState& db,
                                                                     const records::LibraryViewFilter& f,
                                                                     ViewSort sort) {
  std::uint64_t generation = 0;
  {
    auto conn = db::read(db);
    TRY_ASSIGN(generation, conn->change_generation());
  }
  const std::string key = fmt::format("{}|{}|{}", static_cast<int>(sort), *f.search, f.smart ? "=" + *f.smart : "");
  {
    std::lock_guard lock(g_orders_mutex);
    for (auto it = g_hits.begin(); it != g_hits.end(); ++it) {
      if (it->db != &db || it->key != key) continue;
      if (it->generation != generation) {
        g_hits.erase(it);
        break;
      }
      CachedHits hit = std::move(*it);
      g_hits.erase(it);
      g_hits.push_back(std::move(hit));
      return g_hits.back().ids;
    }
  }
  TRY_ASSIGN(auto hits, lib::search_assets(db, *f.search, std::nullopt, false, kNoLimit));
  refine(hits, f.smart);
  order_hits(hits, sort);
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (records::AssetRecord& a : hits) ids.push_back(std::move(a.id));
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(ids));
  if (shared->size() <= kKeptHitsMax) {
    std::lock_guard lock(g_orders_mutex);
    std::erase_if(g_hits, [&](const CachedHits& h) { return h.db == &db && h.key == key; });
    if (g_hits.size() >= kCachedOrders) g_hits.erase(g_hits.begin());
    g_hits.push_back({&db, key, generation, shared});
  }
  return shared;
}

// How far into a creation order a page is read straight from the index
// while the order is not kept.
constexpr std::int64_t kDirectReach = 5000;

// The view's count while its order is not kept; the whole library's is
// the total.
Status count_view(db::Connection& conn, const Condition& c, LibraryViewPageResult& out) {
  if (c.sql.empty()) {
    out.count = out.total;
    return {};
  }
  const bool indexed = !c.count_index.empty() && db::aux::ready(conn, c.count_index);
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(indexed ? c.count_sql
                                                           : fmt::format("SELECT COUNT(*) FROM assets WHERE {}",
                                                                         where(c))));
  TRY(bind_values(st, c.values));
  TRY_ASSIGN(bool has_row, st.step());
  if (has_row) {
    TRY_ASSIGN(out.count, st.row().get_i64(0));
  }
  return st.reset();
}

Status direct_page(db::Connection& conn, const Condition& c, ViewSort sort, std::int64_t offset, std::int64_t limit,
                   LibraryViewPageResult& out) {
  const int n = static_cast<int>(c.values.size());
  Condition walk = c;
  walk.sql = c.walk_sql;
  const bool indexed = !c.count_index.empty() && db::aux::ready(conn, c.count_index);
  const std::string from =
      indexed && !c.walk_indexed_sql.empty() ? c.walk_indexed_sql : "assets WHERE " + where(walk);
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(fmt::format("SELECT {} FROM {} ORDER BY {} LIMIT ?{} OFFSET ?{}",
                                                               ASSET_COLUMNS, from, order_by(sort), n + 1, n + 2)));
  TRY(bind_values(st, c.values));
  TRY(st.bind_i64(n + 1, limit));
  TRY(st.bind_i64(n + 2, offset));
  TRY_ASSIGN(out.assets, st.query_map([](db::Row r) { return asset_from_row(r); }));
  return {};
}

Result<std::vector<LibraryViewMembership>> memberships_of(db::DbState& db,
                                                          const std::vector<records::AssetRecord>& assets) {
  std::vector<LibraryViewMembership> out;
  if (assets.empty()) return out;
  auto conn = db::read(db);
  TRY_ASSIGN(db::Statement st,
             conn->prepare_cached("SELECT pa.asset_id, pa.project_id FROM project_assets pa JOIN projects p ON p.id = "
                                  "pa.project_id WHERE p.archived_at IS NULL AND pa.asset_id = ?1"));
  for (const records::AssetRecord& a : assets) {
    TRY(st.reset());
    TRY(st.bind_all(a.id));
    while (true) {
      TRY_ASSIGN(bool has_row, st.step());
      if (!has_row) break;
      LibraryViewMembership m;
      TRY_ASSIGN(m.asset_id, st.row().get_text(0));
      TRY_ASSIGN(m.project_id, st.row().get_text(1));
      out.push_back(std::move(m));
    }
  }
  TRY(st.reset());
  return out;
}

}  // namespace

void LibraryViewMembership::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("assetId", asset_id);
  w.field("projectId", project_id);
  w.end_object();
}

void LibraryViewResult::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("assets");
  records::AssetRecord::write_json_array(w, assets);
  w.field("memberships", memberships);
  w.field("total", total);
  w.end_object();
}

Result<std::vector<LibraryViewMembership>> read_memberships(db::DbState& db) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached("SELECT pa.asset_id, pa.project_id FROM project_assets pa JOIN projects p ON p.id = "
                                  "pa.project_id WHERE p.archived_at IS NULL"));
  return st.query_map([](db::Row r) -> Result<LibraryViewMembership> {
    LibraryViewMembership m;
    TRY_ASSIGN(m.asset_id, r.get_text(0));
    TRY_ASSIGN(m.project_id, r.get_text(1));
    return m;
  });
}

Result<LibraryViewResult> list_library_view(db::DbState& db, const records::LibraryViewFilter& filter) {
  LibraryViewResult out;
  TRY_ASSIGN(out.assets, listing(db, filter));
  TRY_ASSIGN(out.total, lib::count_assets(db, std::nullopt, false));
  TRY_ASSIGN(out.memberships, read_memberships(db));
  return out;
}

}  // namespace lumenarch::core::library

namespace lumenarch::core::library {

void LibraryViewPageResult::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("assets");
  records::AssetRecord::write_json_array(w, assets);
  w.field("memberships", memberships);
  w.field("total", total);
  w.field("count", count);
  w.field_if("ids", ids);
  w.end_object();
}

namespace {

// A page of a view's condition in `sort`, its records or (ids_only) its
// ids, and with_count the view's count: from the view's kept order, or
// while none is kept its first pages from a walk of the creation index,
// which orders as the kept one does; else the order is read and kept.
Status condition_page(db::DbState& db, const Condition& c, ViewSort sort, std::int64_t offset, std::int64_t limit,
                      bool ids_only, bool with_count, LibraryViewPageResult& out) {
  auto conn = db::read(db);
  const Watch w = watch(db, conn);
  // One snapshot for the order and the page's rows, begun by its first
  // read here, after the watch.
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn.conn()));
  TRY(conn->query_row("SELECT COUNT(*) FROM (SELECT 1 FROM assets LIMIT 1)", [](db::Row r) { return r.get_i64(0); }));
  std::optional<CachedOrder> stale;
  TRY_ASSIGN(auto rows, cached_order(db, conn.conn(), c, sort, w, stale));
  if (!rows && c.on_row && sort != ViewSort::Name && limit >= 0 && offset + limit <= kDirectReach) {
    // The first pages of a creation order walk its index: cheaper than
    // the whole order, which waits for a page further on. Their ids too,
    // as the generation groups read them.
    if (with_count) TRY(count_view(conn.conn(), c, out));
    TRY(direct_page(conn.conn(), c, sort, offset, limit, out));
    TRY(tx.commit());
    if (ids_only) {
      std::vector<std::string> ids;
      ids.reserve(out.assets.size());
      for (records::AssetRecord& a : out.assets) ids.push_back(std::move(a.id));
      out.assets.clear();
      out.ids = std::move(ids);
    }
    return {};
  }
  if (!rows) {
    TRY_ASSIGN(rows, view_order(db, conn.conn(), c, sort, w, stale));
  }
  out.count = static_cast<std::int64_t>(rows->size());
  const auto first = std::min<std::size_t>(static_cast<std::size_t>(offset), rows->size());
  auto last = rows->size();
  if (limit >= 0) last = std::min<std::size_t>(last, first + static_cast<std::size_t>(limit));
  TRY_ASSIGN(db::Statement st, conn->prepare_cached(ids_only ? std::string("SELECT id FROM assets WHERE rowid = ?1")
                                                             : fmt::format("SELECT {} FROM assets WHERE rowid = ?1",
                                                                           ASSET_COLUMNS)));
  std::vector<std::string> ids;
  for (std::size_t i = first; i < last; ++i) {
    TRY(st.reset());
    TRY(st.bind_i64(1, (*rows)[i]));
    TRY_ASSIGN(bool has_row, st.step());
    if (!has_row) continue;
    if (ids_only) {
      TRY_ASSIGN(std::string id, st.row().get_text(0));
      ids.push_back(std::move(id));
    } else {
      TRY_ASSIGN(records::AssetRecord rec, asset_from_row(st.row()));
      out.assets.push_back(std::move(rec));
    }
  }
  TRY(st.reset());
  TRY(tx.commit());
  if (ids_only) out.ids = std::move(ids);
  return {};
}

}  // namespace

Result<LibraryViewPageResult> list_library_view_page(db::DbState& db, const records::LibraryViewFilter& filter,
                                                     const ViewPage& page) {
  const std::int64_t offset = std::max<std::int64_t>(page.offset, 0);
  LibraryViewPageResult out;
  TRY_ASSIGN(out.total, lib::count_assets(db, std::nullopt, false));
  if (filter.search && !filter.search->empty()) {
    // A search has no offset of its own: its hits are ordered here, kept,
    // and each page reads its own records.
    TRY_ASSIGN(auto ids, search_order(db, filter, page.sort));
    out.count = static_cast<std::int64_t>(ids->size());
    const auto first = std::min<std::size_t>(static_cast<std::size_t>(offset), ids->size());
    auto last = ids->size();
    if (page.limit >= 0) last = std::min<std::size_t>(last, first + static_cast<std::size_t>(page.limit));
    std::vector<std::string> slice(ids->begin() + static_cast<std::ptrdiff_t>(first),
                                   ids->begin() + static_cast<std::ptrdiff_t>(last));
    if (page.ids_only) {
      out.ids = std::move(slice);
      return out;
    }
    TRY_ASSIGN(out.assets, lib::get_assets_by_ids(db, slice));
  } else {
    TRY_ASSIGN(Condition c, view_condition(db, filter));
    TRY(condition_page(db, c, page.sort, offset, page.limit, page.ids_only, true, out));
    if (page.ids_only) return out;
  }
  TRY_ASSIGN(out.memberships, memberships_of(db, out.assets));
  return out;
}

Result<std::vector<records::AssetRecord>> list_library_newest(db::DbState& db, bool hide_project_assets,
                                                              std::int64_t limit, std::int64_t offset) {
  LibraryViewPageResult out;
  TRY(condition_page(db, library_condition(hide_project_assets), ViewSort::Newest, std::max<std::int64_t>(offset, 0),
                     limit, false, false, out));
  return std::move(out.assets);
}

Status prompted_order(db::DbState& db, const std::optional<std::string>& project_id, ViewSort sort,
                      const std::function<Status(db::Connection&, const std::vector<std::int64_t>&)>& read) {
  static constexpr std::string_view kAnalysed = "(SELECT asset_id FROM analyses WHERE kind IN ('caption', 'annotation'))";
  static constexpr std::string_view kInProject =
      " AND EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id AND pa.project_id IS ?)";
  const std::string_view in_project = project_id ? kInProject : std::string_view();
  Condition c{fmt::format("id IN {}{}", kAnalysed, in_project), {}, false};
  if (project_id) c.values.push_back(*project_id);
  c.member_sql = fmt::format(
      "EXISTS (SELECT 1 FROM analyses WHERE asset_id = assets.id AND kind IN ('caption', 'annotation')){}", in_project);
  // The analysed assets looked up in the visible assets' index, which holds
  // their times and names: no assets row read for the order.
  c.read_indexes = {"lumenarch_aux_assets_visible_created", "lumenarch_aux_assets_visible_created"};
  c.read_sql = fmt::format(
      "assets INDEXED BY lumenarch_aux_assets_visible_created WHERE library_hidden IS 0 AND id IN {}{}", kAnalysed,
      in_project);
  c.later_row_first = true;
  auto conn = db::read(db);
  const Watch w = watch(db, conn);
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn.conn()));
  TRY(conn->query_row("SELECT COUNT(*) FROM (SELECT 1 FROM assets LIMIT 1)", [](db::Row r) { return r.get_i64(0); }));
  std::optional<CachedOrder> stale;
  TRY_ASSIGN(Order rows, cached_order(db, conn.conn(), c, sort, w, stale));
  if (!rows) {
    TRY_ASSIGN(rows, view_order(db, conn.conn(), c, sort, w, stale));
  }
  TRY(read(conn.conn(), *rows));
  return tx.commit();
}

void prime_view_orders(db::DbState& db, bool hide_project_assets) {
  // An empty page past the first pages' walk, which keeps no order.
  auto keep_order = [&](const Condition& c, ViewSort sort) {
    LibraryViewPageResult out;
    (void)condition_page(db, c, sort, kDirectReach + 1, 0, true, false, out);
  };
  for (ViewSort sort : {ViewSort::Newest, ViewSort::Name, ViewSort::Oldest}) keep_order(library_condition(false), sort);
  // The default view's when it leaves out the projects' assets.
  if (hide_project_assets) keep_order(library_condition(true), ViewSort::Newest);
  // The captioned view's first order too: its first opening then reads a
  // page, not tens of thousands of look-ups.
  (void)prompted_order(db, std::nullopt, ViewSort::Newest,
                       [](db::Connection&, const std::vector<std::int64_t>&) -> Status { return {}; });
}

}  // namespace lumenarch::core::library
