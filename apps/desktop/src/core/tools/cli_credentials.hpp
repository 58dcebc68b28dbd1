#pragma once
// The outside tools' private profile folders inside the app data folder, and
// the guard that none of their paths is a symbolic link (a link could point
// the tools' sign-in files anywhere).

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::core::tools {

namespace stdfs = std::filesystem;

// "cli_auth_credentials_store = \"file\"\n": keeps the Codex sign-in in its home.
inline constexpr std::string_view kCodexConfig = "cli_auth_credentials_store = \"file\"\n";
inline constexpr std::string_view kSymlinkRefused = "CLI profile must not be a symbolic link";

stdfs::path cli_profiles_dir(const stdfs::path& app_data_dir);  // <app data>/cli-profiles
stdfs::path codex_home(const stdfs::path& app_data_dir);        // <app data>/cli-profiles/codex

// Fails (Io, "CLI profile must not be a symbolic link") when cli-profiles,
// cli-profiles/codex, its auth.json or config.toml, or cli-runtime is a link.
Status ensure_not_symlinks(const stdfs::path& app_data_dir);

// The start-up preparation: the symbolic-link guard, the profile folders
// (cli-profiles/codex, cli-profiles/dreamina/AppData/{Roaming,Local}), and
// config.toml with exactly kCodexConfig (left untouched when it holds it).
Status prepare_profiles(const stdfs::path& app_data_dir);

// The guard, then removal of cli-profiles/codex/auth.json (missing is fine).
Status remove_codex_auth(const stdfs::path& app_data_dir);

// Removes one file; a missing file is success.
Status remove_file_if_exists(const stdfs::path& path);

}  // namespace lumenarch::core::tools
