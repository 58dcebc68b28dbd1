/*
 * Moves a library by copying it to an empty folder, and clears the default location later, once
 * the copy is proved to be in use. The move checks the target, copies the file folders, then
 * writes a copy of the database and rewrites the stored paths in that copy alone, so the source
 * keeps its paths. A marker in the default folder records both roots. The clean-up deletes only
 * when that marker and the rows of the library in use agree that nothing is still needed there.
 * Roots are made absolute before they are compared or recorded.
 */
#include "core/relocation/relocation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "core/project_deletion/staging.hpp"
#include "db/migrate.hpp"
#include "db/transaction.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace lumenarch::core::relocation {

namespace stdfs = std::filesystem;
namespace bfs = base::fs;

namespace {

constexpr std::string_view kTarget = log_targets::kRelocation;

AppError io_from(const std::error_code& ec) { return AppError::io_errno(ec.value()); }

std::string text_of(const stdfs::path& p) { return base::utf8::from_lossy(p.string()); }

// Staged project deletions live here until they are finished.
constexpr std::string_view kProjectDeletionStaging = ".project-deletions";

// A missing staging folder makes the iterator fail and so counts as nothing pending. Any entry in
// the folder, whatever its kind, counts as pending.
bool has_pending_project_deletions(const stdfs::path& root) {
  std::error_code ec;
  stdfs::directory_iterator it(root / kProjectDeletionStaging, ec);
  return !ec && it != stdfs::directory_iterator();
}

// The library's files are never mixed into a folder that holds others:
// the refusal names what is there so the person can judge.
Status refuse_occupied(const stdfs::path& root) {
  std::error_code ec;
  std::vector<std::string> names;
  std::size_t count = 0;
  for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
    names.push_back(base::utf8::from_lossy(it->path().filename().string()));
    // The first three by name are named, whatever order the folder lists.
    std::sort(names.begin(), names.end());
    // At most three names are kept while count runs over all entries: with a, b, c, d and e
    // present, the message names a, b and c and adds the total of 5.
    if (names.size() > 3) names.pop_back();
  }
  // A folder that cannot be listed is an error and is not taken for an empty one.
  if (ec) return fail(io_from(ec));
  if (count == 0) return {};
  std::string listed = fmt::format("{}", fmt::join(names, "、"));
  if (count > names.size()) listed += fmt::format(" 等 {} 项", count);
  return fail(AppError::other(
      fmt::format("目标文件夹不是空的（其中有 {}），素材库会与这些文件混在一起；请选择一个空文件夹", listed)));
}

}  // namespace

// Works on the text of the path: nothing is looked up on disk except the current folder, and the
// path need not exist. With /home/a as the current folder, "lib" becomes /home/a/lib; an absolute
// path leaves base empty.
Result<stdfs::path> absolute_lexical(const stdfs::path& p) {
  if (p.empty()) return fail(AppError::io_errno(ENOENT));
  stdfs::path base;
  if (p.is_relative()) {
    std::error_code ec;
    base = stdfs::current_path(ec);
    if (ec) return fail(io_from(ec));
  }
  stdfs::path out("/");
  for (const std::string& c : bfs::components(base)) {
    if (c != "/") out /= c;
  }
  for (const std::string& c : bfs::components(p)) {
    if (c != "/") out /= c;
  }
  return out;
}

// Lets the JSON writer do the escaping and cuts off the quotation marks it adds, so the result can
// be searched for inside a document: a"b is written as "a\"b" and comes back as a\"b.
std::string json_escaped(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.string(text);
  return out.substr(1, out.size() - 2);
}

void emit_progress(const ProgressSink& sink, const MigrateProgress& p) {
  if (!sink) return;
  try {
    sink(p);
  } catch (...) {
    // A progress event that cannot be sent changes nothing of the move.
  }
}

// Thins the events out to every 50th file and the last one: for 120 files, those at 50, 100 and
// 120.
void report_progress(const ProgressSink& sink, std::string_view stage, std::uint64_t done, std::uint64_t total) {
  if (done % 50 == 0 || done == total) emit_progress(sink, MigrateProgress{std::string(stage), done, total});
}

