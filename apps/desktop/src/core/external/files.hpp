#pragma once
// Files indexed where they lie outside the library: the external test and the
// stored-file operations used when a library asset is renamed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::external {

// Whether the asset has an external_assets row; takes the database lock.
Result<bool> is_external_asset(db::DbState& db, std::string_view asset_id);

// The path a stored file takes when its asset is renamed to `new_name` (a
// file-name stem): the same folder, `new_name` and the old extension. When
// that name is taken by another file, `new_name`, "_" and the first 6
// characters of the id; when that is taken too, longer id prefixes and then
// a counter. The result is the stored path itself or a name where nothing
// exists, so a move to it never replaces another file. The name is cut at a
// character so that name, suffix and extension fit 255 bytes. A failure to
// look at a name (other than nothing being there) ends the search with it;
// after a bounded number of counters the search fails with EEXIST.
Result<std::filesystem::path> rename_target_path(const std::filesystem::path& stored,
                                                 std::string_view new_name, std::string_view asset_id);

// Moves `source` to `target` without replacing anything at `target`: a
// no-replace rename, else (another file system) an exclusive copy and the
// removal of the source. The copy's error is reported, or the removal's, in
// which case the copy is taken away again so the source stays the one file.
Status move_file(const std::filesystem::path& source, const std::filesystem::path& target);


// ---- The model shared by the external-file commands and reference readers.

// The fixed messages of external files.
inline constexpr std::string_view kUnavailable = "原图片不可用，请检查文件权限或重新定位";
inline constexpr std::string_view kUnsupported = "请选择 PNG、JPEG、WebP、GIF 或 BMP 图片";
inline constexpr std::string_view kChangedSinceIndexed =
    "外部参考图已修改，请先在本机文件浏览器的「外部引用」中确认更新";

// SHA-256 of the whole file as 64 lower-case hexadecimal digits.
Result<std::string> file_fingerprint(const std::filesystem::path& path);

// A file's size and modification time. A file whose stamp is the one it had
// when its content last matched the fingerprint is trusted unread, as its
// preview is; a rewrite that keeps both is not seen until a full read.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// How much older than a read a file's time must be for the read to vouch
// for it: coarse file-system clocks (FAT's two seconds) give a rewrite in
// the same tick the same time.
inline constexpr std::int64_t kStampSettleNs = 2'000'000'000;

// The stamp of the regular file at `path` (links followed); none when no
// regular file can be seen there.
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path);

// The fingerprint with the stamp the file kept from before the read to
// after it; no stamp when it moved meanwhile or is too new to vouch for.
struct StampedFingerprint {
  std::string fingerprint;
  std::optional<FileStamp> stamp;
};
Result<StampedFingerprint> stamped_fingerprint(const std::filesystem::path& path);

// png, jpg, jpeg, gif, bmp or webp, ASCII case-insensitive; an extension
// that is not valid UTF-8 is unsupported.
bool is_supported_image_ext(const std::filesystem::path& path);

// The canonical path of a regular file of a supported format.
Result<std::filesystem::path> check_external_image(const std::filesystem::path& path);

// The preview of an outside image in external-previews under the library
// root, made when no regular file of its name exists yet; its path as text.
Result<std::string> external_preview(const std::filesystem::path& library_root,
                                     const std::filesystem::path& path);

// The store paths of all external assets.
Result<std::vector<std::string>> list_external_store_paths(db::DbState& db);

// Maps reference paths to the paths that may be read now, one per input; a
// registered outside file must still match its fingerprint.
Result<std::vector<std::string>> resolve_reference_paths(const std::vector<std::string>& paths,
                                                         db::DbState& db);

}  // namespace lumenarch::core::external
