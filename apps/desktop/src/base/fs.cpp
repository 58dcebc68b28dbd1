/*
 * Wraps POSIX calls for reading, writing, copying and renaming files, making folders, comparing
 * paths and walking a folder tree. Failures come back as values: errno is turned into an AppError
 * before another call can change it. Reads by path pass through open_regular, and replacing writes
 * fill a temporary sibling before a rename publishes it. Descriptors live in UniqueFd, so an early
 * return closes them. The path comparisons all rest on components and never touch the disk.
 */
#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

#include "base/ids.hpp"

namespace lumenarch::base::fs {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // The source gives up its descriptor before the one held here is closed, so a single object owns
  // it afterwards.
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // close may change errno, so a caller that still needs the value must save it before a reset.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

AppError io_error(int err) { return AppError::io_errno(err); }
AppError io_error() { return AppError::io_errno(errno); }

namespace {

// Six random bytes give twelve hex digits, high half first: 0x3f becomes "3f".
std::string random_suffix() {
  std::array<std::uint8_t, 6> b{};
  ids::random_bytes(b);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out += hex[x >> 4];
    out += hex[x & 15];
  }
  return out;
}

// A hidden sibling name for a file about to be written whole.
stdfs::path temp_sibling(const stdfs::path& path) {
  // The temporary file must share the target's folder, because rename cannot move a file between
  // file systems.
  stdfs::path dir = path.parent_path();
  // Keep the name within NAME_MAX (255) however long the target's name is.
  std::string base = path.filename().string();
  // The longest result is 1 + 200 + 5 + 12 = 218 bytes. The cut counts bytes and may split a
  // multi-byte character, which does no harm in a throwaway name.
  if (base.size() > 200) base.resize(200);
  const std::string name = "." + base + ".tmp-" + random_suffix();
  return dir.empty() ? stdfs::path(name) : dir / name;
}

// Syncs the folder entry, so that a finished rename also survives a crash. It returns nothing,
// since the caller's file is already in place.
void fsync_dir_of(const stdfs::path& path) {
  stdfs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The data is already safe in the file; a folder that cannot be synced
  // (some file systems refuse) only weakens crash ordering.
  (void)::fsync(fd);
  ::close(fd);
}

Status close_checked(UniqueFd& fd) {
  // Released first, so the destructor cannot close the same number again. On Linux the descriptor
  // is gone even after EINTR; a retry could hit one that another thread has just opened, so EINTR
  // counts as success.
  const int raw = fd.release();
  if (::close(raw) != 0 && errno != EINTR) return fail(io_error());
  return {};
}

Status copy_fd(int in, int out) {
  bool use_range = true;
  for (;;) {
    if (use_range) {
      // Null offsets make the kernel advance both descriptors' own positions. The read loop below
      // can therefore take over in the middle of a file without losing or repeating bytes.
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
          errno == EPERM) {
        use_range = false;  // not supported here; nothing was copied by the failed call
        continue;
      }
      return fail(io_error());
    }
    char buf[1 << 16];
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error());
    }
    if (n == 0) return {};
    TRY(write_all(out, std::string_view(buf, static_cast<std::size_t>(n))));
  }
}

}  // namespace

