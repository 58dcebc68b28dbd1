/*
 * Prepares and clears the profile folders the outside tools use under the app data folder.
 * Preparing the folders and removing the Codex sign-in both run the symbolic-link guard first and
 * stop when it fails, so nothing is created, written or deleted once a link has been found. Both
 * can be repeated: existing settings that already match are kept, and a sign-in file that is
 * already gone counts as removed.
 */
#include "core/tools/cli_credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"

namespace lumenarch::core::tools {

namespace fs = base::fs;

stdfs::path cli_profiles_dir(const stdfs::path& app_data_dir) { return app_data_dir / "cli-profiles"; }

stdfs::path codex_home(const stdfs::path& app_data_dir) { return cli_profiles_dir(app_data_dir) / "codex"; }

Status ensure_not_symlinks(const stdfs::path& app_data_dir) {
  const stdfs::path profiles = cli_profiles_dir(app_data_dir);
  const stdfs::path codex = profiles / "codex";
  const stdfs::path guarded[] = {profiles, codex, codex / "auth.json", codex / "config.toml",
                                 app_data_dir / "cli-runtime"};
  for (const auto& p : guarded) {
    // lstat describes the entry itself; stat would follow the link and report its target, so the
    // S_ISLNK test could not succeed.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;  // missing or unreadable: nothing to follow
    if (S_ISLNK(st.st_mode)) return fail(AppError::io_other(std::string(kSymlinkRefused)));
  }
  return {};
}

Status prepare_profiles(const stdfs::path& app_data_dir) {
  TRY(ensure_not_symlinks(app_data_dir));
  const stdfs::path profiles = cli_profiles_dir(app_data_dir);
  TRY(fs::create_dir_all(profiles / "codex"));
  TRY(fs::create_dir_all(profiles / "dreamina" / "AppData" / "Roaming"));
  TRY(fs::create_dir_all(profiles / "dreamina" / "AppData" / "Local"));

  const stdfs::path config = profiles / "codex" / "config.toml";
  const auto current = fs::read_file(config);
  // A failed read or any differing byte falls through to the write, so settings added by hand to
  // this file are replaced at the next preparation.
  if (current && *current == kCodexConfig) return {};
  // Written whole under a temporary name: the tool never reads half a file,
  // and a link planted after the guard is replaced, not followed.
  return fs::write_atomic(config, kCodexConfig);
}

Status remove_codex_auth(const stdfs::path& app_data_dir) {
  TRY(ensure_not_symlinks(app_data_dir));
  return remove_file_if_exists(codex_home(app_data_dir) / "auth.json");
}

Status remove_file_if_exists(const stdfs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(fs::io_error());
}

}  // namespace lumenarch::core::tools
