/*
 * Registers image files that stay outside the library, tells whether each is still the picture it
 * was, and can turn one into an ordinary library asset. Indexing and updating first measure the
 * file without the connection lock, then write its fingerprint, stamp and paths in one
 * transaction. Listings compare the file on disk with those stored values and write back newly
 * confirmed stamps, so later listings can skip reading the whole file. The paged listing also
 * shares a cached row set behind a mutex. Code that writes takes the write pass before the
 * connection lock and keeps that order throughout.
 */
#include "core/external/assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/name_order.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "core/external/files.hpp"
#include "core/ingest/ingest.hpp"
#include "core/library/assets.hpp"
#include "db/aux.hpp"
#include "db/read_pool.hpp"
#include "db/transaction.hpp"
#include "media/codec.hpp"
#include "media/thumb.hpp"

namespace lumenarch::core::external {

namespace stdfs = std::filesystem;

namespace {

// realpath allocates its result when given a null buffer, so the pointer is released with free. It
// fails when the folder does not exist, which measure passes on as an I/O error.
Result<stdfs::path> canonical_dir(const stdfs::path& dir) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  if (!real) return fail(base::fs::io_error());
  return stdfs::path(real.get());
}

Result<std::int64_t> size_of(const stdfs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return fail(base::fs::io_error());
  return static_cast<std::int64_t>(st.st_size);
}

// The measured file: what indexing and updating read before taking the lock.
struct Measured {
  stdfs::path canonical;
  // The canonical path as UTF-8 text. This is the form stored in the database and the key by which
  // index_external finds a path again.
  std::string path_text;
  std::string fingerprint;
  std::optional<FileStamp> stamp;  // what the second read vouches for
  media::Dimensions dims;
  // Path text of the preview made under the library root; both writers store it as the asset's
  // thumb_path.
  std::string preview;
};

// Selects how a decoder failure is worded: index_external puts a lead-in before the decoder's
// text, update_external passes the text on as it is.
enum class HeaderMessage { Prefixed, Bare };

// Collects everything the writers need from one file. The content is fingerprinted before and
// after the dimensions and preview are read, so a file rewritten in between gives an error instead
// of a record mixing two pictures.
Result<Measured> measure(const library::LibraryPaths& paths, const stdfs::path& path, std::string_view inside_message,
                         HeaderMessage header) {
  Measured m;
  TRY_ASSIGN(m.canonical, check_external_image(path));
  // The images folder is resolved as well, so a library reached through a symbolic link is
  // compared under its real path.
  TRY_ASSIGN(stdfs::path images, canonical_dir(paths.images));
  if (base::fs::is_inside(m.canonical, images)) return fail(AppError::other(std::string(inside_message)));
  TRY_ASSIGN(m.fingerprint, file_fingerprint(m.canonical));
  auto dims = media::read_dimensions(m.canonical);
  if (!dims) {
    std::string text = media::decoder_message(dims.error());
    return fail(AppError::other(header == HeaderMessage::Prefixed ? "无法读取图片：" + text : text));
  }
  m.dims = *dims;
  TRY_ASSIGN(m.preview, external_preview(paths.root, m.canonical));
  TRY_ASSIGN(StampedFingerprint second, stamped_fingerprint(m.canonical));
  if (second.fingerprint != m.fingerprint) return fail(AppError::other("图片正在被修改，请稍后重试"));
  // The stamp comes from the second read, the one that just matched the first. It may be absent;
  // the file is still accepted, but no stamp is confirmed for it.
  m.stamp = second.stamp;
  m.path_text = base::utf8::from_lossy(m.canonical.string());
  return m;
}

// These two split an optional stamp into its two nullable columns. Both come from the same
// optional, so either both columns get a value or neither does, which is what ref_file_from
// expects.
std::optional<std::int64_t> stamp_size(const std::optional<FileStamp>& s) {
  return s ? std::optional(s->size) : std::nullopt;
}
std::optional<std::int64_t> stamp_mtime(const std::optional<FileStamp>& s) {
  return s ? std::optional(s->mtime_ns) : std::nullopt;
}

}  // namespace

