#include "core/tools/tool_paths.hpp"

#include <dirent.h>

#include <cstdlib>

#include "base/fs.hpp"
#include "base/path_search.hpp"
#include "base/utf8.hpp"

namespace lumenarch::core::tools {

namespace utf8 = base::utf8;
namespace path_search = base::path_search;

namespace {

// HOME when it is set. An empty HOME would make every derived folder relative
// to whatever the working folder happens to be, so it counts as unset.
std::optional<stdfs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return stdfs::path(home);
}

// Found programs are handed on as text.
stdfs::path as_text_path(const stdfs::path& p) { return stdfs::path(utf8::from_lossy(p.native())); }

std::optional<stdfs::path> from_override(const char* var) {
  const char* v = std::getenv(var);
  if (!v) return std::nullopt;
  const std::string_view value(v);
  if (!utf8::is_valid(value) || utf8::is_blank(value)) return std::nullopt;
  return stdfs::path(std::string(value));  // as given, not trimmed, not checked
}

std::optional<stdfs::path> installed_codex() {
  const auto data = app_data_dir();
  if (!data) return std::nullopt;
  const stdfs::path vendor = *data / "codex-cli" / "vendor";
  DIR* d = ::opendir(vendor.c_str());
  if (!d) return std::nullopt;
  std::optional<stdfs::path> found;
  // The listing's own order decides between several installed copies.
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const stdfs::path candidate = vendor / name / "bin" / "codex";
    if (base::fs::is_regular_file(candidate)) {
      found = candidate;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::optional<stdfs::path> search_env_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  return find_in_path(path, name);
}

}  // namespace

std::optional<stdfs::path> app_data_dir() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / std::string(kAppIdentifier);
}

std::optional<stdfs::path> find_in_dirs(const std::vector<stdfs::path>& dirs, std::string_view name) {
  return path_search::find_in_dirs(dirs, name, path_search::Match::RegularFile);
}

std::optional<stdfs::path> find_in_path(std::string_view path_value, std::string_view name) {
  // An empty entry would name the working folder; a tool found there would
  // change with every working folder it is later started in.
  return path_search::find_in_path(path_value, name, path_search::EmptyEntry::Skip, path_search::Match::RegularFile);
}

std::optional<stdfs::path> find_codex_binary() {
  if (auto p = from_override("LUMENARCH_CODEX_BINARY")) return p;
  if (auto p = installed_codex()) return as_text_path(*p);
  if (auto p = search_env_path("codex")) return as_text_path(*p);
  std::vector<stdfs::path> dirs = {"/opt/homebrew/bin", "/usr/local/bin"};
  if (const auto home = home_dir()) {
    dirs.push_back(*home / ".local" / "bin");
    dirs.push_back(*home / ".volta" / "bin");
    dirs.push_back(*home / ".local" / "share" / "pnpm");
  }
  if (auto p = find_in_dirs(dirs, "codex")) return as_text_path(*p);
  return std::nullopt;
}

CodexCommand codex_command() {
  CodexCommand cmd;
  const auto found = find_codex_binary();
  cmd.program = found ? found->string() : std::string("codex");
  return cmd;
}

std::optional<stdfs::path> find_dreamina_binary() {
  if (auto p = from_override("LUMENARCH_DREAMINA_BINARY")) return p;
  if (const auto home = home_dir()) {
    const stdfs::path local = *home / ".local" / "bin" / "dreamina";
    if (base::fs::is_regular_file(local)) return as_text_path(local);
  }
  if (auto p = search_env_path("dreamina")) return as_text_path(*p);
  return std::nullopt;
}

}  // namespace lumenarch::core::tools