Result<UniqueFd> open_regular(const stdfs::path& path, FinalLink link) {
  // O_NOCTTY keeps a terminal opened by mistake from becoming the controlling one.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return fail(io_error());
  struct stat st {};
  // The type is checked on the descriptor, not the path, so the file examined is the file read
  // even if the name is swapped meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(io_error());
  if (S_ISDIR(st.st_mode)) return fail(io_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(AppError::io_other(std::string(kNotRegularFile)));
  // Regular files ignore the flag; readers get the ordinary blocking descriptor.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(io_error());
  return fd;
}

Result<std::string> read_file(const stdfs::path& path) {
  TRY_ASSIGN(UniqueFd fd, open_regular(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_error());
  std::string out;
  // The size is only a hint for the allocation. The loop reads until end of file, so a file that
  // grows or reports size 0 is still read to its end.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error());
    }
    // After a short write only the rest is offered again: if 4 of 10 bytes were taken, the next
    // call gets 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_atomic(const stdfs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  const stdfs::path tmp = temp_sibling(path);
  // O_EXCL never opens an existing file. A failure here returns before the cleanup below, so a
  // file that belongs to someone else is not unlinked.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666)));
  if (!fd) return fail(io_error());
  // The steps are gathered in a lambda so that each failure, wherever it happens, ends in the one
  // cleanup below.
  auto body = [&]() -> Status {
    // An explicit mode is exact, not narrowed by the umask.
    if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(io_error());
    TRY(write_all(fd.get(), bytes));
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at incomplete content.
    if (::fsync(fd.get()) != 0) return fail(io_error());
    TRY(close_checked(fd));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(io_error());
    return {};
  };
  auto st = body();
  if (!st) {
    // Closing and unlinking may overwrite errno, so it is put back for callers that look at it.
    const int saved = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    errno = saved;
    return st;
  }
  fsync_dir_of(path);
  return {};
}

Status rename_noreplace(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // Only these two codes lead to the fallback. Others, EEXIST among them, are final answers.
  if (err != EINVAL && err != ENOSYS) return fail(io_error(err));
  // The file system has no RENAME_NOREPLACE: a hard link is created only when
  // the name is free, which gives the same guarantee for files.
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int link_err = errno;
    // A link that cannot be made for another reason (folders, no hard links)
    // leaves the original error the more telling one.
    if (link_err == EEXIST || link_err == ENOENT) return fail(io_error(link_err));
    return fail(io_error(err));
  }
  if (::unlink(from.c_str()) != 0) {
    // The old name could not be removed, so the new link is taken back and the file does not keep
    // two names. The error is saved first because that unlink may change errno.
    const int unlink_err = errno;
    ::unlink(to.c_str());
    return fail(io_error(unlink_err));
  }
  return {};
}

Result<UniqueFd> create_exclusive(const stdfs::path& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return fail(io_error());
  return fd;
}

// Cleanup can start only once create_exclusive has succeeded, so a file that already had this name
// is never removed.
Status write_new_file(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  TRY_ASSIGN(UniqueFd fd, create_exclusive(path, mode));
  auto st = write_all(fd.get(), bytes);
  if (st) st = close_checked(fd);
  if (!st) {
    fd.reset();
    ::unlink(path.c_str());
  }
  return st;
}

Status copy_file(const stdfs::path& from, const stdfs::path& to, CopyMode mode) {
  TRY_ASSIGN(UniqueFd in, open_regular(from));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(io_error());
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
  // 0644.
  const mode_t bits = st.st_mode & 07777;

  const stdfs::path target = mode == CopyMode::Replace ? temp_sibling(to) : to;
  // The copy stays private to the owner while it is incomplete. The source's bits are set by
  // fchmod after the content is written, unaffected by the umask.
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return fail(io_error());
  auto body = [&]() -> Status {
    TRY(copy_fd(in.get(), out.get()));
    if (::fchmod(out.get(), bits) != 0) return fail(io_error());
    TRY(close_checked(out));
    if (mode == CopyMode::Replace && ::rename(target.c_str(), to.c_str()) != 0)
      return fail(io_error());
    return {};
  };
  auto result = body();
  if (!result) {
    out.reset();
    ::unlink(target.c_str());
  }
  return result;
}