void ReferenceEntry::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("asset");
  asset.to_json(w);
  w.field("status", status);
  w.end_object();
}

// Three outcomes once the path is looked up: an unknown path gets a new asset, a known external
// one must still have its stored fingerprint, and one whose asset has since been copied into the
// library must match that copy. Only the first writes rows.
Result<AssetRecord> index_external(const library::LibraryPaths& paths, db::DbState& db, const stdfs::path& path) {
  // The preview the measurement makes is a library file too.
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  TRY_ASSIGN(Measured m, measure(paths, path, "这是库内文件，请从素材库引用", HeaderMessage::Prefixed));
  std::string id;
  {
    // The connection is locked only now, after the slow file reads. The inner scope gives it back
    // before the asset is read again through db.
    auto conn = db.lock();
    TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn.conn()));
    struct Hit {
      std::string id;
      std::optional<std::string> fingerprint;
      std::string store_path;
    };
    std::optional<Hit> hit;
    {
      // The LEFT JOIN keeps a path whose asset no longer has an external_assets row.
      // copy_into_library deletes that row and not the path, so a null fingerprint here means the
      // asset is no longer external.
      TRY_ASSIGN(db::Statement st,
                 conn->prepare_cached("SELECT a.id,e.fingerprint,a.store_path FROM external_asset_paths p "
                                      "JOIN assets a ON a.id=p.asset_id LEFT JOIN external_assets e "
                                      "ON e.asset_id=a.id WHERE p.path=?1"));
      TRY(st.bind_all(m.path_text));
      TRY_ASSIGN(bool row, st.step());
      if (row) {
        db::Row r = st.row();
        Hit h;
        TRY_ASSIGN(h.id, r.get_text(0));
        TRY_ASSIGN(h.fingerprint, r.get_opt_text(1));
        TRY_ASSIGN(h.store_path, r.get_text(2));
        hit = std::move(h);
      }
    }
    if (!hit) {
      id = base::ids::new_ulid_string();
      TRY_ASSIGN(std::int64_t size, size_of(m.canonical));
      std::string name = base::utf8::from_lossy(m.canonical.stem().string());
      // For "Photo.JPG" the name is "Photo" and the extension "jpg". The has_extension test
      // matters because substr(1) on an empty string throws.
      std::string ext = m.canonical.has_extension()
                            ? base::utf8::to_lower(base::utf8::from_lossy(m.canonical.extension().string().substr(1)))
                            : std::string();
      // Parameter ?4 fills both origin_path and store_path: while an asset is external, its stored
      // file is the outside file itself. The asset starts hidden from the library.
      TRY(conn->execute(
          "INSERT INTO assets(id,name,ext,origin_path,store_path,thumb_path,size,width,height,source,"
          "library_hidden,created_at) VALUES(?1,?2,?3,?4,?4,?5,?6,?7,?8,'external',1,?9)",
          id, name, ext, m.path_text, m.preview, size, static_cast<std::int64_t>(m.dims.width),
          static_cast<std::int64_t>(m.dims.height), base::time::now_unix_seconds()));
      TRY(conn->execute(
          "INSERT INTO external_assets(asset_id,fingerprint,confirmed_size,confirmed_mtime_ns) VALUES(?1,?2,?3,?4)", id,
          m.fingerprint, stamp_size(m.stamp), stamp_mtime(m.stamp)));
      TRY(conn->execute("INSERT INTO external_asset_paths(asset_id,path) VALUES(?1,?2)", id, m.path_text));
    } else if (hit->fingerprint) {
      // A known path with other content is refused rather than silently taken over;
      // update_external with accept_changes is the way to accept the new picture.
      if (*hit->fingerprint != m.fingerprint) {
        return fail(AppError::other("原图片内容已变化，请在「外部引用」中确认更新后再使用"));
      }
      id = hit->id;
    } else {
      // No fingerprint is stored for this asset any more, so the one of its current file is
      // computed and compared with the outside file. If they match, the existing asset is
      // returned.
      TRY_ASSIGN(std::string copy_fp, file_fingerprint(hit->store_path));
      if (copy_fp != m.fingerprint) {
        return fail(AppError::other(
            "此路径已有转存素材，但原图片已变化；请通过导入创建新素材，或将新图片另存后引用"));
      }
      id = hit->id;
    }
    TRY(tx.commit());
  }
  TRY_ASSIGN(auto asset, library::get_asset(db, id));
  if (!asset) return fail(AppError::other("外部引用未保存"));
  return std::move(*asset);
}

