// The path facility: lexical path operations and the base folders.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/facilities/facilities.hpp"
#include "commands/frame.hpp"
#include "shell/shell.hpp"

namespace lumenarch::app::facilities {
namespace {

namespace stdfs = std::filesystem;
using commands::ArgsInfo;
using commands::args_info;
using commands::Frame;
using commands::optional;
using commands::required;
using commands::required_path;

struct OnePath {
  std::string path;
  static const ArgsInfo& args();
};
const ArgsInfo& OnePath::args() {
  static const ArgsInfo info = args_info<OnePath>({required_path<&OnePath::path>("path")});
  return info;
}

struct BaseNameArgs {
  std::string path;
  std::optional<std::string> ext;
  static const ArgsInfo& args();
};
const ArgsInfo& BaseNameArgs::args() {
  static const ArgsInfo info = args_info<BaseNameArgs>(
      {required_path<&BaseNameArgs::path>("path"), optional<&BaseNameArgs::ext>("ext")});
  return info;
}

struct PathsArgs {
  std::vector<std::string> paths;
  static const ArgsInfo& args();
};
const ArgsInfo& PathsArgs::args() {
  static const ArgsInfo info = args_info<PathsArgs>({required_path<&PathsArgs::paths>("paths")});
  return info;
}

struct DirectoryArgs {
  std::string directory;
  std::optional<std::string> path;
  static const ArgsInfo& args();
};
const ArgsInfo& DirectoryArgs::args() {
  static const ArgsInfo info = args_info<DirectoryArgs>(
      {required<&DirectoryArgs::directory>("directory"), commands::optional_path<&DirectoryArgs::path>("path")});
  return info;
}

// "." and empty components dropped, ".." taking the one before it (never
// above the root); no trailing separator.
std::string normalized(const std::string& path) {
  // Works on the text alone, so nothing has to exist: "/a/./b/../c/" becomes "/a/c/", and the loop
  // below takes the last slash. Its size test keeps the root "/" whole.
  stdfs::path n = stdfs::path(path).lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // Only an empty input arrives here empty; "a/.." has already become ".".
  return s.empty() ? "." : s;
}

std::string home() {
  const char* h = std::getenv("HOME");
  // An unset and an empty HOME both come out as "", which the caller reports as not set.
  return h ? h : "";
}

template <class T>
void answer(Frame& f, const T& value) {
  // Consumes the frame although it is passed as a plain reference, so a handler must not use `f`
  // after calling this.
  std::move(f).answer(value);
}

}  // namespace

void path_base_name(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<BaseNameArgs>());
  // Normalised first because filename() of "/a/b/" is empty, while that of "/a/b" is "b". The root
  // leaves an empty name and is refused below.
  std::string name = stdfs::path(normalized(a.path)).filename().string();
  if (name.empty() || name == "." || name == "..") return f.fail("the path has no final name: " + a.path);
  // The suffix is compared as plain text, dot included: "report.txt" with ".txt" gives "report",
  // with "txt" it gives "report.". The name must be longer than the suffix, so a file called
  // ".txt" keeps its name.
  if (a.ext && !a.ext->empty() && name.size() > a.ext->size() && name.ends_with(*a.ext))
    name.resize(name.size() - a.ext->size());
  answer(f, name);
}

void path_directory_name(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<OnePath>());
  stdfs::path p(normalized(a.path));
  // "a" has no parent at all. The root needs its own test because its parent_path() is itself.
  // "/a" passes and answers "/".
  if (!p.has_parent_path() || p == p.root_path()) return f.fail("the path has no parent folder: " + a.path);
  answer(f, p.parent_path().string());
}

void path_extension(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<OnePath>());
  std::string ext = stdfs::path(normalized(a.path)).extension().string();
  // extension() includes the dot, so a size below 2 means none or a bare dot: "a." and ".profile"
  // both fail. "a.tar.gz" answers "gz".
  if (ext.size() < 2) return f.fail("the path has no extension: " + a.path);
  answer(f, ext.substr(1));
}

void path_is_absolute(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<OnePath>());
  answer(f, stdfs::path(a.path).is_absolute());
}

void path_join(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<PathsArgs>());
  // Appending an absolute path replaces what came before, so "a", "/b", "c" give "/b/c". With no
  // paths, or only empty ones, the answer is ".".
  stdfs::path joined;
  for (const std::string& p : a.paths)
    if (!p.empty()) joined /= p;
  answer(f, normalized(joined.string()));
}

void path_normalize(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<OnePath>());
  answer(f, normalized(a.path));
}

// Against the working folder, as the program's own paths are.
void path_resolve(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<PathsArgs>());
  std::error_code ec;
  // The starting point for the parts: from "/w", the parts "a" and "../b" give "/w/b". An absolute
  // part discards the working folder and everything before it.
  stdfs::path out = stdfs::current_path(ec);
  if (ec) return f.fail("the working folder is not available: " + ec.message());
  for (const std::string& p : a.paths)
    if (!p.empty()) out /= p;
  answer(f, normalized(out.string()));
}

void path_resolve_directory(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<DirectoryArgs>());
  shell::App& app = f.app();
  // Each known kind below either sets `base` or leaves it empty with the reason in `error`, which
  // the shared failure message quotes. A new kind has to keep to that.
  std::optional<stdfs::path> base;
  std::string error;
  auto from_app_data = [&]() -> std::optional<stdfs::path> {
    auto dir = app.app_data_dir();
    if (!dir) {
      error = dir.error().display();
      return std::nullopt;
    }
    return *dir;
  };
  // Turns a platform folder lookup into the same form: the path, or none with `error` filled in.
  auto from_folder = [&](shell::FolderResult r) -> std::optional<stdfs::path> {
    if (!r) {
      error = r.error();
      return std::nullopt;
    }
    return *r;
  };
  // The program keeps its configuration, data and logs in one app data
  // folder, so every app-owned kind resolves there.
  const std::string& d = a.directory;
  if (d == "appData" || d == "appConfig" || d == "appLocalData" || d == "appLog") base = from_app_data();
  else if (d == "appCache") {
    // On failure from_app_data has already set `error`, so no else is needed. The path is only
    // composed; the "cache" folder is not created here.
    if (auto dir = from_app_data()) base = *dir / "cache";
  } else if (d == "home") {
    if (home().empty()) error = "HOME is not set";
    else base = stdfs::path(home());
  } else if (d == "temp") base = stdfs::temp_directory_path();
  else if (d == "document") base = from_folder(app.platform().documents().documents_dir());
  else if (d == "resource") base = from_folder(app.platform().resources().resource_dir());
  else return f.fail("unknown base folder: " + d);
  if (!base) return f.fail("the base folder " + d + " is not available: " + error);
  stdfs::path out = *base;
  if (a.path && !a.path->empty()) {
    // Appending an absolute path would replace the base folder, so it is refused before the
    // append.
    if (stdfs::path(*a.path).is_absolute()) return f.fail("the path must be relative to the base folder: " + *a.path);
    out /= *a.path;
  }
  answer(f, normalized(out.string()));
}

}  // namespace lumenarch::app::facilities
