/*
 * Locates a working ffprobe and remembers it. resolve_ffprobe asks the cache first, then an
 * override, and otherwise walks an ordered list of folders; either way a candidate is made
 * canonical and must pass verify_ffprobe before it is stored. The surroundings come in as a
 * LookupEnv, so the search itself reads no environment variables. The mutex is held just while the
 * path is read or stored, so threads may search at the same time, and the first store decides what
 * all of them get.
 */
#include "media/tools.hpp"

#include <cstdlib>

#include "base/fs.hpp"
#include "base/path_search.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace lumenarch::media::tools {
namespace {

namespace stdfs = std::filesystem;
constexpr const char* kName = "ffprobe";
constexpr const char* kFfprobeVar = "LUMENARCH_FFPROBE_BINARY";
// A tool that hangs on -version is as unusable as one that fails.
constexpr std::chrono::seconds kVersionLimit{30};

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string system_text(const AppError& e) {
  if (const IoError* io = e.io_error()) return io->display();
  return e.has_source() ? e.display() : e.message();
}

}  // namespace

std::optional<stdfs::path> tool_env_override(Tool tool) {
  const auto v = env_value(tool == Tool::Ffmpeg ? "LUMENARCH_FFMPEG_BINARY" : kFfprobeVar);
  // An empty value counts as unset; otherwise the lookup would stop at an empty override path
  // instead of searching the folders.
  if (!v || v->empty()) return std::nullopt;
  return stdfs::path(*v);
}

void push_search_dir(std::vector<stdfs::path>& dirs, const stdfs::path& dir) {
  // A relative folder would make the result depend on the working directory. A duplicate keeps its
  // earlier place, and with it its priority.
  if (!dir.is_absolute()) return;
  for (const auto& d : dirs) {
    if (base::fs::same_path(d, dir)) return;
  }
  dirs.push_back(dir);
}

std::string cannot_start_message(const stdfs::path& path, const std::string& system_error) {
  return std::string(kName) + " 已定位但无法启动：" + path.string() + base::utf8::parenthesized(system_error);
}

Status verify_ffprobe(const stdfs::path& candidate) {
  base::process::Command cmd(candidate.string(), {"-version"});
  auto out = base::process::run(cmd, kVersionLimit);
  if (!out) return fail(AppError::media(cannot_start_message(candidate, system_text(out.error()))));
  if (!out->status.success()) {
    return fail(AppError::media(std::string(kName) + " 已定位但运行失败：" + candidate.string() + "（退出状态 " +
                                out->status.describe() + "）"));
  }
  const std::string text = base::utf8::from_lossy(out->stdout_data);
  const std::string expected = std::string(kName) + " version ";
  // On output shorter than the prefix, compare sees fewer characters and reports a difference, so
  // short or empty output is refused too.
  if (text.compare(0, expected.size(), expected) != 0) {
    return fail(AppError::media(std::string(kName) + " 返回了无法识别的版本信息：" + candidate.string()));
  }
  return {};
}

LookupEnv LookupEnv::from_process() {
  LookupEnv e;
  e.ffprobe_override = tool_env_override(Tool::Ffprobe);
  e.ffmpeg_override = tool_env_override(Tool::Ffmpeg);
  e.path_var = env_value("PATH");
  e.home = env_value("HOME");
  std::error_code ec;
  const stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  // Failing to read the link just leaves program_dir empty; the other places are still searched.
  if (!ec) e.program_dir = exe.parent_path();
  return e;
}

std::optional<stdfs::path> FfprobeCache::get() const {
  std::lock_guard lock(mu_);
  return path_;
}

stdfs::path FfprobeCache::store(const stdfs::path& p) {
  std::lock_guard lock(mu_);
  // A thread that lost the race gets the winner's path back, not its own.
  if (!path_) path_ = p;
  return *path_;
}

FfprobeCache& process_cache() {
  static FfprobeCache cache;
  return cache;
}

Result<stdfs::path> resolve_ffprobe() { return resolve_ffprobe(LookupEnv::from_process(), process_cache()); }

Result<stdfs::path> resolve_ffprobe(const LookupEnv& env, FfprobeCache& cache) {
  // A filled cache wins over whatever `env` says, so a changed override has no effect after the
  // first success.
  if (auto cached = cache.get()) return *cached;

  // A set override is final: any failure here is returned, with no fallback to the folders.
  if (env.ffprobe_override) {
    std::error_code ec;
    const stdfs::path canonical = stdfs::canonical(*env.ffprobe_override, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      return fail(AppError::media(std::string(kFfprobeVar) + " 指定的 " + kName + " 路径不存在：" +
                                  env.ffprobe_override->string()));
    }
    if (ec) {
      return fail(AppError::media(cannot_start_message(*env.ffprobe_override, IoError::from_errno(ec.value()).display())));
    }
    TRY(verify_ffprobe(canonical));
    return cache.store(canonical);
  }

  std::vector<stdfs::path> dirs;
  if (env.program_dir) {
    push_search_dir(dirs, *env.program_dir);
    push_search_dir(dirs, *env.program_dir / "binaries");
  }
  if (env.ffmpeg_override && env.ffmpeg_override->has_parent_path()) {
    push_search_dir(dirs, env.ffmpeg_override->parent_path());
  }
  if (env.path_var) {
    for (const auto& dir : base::path_search::split(*env.path_var, base::path_search::EmptyEntry::Skip))
      push_search_dir(dirs, dir);
  }
  push_search_dir(dirs, "/opt/homebrew/bin");
  push_search_dir(dirs, "/usr/local/bin");
  // An empty HOME gives the relative .local/bin, which push_search_dir drops.
  if (env.home) push_search_dir(dirs, stdfs::path(*env.home) / ".local" / "bin");

  // Keeps the error of the first candidate that exists but does not work. A later one that works
  // still wins; if none does, this error says more than "not found". Each candidate may take up to
  // kVersionLimit.
  std::optional<AppError> first_error;
  for (const auto& dir : dirs) {
    const stdfs::path candidate = dir / kName;
    if (!base::fs::is_regular_file(candidate)) continue;
    std::error_code ec;
    const stdfs::path canonical = stdfs::canonical(candidate, ec);
    if (ec) {
      if (!first_error) {
        first_error = AppError::media(cannot_start_message(candidate, IoError::from_errno(ec.value()).display()));
      }
      continue;
    }
    auto ok = verify_ffprobe(canonical);
    if (ok) return cache.store(canonical);
    if (!first_error) first_error = std::move(ok).error();
  }
  if (first_error) return fail(std::move(*first_error));
  return fail(AppError::media(std::string("应用未找到 ") + kName + "；已检查应用工具目录、PATH 和常见安装位置。这不代表本机未安装。请确认已有安装中的 " +
                              kName + " 路径（可通过 " + kFfprobeVar + " 指定）"));
}

}  // namespace lumenarch::media::tools