Status create_dir_all(const stdfs::path& path) {
  if (path.empty()) return fail(io_error(ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(io_error(EEXIST));
  }
  if (errno != ENOENT) return fail(io_error());
  const stdfs::path parent = path.parent_path();
  // Recursion ends at the first existing ancestor, or at "/", which is its own parent. For
  // "/a/b/c" with only "/a" present, "/a/b" is made first and then "/a/b/c".
  if (!parent.empty() && parent != path) TRY(create_dir_all(parent));
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  const int err = errno;
  // Made by someone else meanwhile, or a trailing "." / "..": a folder is fine.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(io_error(err));
}

Result<std::optional<mode_t>> make_private_dir(const stdfs::path& path) {
  TRY(create_dir_all(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(io_error());
  const mode_t bits = st.st_mode & 07777;
  // A mode of 0755 leaves 055 here, so the folder is narrowed and 0755 returned; 0700 leaves 0 and
  // yields no value.
  if ((bits & 077) == 0) return std::optional<mode_t>{};
  if (::chmod(path.c_str(), 0700) != 0) return fail(io_error());
  return std::optional<mode_t>(bits);
}

bool is_regular_file(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_executable_file(const stdfs::path& path) {
  // The type test comes first because folders usually carry execute bits too, where they mean
  // search permission.
  return base::fs::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> components(const stdfs::path& path) {
  const std::string& s = path.native();
  std::vector<std::string> out;
  std::size_t pos = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
    pos = 1;
  }
  // A trailing slash or an empty path produces one last empty part, which is dropped. "/a//b/"
  // gives {"/", "a", "b"}, and "" gives an empty list.
  while (pos <= s.size()) {
    std::size_t next = s.find('/', pos);
    if (next == std::string::npos) next = s.size();
    const std::string_view part(s.data() + pos, next - pos);
    // "." counts only as the first component of a relative path ("./a").
    if (!part.empty() && !(part == "." && !(out.empty() && pos == 0))) out.emplace_back(part);
    pos = next + 1;
  }
  return out;
}

bool same_path(const stdfs::path& a, const stdfs::path& b) { return components(a) == components(b); }

// The first differing component decides. "/a/b/c" sorts before "/a/b-1" because "b" is less than
// "b-1", while a plain byte comparison would put '-' before '/' and reverse them.
int compare_paths(const stdfs::path& a, const stdfs::path& b) {
  const auto x = components(a);
  const auto y = components(b);
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = x[i].compare(y[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

bool is_inside(const stdfs::path& path, const stdfs::path& root) {
  const auto p = components(path);
  const auto r = components(root);
  // The length test must come first, as std::equal would otherwise read past the end of p. An
  // empty root contains every path.
  return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

namespace {

// Holds the state of one walk. The options and visitor are references and must outlive it, and the
// visited set is shared by all levels of the recursion.
struct Walker {
  const WalkOptions& options;
  const std::function<WalkAction(const WalkEntry&)>& visit;
  std::set<std::pair<dev_t, ino_t>> visited;

  // Returns false when the visitor asked to stop.
  bool dir(const stdfs::path& path, int depth) {
    DIR* d = ::opendir(path.c_str());
    if (!d) {
      report(path, io_error());
      return true;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because storing a name may set it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    const int read_err = errno;
    ::closedir(d);
    // Names read before the error are still visited. The folder is already closed here, so deep
    // trees do not pile up open descriptors.
    if (read_err != 0) report(path, io_error(read_err));
    std::sort(names.begin(), names.end());

    for (const auto& name : names) {
      WalkEntry entry;
      entry.path = path / name;
      entry.depth = depth;
      struct stat st {};
      if (::lstat(entry.path.c_str(), &st) != 0) {
        report(entry.path, io_error());
        continue;
      }
      entry.is_symlink = S_ISLNK(st.st_mode);
      if (entry.is_symlink && options.follow_links) {
        struct stat target {};
        // A dangling link stays a link with neither kind.
        if (::stat(entry.path.c_str(), &target) == 0) st = target;
      }
      const bool followable = !entry.is_symlink || options.follow_links;
      entry.is_dir = followable && S_ISDIR(st.st_mode);
      entry.is_file = followable && S_ISREG(st.st_mode);
      entry.dev = st.st_dev;
      entry.ino = st.st_ino;
      entry.size = static_cast<std::uint64_t>(st.st_size);
      // Whole milliseconds: 2 s and 345678901 ns give 2345.
      entry.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      // Recorded before the visitor decides, so a folder it skips also counts as seen and is not
      // entered through a later link.
      if (entry.is_dir) entry.revisit = !visited.insert({st.st_dev, st.st_ino}).second;

      const WalkAction action = visit(entry);
      if (action == WalkAction::Stop) return false;
      if (action == WalkAction::SkipDir || !entry.is_dir || entry.revisit) continue;
      // With a limit of 1, entries at depth 1 are visited but none of their folders is entered.
      if (options.max_depth && depth >= *options.max_depth) continue;
      if (!dir(entry.path, depth + 1)) return false;
    }
    return true;
  }

  void report(const stdfs::path& path, const AppError& err) {
    if (options.on_error) options.on_error(path, err);
  }
};

}  // namespace

Status walk(const stdfs::path& root, const WalkOptions& options,
            const std::function<WalkAction(const WalkEntry&)>& visit) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return fail(io_error());
  if (!S_ISDIR(st.st_mode)) return fail(io_error(ENOTDIR));
  // Walker::dir only reports an unreadable folder and carries on, so the root is opened once here
  // to turn that case into a failure.
  DIR* probe = ::opendir(root.c_str());
  if (!probe) return fail(io_error());
  ::closedir(probe);
  if (options.max_depth && *options.max_depth < 1) return {};
  Walker w{options, visit, {}};
  // The root is entered beforehand, so a link back to it shows up as a revisit.
  w.visited.insert({st.st_dev, st.st_ino});
  // The result is dropped on purpose: a walk stopped by its visitor still succeeds.
  w.dir(root, 1);
  return {};
}

}  // namespace lumenarch::base::fs