namespace {

// What a reference's state is told from.
struct RefFile {
  std::string asset_id;
  std::optional<std::string> store_path;
  std::string fingerprint;
  std::optional<FileStamp> confirmed;
};

// The columns RefFile is read from, first in every listing, and the rows.
constexpr std::string_view kRefColumns =
    "SELECT e.asset_id AS reference_id,a.store_path AS reference_path,e.fingerprint AS reference_fingerprint,"
    "e.confirmed_size,e.confirmed_mtime_ns";
constexpr std::string_view kRefRows =
    " FROM external_assets e JOIN project_assets p ON p.asset_id=e.asset_id JOIN assets a ON a.id=e.asset_id "
    "WHERE p.project_id=?1";

// Reads columns 0 to 4 by position, so the order in kRefColumns must not change without this.
// Queries may append columns from index 5 on.
Result<RefFile> ref_file_from(const db::Row& r) {
  RefFile f;
  TRY_ASSIGN(f.asset_id, r.get_text(0));
  TRY_ASSIGN(f.store_path, r.get_opt_text(1));
  TRY_ASSIGN(f.fingerprint, r.get_text(2));
  TRY_ASSIGN(auto size, r.get_opt_i64(3));
  TRY_ASSIGN(auto mtime, r.get_opt_i64(4));
  // A stamp counts only with both halves present; otherwise the reference has no confirmation and
  // its file is read in full.
  if (size && mtime) f.confirmed = FileStamp{*size, *mtime};
  return f;
}

// A stamp vouched for by a read that matched the fingerprint.
struct Confirmation {
  std::string asset_id;
  std::string fingerprint;
  FileStamp stamp;
};

// Missing without a regular file; available when the file keeps the stamp
// last confirmed and can be read, or when its content (read in full, as
// resolving the reference would) matches; changed otherwise.
std::string_view reference_status(const RefFile& r, std::vector<Confirmation>& confirmed) {
  if (!r.store_path) return "missing";
  const std::string& path = *r.store_path;
  std::optional<FileStamp> now = regular_file_stamp(path);
  if (!now) return "missing";
  // The cheap path: an equal stamp spares the full read. The access check is needed because a
  // file's stamp can be read even when its content cannot.
  if (r.confirmed && *now == *r.confirmed && ::access(path.c_str(), R_OK) == 0) return "available";
  auto canonical = check_external_image(path);
  if (!canonical) return "changed";
  auto read = stamped_fingerprint(*canonical);
  if (!read || read->fingerprint != r.fingerprint) return "changed";
  // Reached when the content matches but the stamp did not, for example after a file was touched
  // without being edited. Only a stamp that differs from the stored one is queued.
  if (read->stamp && read->stamp != r.confirmed) confirmed.push_back({r.asset_id, r.fingerprint, *read->stamp});
  return "available";
}

// The stamps reads vouched for, so the next listing trusts those files.
Status record_confirmations(db::DbState& db, const std::vector<Confirmation>& confirmed) {
  if (confirmed.empty()) return {};
  // A relocation's closed gate only leaves the next listing its reads.
  auto pass = db.write_pass();
  if (!pass) return {};
  auto conn = db.lock();
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn.conn()));
  for (const Confirmation& c : confirmed) {
    // Only while the fingerprint is still the one the read matched.
    TRY(conn->execute(
        "UPDATE external_assets SET confirmed_size=?3,confirmed_mtime_ns=?4 WHERE asset_id=?1 AND fingerprint=?2",
        c.asset_id, c.fingerprint, c.stamp.size, c.stamp.mtime_ns));
  }
  return tx.commit();
}

}  // namespace

