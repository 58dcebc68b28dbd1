#include "shell/opener.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/vocabulary.hpp"

namespace lumenarch::shell {

namespace fs = std::filesystem;
namespace process = base::process;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = log_targets::kOpener;

fs::path absolute_of(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? fs::current_path() / path : abs;
}

IoError io_error_of(const AppError& e) {
  if (const IoError* io = e.io_error()) return *io;
  return IoError::custom(e.display());
}

// Starts `program` with `args` and waits for its exit. The child's output
// goes nowhere: an application it launches may inherit the streams and keep
// them open for as long as it runs, and nothing here reads them.
std::expected<process::ExitStatus, IoError> run_quiet(std::string program, std::vector<std::string> args,
                                                      std::optional<std::chrono::milliseconds> timeout) {
  process::Command cmd(std::move(program), std::move(args));
  cmd.stdout_mode = process::Stdio::Null;
  cmd.stderr_mode = process::Stdio::Null;
  auto out = process::run(cmd, timeout);
  if (!out) return std::unexpected(io_error_of(out.error()));
  return out->status;
}

// xdg-open ends with a non-zero status when nothing on the desktop would
// take the target (no file manager, no program for the type): the caller
// says so, instead of a request that silently came to nothing.
OpenResult xdg_open(const std::string& target, std::string_view refused) {
  auto status = run_quiet("xdg-open", {target}, std::nullopt);
  if (!status) return std::unexpected(std::move(status).error());
  if (!status->success()) {
    log::debug(kTarget, "xdg-open refused: {}", status->describe());
    return std::unexpected(IoError::custom(std::string(refused)));
  }
  return {};
}

// True when a file manager took the request.
bool show_items_over_dbus(const fs::path& absolute) {
  auto status = run_quiet("dbus-send",
                          {"--session", "--print-reply", "--reply-timeout=5000",
                           "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(absolute),
                           "string:"},
                          10s);
  if (!status) {
    log::debug(kTarget, "dbus-send not started: {}", status.error().display());
    return false;
  }
  if (!status->success()) log::debug(kTarget, "ShowItems refused: {}", status->describe());
  return status->success();
}

}  // namespace

std::string file_uri(const fs::path& absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute_path.string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

OpenResult SystemOpener::open(const fs::path& path) {
  return xdg_open(absolute_of(path).string(), "没有能打开它的程序");
}

OpenResult SystemOpener::open_url(const std::string& url) {
  if (url.starts_with("-")) return std::unexpected(IoError::custom("an address must not begin with -"));
  return xdg_open(url, "没有能打开这个地址的程序");
}

OpenResult SystemOpener::reveal(const fs::path& path) {
  fs::path abs = absolute_of(path);
  if (show_items_over_dbus(abs)) return {};
  fs::path parent = abs.parent_path();
  return xdg_open((parent.empty() ? abs : parent).string(), "没有文件管理器响应");
}

OpenResult RecordingOpener::open(const fs::path& path) { return record(false, path); }

OpenResult RecordingOpener::reveal(const fs::path& path) { return record(true, path); }

OpenResult RecordingOpener::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  requests_.push_back({false, {}, url});
  if (failure_) return std::unexpected(*failure_);
  return {};
}

OpenResult RecordingOpener::record(bool reveal, const fs::path& path) {
  std::lock_guard lock(mutex_);
  requests_.push_back({reveal, path});
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void RecordingOpener::set_failure(std::optional<IoError> failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

std::vector<RecordingOpener::Request> RecordingOpener::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace lumenarch::shell
