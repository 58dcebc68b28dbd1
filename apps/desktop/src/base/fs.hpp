#pragma once
// File helpers that keep files whole and never replace what must not be
// replaced. Every failure is AppError::Io with the system's errno.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::base::fs {

namespace stdfs = std::filesystem;

// An owned file descriptor, closed when the object goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An Io error for `err` (errno by default).
AppError io_error(int err);
AppError io_error();

// Whether a final symbolic link is followed when a file is opened.
enum class FinalLink { Follow, Refuse };

// The refusal of anything but a regular file (pipe, socket, device).
inline constexpr std::string_view kNotRegularFile = "不是普通文件，已拒绝读取";

// Opens an existing file for reading. The open never waits (a pipe without a
// writer, a device), and anything but a regular file is refused on the open
// descriptor before a byte is read: a folder with EISDIR, others with
// kNotRegularFile. Refuse fails on a final link with ELOOP.
Result<UniqueFd> open_regular(const stdfs::path& path, FinalLink link = FinalLink::Follow);

// The whole content of a regular file (opened with open_regular).
Result<std::string> read_file(const stdfs::path& path);

// Writes the whole file under a temporary name in the same folder, flushes it
// to disk and renames it over `path`, so readers see the old or the new
// content, never a part. `mode` sets the permission bits of the new file
// (default 0666 before the umask). The temporary file is removed on failure.
Status write_atomic(const stdfs::path& path, std::string_view bytes,
                    std::optional<mode_t> mode = std::nullopt);

// Renames `from` to `to` unless `to` exists; a taken target fails with EEXIST
// and both files stay as they were. Uses renameat2(RENAME_NOREPLACE); where the
// file system does not support it, link + unlink (same guarantee for files).
Status rename_noreplace(const stdfs::path& from, const stdfs::path& to);

// Creates a new file that must not exist yet (O_CREAT | O_EXCL) and returns
// it open for writing.
Result<UniqueFd> create_exclusive(const stdfs::path& path, mode_t mode = 0666);
// Creates a new file with `bytes`; EEXIST when the name is taken. A partly
// written file is removed again.
Status write_new_file(const stdfs::path& path, std::string_view bytes, mode_t mode = 0666);

// Writes all of `bytes` to `fd` (retrying short writes and EINTR).
Status write_all(int fd, std::string_view bytes);

enum class CopyMode { Replace, NoReplace };
// Copies the content and permission bits of `from`. Replace goes through a
// temporary file and a rename; NoReplace fails with EEXIST when `to` exists.
Status copy_file(const stdfs::path& from, const stdfs::path& to, CopyMode mode = CopyMode::Replace);

// Creates the folder and its missing parents. Every folder it makes is
// private (0700): the program's folders hold the library and sign-ins.
Status create_dir_all(const stdfs::path& path);

// Creates the folder (as create_dir_all) and narrows an existing one that
// group or others may use to 0700. The bits it had when it was narrowed,
// none when it was private already.
Result<std::optional<mode_t>> make_private_dir(const stdfs::path& path);

// A regular file or a link to one; false when nothing readable is there.
bool is_regular_file(const stdfs::path& path);
// The same, and this process may execute it.
bool is_executable_file(const stdfs::path& path);

// The components of a path as a path reader sees them: a leading "/" is one
// component, empty components and "." after the first component are dropped,
// ".." is kept (no symbolic links are resolved). "a//b/./c/" -> {"a","b","c"}.
std::vector<std::string> components(const stdfs::path& path);
// Equal component by component ("/a/b/" equals "/a//b").
bool same_path(const stdfs::path& a, const stdfs::path& b);
// Orders paths component by component, components compared as byte strings;
// a path that is a prefix of another comes first ("/a/b" < "/a/b/c" < "/a/b0").
int compare_paths(const stdfs::path& a, const stdfs::path& b);
// `path` is `root` or lies below it, compared component by component
// ("/lib/root2" is not inside "/lib/root").
bool is_inside(const stdfs::path& path, const stdfs::path& root);

struct WalkEntry {
  stdfs::path path;
  int depth = 0;           // 1 for the root's own entries
  bool is_dir = false;     // after following links when the walk follows them
  bool is_file = false;
  bool is_symlink = false; // the entry itself is a link
  bool revisit = false;    // a folder seen before (a link loop); not entered
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};

enum class WalkAction { Continue, SkipDir, Stop };

struct WalkOptions {
  bool follow_links = true;               // descend into linked folders
  std::optional<int> max_depth;           // 1 = only the root's entries
  // Called for folders that cannot be read below the root; the walk goes on.
  std::function<void(const stdfs::path&, const AppError&)> on_error;
};

// Visits everything below `root` in depth-first order, entries of a folder in
// byte order of their names. A folder already visited (same device and inode)
// is reported but not entered again, so link loops end. Fails when `root`
// itself cannot be read.
Status walk(const stdfs::path& root, const WalkOptions& options,
            const std::function<WalkAction(const WalkEntry&)>& visit);

}  // namespace lumenarch::base::fs
