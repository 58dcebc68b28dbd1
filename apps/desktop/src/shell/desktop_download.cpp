// The browser image downloader of the desktop form: a download of the child
// view itself, so the request carries the view's cookies and sign-ins and
// goes through its network session. Everything runs on the main thread:
// the download's signals, the watchdog (a timeout source of the main loop)
// and the callback. finish() runs once per download; the object is
// released when the download has ended and its folder is gone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "../../native/browser_capture.h"
#include "net/url.hpp"
#include "shell/desktop_internal.hpp"

namespace lumenarch::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using native::kBrowserCaptureLimit;
using native::kCaptureBadRedirect;
using native::kCaptureFailed;
using native::kCaptureNoFolder;
using native::kCaptureTimedOut;
using native::kCaptureTooLarge;

constexpr guint kTickMs = 250;
constexpr std::chrono::milliseconds kLimit = 45s;
constexpr const char* kOwnKey = "lumenarch-own-download";

// Set while this file starts a download, which the view reports at once.
bool g_starting = false;
std::atomic<std::size_t> g_pending{0};

struct Capture {
  std::string id = base::ids::new_uuid_v4();
  DesktopCaptureCallback callback = nullptr;
  void* context = nullptr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  WebKitDownload* download = nullptr;
  guint timer = 0;
  fs::path dir;
  bool finished = false;
  bool ended = false;  // the view reported the download's end
};

std::map<std::string, std::unique_ptr<Capture>>& registry() {
  static auto* r = new std::map<std::string, std::unique_ptr<Capture>>();  // main thread only
  return *r;
}

void cleanup(Capture* c) {
  if (!c->dir.empty()) {
    std::error_code ec;
    fs::remove_all(c->dir, ec);
  }
  if (c->download) {
    g_signal_handlers_disconnect_by_data(c->download, c);
    // Not while the download may still be reporting to us.
    g_idle_add(
        [](gpointer d) {
          g_object_unref(d);
          return G_SOURCE_REMOVE;
        },
        c->download);
  }
  registry().erase(c->id);
  g_pending.fetch_sub(1);
}

std::uint64_t file_size(const Capture* c) {
  if (c->dir.empty()) return 0;
  std::error_code ec;
  auto n = fs::file_size(c->dir / "image", ec);
  return ec ? 0 : n;
}

void finish(Capture* c, std::optional<std::string> message) {
  if (c->finished) return;
  c->finished = true;
  if (c->timer) {
    g_source_remove(c->timer);
    c->timer = 0;
  }
  std::string data;
  if (!message) message = native::read_captured_file(c->dir, data);
  if (message)
    c->callback(c->context, nullptr, 0, message->c_str());
  else
    c->callback(c->context, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr);
  // An unfinished download is cancelled; its end, reported later, cleans up.
  if (c->download && !c->ended) return webkit_download_cancel(c->download);
  cleanup(c);
}

gboolean tick(gpointer data) {
  auto* c = static_cast<Capture*>(data);
  if (c->finished) return G_SOURCE_REMOVE;
  if (std::chrono::steady_clock::now() - c->start > native::capture_time(kLimit)) {
    c->timer = 0;
    finish(c, std::string(kCaptureTimedOut));
    return G_SOURCE_REMOVE;
  }
  const std::uint64_t received = c->download ? webkit_download_get_received_data_length(c->download) : 0;
  if (received > kBrowserCaptureLimit || file_size(c) > kBrowserCaptureLimit) {
    c->timer = 0;
    finish(c, std::string(kCaptureTooLarge));
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

bool allowed_address(const char* text) {
  auto u = text ? net::url::parse(text) : std::nullopt;
  return u && (u->scheme == "http" || u->scheme == "https") && u->host && !u->host->serialize().empty() &&
         u->username.empty() && u->password.empty();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The refusal the response earns, if any. The view follows redirects
// itself, so the address checked is where they ended.
std::optional<std::string> judge(WebKitURIResponse* response) {
  if (!response) return fmt::format("网站未允许读取图片（HTTP {}），请确认已登录或刷新网页", 0);
  if (!allowed_address(webkit_uri_response_get_uri(response))) return std::string(kCaptureBadRedirect);
  const guint status = webkit_uri_response_get_status_code(response);
  if (status < 200 || status > 299)
    return fmt::format("网站未允许读取图片（HTTP {}），请确认已登录或刷新网页", status);
  if (webkit_uri_response_get_content_length(response) > kBrowserCaptureLimit) return std::string(kCaptureTooLarge);
  const char* mime = webkit_uri_response_get_mime_type(response);
  if (mime && lower(mime).find("html") != std::string::npos) return std::string("网站返回了网页，请确认已登录或刷新网页");
  return std::nullopt;
}

gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer data) {
  auto* c = static_cast<Capture*>(data);
  if (c->finished) {
    webkit_download_cancel(download);
    return TRUE;
  }
  if (auto refused = judge(webkit_download_get_response(download))) {
    finish(c, std::move(refused));
    return TRUE;
  }
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  fs::path folder = tmp / ("lumenarch-browser-" + c->id);
  if (ec || ::mkdir(folder.c_str(), 0700) != 0) {
    finish(c, std::string(kCaptureNoFolder));
    return TRUE;
  }
  c->dir = std::move(folder);
  auto uri = glib::Chars::adopt(g_filename_to_uri((c->dir / "image").c_str(), nullptr, nullptr));
  if (!uri) {
    finish(c, std::string(kCaptureNoFolder));
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_received(WebKitDownload* download, guint64, gpointer data) {
  auto* c = static_cast<Capture*>(data);
  if (!c->finished && webkit_download_get_received_data_length(download) > kBrowserCaptureLimit)
    finish(c, std::string(kCaptureTooLarge));
}

// After a cancel of ours the capture has finished already: only the
// clean-up is left.
void on_failed(WebKitDownload*, GError*, gpointer data) {
  auto* c = static_cast<Capture*>(data);
  c->ended = true;
  if (!c->finished) return finish(c, std::string(kCaptureFailed));
  cleanup(c);
}

void on_finished(WebKitDownload*, gpointer data) {
  auto* c = static_cast<Capture*>(data);
  c->ended = true;
  if (!c->finished) return finish(c, std::nullopt);
  cleanup(c);
}

}  // namespace

bool desktop_download_is_own(WebKitDownload* download) {
  return g_starting || g_object_get_data(G_OBJECT(download), kOwnKey);
}

void desktop_capture_image(void* web_view, const char* url, void* context, DesktopCaptureCallback callback) {
  auto owned = std::make_unique<Capture>();
  Capture* c = owned.get();
  c->callback = callback;
  c->context = context;
  registry().emplace(c->id, std::move(owned));
  g_pending.fetch_add(1);
  c->timer = g_timeout_add(kTickMs, tick, c);
  g_starting = true;
  WebKitDownload* download = webkit_web_view_download_uri(WEBKIT_WEB_VIEW(web_view), url);
  g_starting = false;
  if (!download) return finish(c, std::string(kCaptureFailed));
  g_object_set_data(G_OBJECT(download), kOwnKey, GINT_TO_POINTER(1));
  c->download = download;  // the reference download_uri gave
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), c);
  g_signal_connect(download, "received-data", G_CALLBACK(on_received), c);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), c);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), c);
}

size_t desktop_captures_pending() { return g_pending.load(); }

}  // namespace lumenarch::shell
