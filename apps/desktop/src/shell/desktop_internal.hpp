#pragma once
// What the desktop form's files share beyond desktop.hpp. Toolkit types:
// include only from desktop_*.cpp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/desktop.hpp"
#include "shell/glib_holder.hpp"
#include "shell/webviews.hpp"

namespace lumenarch::shell {

namespace glib {
// WebKit's boxed values, which are not GObjects.
using ScriptReply =
    Holder<WebKitScriptMessageReply, webkit_script_message_reply_unref, webkit_script_message_reply_ref>;
using UserScript = Holder<WebKitUserScript, webkit_user_script_unref, webkit_user_script_ref>;
}  // namespace glib

// Any thread: runs `fn` on the main thread, after everything posted before.
void desktop_post(Desktop::Impl& d, std::move_only_function<void()> fn);
bool desktop_on_main_thread(const Desktop::Impl& d);
// Main thread: the container of a window's page that child views are laid
// over; null when there is no such window.
GtkOverlay* desktop_window_overlay(Desktop::Impl& d, std::string_view window);
// A web context whose storage and cache live in `data_dir` (its own, not
// WebKit's default folder, which every home sharing one data folder shares).
WebKitWebContext* desktop_web_context(const std::filesystem::path& data_dir);
// Main thread: raises and focuses `w` (see desktop_present.hpp for its time).
void desktop_present(GtkWindow* w);
// Whether pages are composited by the GPU here (else in software).
bool desktop_gpu_compositing(Desktop::Impl& d);

// The child webviews of the desktop form; `find` answers a child's view by
// its label on the main thread (null when none).
struct DesktopChildren {
  std::unique_ptr<Webviews> webviews;
  std::function<WebKitWebView*(std::string_view label)> find;
};
DesktopChildren make_desktop_webviews(Desktop::Impl& d);

// Downloads of this view's own making, which the page's download refusal lets
// through: the one being started now is marked before it is reported.
bool desktop_download_is_own(WebKitDownload* download);
// From here on a lost X server is not the end of the process: `on_lost`
// runs once, on the main thread, with what happened.
void watch_display_loss(std::function<void(std::string)> on_lost);

}  // namespace lumenarch::shell
