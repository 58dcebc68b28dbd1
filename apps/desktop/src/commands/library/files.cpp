// Rename, reveal and open: the user's own name for an asset (and its stored
// files after it), and the stored files shown in the file manager or opened
// with their default application through the shell's opener.
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/vocabulary.hpp"
#include "commands/library/assets.hpp"
#include "commands/frame.hpp"
#include "core/library/asset_edit.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"
#include "shell/platform.hpp"

namespace lumenarch::commands {

namespace lib = core::library;

namespace library {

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

}  // namespace library

namespace {

struct OriginAndStore {
  std::optional<std::string> origin_path;
  std::optional<std::string> store_path;
};

Result<OriginAndStore> read_origin_and_store(db::DbState& db, const std::string& id) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st, lock->prepare_cached("SELECT origin_path, store_path FROM assets WHERE id = ?1"));
  TRY(st.bind_all(id));
  TRY_ASSIGN(bool found, st.step());
  OriginAndStore out;
  if (!found) return out;
  TRY_ASSIGN(out.origin_path, st.row().get_opt_text(0));
  TRY_ASSIGN(out.store_path, st.row().get_opt_text(1));
  return out;
}

bool status_readable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void rename_asset(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto id, f.args().required<std::string>("id"));
  FRAME_TRY(f, auto new_name, f.args().required<std::string>("newName"));
  json::Object payload;
  payload.insert_or_assign("id", json::Value(id));
  std::move(f).run_default(
      [db, id = std::move(id), new_name = std::move(new_name)] { return lib::rename_asset(*db, id, new_name); },
      emit_after(events::kAssetsChanged, json::Value(std::move(payload))));
}

// The wait for the opener runs on the blocking pool with the rest of the
// work: the opener may sit in a child process for a while, and the
// runtime's few worker threads must not.
void reveal_asset_folder(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto id, f.args().required<std::string>("id"));
  shell::Opener& opener = f.app().platform().opener();
  std::move(f).run_default([db, id = std::move(id), &opener]() -> Status {
    TRY_ASSIGN(OriginAndStore paths, read_origin_and_store(*db, id));
    for (const auto* candidate : {&paths.origin_path, &paths.store_path}) {
      if (*candidate && status_readable(**candidate)) {
        return library::open_with_system(opener, **candidate, true);
      }
    }
    return fail(AppError::not_found(fmt::format("asset 文件: {}", id)));
  });
}

namespace {

void open_or_reveal(shell::CommandCall call, bool reveal) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto path, f.args().required<std::string>("path"));
  shell::Opener& opener = f.app().platform().opener();
  std::move(f).run_default([path = std::move(path), reveal, &opener]() -> Status {
    TRY(library::require_existing_file(path));
    return library::open_with_system(opener, path, reveal);
  });
}

}  // namespace

void open_path_with_system(shell::CommandCall call) { open_or_reveal(std::move(call), false); }

void reveal_path_in_explorer(shell::CommandCall call) { open_or_reveal(std::move(call), true); }

}  // namespace lumenarch::commands