// Takes the result of a trial write; a success passes straight through.
Status dir_not_writable_error(const Status& probe) {
  if (probe) return {};
  const AppError& e = probe.error();
  std::string message = e.io_error() ? e.io_error()->display() : e.display();
  return fail(AppError::other("目标目录不可写：" + message));
}

// Has to count just what copy_tree copies, or the progress would not end at its total. Folders
// themselves do not count. symlink_status does not follow links, so a link to a folder counts as
// one file and a loop of links cannot recurse without end.
Result<std::uint64_t> count_files(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return fail(io_from(ec));
  std::uint64_t n = 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_from(ec));
    stdfs::file_status st = it->symlink_status(ec);
    if (ec) return fail(io_from(ec));
    if (stdfs::is_directory(st)) {
      TRY_ASSIGN(std::uint64_t sub, count_files(it->path()));
      n += sub;
    } else {
      ++n;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // done; only this check tells the two apart.
  if (ec) return fail(io_from(ec));
  return n;
}

// `done` is one counter for the whole recursion, so files in subfolders go on from the number
// their parent had reached. The first failure ends the copy and leaves what was copied so far.
Status copy_tree(const stdfs::path& from, const stdfs::path& to, std::uint64_t& done, std::uint64_t total,
                 const ProgressSink& sink) {
  // Created before the listing, so an empty folder exists in the copy too.
  TRY(bfs::create_dir_all(to));
  std::error_code ec;
  stdfs::directory_iterator it(from, ec);
  if (ec) return fail(io_from(ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_from(ec));
    stdfs::path dest = to / it->path().filename();
    stdfs::file_status st = it->symlink_status(ec);
    if (ec) return fail(io_from(ec));
    if (stdfs::is_directory(st)) {
      TRY(copy_tree(it->path(), dest, done, total, sink));
      continue;
    }
    TRY(bfs::copy_file(it->path(), dest, bfs::CopyMode::Replace));
    ++done;
    report_progress(sink, "copy", done, total);
  }
  if (ec) return fail(io_from(ec));
  return {};
}

namespace {

// Rewrites, in a JSON document's text, every string value that is `old_esc`
// or begins with `old_esc` and a separator. Only a quotation mark that opens
// a string counts: one not escaped by a backslash.
std::string rewrite_json_prefix(std::string_view text, std::string_view old_esc, std::string_view new_esc) {
  // old_esc must not be empty: pos moves on by its length, and the loop would never end.
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(old_esc, pos);
    if (hit == std::string_view::npos) break;
    bool opens = hit > 0 && text[hit - 1] == '"';
    if (opens) {
      std::size_t slashes = 0;
      // An even number of backslashes, none included, leaves the quotation mark a real one; an odd
      // number escapes it. In \"/lib/images the single backslash shows that the mark is text
      // inside a longer string, so that hit is copied unchanged.
      for (std::size_t i = hit - 1; i > 0 && text[i - 1] == '\\'; --i) ++slashes;
      opens = slashes % 2 == 0;
    }
    std::string_view rest = text.substr(hit + old_esc.size());
    // The path must end here or go on with a slash, which JSON may also write as \/. For
    // "/lib/images", the text "/lib/images/a.png" is rewritten and "/lib/images2/a.png" is not.
    bool ends = rest.starts_with('/') || rest.starts_with("\\/") || rest.starts_with('"');
    if (opens && ends) {
      out.append(text.substr(pos, hit - pos));
      out.append(new_esc);
    } else {
      out.append(text.substr(pos, hit - pos + old_esc.size()));
    }
    pos = hit + old_esc.size();
  }
  // Still 0 only if nothing was found, as each hit moves pos forward.
  if (pos == 0) return std::string(text);
  out.append(text.substr(pos));
  return out;
}

