/*
 * Brings an image dragged from the source browser into the library. The command checks who is
 * calling and both addresses, then capture runs the steps in order: confirm the panel and project,
 * download through the panel's webview, recognise the format, import, announce. Database work and
 * questions about the panel's page go to the blocking pool, while the coroutine waits without
 * holding a thread. The download ends in a C callback, which passes its outcome to the coroutine
 * through a one-slot channel.
 */
#include "commands/capture/source_browser_capture.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "../../../native/browser_capture.h"
#include "commands/capture/source_browser.hpp"
#include "commands/frame_async.hpp"
#include "core/ingest/ingest.hpp"
#include "core/projects/projects.hpp"
#include "media/codec.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/desktop.hpp"
#include "shell/webviews.hpp"
#include "workers/naming.hpp"

namespace lumenarch::commands::source_browser_capture {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

AppError message(std::string_view text) { return AppError::other(std::string(text)); }

// The downloader gives up after 45 s on its own; this is the caller's bound.
constexpr std::chrono::milliseconds kWait = 50s;

// Takes the receiver by reference, so the caller's frame must stay alive until this ends. An empty
// result means the channel closed without an outcome.
asio::awaitable<std::optional<Captured>> receive(shell::async::Receiver<Captured>& rx) {
  auto got = rx.recv();
  co_return co_await std::move(got);
}

asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
  auto slept = shell::async::sleep(d);
  co_await std::move(slept);
}

// Two addresses that have passed check_capture_url: image is downloaded, page is compared with the
// panel and recorded as the source.
struct Checked {
  net::url::Url image;
  net::url::Url page;
};

// Steps that ask the shell and the database; on the blocking pool.
Status check_panel_and_project(shell::App& app, db::DbState& db, const net::url::Url& page,
                               const std::optional<std::string>& project_id) {
  shell::Webviews& views = app.platform().webviews();
  if (!views.exists(source_browser::kPanelLabel)) return fail(message("探索浏览器尚未打开"));
  auto current = views.url(source_browser::kPanelLabel);
  if (!current) return fail(message(current.error().display()));
  const auto shown = net::url::parse(*current);
  // Origins are compared, not whole addresses: another page of the same site still passes, while a
  // different scheme, host or port fails.
  if (!shown || shown->origin() != page.origin()) return fail(message("来源页面已切换，请重新拖入图片"));
  // Checked early to spare a pointless download; ingest_captured_image checks again, since the
  // project can vanish meanwhile.
  if (project_id) {
    TRY_ASSIGN(auto project, core::projects::get_project(db, *project_id));
    if (!project) return fail(message("采集目标项目已不存在"));
  }
  return {};
}

// The parameters other than app are held by value, because they must last across every suspension;
// the shared pointers keep paths and database alive until the import is done.
asio::awaitable<Result<records::AssetRecord>> capture(shell::App& app, std::shared_ptr<core::library::LibraryPaths> paths,
                                                      std::shared_ptr<db::DbState> db, Checked urls,
                                                      std::optional<std::string> project_id) {
  shell::Runtime& rt = app.runtime();
  // The page is copied here because the import below still needs it. Exceptions are turned into an
  // error result inside the pool task.
  auto checked = shell::on_blocking(rt, [&app, db, page = urls.page, project_id]() -> Status {
    try {
      return check_panel_and_project(app, *db, page, project_id);
    } catch (...) {
      return fail(message(join_panicked_text_of_current(next_task_id())));
    }
  });
  Status panel = co_await std::move(checked);
  if (!panel) co_return std::unexpected(std::move(panel.error()));

  const std::string address = urls.image.href();
  // The address later travels as a C string, which would end at an embedded NUL and name a
  // different address.
  if (address.find('\0') != std::string::npos) co_return fail(message("图片地址无效"));
  auto fetched = fetch_via_panel(app, address, native::capture_time(kWait));
  Result<std::string> got = co_await std::move(fetched);
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::string bytes = std::move(*got);

  // Only a view into bytes, which must stay in this frame until the import has been awaited.
  const auto data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Judged by content, since a site may answer an image address with an HTML page.
  if (!media::detect_format(data)) co_return fail(message("网站返回的内容不是可识别图片"));

  auto imported = shell::on_blocking(rt, [paths, db, data, page = std::move(urls.page),
                                          project_id]() -> Result<records::AssetRecord> {
    try {
      return ingest_captured_image(*paths, *db, data, page, project_id);
    } catch (...) {
      return fail(message(join_panicked_text_of_current(next_task_id())));
    }
  });
  Result<records::AssetRecord> asset = co_await std::move(imported);
  // A failed import leaves here, so neither naming nor the event happens for it.
  if (!asset) co_return asset;

  workers::naming::spawn_auto_name(app, db, *asset);
  // The payload is null: listeners learn that assets changed, not which.
  app.emit(events::kAssetsChanged, json::Value(nullptr));
  co_return asset;
}

}  // namespace

// The limit counts the bytes of the text as given, including surrounding blanks that the parser
// never sees. Exactly kMaxAddressBytes still passes.
Result<net::url::Url> check_capture_url(std::string_view text) {
  TRY_ASSIGN(net::url::Url url, source_browser::check_source_url(text));
  if (text.size() > kMaxAddressBytes) return fail(message("图片地址过长"));
  return url;
}

