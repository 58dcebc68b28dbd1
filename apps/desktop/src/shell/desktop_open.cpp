// Opening a file or address with the desktop's default handler through GIO,
// on the thread of GLib's default main context (the desktop form's main
// thread). GIO starts the handler detached and answers when it has started
// or when nothing takes the address; no thread waits for the handler.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/glib_holder.hpp"
#include "shell/opener.hpp"

namespace lumenarch::shell {
namespace {

struct Launch {
  std::string uri;
  std::function<bool()> begin;
  std::function<void(std::optional<std::string>)> done;
};

void launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
  glib::Error error;
  if (g_app_info_launch_default_for_uri_finish(result, error.out())) {
    launch->done(std::nullopt);
  } else {
    launch->done(std::string(error ? error->message : "the launch failed"));
  }
}

gboolean start(gpointer data) {
  auto* queued = static_cast<Launch*>(data);
  if (!queued->begin()) return G_SOURCE_REMOVE;
  auto launch = std::make_unique<Launch>(std::move(*queued));
  // The display's context tells the handler's window where to appear and
  // carries the start-up notification.
  glib::Object<GAppLaunchContext> context;
  if (GdkDisplay* display = gdk_display_get_default())
    context = glib::adopt(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)));
  const std::string uri = launch->uri;
  g_app_info_launch_default_for_uri_async(uri.c_str(), context.get(), nullptr, &launched, launch.release());
  return G_SOURCE_REMOVE;
}

}  // namespace

void desktop_launch_uri(std::string uri, std::function<bool()> begin,
                        std::function<void(std::optional<std::string> error)> done) {
  // An idle source, never g_main_context_invoke: that one runs the call on
  // the calling thread whenever no loop holds the context.
  auto* launch = new Launch{std::move(uri), std::move(begin), std::move(done)};
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, &start, launch, [](gpointer d) { delete static_cast<Launch*>(d); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace lumenarch::shell