Result<std::vector<ReferenceEntry>> list_references(db::DbState& db, std::string_view project_id) {
  struct Listed {
    RefFile file;
    AssetRecord asset;
  };
  // The rows are gathered in an inner scope so the read connection is given back before the files
  // are examined and before record_confirmations locks the database.
  std::vector<Listed> rows;
  {
    // The asset's fields are read by name, after the reference's own.
    static const std::string sql = std::string(kRefColumns) + ",a.*" + std::string(kRefRows);
    auto conn = db::read(db);
    TRY_ASSIGN(db::Statement st, conn->prepare_cached(sql));
    TRY(st.bind_all(project_id));
    TRY_ASSIGN(rows, st.query_map([](db::Row r) -> Result<Listed> {
      Listed l;
      TRY_ASSIGN(l.file, ref_file_from(r));
      TRY_ASSIGN(l.asset, library::asset_from_row(r));
      return l;
    }));
  }
  std::vector<ReferenceEntry> out;
  out.reserve(rows.size());
  std::vector<Confirmation> confirmed;
  for (Listed& r : rows) {
    std::string status(reference_status(r.file, confirmed));
    out.push_back(ReferenceEntry{std::move(r.asset), std::move(status)});
  }
  TRY(record_confirmations(db, confirmed));
  return out;
}

void ReferencesPage::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("entries", entries);
  w.field("count", count);
  w.field("missing", missing);
  w.field("changed", changed);
  w.end_object();
}

namespace {

// A reference as the list orders it.
struct KeyedRef {
  // Holds what reference_status needs, plus the sort key worked out once per row so that sorting
  // compares ready strings.
  RefFile file;
  std::string name_key;
};
using KeyedRefs = std::shared_ptr<const std::vector<KeyedRef>>;

// The rows of the project last paged, kept while the database has not
// moved: paging through the list reads them once, and only the files'
// states each time. Reading them again touches every asset's row.
struct KeptRefs {
  // Only compared, never dereferenced: it tells one open database from another.
  const db::DbState* db = nullptr;
  std::string project_id;
  std::uint64_t generation = 0;
  KeyedRefs rows;
};
// Guards g_kept. The rows themselves are immutable and shared, so a caller may go on using its
// list after another call has replaced the kept one.
std::mutex g_kept_mutex;
KeptRefs g_kept;

// The references' rows with their assets' names. An asset indexed from
// outside is read from the index of those assets once it is built; one that
// is not (an import of the same file may have taken it over) from its row.
constexpr std::string_view kRefIndex = "lumenarch_aux_assets_external";
// SQLite keeps the written order of CROSS JOIN, so the project's own rows drive the query. INDEXED
// BY makes preparing the statement fail if the index is absent, hence the readiness check in
// keyed_refs.
constexpr std::string_view kIndexedRefRows =
    " FROM project_assets p CROSS JOIN external_assets e CROSS JOIN assets a INDEXED BY lumenarch_aux_assets_external "
    "WHERE p.project_id=?1 AND e.asset_id=p.asset_id AND a.id=e.asset_id AND a.source='external'";
// The complement of the query above: NOT EXISTS drops the assets that the index covers, so joining
// the two with UNION ALL lists no reference twice.
constexpr std::string_view kUnindexedRefRows =
    " FROM project_assets p CROSS JOIN external_assets e CROSS JOIN assets a "
    "WHERE p.project_id=?1 AND e.asset_id=p.asset_id AND a.id=e.asset_id AND NOT EXISTS(SELECT 1 FROM assets x "
    "INDEXED BY lumenarch_aux_assets_external WHERE x.id=e.asset_id AND x.source='external')";

// Returns the kept rows if database, project and generation all match, otherwise reads them and
// replaces the kept set. Just one project is kept at a time.
Result<KeyedRefs> keyed_refs(db::DbState& db, std::string_view project_id) {
  static const std::string plain_sql = std::string(kRefColumns) + ",a.name" + std::string(kRefRows);
  static const std::string indexed_sql = std::string(kRefColumns) + ",a.name" + std::string(kIndexedRefRows) +
                                         " UNION ALL " + std::string(kRefColumns) + ",a.name" +
                                         std::string(kUnindexedRefRows);
  auto conn = db::read(db);
  // The writer's own commits do not move its generation: nothing is kept then.
  std::optional<std::uint64_t> generation;
  if (!conn.is_writer()) {
    // The generation is taken before the rows are read. Should a change land in between, newer
    // rows carry an older number and the next call merely reads them again; the other order could
    // keep stale rows as current.
    TRY_ASSIGN(generation, conn->change_generation());
    std::lock_guard lock(g_kept_mutex);
    if (g_kept.db == &db && g_kept.project_id == project_id && g_kept.generation == *generation) return g_kept.rows;
  }
  TRY_ASSIGN(db::Statement st,
             conn->prepare_cached(db::aux::ready(conn.conn(), kRefIndex) ? indexed_sql : plain_sql));
  // Both halves of the union use ?1, so a single binding serves the whole statement.
  TRY(st.bind_all(project_id));
  TRY_ASSIGN(std::vector<KeyedRef> rows, st.query_map([](db::Row r) -> Result<KeyedRef> {
    KeyedRef k;
    TRY_ASSIGN(k.file, ref_file_from(r));
    TRY_ASSIGN(std::string name, r.get_text(5));
    k.name_key = base::name_sort_key(name);
    return k;
  }));
  auto kept = std::make_shared<const std::vector<KeyedRef>>(std::move(rows));
  if (generation) {
    std::lock_guard lock(g_kept_mutex);
    g_kept = KeptRefs{&db, std::string(project_id), *generation, kept};
  }
  return kept;
}

}  // namespace

