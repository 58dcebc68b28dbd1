/*
 * Sets up one shared updater at start and exposes it to pages as commands. register_updater
 * gathers settings, the program's version and executable path, an HTTP client and the download
 * limits, and puts the updater into the app's state only when all required parts are there. The
 * commands then fetch it by type, so they depend on that registration. Checking and downloading
 * run as coroutines, while installing is an ordinary call that works on the id given to it.
 */
#include <filesystem>

#include "app/facilities/facilities.hpp"
#include "app/facilities/registration.hpp"
#include "commands/frame_async.hpp"
#include "shell/updater.hpp"

namespace lumenarch::app {

Status register_updater(shell::App& app, const Context& context) {
  // Without an "updater" entry in the context the default settings are used.
  auto settings = context.plugins.find("updater");
  shell::UpdaterSettings s =
      settings == context.plugins.end() ? shell::UpdaterSettings{} : shell::UpdaterSettings::from_json(settings->second);
  std::error_code ec;
  // Read at start, while the link still names the installed file: once an install has replaced
  // that file, Linux would show the old one's path marked as deleted.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(AppError::io(IoError::from_errno(ec.value())));
  auto http = net::HttpClient::create();
  if (!http) return fail(AppError::other("the updater's HTTP client: " + http.error().message));
  // Without a data folder a download fails with its own text; the rest works.
  auto data = app.app_data_dir();
  // An empty folder path stands for "no data folder"; registration goes on with it.
  shell::UpdateDownloads downloads{.folder = data ? *data : std::filesystem::path(),
                                   .max_bytes = updater_build_config().max_package_bytes};
  app.state().manage(std::make_shared<shell::Updater>(std::move(s), context.identity.semver, std::move(exe),
                                                      std::move(*http), std::move(downloads)));
  return {};
}

}  // namespace lumenarch::app

namespace lumenarch::app::facilities {
namespace {

using commands::Frame;
namespace asio = boost::asio;

struct RidArgs {
  std::uint64_t rid = 0;
  static const commands::ArgsInfo& args();
};

const commands::ArgsInfo& RidArgs::args() {
  static const commands::ArgsInfo info = commands::args_info<RidArgs>({commands::required<&RidArgs::rid>("rid")});
  return info;
}

// Offers are answered as the record they are, null when there is none.
struct WriteOffer {
  // Spells out "null" for an absent offer, so a page can tell "no update" from a failed check.
  std::string operator()(const std::optional<shell::UpdateOffer>& offer) const {
    if (!offer) return "null";
    return json::to_json_string(*offer);
  }
};

}  // namespace

void updater_check(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto updater, f.state<shell::Updater>("updater"));
  // The coroutine reads `updater` through the lambda's captures, which live in the closure and not
  // in the coroutine frame, so the closure has to stay alive until the coroutine ends.
  std::move(f).run_async(
      [updater]() -> asio::awaitable<Result<std::optional<shell::UpdateOffer>>> { co_return co_await updater->check(); },
      WriteOffer{});
}

void updater_download(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto updater, f.state<shell::Updater>("updater"));
  FRAME_TRY(f, auto a, f.args<RidArgs>());
  // Taken before `f` is moved into run_async.
  shell::Runtime& rt = f.app().runtime();
  std::move(f).run_async(
      [updater, &rt, rid = a.rid]() -> asio::awaitable<Status> { co_return co_await updater->download(rt, rid); });
}

void updater_install(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto updater, f.state<shell::Updater>("updater"));
  FRAME_TRY(f, auto a, f.args<RidArgs>());
  std::move(f).run([updater, rid = a.rid]() -> Status { return updater->install(rid); });
}

void updater_download_and_install(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto updater, f.state<shell::Updater>("updater"));
  FRAME_TRY(f, auto a, f.args<RidArgs>());
  shell::Runtime& rt = f.app().runtime();
  std::move(f).run_async([updater, &rt, rid = a.rid]() -> asio::awaitable<Status> {
    // A failed download ends the command with its own error, and the install is not attempted.
    if (Status st = co_await updater->download(rt, rid); !st) co_return st;
    // The install is a plain blocking call, so it is handed to the runtime's blocking work and
    // awaited; run directly, it would hold up the thread that drives this coroutine.
    co_return co_await shell::on_blocking(rt, [updater, rid] { return updater->install(rid); });
  });
}

}  // namespace lumenarch::app::facilities
