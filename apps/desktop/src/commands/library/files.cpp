// Rename, reveal and open: the user's own name for an asset (and its stored
// files after it), and the stored files shown in the file manager or opened
// with their default application through the shell's opener.
#include "commands/library/files.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/vocabulary.hpp"
#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "core/library/asset_edit.hpp"
#include "core/library/assets.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"
#include "shell/platform.hpp"

namespace lumenarch::commands::library {

namespace lib = core::library;

Result<std::string> require_existing_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(AppError::other(fmt::format("文件不存在: {}", path)));
  }
  return path;
}

Status open_with_system(shell::Opener& opener, const std::string& path, bool reveal) {
  // Absolute, so the path can never be taken for an option.
  const std::string_view action = reveal ? "定位文件" : "打开文件";
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return fail(AppError::other(fmt::format("{}失败: {}", action, IoError::from_errno(ec.value()).display())));
  auto done = reveal ? opener.reveal(abs) : opener.open(abs);
  if (!done) return fail(AppError::other(fmt::format("{}失败: {}", action, done.error().display())));
  return {};
}

const ArgsInfo& RenameAssetArgs::args() {
  using A = RenameAssetArgs;
  static const ArgsInfo info = args_info<A>({required<&A::id>("id"), required<&A::new_name>("newName")});
  return info;
}

namespace {

bool status_readable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void rename_asset(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<RenameAssetArgs>());
  json::Object payload;
  payload.insert_or_assign("id", json::Value(a.id));
  std::move(f).run([db, a = std::move(a)] { return lib::rename_asset(*db, a.id, a.new_name); }, write_json,
                   emit_after(events::kAssetsChanged, json::Value(std::move(payload))));
}

// The wait for the opener runs on the blocking pool with the rest of the
// work: the opener may sit in a child process for a while, and the
// runtime's few worker threads must not.
void reveal_asset_folder(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<IdArgs>());
  shell::Opener& opener = f.app().platform().opener();
  std::move(f).run([db, a = std::move(a), &opener]() -> Status {
    TRY_ASSIGN(lib::AssetFilePaths paths, lib::get_asset_file_paths(*db, a.id));
    for (const auto* candidate : {&paths.origin_path, &paths.store_path}) {
      if (*candidate && status_readable(**candidate)) {
        return open_with_system(opener, **candidate, true);
      }
    }
    return fail(AppError::not_found(fmt::format("asset 文件: {}", a.id)));
  });
}

namespace {

void open_or_reveal(shell::CommandCall call, bool reveal) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<PathArgs>());
  shell::Opener& opener = f.app().platform().opener();
  std::move(f).run([a = std::move(a), reveal, &opener]() -> Status {
    TRY(require_existing_file(a.path));
    return open_with_system(opener, a.path, reveal);
  });
}

}  // namespace

void open_path_with_system(shell::CommandCall call) { open_or_reveal(std::move(call), false); }

void reveal_path_in_explorer(shell::CommandCall call) { open_or_reveal(std::move(call), true); }

}  // namespace lumenarch::commands::library