// Checks the files of all the project's references on each call, whatever the page, because a
// file's state decides its position and the counts cover the whole list.
Result<ReferencesPage> list_references_page(db::DbState& db, std::string_view project_id, std::int64_t offset,
                                            std::int64_t limit) {
  // Every file's state orders the list; only the page's assets are read whole.
  TRY_ASSIGN(KeyedRefs rows, keyed_refs(db, project_id));
  struct Ranked {
    // Points into the vector owned by `rows`, which must therefore live until the page is built.
    const KeyedRef* ref;
    int rank;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(rows->size());
  ReferencesPage page;
  std::vector<Confirmation> confirmed;
  for (const KeyedRef& k : *rows) {
    const std::string_view status = reference_status(k.file, confirmed);
    // The rank is both the first sort key and the index into kStatus below, so the two must keep
    // the same order.
    const int rank = status == "missing" ? 0 : status == "changed" ? 1 : 2;
    page.missing += rank == 0;
    page.changed += rank == 1;
    ranked.push_back({&k, rank});
  }
  TRY(record_confirmations(db, confirmed));
  // The id settles equal names. The sort is not stable, and without a final key two assets of the
  // same name could swap places between pages.
  std::ranges::sort(ranked, [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.ref->name_key != b.ref->name_key) return a.ref->name_key < b.ref->name_key;
    return a.ref->file.asset_id < b.ref->file.asset_id;
  });
  page.count = static_cast<std::int64_t>(ranked.size());
  // With 10 references, offset 8 and limit 5, first is 8 and end is 8 + min(5, 2) = 10. Taking the
  // minimum before adding keeps a huge limit from overflowing, and an offset past the end gives an
  // empty page.
  const std::int64_t first = std::clamp<std::int64_t>(offset, 0, page.count);
  const std::int64_t end = limit < 0 ? page.count : first + std::min(limit, page.count - first);
  static constexpr std::string_view kStatus[] = {"missing", "changed", "available"};
  // Opened only after the confirmations are written, since a read connection can turn out to be
  // the writer that record_confirmations locks.
  auto conn = db::read(db);
  for (std::int64_t i = first; i < end; ++i) {
    const Ranked& r = ranked[static_cast<std::size_t>(i)];
    TRY_ASSIGN(auto asset, library::get_asset_locked(conn.conn(), r.ref->file.asset_id));
    // Deleted since the rows were read: the page is one shorter.
    if (!asset) continue;
    page.entries.push_back(ReferenceEntry{std::move(*asset), std::string(kStatus[r.rank])});
  }
  return page;
}

