/*
 * Keeps one small JSON entry on disk for each running import, naming the files it may write, so
 * that a failed or killed import leaves none behind. begin_import writes the entry and hands back
 * a PendingImport that owns it; committed() drops the entry alone, while destruction without it
 * removes the files too. recover_imports reads the entries a dead process left and asks the assets
 * table which files are still unclaimed. It must run before new imports begin, since a live entry
 * without its row looks the same as an abandoned one.
 */
#include "core/ingest/import_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "core/project_deletion/paths.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace lumenarch::core::ingest {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = log_targets::kIngest;

// The reading side of what begin_import writes field by field: the keys "id" and "files" must stay
// the same in both.
struct Entry {
  std::string id;
  std::vector<std::string> files;
  static const json::RecordInfo& json_record();
};

const json::RecordInfo& Entry::json_record() {
  static const auto info = json::record<Entry>("ImportJournalEntry", json::Unknown::Ignore, {
      json::required<&Entry::id>("id"),
      json::required_path<&Entry::files>("files"),
  });
  return info;
}

fs::path journal_folder(const library::LibraryPaths& paths) { return paths.root / kImportJournalFolder; }

void remove_files(const std::vector<fs::path>& files) {
  for (const fs::path& f : files) {
    // ENOENT is expected here, as an import can fail before it wrote its copy or thumbnail.
    if (::unlink(f.c_str()) != 0 && errno != ENOENT)
      log::warn(kTarget, "could not remove {} of a failed import: {}", base::utf8::from_lossy(f.native()),
                AppError::io_errno().display());
  }
}

// Whether `file` of an unfinished import may go: a file of the store or of
// the thumbnails (no link on the way) that no row names.
Result<bool> removable(db::DbState& db, const library::LibraryPaths& paths, const fs::path& file) {
  auto guarded = project_deletion::guard_deletable_file(paths.root, file);
  if (!guarded) {
    const IoError* io = guarded.error().io_error();
    if (io && io->code == ENOENT) return false;  // never written
    log::warn(kTarget, "left {} named by an unfinished import: {}", base::utf8::from_lossy(file.native()),
              guarded.error().display());
    return false;
  }
  auto conn = db.lock();
  // A path counts as named in any of the three columns, so a file that another asset keeps as its
  // origin stays as well.
  TRY_ASSIGN(bool named, conn->query_row(
                             "SELECT EXISTS(SELECT 1 FROM assets WHERE store_path = ?1 OR thumb_path = ?1 "
                             "OR origin_path = ?1)",
                             [](db::Row r) { return r.get_bool(0); }, file.string()));
  return !named;
}

}  // namespace

// Emptying the source's entry_ is what disarms it; its destructor would otherwise delete files
// that now belong to this object.
PendingImport::PendingImport(PendingImport&& o) noexcept
    : entry_(std::exchange(o.entry_, {})), files_(std::move(o.files_)) {}

PendingImport& PendingImport::operator=(PendingImport&& o) noexcept {
  if (this != &o) {
    // The import held until now was never committed, so its files go before the new ones are taken
    // over.
    abandon();
    entry_ = std::exchange(o.entry_, {});
    files_ = std::move(o.files_);
  }
  return *this;
}

PendingImport::~PendingImport() { abandon(); }

// Call only once the row is in the database. If the unlink fails, the next recovery finds the row
// and drops the entry without touching the files.
void PendingImport::committed() {
  if (entry_.empty()) return;
  ::unlink(entry_.c_str());
  entry_.clear();
  files_.clear();
}

void PendingImport::abandon() {
  if (entry_.empty()) return;
  // Files go before the entry: a process killed in between still leaves their names for
  // recover_imports.
  remove_files(files_);
  ::unlink(entry_.c_str());
  entry_.clear();
  files_.clear();
}

Result<PendingImport> begin_import(const library::LibraryPaths& paths, std::string_view id,
                                   std::vector<fs::path> files) {
  for (const fs::path& f : files) {
    struct stat st;
    // lstat also sees a dangling link. An existing file must be refused, because abandon() would
    // later delete it as this import's own.
    if (::lstat(f.c_str(), &st) == 0) return fail(base::fs::io_error(EEXIST));
  }
  std::string text;
  {
    json::Writer w(text);
    w.begin_object();
    w.field("id", std::string(id));
    w.key("files");
    w.begin_array();
    for (const fs::path& f : files) w.write(f.string());
    w.end_array();
    w.end_object();
  }
  const fs::path folder = journal_folder(paths);
  TRY(base::fs::create_dir_all(folder));
  const fs::path entry = folder / fmt::format("{}.json", id);
  TRY(base::fs::write_new_file(entry, text, 0600));
  PendingImport p;
  p.entry_ = entry;
  p.files_ = std::move(files);
  return p;
}

Result<std::size_t> recover_imports(db::DbState& db, const library::LibraryPaths& paths) {
  const fs::path folder = journal_folder(paths);
  std::error_code ec;
  // symlink_status does not follow a link, so a link in the folder's place counts as no journal.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return std::size_t{0};
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".json" && e.is_regular_file(ec)) entries.push_back(e.path());
  }
  if (ec) return fail(AppError::io_errno(ec.value()));

  std::size_t removed = 0;
  for (const fs::path& entry_path : entries) {
    // An entry cut short was being written when the process ended, before
    // any file of its import.
    auto text = base::fs::read_file(entry_path);
    auto entry = text ? json::from_text<Entry>(*text) : json::ReadResult<Entry>(json::read_error("unreadable"));
    if (entry) {
      bool has_row = false;
      {
        auto conn = db.lock();
        // A failed query returns before the entry is unlinked, so the next start can try it again.
        TRY_ASSIGN(has_row, conn->query_row("SELECT EXISTS(SELECT 1 FROM assets WHERE id = ?1)",
                                            [](db::Row r) { return r.get_bool(0); }, entry->id));
      }
      if (!has_row) {
        for (const std::string& f : entry->files) {
          TRY_ASSIGN(bool go, removable(db, paths, fs::path(f)));
          // Counts real removals only: with the copy written but the thumbnail not, an entry of
          // two files adds 1.
          if (go && ::unlink(f.c_str()) == 0) ++removed;
        }
      }
    }
    ::unlink(entry_path.c_str());
  }
  if (removed > 0) log::info(kTarget, "removed {} files of imports that never finished", removed);
  return removed;
}

}  // namespace lumenarch::core::ingest