// instr only narrows the rows down; whether a row changes is decided by rewrite_json_prefix, and
// only changed rows are written and counted. The table and column are pasted into the SQL, since
// identifiers cannot be bound, so they must be fixed names.
Result<std::int64_t> rewrite_json_column(db::Connection& conn, std::string_view table, std::string_view column,
                                         std::string_view old_esc, std::string_view new_esc) {
  // Changes are collected first and written after the select has been closed, so no row is updated
  // in a table that is still being read.
  std::vector<std::pair<std::int64_t, std::string>> changed;
  {
    TRY_ASSIGN(db::Statement st, conn.prepare(fmt::format(
                                     "SELECT rowid, {0} FROM {1} WHERE typeof({0}) = 'text' AND instr({0}, ?1) > 0",
                                     column, table)));
    TRY(st.bind_all(old_esc));
    TRY(st.for_each([&](db::Row r) -> Status {
      TRY_ASSIGN(std::int64_t rowid, r.get_i64(0));
      TRY_ASSIGN(std::string text, r.get_text(1));
      std::string next = rewrite_json_prefix(text, old_esc, new_esc);
      if (next != text) changed.emplace_back(rowid, std::move(next));
      return {};
    }));
  }
  std::string update = fmt::format("UPDATE {} SET {} = ?2 WHERE rowid = ?1", table, column);
  for (auto& [rowid, text] : changed) TRY(conn.execute(update, rowid, text));
  return static_cast<std::int64_t>(changed.size());
}

}  // namespace

// The answer adds up changes and not rows: an asset whose stored file and thumbnail both move
// counts twice.
Result<std::int64_t> rewrite_store_paths(db::Connection& conn, const stdfs::path& old_root,
                                         const stdfs::path& new_root) {
  TRY_ASSIGN(stdfs::path old_abs, absolute_lexical(old_root));
  TRY_ASSIGN(stdfs::path new_abs, absolute_lexical(new_root));
  // One transaction: a failure leaves no half-rewritten library.
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  std::int64_t total = 0;
  for (std::string_view folder : {"images", "thumbnails"}) {
    std::string old_text = text_of(old_abs / folder);
    std::string new_text = text_of(new_abs / folder);
    // substr counts from 1. "/lib/images" has 11 characters, so in "/lib/images/a.png" the 12th is
    // the slash, and everything from there on is kept behind the new prefix. LIKE would not do: it
    // treats % and _ in folder names as wildcards and ignores ASCII case.
    for (std::string_view column : {"store_path", "thumb_path"}) {
      // The prefix itself, or the prefix and a separator: "/lib/images2" is not
      // below "/lib/images".
      TRY_ASSIGN(std::int64_t n,
                 conn.execute(fmt::format("UPDATE assets SET {0} = ?2 || substr({0}, length(?1) + 1) "
                                          "WHERE typeof({0}) = 'text' AND substr({0}, 1, length(?1)) = ?1 "
                                          "AND (length({0}) = length(?1) OR substr({0}, length(?1) + 1, 1) = '/')",
                                          column),
                              old_text, new_text));
      total += n;
    }
    // The documents hold the paths in escaped form, so both prefixes are escaped before the
    // search.
    std::string old_esc = json_escaped(old_text);
    std::string new_esc = json_escaped(new_text);
    for (auto [table, column] : {std::pair<std::string_view, std::string_view>{"analyses", "payload"},
                                 {"task_queue", "payload"},
                                 {"local_agent_runs", "checkpoint_json"}}) {
      TRY_ASSIGN(std::int64_t n, rewrite_json_column(conn, table, column, old_esc, new_esc));
      total += n;
    }
  }
  TRY(tx.commit());
  return total;
}

