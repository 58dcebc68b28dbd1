/*
 * Turns dialog requests into zenity command lines, runs them as child processes and reads the exit
 * status and output back as paths, a cancel or a failure. Saving and opening both go through
 * choose, while a message is started detached and its outcome ignored. The recording form starts
 * no process: it notes each request and gives the answer or failure set beforehand, with its state
 * under one mutex.
 */
#include "shell/dialogs.hpp"

#include <fmt/format.h>

#include "base/process.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/child_wait.hpp"

namespace lumenarch::shell {
namespace {

namespace process = base::process;

constexpr const char* kZenity = "zenity";
// Paths may hold "|", zenity's own separator; none holds a line feed that
// a user could type into the chooser.
constexpr const char* kSeparator = "\n";

void add_common(std::vector<std::string>& args, const FileDialog& d) {
  if (d.title) args.push_back("--title=" + *d.title);
  if (d.default_path) args.push_back("--filename=" + *d.default_path);
  // A filter "Images" with png and jpg becomes "--file-filter=Images | *.png *.jpg".
  for (const FileFilter& f : d.filters) {
    std::string patterns;
    for (const std::string& ext : f.extensions) patterns += (patterns.empty() ? "*." : " *.") + ext;
    args.push_back(fmt::format("--file-filter={} | {}", f.name, patterns));
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// zenity's answer: the chosen lines, none for a cancel (exit 1 or the
// limit), or its own complaint.
boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> choose(Runtime& rt,
                                                                              std::vector<std::string> args) {
  auto run = run_child(rt, process::Command(kZenity, std::move(args)), kDialogLimit);
  auto out = co_await std::move(run);
  if (!out) co_return fail(std::move(out).error());
  // Has to come before the success check, which would report a cancel or a dialog ended at the
  // limit as a failure.
  if (out->timed_out || out->status.code == 1) co_return std::optional<std::vector<std::string>>();
  if (!out->status.success()) {
    std::string text = trimmed(std::move(out->stderr_data));
    if (text.empty()) text = "zenity " + out->status.describe();
    co_return fail(AppError::other(std::move(text)));
  }
  std::vector<std::string> paths;
  // The line feed after the last path must go, or the loop would see an empty last line and refuse
  // the whole answer.
  const std::string answer = trimmed(std::move(out->stdout_data));
  std::size_t start = 0;
  // "/a\n/b" has size 5: the first pass takes "/a" and sets start to 3, the second takes "/b" and
  // sets it to 6, which ends the loop. An empty answer still gets one pass and fails there, so a
  // returned list holds at least one path.
  while (start <= answer.size()) {
    std::size_t nl = answer.find('\n', start);
    if (nl == std::string::npos) nl = answer.size();
    std::string path = answer.substr(start, nl - start);
    if (path.empty() || path.front() != '/')
      co_return fail(AppError::other(fmt::format("the dialog answered a location that is not a file path: \"{}\"", path)));
    paths.push_back(std::move(path));
    start = nl + 1;
  }
  co_return std::optional<std::vector<std::string>>(std::move(paths));
}

}  // namespace

std::vector<std::string> zenity_save_args(const FileDialog& d) {
  std::vector<std::string> args{"--file-selection", "--save", "--confirm-overwrite"};
  add_common(args, d);
  return args;
}

std::vector<std::string> zenity_open_args(const FileDialog& d) {
  std::vector<std::string> args{"--file-selection"};
  if (d.directory) args.emplace_back("--directory");
  if (d.multiple) {
    args.emplace_back("--multiple");
    // Makes zenity put each path on its own line, which is how choose splits them.
    args.push_back(std::string("--separator=") + kSeparator);
  }
  add_common(args, d);
  return args;
}

std::vector<std::string> zenity_message_args(const MessageDialog& d) {
  const char* kind = d.kind == MessageKind::Error ? "--error" : d.kind == MessageKind::Warning ? "--warning" : "--info";
  // The text is shown as given, never read as markup.
  return {kind, "--no-markup", "--title=" + d.title, "--text=" + d.message};
}

boost::asio::awaitable<Result<std::optional<std::string>>> ZenityDialogs::save(Runtime& rt, FileDialog dialog) {
  auto run = choose(rt, zenity_save_args(dialog));
  auto chosen = co_await std::move(run);
  if (!chosen) co_return fail(std::move(chosen).error());
  if (!*chosen) co_return std::optional<std::string>();
  // front() relies on choose never returning an empty list.
  co_return std::optional<std::string>(std::move((*chosen)->front()));
}

boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> ZenityDialogs::open(Runtime& rt,
                                                                                           FileDialog dialog) {
  auto run = choose(rt, zenity_open_args(dialog));
  co_return co_await std::move(run);
}

void ZenityDialogs::message(Runtime& rt, MessageDialog dialog) {
  // The lambda captures nothing, because the closure is gone once this statement ends; the
  // arguments are passed as parameters and so live in the coroutine's own frame. The runtime is
  // held by reference and must outlive the dialog.
  co_spawn_detached(rt, [](Runtime& r, std::vector<std::string> args) -> boost::asio::awaitable<void> {
    process::Command cmd(kZenity, std::move(args));
    cmd.stdout_mode = process::Stdio::Null;
    cmd.stderr_mode = process::Stdio::Null;
    auto run = run_child(r, std::move(cmd), kDialogLimit);
    (void)co_await std::move(run);
  }(rt, zenity_message_args(dialog)));
}

// ---- Recording form -------------------------------------------------------

boost::asio::awaitable<Result<std::optional<std::string>>> RecordingDialogs::save(Runtime& rt, FileDialog dialog) {
  // Reuses open for the recording and the answer; mutex_ is free again once it has finished, so it
  // can be locked below.
  auto run = open(rt, std::move(dialog));
  auto chosen = co_await std::move(run);
  {
    std::lock_guard lock(mutex_);
    // open has just added this entry as "open". The kind is set before the checks below, so failed
    // and cancelled saves are recorded as "save" too.
    shown_.back().kind = "save";
  }
  if (!chosen) co_return fail(std::move(chosen).error());
  // Unlike zenity's, a set answer may be an empty list; it is taken for a cancel, which also
  // guards front(). Of several paths the first is given.
  if (!*chosen || (*chosen)->empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*chosen)->front());
}

boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> RecordingDialogs::open(Runtime&,
                                                                                              FileDialog dialog) {
  std::lock_guard lock(mutex_);
  shown_.push_back(Shown{"open", std::move(dialog), {}});
  // A set failure wins over a set answer and stays until fail_with is called with none. The dialog
  // is recorded either way.
  if (failure_) co_return fail(AppError::other(*failure_));
  co_return answer_;
}

void RecordingDialogs::message(Runtime&, MessageDialog dialog) {
  std::lock_guard lock(mutex_);
  shown_.push_back(Shown{"message", {}, std::move(dialog)});
}

void RecordingDialogs::answer(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(paths);
}
void RecordingDialogs::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}
std::vector<RecordingDialogs::Shown> RecordingDialogs::shown() const {
  // The list is copied under the lock, so the caller can read it while further dialogs are
  // recorded.
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace lumenarch::shell