// Takes back the box that capture_with_webview released, and frees it on return. It may therefore
// run only once per box.
void on_capture_done(void* context, const std::uint8_t* bytes, std::size_t length, const char* error) {
  std::unique_ptr<SenderBox> box(static_cast<SenderBox*>(context));
  // An error text wins over any bytes. Otherwise a length from 1 up to and including the limit is
  // accepted, and the bytes are copied, so the caller's buffer is needed only during this call.
  Captured outcome;
  if (error)
    outcome = std::unexpected(base::utf8::from_lossy(error));
  else if (bytes && length >= 1 && length <= native::kBrowserCaptureLimit)
    outcome = std::string(reinterpret_cast<const char*>(bytes), length);
  else
    outcome = std::unexpected(std::string("浏览器图片为空或超过 50 MiB 上限"));
  // A command that stopped waiting has dropped its end: the outcome goes.
  if (box) box->sender.try_send(std::move(outcome));
}

void capture_with_webview(shell::App& app, std::unique_ptr<SenderBox> box, const std::string& address, void* platform) {
  native::BrowserView view{&app, std::string(source_browser::kPanelLabel), platform};
  // The downloader reads the address during the call only.
  std::string text = address;
  // Ownership passes through the void pointer to on_capture_done. Until that runs the sender stays
  // alive, so a download that never reports is ended by the waiter's time limit, not by a closed
  // channel.
  lm_browser_capture(&view, text.c_str(), box.release(), &on_capture_done);
}

asio::awaitable<Result<std::string>> fetch_via_panel(shell::App& app, std::string address,
                                                     std::chrono::milliseconds wait) {
  // One slot is enough, as a download has a single outcome.
  auto [tx, rx] = shell::async::make_channel<Captured>(1);
  auto box = std::make_unique<SenderBox>(SenderBox{std::move(tx)});
  // Discarded unrun (the panel went away first), the closure drops the
  // sender and the channel closes.
  Status handed = app.platform().webviews().with_handle(
      source_browser::kPanelLabel,
      [&app, box = std::move(box), address = std::move(address)](shell::Webview& view) mutable {
        // A view of another kind gives a null platform pointer, which is passed on as it is.
        auto* platform = dynamic_cast<shell::DesktopPlatformView*>(&view);
        capture_with_webview(app, std::move(box), address, platform ? platform->platform_view() : nullptr);
      });
  // This covers only handing over the closure; the download's own failures arrive through the
  // channel.
  if (!handed) co_return fail(message("浏览器取图初始化失败：" + handed.error().display()));

  auto ex = co_await asio::this_coro::executor;
  // Races the outcome against the clock. The first to finish cancels the other, and the group
  // completes only when both have ended, so the reference to rx stays valid.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, receive(rx), asio::deferred),
                                                       asio::co_spawn(ex, wait_for(wait), asio::deferred));
  auto [order, e0, got, e1] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order[0] is the index of the operation that finished first: 0 for the channel, 1 for the
  // timer. The channel's result is then opened in layers: an exception, a closed channel, the
  // downloader's error text, and last the bytes.
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    if (!got) co_return fail(message("浏览器已关闭，无法读取图片"));
    if (!*got) co_return fail(message(got->error()));
    co_return std::move(**got);
  }
  if (e1) std::rethrow_exception(e1);
  co_return fail(message("浏览器读取图片超时，请重试"));
}

Result<records::AssetRecord> ingest_captured_image(const core::library::LibraryPaths& paths, db::DbState& db,
                                                   std::span<const std::uint8_t> bytes, const net::url::Url& page,
                                                   const std::optional<std::string>& project_id) {
  // One pass from the check to the membership: neither a relocation nor a
  // project deletion lands in between.
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  // Asked again under the write pass, because the earlier answer dates from before the download.
  if (project_id) {
    TRY_ASSIGN(auto project, core::projects::get_project(db, *project_id));
    if (!project) return fail(message("采集目标项目已被删除，未导入图片"));
  }
  TRY_ASSIGN(records::AssetRecord asset, core::ingest::import_fetched_media(pass, paths, db, bytes, page.href(),
                                                                            std::nullopt, std::nullopt, "extension"));
  if (project_id) {
    // add_assets takes a list, so the single id is wrapped in an array.
    const std::string ids[] = {asset.id};
    TRY(core::projects::add_assets(pass, db, *project_id, ids));
  }
  return asset;
}

// Without projectId the image goes into the library and joins no project.
const ArgsInfo& CaptureArgs::args() {
  static const ArgsInfo info = args_info<CaptureArgs>({required<&CaptureArgs::image_url>("imageUrl"),
                                                       required<&CaptureArgs::page_url>("pageUrl"),
                                                       optional<&CaptureArgs::project_id>("projectId")});
  return info;
}

void capture_source_browser_image(shell::CommandCall call) {
  // Only the main window's own page may drop into the library.
  const bool from_main = call.window == source_browser::kMainWindow && !call.webview;
  // The caller was examined above because the call is given away here. The panel is a child of the
  // main window, so the window name is tested together with call.webview.
  Frame f(std::move(call));
  if (!from_main) return f.fail("只允许从素材库接收拖入图片");
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<CaptureArgs>());
  // Bad addresses are answered at once, before any asynchronous work starts.
  auto image = check_capture_url(a.image_url);
  if (!image) return f.fail(image.error().display());
  auto page = check_capture_url(a.page_url);
  if (!page) return f.fail(page.error().display());
  shell::App& app = f.app();
  // The lambda moves its captures into the coroutine, hence mutable, and so it can serve one run
  // only.
  std::move(f).run_async([&app, paths, db, urls = Checked{std::move(*image), std::move(*page)},
                          project = std::move(a.project_id)]() mutable {
    return capture(app, paths, db, std::move(urls), std::move(project));
  });
}

}  // namespace lumenarch::commands::source_browser_capture