// Copies the library and answers the new root as text. It neither writes the marker nor deletes
// the old files; those are separate calls.
Result<std::string> relocate_library(const library::LibraryPaths& current, std::string_view new_root_text,
                                     db::DbState& db, const ProgressSink& sink) {
  TRY_ASSIGN(stdfs::path old_root, absolute_lexical(current.root));
  // A typed folder is taken as typed: a relative one would land under the
  // program's working folder, which the person never sees.
  if (base::utf8::is_blank(new_root_text)) return fail(AppError::other("请填写新位置：素材库要搬到的文件夹路径为空"));
  if (new_root_text.front() != '/') {
    return fail(AppError::other(fmt::format(
        "新位置必须是以 / 开头的完整路径：“{}”是相对路径，无法确定它在哪个文件夹", base::utf8::from_lossy(new_root_text))));
  }
  TRY_ASSIGN(stdfs::path new_root, absolute_lexical(stdfs::path(std::string(new_root_text))));
  if (bfs::same_path(old_root, new_root)) return fail(AppError::other("新位置与当前素材库相同"));
  // With one folder inside the other, the copy could write into the tree it is reading, and
  // clearing the old place could reach the new one.
  if (bfs::is_inside(new_root, old_root) || bfs::is_inside(old_root, new_root)) {
    return fail(AppError::other("新位置不能是当前素材库的子目录或父目录"));
  }

  // Staged project deletions name files of the current library; they are
  // finished before the copy, and while any remain the move is refused so
  // that no half-deleted project is carried over.
  TRY(project_deletion::recover_pending(db, current.root));
  if (has_pending_project_deletions(current.root)) {
    return fail(AppError::other("项目删除尚未完成，请稍后再迁移素材库"));
  }

  TRY(bfs::create_dir_all(new_root));
  std::error_code ec;
  // symlink_status also sees a broken link of that name, which a check that follows links would
  // call absent. The test stands before refuse_occupied, which would refuse as well but without
  // saying that a library is there.
  if (stdfs::exists(stdfs::symlink_status(new_root / "library.db", ec))) {
    return fail(AppError::other("目标目录已包含素材库（library.db 已存在）"));
  }
  TRY(refuse_occupied(new_root));
  // Written only after the folder was found empty, since the probe would itself count as an entry.
  // The fresh id keeps its name from meeting an existing file.
  stdfs::path probe = new_root / (".lumenarch-write-probe-" + base::ids::new_ulid_string());
  TRY(dir_not_writable_error(bfs::write_new_file(probe, "probe")));
  ::unlink(probe.c_str());

  TRY_ASSIGN(library::LibraryPaths target, library::LibraryPaths::create(new_root));
  const std::pair<std::string_view, std::pair<stdfs::path, stdfs::path>> folders[] = {
      {"images", {current.images, target.images}},
      {"layers", {current.root / "layers", new_root / "layers"}},
      {"thumbnails", {current.thumbnails, target.thumbnails}},
  };
  for (const auto& [name, src_dst] : folders) {
    const auto& [src, dst] = src_dst;
    struct stat st;
    // A folder the library does not have is skipped and gets no progress event.
    if (::stat(src.c_str(), &st) != 0) continue;
    // Zero of zero announces the stage before the files are counted.
    emit_progress(sink, MigrateProgress{std::string(name), 0, 0});
    TRY_ASSIGN(std::uint64_t total, count_files(src));
    std::uint64_t done = 0;
    TRY(copy_tree(src, dst, done, total, sink));
  }

  emit_progress(sink, MigrateProgress{"db", 0, 0});
  // Owner-only wherever the library goes: the copy fills this empty file.
  TRY(db::create_private_file(target.db_path));
  {
    auto conn = db.lock();
    // VACUUM INTO writes a consistent copy through the open connection, with changes that are
    // still in the write-ahead log and that a plain copy of library.db would miss. SQLite accepts
    // an existing target only while it is empty, so nothing may be written to the file before
    // this.
    TRY(conn->execute("VACUUM INTO ?1", text_of(target.db_path)));
  }
  {
    TRY_ASSIGN(auto copy, db::open(target.db_path));
    // Only the copy is opened and rewritten; the library still in use keeps its old paths.
    TRY(rewrite_store_paths(*copy, old_root, new_root));
  }
  return text_of(new_root);
}

// If either path cannot be made absolute, the two are compared as given.
bool is_default_location(const stdfs::path& root, const stdfs::path& default_root) {
  auto a = absolute_lexical(root);
  auto b = absolute_lexical(default_root);
  if (!a || !b) return bfs::same_path(root, default_root);
  return bfs::same_path(*a, *b);
}

Result<std::int64_t> repair_paths_after_relocation(db::DbState& db, const stdfs::path& default_root,
                                                   const stdfs::path& root_in_use) {
  // Rewrites the library now open, from the default location to the folder in use; 0 means no
  // stored path named the default location.
  auto conn = db.lock();
  return rewrite_store_paths(conn.conn(), default_root, root_in_use);
}

// Stored in the default folder, where the clean-up looks for it, and with absolute paths, so it
// means the same whatever folder the program is started from.
Status write_relocation_marker(const stdfs::path& default_root, const stdfs::path& old_root,
                               const stdfs::path& new_root) {
  TRY_ASSIGN(stdfs::path old_abs, absolute_lexical(old_root));
  TRY_ASSIGN(stdfs::path new_abs, absolute_lexical(new_root));
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.field("old_root", text_of(old_abs));
  w.field("new_root", text_of(new_abs));
  w.end_object();
  return bfs::write_atomic(default_root / kMarkerFile, body);
}

