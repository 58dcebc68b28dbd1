/*
 * Checks, installs, signs in and signs out the codex CLI for the settings screen. The command
 * functions wrap their work in a Frame; apart from the cancel, they answer with a SetupStatus or
 * an error. Sign-in and installation both place the sending end of a stop pair in the single slot
 * behind codex_setup_cancel, keep the receiving end, and run until they finish or the stop
 * arrives. The cancel command goes through that same slot, and sign-out refuses while the slot
 * reports something running. Sign-in, installation and sign-out announce kCodexHealthChanged when
 * they succeed.
 */
#include "commands/generation/codex_setup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "codex/codex_cli.hpp"
#include "codex/install.hpp"
#include "codex/setup.hpp"
#include "commands/frame_async.hpp"
#include "core/tools/cli_credentials.hpp"
#include "core/tools/tool_paths.hpp"
#include "records/setup_status.hpp"
#include "shell/async.hpp"
#include "shell/child_wait.hpp"

namespace lumenarch::commands::generation {

namespace asio = boost::asio;
namespace process = base::process;
namespace utf8 = base::utf8;
using records::SetupStatus;

namespace {

constexpr std::string_view kNoTool = "未检测到 codex CLI（点「一键安装」自动下载独立版，无需 Node.js）";
constexpr std::string_view kNotSignedIn = "Lumenarch 的 Codex 未登录，请在设置中登录";
constexpr std::string_view kLoginLine = "请在打开的浏览器中登录 ChatGPT…";
// The timeout message in login spells out 300s, so the two must change together.
constexpr std::chrono::milliseconds kLoginLimit = std::chrono::seconds(300);
constexpr std::size_t kExcerptChars = 500;

AppError codex_error(std::string msg) { return AppError::codex(std::move(msg)); }

// auth.json in the private profile holds something.
bool signed_in() {
  // No profile directory, a failed stat and an empty file all count as signed out. The content is
  // not read: a file of one byte already counts as signed in.
  const auto home = codex::codex_cli::optional_codex_home();
  if (!home) return false;
  struct stat st {};
  if (::stat((*home / "auth.json").c_str(), &st) != 0) return false;
  return st.st_size > 0;
}

// Swallows exceptions, so that a failed announcement cannot turn a finished sign-in, installation
// or sign-out into an error.
void emit_health_changed(shell::App& app) {
  try {
    app.emit(events::kCodexHealthChanged, nullptr);
  } catch (...) {
  }
}

// The system's own text of an error, without the area's prefix.
std::string plain_text(const AppError& e) { return e.io_error() ? e.io_error()->display() : e.display(); }

// Looks for the tool first and the sign-in second. A binary that is found but cannot be started,
// exits with an error or overruns kVersionLimit gives the same kNoTool text as a missing one. The
// function answers a status on each path and never an error.
asio::awaitable<Result<SetupStatus>> health(shell::Runtime& rt) {
  const auto found = core::tools::find_codex_binary();
  if (!found) co_return SetupStatus::unusable(std::string(kNoTool));
  auto built = codex::codex_cli::codex_command(found->string());
  if (!built) co_return SetupStatus::unusable(std::string(kNoTool));
  process::Command cmd = std::move(*built);
  cmd.arg("--version");
  auto running = shell::run_child(rt, std::move(cmd), codex::setup::setup_wait(codex::setup::kVersionLimit));
  auto out = co_await std::move(running);
  if (!out || out->timed_out || !out->status.success()) co_return SetupStatus::unusable(std::string(kNoTool));
  if (signed_in()) co_return SetupStatus::usable();
  co_return SetupStatus::unusable(std::string(kNotSignedIn));
}

// Answers an error when the process cannot start, is cancelled, times out or cannot be waited for.
// Once the process has ended by itself the answer is a status, also after a non-zero exit.
asio::awaitable<Result<SetupStatus>> login(shell::App& app) {
  const auto found = core::tools::find_codex_binary();
  if (!found) co_return fail(codex_error("未检测到 codex CLI，请先点「安装 codex CLI」"));
  auto built = codex::codex_cli::codex_command(found->string());
  if (!built) co_return fail(codex_error(fmt::format("启动 codex login 失败: {}", plain_text(built.error()))));
  process::Command cmd = std::move(*built);
  cmd.arg("login");
  // With no input the child reads end of file instead of waiting for typing. Both outputs are
  // piped because a failed exit is explained with an excerpt of them.
  cmd.stdin_mode = process::Stdio::Null;
  cmd.stdout_mode = process::Stdio::Pipe;
  cmd.stderr_mode = process::Stdio::Pipe;
  const auto limit = codex::setup::setup_wait(kLoginLimit);
  auto spawned = shell::ChildStream::start(app.runtime(), std::move(cmd), limit);
  if (!spawned) co_return fail(codex_error(fmt::format("启动 codex login 失败: {}", plain_text(spawned.error()))));
  shell::ChildStream child = std::move(*spawned);

  app.emit(events::kCodexSetupProgress,
           json::Value(json::Object{{"stage", json::Value("login")}, {"line", json::Value(kLoginLine)}}));

  auto stop = shell::async::make_stop();
  shell::async::StopReceiver cancel = std::move(stop.second);
  codex::setup::codex_setup_cancel().replace(std::move(stop.first));

  auto waiting = child.wait(limit);
  // Alternative 0 holds the result of the wait; alternative 1 means the stop came first.
  auto racing = shell::async::race(std::move(waiting), cancel);
  auto outcome = co_await std::move(racing);
  // On the early ends the child's group is killed as `child` goes.
  if (outcome.index() == 1) co_return fail(codex_error(std::string(codex::install::kCancelled)));
  auto& status = std::get<0>(outcome);
  // Tested before the status, so that the user reads about the time limit whatever the wait itself
  // returned.
  if (child.timed_out()) co_return fail(codex_error("codex login 超时（300s），请重试"));
  if (!status) co_return fail(codex_error(fmt::format("等待 codex login 失败: {}", status.error().display())));

  codex::setup::codex_setup_cancel().clear();
  std::string output = utf8::from_lossy(child.take_stdout());
  output += utf8::from_lossy(child.take_stderr());
  if (!status->success()) {
    const std::string excerpt(utf8::take_chars(utf8::trim(output), kExcerptChars));
    co_return SetupStatus::unusable(fmt::format("codex login 退出 {} | {}", status->describe(), excerpt));
  }
  // A zero exit is not proof enough: the sign-in counts only once auth.json in the private profile
  // has content.
  if (signed_in()) {
    emit_health_changed(app);
    co_return SetupStatus::usable();
  }
  co_return SetupStatus::unusable("未检测到 Lumenarch 独立登录态，请在设置中重试登录");
}

asio::awaitable<Result<SetupStatus>> install(shell::App& app) {
  auto stop = shell::async::make_stop();
  shell::async::StopReceiver cancel = std::move(stop.second);
  codex::setup::codex_setup_cancel().replace(std::move(stop.first));
  auto installing = codex::install::install_codex(app, cancel);
  Status r = co_await std::move(installing);
  codex::setup::codex_setup_cancel().clear();
  if (r) {
    emit_health_changed(app);
    co_return SetupStatus::usable();
  }
  // A cancelled installation goes back as an error with the kCancelled text, just as a cancelled
  // login does. Other failures become an unusable status: Codex errors with their bare message,
  // other kinds with their display text.
  const AppError& e = r.error();
  if (!e.is(AppError::Kind::Codex)) co_return SetupStatus::unusable(e.display());
  if (e.message() == codex::install::kCancelled) co_return fail(e);
  co_return SetupStatus::unusable(e.message());
}

}  // namespace

void codex_health(shell::CommandCall call) {
  Frame f(std::move(call));
  shell::Runtime& rt = f.app().runtime();
  (void)std::move(f).run_async([&rt]() { return health(rt); });
}

void codex_login(shell::CommandCall call) {
  Frame f(std::move(call));
  shell::App& app = f.app();
  (void)std::move(f).run_async([&app]() { return login(app); });
}

void codex_install(shell::CommandCall call) {
  Frame f(std::move(call));
  shell::App& app = f.app();
  (void)std::move(f).run_async([&app]() { return install(app); });
}

void codex_logout(shell::CommandCall call) {
  Frame f(std::move(call));
  shell::App& app = f.app();
  std::move(f).run([&app]() -> Result<SetupStatus> {
    // Held until the answer is ready: no sign-in or installation starts
    // between the check and the removal.
    codex::setup::CancelSlot::Locked slot(codex::setup::codex_setup_cancel());
    if (slot.running()) return fail(codex_error("请先取消正在进行的 Codex 安装或登录，再退出登录"));
    const auto data = core::tools::app_data_dir();
    if (!data) return fail(codex_error("无法定位Lumenarch的 Codex 登录目录"));
    if (auto removed = core::tools::remove_codex_auth(*data); !removed)
      return fail(codex_error(fmt::format("退出 Codex 登录失败：{}", plain_text(removed.error()))));
    emit_health_changed(app);
    // The same text health gives for an installed tool without a sign-in; the binary is not looked
    // up here.
    return SetupStatus::unusable(std::string(kNotSignedIn));
  });
}

void cancel_codex_setup(shell::CommandCall call) {
  Frame f(std::move(call));
  std::move(f).run([]() -> Status {
    // The command answers success whether or not anything was there to cancel.
    codex::setup::codex_setup_cancel().cancel();
    return {};
  });
}

}  // namespace lumenarch::commands::generation
