// Image data URLs: the content of an image file for the interface, which
// names the file by path. The command is also a gate: only files inside the
// library folder, or the registered store paths of external assets, are read.
#include "commands/library/data_url.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "core/external/files.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "media/probe.hpp"

namespace lumenarch::commands::library {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMediaTypes = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
}};

std::string os_text(int err) { return IoError::from_errno(err).display(); }

// Component by component, so "/lib-other" is not under "/lib".
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<std::string> read_all(int fd) {
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno());
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

Result<std::string> data_url_of(db::DbState& db, const fs::path& root, const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(AppError::other(fmt::format("文件不存在: {}", path)));
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(AppError::other(fmt::format("读取路径失败: {}", os_text(ec.value()))));
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(AppError::other(fmt::format("素材库根不可用: {}", os_text(ec.value()))));

  if (!lies_under(canonical, canonical_root)) {
    const std::string text = base::utf8::from_lossy(canonical.string());
    TRY_ASSIGN(std::vector<std::string> external, core::external::list_external_store_paths(db));
    if (std::find(external.begin(), external.end(), text) == external.end()) {
      return fail(AppError::other(fmt::format("只允许读取库内图片或已登记的外部引用: {}", path)));
    }
    // Only the check matters; the canonical path is what is read.
    TRY(core::external::resolve_reference_paths(std::vector<std::string>{text}, db));
  }

  // The extension is checked once the file is open and before its content
  // is read, so a large file of another kind is never loaded. A folder
  // answers the error its read would give, as before; a pipe or device is
  // refused without waiting on it.
  TRY_ASSIGN(base::fs::UniqueFd fd, base::fs::open_regular(canonical, base::fs::FinalLink::Refuse));
  const std::string ext = media::probe::extension_of(canonical);
  auto type = std::find_if(kMediaTypes.begin(), kMediaTypes.end(), [&](const auto& t) { return t.first == ext; });
  if (type == kMediaTypes.end()) return fail(AppError::other(fmt::format("不支持的图片格式: {}", ext)));
  TRY_ASSIGN(std::string bytes, read_all(fd.get()));
  return fmt::format("data:{};base64,{}", type->second, base::base64::encode(bytes));
}

}  // namespace

void read_image_data_url(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<PathArgs>());
  std::move(f).run([db, root = paths->root, a = std::move(a)] { return data_url_of(*db, root, a.path); });
}

}  // namespace lumenarch::commands::library