// Without accept_changes the file must have the stored fingerprint, so only its location may
// change. With it, new content is taken over under the same asset id.
Result<AssetRecord> update_external(const library::LibraryPaths& paths, db::DbState& db, std::string_view asset_id,
                                    const stdfs::path& path, bool accept_changes) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  TRY_ASSIGN(Measured m, measure(paths, path, "重新定位请选择库外原图片", HeaderMessage::Bare));
  {
    auto conn = db.lock();
    TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn.conn()));
    TRY_ASSIGN(std::string stored,
               conn->query_row("SELECT fingerprint FROM external_assets WHERE asset_id=?1",
                               [](db::Row r) { return r.get_text(0); }, asset_id));
    if (!accept_changes && stored != m.fingerprint) {
      return fail(AppError::other("图片内容与原引用不同，请选择原图片；修改后的图片需使用「更新引用」"));
    }
    // A path belongs to one asset. Paths already listed for this asset are left out of the test,
    // so updating a file in place passes.
    TRY_ASSIGN(bool taken,
               conn->query_row("SELECT EXISTS(SELECT 1 FROM external_asset_paths WHERE path=?1 AND asset_id<>?2)",
                               [](db::Row r) { return r.get_bool(0); }, m.path_text, asset_id));
    if (taken) return fail(AppError::other("该路径已用于其他素材引用"));
    // The analyses were made from the old picture, so they go when the content differs; a pure
    // relocation keeps them.
    if (accept_changes && stored != m.fingerprint) {
      TRY(conn->execute("DELETE FROM analyses WHERE asset_id=?1", asset_id));
    }
    TRY(conn->execute(
        "UPDATE external_assets SET fingerprint=?2,confirmed_size=?3,confirmed_mtime_ns=?4 WHERE asset_id=?1",
        asset_id, m.fingerprint, stamp_size(m.stamp), stamp_mtime(m.stamp)));
    // The path may already be listed for this asset, hence OR IGNORE. Earlier paths are kept, so
    // index_external still finds this asset through them.
    TRY(conn->execute("INSERT OR IGNORE INTO external_asset_paths(asset_id,path) VALUES(?1,?2)", asset_id,
                      m.path_text));
    TRY_ASSIGN(std::int64_t size, size_of(m.canonical));
    TRY(conn->execute(
        "UPDATE assets SET origin_path=?2,store_path=?2,thumb_path=?3,size=?4,width=?5,height=?6 WHERE id=?1",
        asset_id, m.path_text, m.preview, size, static_cast<std::int64_t>(m.dims.width),
        static_cast<std::int64_t>(m.dims.height)));
    TRY(tx.commit());
  }
  TRY_ASSIGN(auto asset, library::get_asset(db, asset_id));
  if (!asset) return fail(AppError::other("引用不存在"));
  return std::move(*asset);
}

namespace {

// Shared by the two checks in copy_into_library that find the reference or the bytes no longer as
// they were at the start.
constexpr std::string_view kCopyRaced = "引用或原文件已变化，请重试复制";

// Copies all bytes of `from` into the open, new `fd` and syncs them.
Status copy_bytes_synced(const stdfs::path& from, int fd) {
  // Works in 64 KiB blocks until a read returns 0. A read interrupted by a signal is repeated, and
  // only the n bytes actually read are written.
  TRY_ASSIGN(base::fs::UniqueFd in, base::fs::open_regular(from));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::fs::io_error());
    }
    if (n == 0) break;
    TRY(base::fs::write_all(fd, std::string_view(buf.data(), static_cast<std::size_t>(n))));
  }
  // Syncing comes before the database is pointed at the copy, so a committed asset does not depend
  // on bytes still waiting in memory.
  if (::fsync(fd) != 0) return fail(base::fs::io_error());
  return {};
}

}  // namespace