namespace {

struct Marker {
  stdfs::path old_root;
  stdfs::path new_root;
};

// A missing file, broken JSON and fields of the wrong type all read as no marker, and without a
// marker nothing is cleaned up.
std::optional<Marker> read_marker(const stdfs::path& default_root) {
  auto text = bfs::read_file(default_root / kMarkerFile);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value& o = (*v)["old_root"];
  const json::Value& n = (*v)["new_root"];
  if (!o.is_string() || !n.is_string()) return std::nullopt;
  return Marker{o.as_string(), n.as_string()};
}

}  // namespace

// Answers why the default location must be left alone, or nothing when it may be cleared. Since
// files are deleted on an empty answer, each failed read is a refusal too.
std::optional<std::string> cleanup_refusal(db::DbState& db, const stdfs::path& default_root,
                                           const stdfs::path& root_in_use) {
  auto marker = read_marker(default_root);
  if (!marker) return "no finished relocation is recorded";
  auto def = absolute_lexical(default_root);
  auto use = absolute_lexical(root_in_use);
  if (!def || !use) return "the library locations cannot be made absolute";
  // Both ends must match, so a marker left by a move to some other folder does not allow the
  // deletion.
  if (!bfs::same_path(marker->old_root, *def) || !bfs::same_path(marker->new_root, *use)) {
    return "the recorded relocation names other folders";
  }
  auto conn = db.lock();
  auto version = db::user_version(conn.conn());
  // The match is exact: a newer version is refused as well as an older one.
  if (!version || *version != db::kLatestVersion) return "the library in use is not at the latest version";
  auto st = conn->prepare(
      "SELECT store_path, thumb_path FROM assets WHERE id NOT IN (SELECT asset_id FROM external_assets)");
  if (!st) return "the library in use cannot be read";
  std::optional<std::string> refusal;
  Status walked = st->for_each([&](db::Row r) -> Status {
    // After the first refusal the remaining rows are still walked but no longer examined, so the
    // first reason found is the one reported.
    for (int i = 0; i < 2 && !refusal; ++i) {
      auto p = r.get_opt_text(i);
      if (!p) return std::unexpected(std::move(p).error());
      if (!*p || (*p)->empty()) continue;
      const std::string& path = **p;
      // The folder in use may lie below the default one. With /d as the default and /d/new in use,
      // /d/new/images/a.png is inside both and is not left behind, while /d/images/a.png is. A
      // path in neither folder is not examined.
      if (bfs::is_inside(path, *def) && !bfs::is_inside(path, *use)) {
        refusal = "a stored file still lies in the default location: " + path;
      } else if (bfs::is_inside(path, *use) && !bfs::is_regular_file(path)) {
        refusal = "a stored file is missing from the library in use: " + path;
      }
    }
    return {};
  });
  if (!walked) return "the library in use cannot be read: " + walked.error().display();
  return refusal;
}

void remove_default_location_files(db::DbState& db, const stdfs::path& default_root,
                                   const stdfs::path& root_in_use) {
  if (auto why = cleanup_refusal(db, default_root, root_in_use)) {
    log::info(kTarget, "left the default location's library files in place: {}", *why);
    return;
  }
  auto use = absolute_lexical(root_in_use);
  // Only these names are removed; whatever else lies in the default folder stays.
  for (std::string_view name : {"images", "layers", "thumbnails", "library.db", "library.db-wal", "library.db-shm"}) {
    stdfs::path entry = default_root / name;
    auto abs = absolute_lexical(entry);
    // An entry that contains the library in use is kept: with /d/images/new in use, /d/images is
    // passed over. So is an entry when a path cannot be made absolute.
    if (!abs || !use || bfs::is_inside(*use, *abs)) continue;
    std::error_code ec;
    stdfs::remove_all(entry, ec);  // a link is removed itself, not followed
    if (ec) stdfs::remove(entry, ec);
  }
  std::error_code ec;
  // The marker goes last, so if the program stops halfway it is still there and a later call can
  // take up the rest.
  stdfs::remove(default_root / kMarkerFile, ec);
}

}  // namespace lumenarch::core::relocation
