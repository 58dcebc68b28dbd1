// The poster of a video asset: the stored one when its file is there, else
// one made now (or found at the asset's thumbnail path) and recorded.
#include "commands/library/video_poster.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "commands/frame.hpp"
#include "core/ingest/folder.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "media/probe.hpp"
#include "media/thumb.hpp"

namespace lumenarch::commands {

namespace fs = std::filesystem;

namespace {

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The last component of a path text, trailing slashes ignored; "." and ".."
// name no file.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

bool names_video(std::string_view path) {
  const auto ext = core::ingest::file_name_extension(last_component(path));
  if (!ext) return false;
  std::string lower = *ext;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return media::is_video_ext(lower);
}

struct PosterRow {
  std::string id;
  std::optional<std::string> thumb_path;
};

Result<std::optional<std::string>> poster_for(db::DbState& db, const fs::path& thumbnails,
                                              const std::string& source_path) {
  if (!names_video(source_path)) return std::optional<std::string>{};

  std::optional<PosterRow> row;
  {
    auto lock = db.lock();
    TRY_ASSIGN(db::Statement st, lock->prepare_cached("SELECT id, thumb_path FROM assets WHERE store_path = ?1 LIMIT 1"));
    TRY(st.bind_all(source_path));
    TRY_ASSIGN(auto rows, st.query_map([](db::Row r) -> Result<PosterRow> {
      TRY_ASSIGN(std::string id, r.get_text(0));
      TRY_ASSIGN(std::optional<std::string> thumb, r.get_opt_text(1));
      return PosterRow{std::move(id), std::move(thumb)};
    }));
    if (!rows.empty()) row = std::move(rows.front());
  }
  if (!row) return std::optional<std::string>{};
  if (row->thumb_path && regular_file_at(*row->thumb_path)) return row->thumb_path;

  // The poster file and its row are library writes. No lock while the frame
  // is extracted.
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  const fs::path poster = core::library::thumbnail_path(thumbnails, row->id);
  if (!regular_file_at(poster)) TRY(media::thumb::extract_video_poster(fs::path(source_path), poster));

  const std::string poster_text = base::utf8::from_lossy(poster.native());
  std::int64_t changed = 0;
  {
    auto lock = db.lock();
    TRY_ASSIGN(changed, lock->execute("UPDATE assets SET thumb_path = ?1 WHERE id = ?2 AND store_path = ?3",
                                      poster_text, row->id, source_path));
  }
  // The asset was deleted or moved meanwhile: nothing names the poster.
  if (changed != 1) return std::optional<std::string>{};
  return std::optional<std::string>(poster_text);
}

}  // namespace

void video_poster(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto source_path, f.args().required<std::string>("sourcePath"));
  std::move(f).run_default([db, thumbnails = paths->thumbnails, source_path = std::move(source_path)] {
    return poster_for(*db, thumbnails, source_path);
  });
}

}  // namespace lumenarch::commands