// Copies first and switches the database row last, so until the commit the asset still refers to
// the outside file and a failure leaves it external.
Result<AssetRecord> copy_into_library(const library::LibraryPaths& paths, db::DbState& db, std::string_view asset_id) {
  TRY_ASSIGN(bool external, is_external_asset(db, asset_id));
  if (!external) {
    TRY_ASSIGN(auto asset, library::get_asset(db, asset_id));
    if (!asset) return fail(AppError::other("素材不存在"));
    return std::move(*asset);
  }
  TRY_ASSIGN(auto asset, library::get_asset(db, asset_id));
  if (!asset) return fail(AppError::other("引用不存在"));
  if (!asset->store_path) return fail(AppError::other("原文件不可用"));
  const std::string outside = *asset->store_path;
  TRY(resolve_reference_paths({outside}, db));
  std::string expected;
  {
    auto conn = db.lock();
    // The fingerprint at the start is what the finished copy must match. The lock is dropped for
    // the copying, so the row is checked again later.
    TRY_ASSIGN(expected, conn->query_row("SELECT fingerprint FROM external_assets WHERE asset_id=?1",
                                         [](db::Row r) { return r.get_text(0); }, asset_id));
  }

  // The copy writes library files: it holds a pass from the first byte on.
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  std::string ext = asset->ext && !asset->ext->empty() ? *asset->ext : std::string("png");
  stdfs::path target = ingest::dated_store_path(paths.images, asset_id, ext);
  TRY(base::fs::create_dir_all(target.parent_path()));
  // Creation must be exclusive: the cleanup below unlinks the target, which is right only for a
  // file this call made itself.
  TRY_ASSIGN(base::fs::UniqueFd out, base::fs::create_exclusive(target));
  stdfs::path thumb = library::thumbnail_path(paths.thumbnails, asset_id);

  // Gathers the steps that can fail once the target exists, so a single place removes the files.
  // Its lock and transaction end with it, before the cleanup runs.
  auto finish = [&]() -> Status {
    TRY(copy_bytes_synced(outside, out.get()));
    out.reset();
    TRY(resolve_reference_paths({outside}, db));
    TRY(media::thumb::thumbnail_from_file(target, thumb));
    auto conn = db.lock();
    TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn.conn()));
    // update_external may have moved the reference or accepted new content during the copy; either
    // makes this false and the copy is given up.
    TRY_ASSIGN(bool same,
               conn->query_row("SELECT EXISTS(SELECT 1 FROM external_assets e JOIN assets a ON a.id=e.asset_id "
                               "WHERE a.id=?1 AND a.store_path=?2 AND e.fingerprint=?3)",
                               [](db::Row r) { return r.get_bool(0); }, asset_id, outside, expected));
    if (!same) return fail(AppError::other(std::string(kCopyRaced)));
    // Fingerprints the copy, not the source, so a file that changed while it was being read is
    // caught as well.
    TRY_ASSIGN(std::string copied, file_fingerprint(target));
    if (copied != expected) return fail(AppError::other(std::string(kCopyRaced)));
    // The external row goes first: while it exists the hiding trigger keeps
    // the asset hidden.
    TRY(conn->execute("DELETE FROM external_assets WHERE asset_id=?1", asset_id));
    TRY(conn->execute(
        "UPDATE assets SET store_path=?2,thumb_path=?3,source='imported',library_hidden=0 WHERE id=?1", asset_id,
        base::utf8::from_lossy(target.string()), base::utf8::from_lossy(thumb.string())));
    return tx.commit();
  };
  // Covers every failure in finish, a failed commit included. The thumbnail may not exist yet; the
  // result of unlink is ignored.
  if (Status done = finish(); !done) {
    out.reset();
    ::unlink(target.c_str());
    ::unlink(thumb.c_str());
    return fail(std::move(done).error());
  }
  TRY_ASSIGN(auto copied, library::get_asset(db, asset_id));
  if (!copied) return fail(AppError::other("素材不存在"));
  return std::move(*copied);
}

}  // namespace lumenarch::core::external
