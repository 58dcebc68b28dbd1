#pragma once
// The import journal: before an import writes its stored copy and thumbnail
// it records their names in a small file of its own beside the database, and
// drops that file once the asset's row names them. A process killed between
// the two leaves the entry behind; the next start removes exactly the files
// of entries whose asset never got its row, and nothing else.
//
// Each import has its own entry, so imports running side by side never share
// or wait for one.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::ingest {

// The journal's folder under the library root.
inline constexpr std::string_view kImportJournalFolder = "import-journal";

// One import's entry, from its recording until the import commits or gives
// up. Dropped without committed(), the import failed: the files it names are
// removed with the entry.
class PendingImport {
 public:
  PendingImport() = default;
  PendingImport(PendingImport&& o) noexcept;
  PendingImport& operator=(PendingImport&& o) noexcept;
  PendingImport(const PendingImport&) = delete;
  PendingImport& operator=(const PendingImport&) = delete;
  ~PendingImport();

  // The asset's row names the files now: the entry goes, the files stay.
  void committed();

 private:
  friend Result<PendingImport> begin_import(const library::LibraryPaths&, std::string_view,
                                            std::vector<std::filesystem::path>);
  void abandon();

  std::filesystem::path entry_;  // empty: nothing recorded
  std::vector<std::filesystem::path> files_;
};

// Records that the import of asset `id` is about to write `files`. Refused
// when one of them exists already: whatever stands there later was written
// by this import.
Result<PendingImport> begin_import(const library::LibraryPaths& paths, std::string_view id,
                                   std::vector<std::filesystem::path> files);

// At start, before anything imports: every entry whose asset has no row has
// its files removed, when they are files of the library's store that no row
// names and no link leads to; then every entry goes. Answers the number of
// files removed.
Result<std::size_t> recover_imports(db::DbState& db, const library::LibraryPaths& paths);

}  // namespace lumenarch::core::ingest
