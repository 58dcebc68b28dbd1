#include "shell/opener.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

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

// Starts `program` with `args` and waits for its exit within `limit`, past
// which its process group is killed. The child's output
// goes nowhere: an application it launches may inherit the streams and keep
// them open for as long as it runs, and nothing here reads them.
std::expected<process::ExitStatus, IoError> run_quiet(std::string program, std::vector<std::string> args,
                                                      std::chrono::milliseconds limit) {
  process::Command cmd(std::move(program), std::move(args));
  cmd.stdout_mode = process::Stdio::Null;
  cmd.stderr_mode = process::Stdio::Null;
  auto out = process::run(cmd, limit);
  if (!out) return std::unexpected(io_error_of(out.error()));
  return out->status;
}

// A launcher still running at the limit is taken as having started the
// program: where no desktop environment is detected xdg-open runs the viewer
// in the foreground and ends only when the person closes it, so killing its
// group would close what they are looking at. It is left to run, and a
// thread of its own reaps it when it ends, so no pool thread waits for it
// and no zombie stays.
void reap_when_it_ends(process::Child child) {
  std::thread([child = std::move(child)]() mutable {
    if (auto st = child.wait(); !st) log::debug(kTarget, "launcher not reaped: {}", st.error().display());
  }).detach();
}

// xdg-open ends with a non-zero status when nothing on the desktop would
// take the target (no file manager, no program for the type): the caller
// says so, instead of a request that silently came to nothing. The child's
// output goes nowhere: an application it launches may inherit the streams
// and keep them open for as long as it runs, and nothing here reads them.
OpenResult xdg_open(const std::string& launcher, const std::string& target, std::string_view refused,
                    std::chrono::milliseconds limit) {
  process::Command cmd(launcher, {target});
  cmd.stdout_mode = process::Stdio::Null;
  cmd.stderr_mode = process::Stdio::Null;
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected(io_error_of(child.error()));
  auto status = child->wait_for(limit);
  if (!status) return std::unexpected(io_error_of(status.error()));
  if (!*status) {
    log::debug(kTarget, "{} still running after {} ms, left to run", launcher, limit.count());
    reap_when_it_ends(std::move(*child));
    return {};
  }
  if (!(*status)->success()) {
    log::debug(kTarget, "{} refused: {}", launcher, (*status)->describe());
    return std::unexpected(IoError::custom(std::string(refused)));
  }
  return {};
}

// The main loop's launch, waited for within `limit`. Not begun by then (the
// loop is busy or has ended), the request is given up; begun but not
// answered, the launch is on its way and taken as made.
OpenResult gio_open(const std::string& uri, std::string_view refused, std::chrono::milliseconds limit) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable changed;
    bool begun = false;
    bool given_up = false;
    std::optional<std::optional<std::string>> answer;
  };
  auto wait = std::make_shared<Wait>();
  desktop_launch_uri(
      uri,
      [wait] {
        std::lock_guard lock(wait->mutex);
        wait->begun = !wait->given_up;
        return wait->begun;
      },
      [wait](std::optional<std::string> error) {
        std::lock_guard lock(wait->mutex);
        wait->answer = std::move(error);
        wait->changed.notify_all();
      });
  std::unique_lock lock(wait->mutex);
  if (!wait->changed.wait_for(lock, limit, [&] { return wait->answer.has_value(); })) {
    if (wait->begun) {
      log::debug(kTarget, "no answer of the launch within {} ms, taken as made", limit.count());
      return {};
    }
    wait->given_up = true;
    return std::unexpected(IoError::custom("桌面没有及时响应"));
  }
  if (*wait->answer) {
    log::debug(kTarget, "no handler: {}", **wait->answer);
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

OpenResult SystemOpener::launch(const std::string& target, const std::string& uri, std::string_view refused) const {
  if (options_.desktop_loop) return gio_open(uri, refused, options_.launch_limit);
  return xdg_open(options_.launcher, target, refused, options_.launch_limit);
}

OpenResult SystemOpener::open(const fs::path& path) {
  const fs::path abs = absolute_of(path);
  return launch(abs.string(), file_uri(abs), "没有能打开它的程序");
}

OpenResult SystemOpener::open_url(const std::string& url) {
  if (url.starts_with("-")) return std::unexpected(IoError::custom("an address must not begin with -"));
  return launch(url, url, "没有能打开这个地址的程序");
}

OpenResult SystemOpener::reveal(const fs::path& path) {
  fs::path abs = absolute_of(path);
  if (show_items_over_dbus(abs)) return {};
  fs::path parent = abs.parent_path();
  const fs::path folder = parent.empty() ? abs : parent;
  return launch(folder.string(), file_uri(folder), "没有文件管理器响应");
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
