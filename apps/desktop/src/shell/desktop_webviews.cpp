// The desktop form's child webviews: a WebKit view laid over the page of
// its window, in a rectangle of the window's content area (logical points),
// with a web context of its own, so its cookies, storage and caches live in
// its data folder, apart from the program's pages, and none of the
// program's schemes or its page bridge reach it. The page gets the
// document-start scripts and what the program evaluates, nothing else.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/build_kind.hpp"
#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "shell/app.hpp"
#include "shell/desktop_internal.hpp"

namespace lumenarch::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = log_targets::kShell;
// Every operation is answered by the main thread within this.
constexpr auto kAnswerLimit = std::chrono::seconds(30);
// Serves two purposes: on a view it holds the pointer to its Rect, on an overlay it only marks
// that place_child is already connected.
constexpr const char* kRectKey = "lumenarch-child-rect";

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

AppError gone() { return AppError::other("the webview's window is gone"); }

// The child's place in its overlay is exactly its rectangle: no margins,
// whose area would take the page's input.
gboolean place_child(GtkOverlay*, GtkWidget* widget, GdkRectangle* out, gpointer) {
  auto* r = static_cast<Rect*>(g_object_get_data(G_OBJECT(widget), kRectKey));
  // A child without a rectangle is not ours to place; FALSE leaves it to the overlay's own layout.
  if (!r) return FALSE;
  out->x = static_cast<int>(std::lround(r->x));
  out->y = static_cast<int>(std::lround(r->y));
  // GTK needs whole numbers, and the size never falls below one: a width of 0.3 rounds to 0 and is
  // raised to 1. Position and size are rounded separately, so x 10.5 with width 20.4 gives 11 and
  // 20.
  out->width = std::max(1, static_cast<int>(std::lround(r->width)));
  out->height = std::max(1, static_cast<int>(std::lround(r->height)));
  return TRUE;
}

// One child webview. Calls from the program may come from any thread and mostly go through main(),
// which carries them to the main thread and checks that the view still lives. WebKit's signals
// come the other way, with `this` as their data, and are passed on to the handlers. Until build
// has succeeded, those operations answer that the window is gone.
class ChildView final : public Webview, public DesktopPlatformView {
 public:
  ChildView(Desktop::Impl& d, WebviewHandlers handlers) : d_(d), handlers_(std::move(handlers)) {}

  ~ChildView() override {
    if (!desktop_on_main_thread(d_)) return;  // the process is ending
    if (web_) {
      // Disconnecting comes first, because destroying the widget emits "destroy" and no callback
      // may reach an object that is being taken apart. If the window has already destroyed the
      // view, only our reference is left to drop.
      g_signal_handlers_disconnect_by_data(web_, this);
      if (alive_) gtk_widget_destroy(GTK_WIDGET(web_));
      g_object_unref(web_);
    }
    if (context_) {
      g_signal_handlers_disconnect_by_data(context_, this);
      g_object_unref(context_);
    }
  }

  // Main thread.
  Status build(const WebviewConfig& config, const WebviewState& state) {
    // The steps that can fail come before anything is created, so after an early return the
    // destructor finds null pointers and has nothing to release.
    GtkOverlay* overlay = desktop_window_overlay(d_, state.window);
    if (!overlay) return fail(AppError::other(fmt::format("window not found: {}", state.window)));
    std::error_code ec;
    fs::create_directories(config.data_dir, ec);
    if (ec) return fail(AppError::io_errno(ec.value()));
    context_ = desktop_web_context(config.data_dir);
    // Sign-ins made in the view outlast the program.
    const std::string cookies = (config.data_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context_), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // Downloads are announced by the context, not by the view, so this signal is connected here
    // and disconnected separately in the destructor.
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);

    auto content = glib::adopt(webkit_user_content_manager_new());
    for (const std::string& script : config.init_scripts) {
      // Top frame only, so embedded frames do not get the script, and at document start, so it
      // runs before the page's own scripts. The two null lists mean no address is singled out or
      // left out.
      auto user = glib::UserScript::adopt(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                                 nullptr));
      webkit_user_content_manager_add_script(content.get(), user.get());
    }
    auto settings = glib::adopt(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), base::build_kind::is_development());
    if (!desktop_gpu_compositing(d_))
      webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (base::build_kind::test_run())
      webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
    // The context and the content manager can only be set while the view is constructed. The view
    // then keeps its own references, so ours on the settings and the manager can go.
    web_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                        content.get(), "settings", settings.get(), nullptr));
    settings.reset();
    content.reset();
    g_object_ref_sink(web_);  // ours until the end, also after its window went
    alive_ = true;

    // Connected before the first load below, so that load is already subject to the policy and
    // reported to the handlers.
    g_signal_connect(web_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(web_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(web_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(web_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(web_, "notify::title", G_CALLBACK(on_title), this);
    g_signal_connect(web_, "destroy", G_CALLBACK(on_destroy), this);

    rect_ = Rect{state.position.x, state.position.y, state.size.width, state.size.height};
    // The widget holds the address of the member, not a copy: set_position and set_size change
    // rect_ in place and the next layout sees it. It has to be set before the view joins the
    // overlay, since place_child looks it up.
    g_object_set_data(G_OBJECT(web_), kRectKey, &rect_);
    // Several children can share one overlay, and a single handler places them all, so it is
    // connected only for the first.
    if (!g_object_get_data(G_OBJECT(overlay), kRectKey)) {
      g_signal_connect(overlay, "get-child-position", G_CALLBACK(place_child), nullptr);
      g_object_set_data(G_OBJECT(overlay), kRectKey, GINT_TO_POINTER(1));
    }
    gtk_overlay_add_overlay(overlay, GTK_WIDGET(web_));
    gtk_widget_show(GTK_WIDGET(web_));
    webkit_web_view_load_uri(web_, config.url.c_str());
    log::debug(kTarget, "webview {} opened in {} on {}", config.label, state.window, config.url);
    return {};
  }

  WebKitWebView* web() const { return alive_ ? web_ : nullptr; }

  // Success means only that the load was asked for; its start, end or failure is reported later
  // through the handlers.
  Status navigate(const std::string& url) override {
    return main([this, url]() -> Status {
      webkit_web_view_load_uri(web_, url.c_str());
      return {};
    });
  }
  Status reload() override {
    return main([this]() -> Status {
      webkit_web_view_reload(web_);
      return {};
    });
  }
  Status stop() override {
    return main([this]() -> Status {
      webkit_web_view_stop_loading(web_);
      return {};
    });
  }
  Status evaluate(const std::string& script) override {
    return main([this, script]() -> Status {
      // The null callback drops the script's result and any error it throws, so success says only
      // that the script was handed over. The length is passed along, so the text needs no
      // terminator.
      webkit_web_view_evaluate_javascript(web_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return {};
    });
  }
  Result<std::string> url() override {
    return main([this]() -> Result<std::string> {
      const char* uri = webkit_web_view_get_uri(web_);
      return std::string(uri ? uri : "");
    });
  }
  Result<std::vector<WebCookie>> cookies_for(const std::string& url) override {
    // The answer comes from the network process: wait for it off the main thread.
    if (desktop_on_main_thread(d_)) return fail(AppError::other("cookies are read off the main thread"));
    auto promise = std::make_shared<std::promise<Result<std::vector<WebCookie>>>>();
    auto answer = promise->get_future();
    desktop_post(d_, [this, url, promise] {
      if (!alive_) return promise->set_value(fail(gone()));
      // A C callback carries just one raw pointer, so the shared promise is boxed on the heap; the
      // callback's unique_ptr deletes the box on every path. The promise is shared because the
      // waiting caller may have timed out before the answer arrives.
      auto* held = new std::shared_ptr<std::promise<Result<std::vector<WebCookie>>>>(promise);
      webkit_cookie_manager_get_cookies(
          webkit_web_context_get_cookie_manager(context_), url.c_str(), nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<Result<std::vector<WebCookie>>>>> p(
                static_cast<std::shared_ptr<std::promise<Result<std::vector<WebCookie>>>>*>(data));
            glib::Error error;
            auto list = glib::List<SoupCookie, soup_cookie_free>::adopt(
                webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, error.out()));
            if (error) return (*p)->set_value(fail(AppError::other(error->message)));
            std::vector<WebCookie> out;
            for (GList* l = list.get(); l; l = l->next) {
              auto* c = static_cast<SoupCookie*>(l->data);
              out.push_back({soup_cookie_get_name(c), soup_cookie_get_value(c)});
            }
            (*p)->set_value(std::move(out));
          },
          held);
    });
    // One limit covers both the wait for the main thread and the reply of the network process.
    if (answer.wait_for(kAnswerLimit) != std::future_status::ready)
      return fail(AppError::other("the webview did not answer in time"));
    return answer.get();
  }
  Result<std::string> user_agent() override {
    return main([this]() -> Result<std::string> {
      const char* agent = webkit_settings_get_user_agent(webkit_web_view_get_settings(web_));
      return std::string(agent ? agent : "");
    });
  }
  Status set_position(LogicalPosition p) override {
    return main([this, p]() -> Status {
      rect_.x = p.x;
      rect_.y = p.y;
      // Changing rect_ moves nothing by itself; the queued resize makes the overlay ask
      // place_child again.
      gtk_widget_queue_resize(GTK_WIDGET(web_));
      return {};
    });
  }
  Status set_size(LogicalSize size) override {
    return main([this, size]() -> Status {
      rect_.width = size.width;
      rect_.height = size.height;
      gtk_widget_queue_resize(GTK_WIDGET(web_));
      return {};
    });
  }
  Status set_visible(bool visible) override {
    return main([this, visible]() -> Status {
      gtk_widget_set_visible(GTK_WIDGET(web_), visible);
      return {};
    });
  }
  Status focus() override {
    return main([this]() -> Status {
      gtk_widget_grab_focus(GTK_WIDGET(web_));
      return {};
    });
  }
  // Reads the state directly instead of going through main(), so it belongs on the main thread.
  // The pointer comes without a reference of its own.
  void* platform_view() override { return alive_ ? web_ : nullptr; }

 private:
  // Runs `fn` on the main thread with a live view and answers its result.
  template <class Fn>
  auto main(Fn fn) -> decltype(fn()) {
    using R = decltype(fn());
    // Already on the main thread, `fn` runs at once: posting it and waiting would block the thread
    // that has to run it.
    if (desktop_on_main_thread(d_)) {
      if (!alive_) return fail(gone());
      return fn();
    }
    // Shared between the waiting caller and the posted job, so that a job that runs after the
    // timeout still has a promise to set.
    auto promise = std::make_shared<std::promise<R>>();
    auto answer = promise->get_future();
    desktop_post(d_, [this, promise, fn = std::move(fn)]() mutable {
      // Checked when the job runs, not when it is posted, because the window may close in between.
      if (!alive_) return promise->set_value(fail(gone()));
      promise->set_value(fn());
    });
    if (answer.wait_for(kAnswerLimit) != std::future_status::ready)
      return fail(AppError::other("the webview did not answer in time"));
    return answer.get();
  }

  // Without a navigation handler every address is let through. A request without an address is put
  // to the handler as an empty string.
  static bool allowed(ChildView* self, WebKitURIRequest* request) {
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return !self->handlers_.navigation || self->handlers_.navigation(uri ? uri : "");
  }

  static void report_new_window(ChildView* self, WebKitNavigationAction* action) {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (self->handlers_.new_window) self->handlers_.new_window(uri ? uri : "");
  }

  static void refuse_download(ChildView* self, const char* uri) {
    if (self->handlers_.download) self->handlers_.download(uri ? uri : "");
  }

  // TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's default,
  // which is what a response of a type the view can show gets.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<ChildView*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        if (allowed(self, request)) {
          // The view's address follows only once the load is under way.
          const char* uri = webkit_uri_request_get_uri(request);
          self->pending_ = uri ? uri : "";
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // No window is ever opened; the program hears of the address.
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        report_new_window(self, webkit_navigation_policy_decision_get_navigation_action(nav));
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
        // What the view cannot show would become a download.
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
        refuse_download(self, request ? webkit_uri_request_get_uri(request) : nullptr);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // A script's window.open: refused, reported like a link to a new window.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    report_new_window(static_cast<ChildView*>(data), action);
    return nullptr;
  }

  static void on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<ChildView*>(data);
    if (!self->handlers_.page_load) return;
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(web);
    std::string address = uri ? uri : "";
    // When a load starts, the view may still report the address of the page it is leaving, so the
    // one stored by on_decide_policy is used and cleared. Going from page A to page B thus reports
    // Started with B, and Finished with whatever address the view has by then. The events in
    // between are not passed on.
    if (event == WEBKIT_LOAD_STARTED && !self->pending_.empty()) address = std::exchange(self->pending_, {});
    self->handlers_.page_load(address, event == WEBKIT_LOAD_STARTED ? PageLoad::Started : PageLoad::Finished);
  }

  // A stopped or superseded load, or one a policy refused, is no failure
  // of the page; the others are shown in its place at its address.
  static gboolean on_load_failed(WebKitWebView* web, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    auto* self = static_cast<ChildView*>(data);
    if (!self->handlers_.load_failed || !failing_uri || !error) return FALSE;
    // An address whose scheme WebKit cannot load is passed over here as well. FALSE leaves the
    // failure to WebKit's own handling, as does a handler that returns no page.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL))
      return FALSE;
    auto page = self->handlers_.load_failed(failing_uri, error->message ? error->message : "");
    if (!page) return FALSE;
    webkit_web_view_load_alternate_html(web, page->c_str(), failing_uri, nullptr);
    return TRUE;
  }

  static void on_title(WebKitWebView* web, GParamSpec*, gpointer data) {
    auto* self = static_cast<ChildView*>(data);
    const char* title = webkit_web_view_get_title(web);
    std::string text = title ? title : "";
    // A notice does not prove that the text changed, so repeats are dropped. A missing title
    // counts as empty, and since title_ starts empty, a first empty title is not reported.
    if (text == self->title_) return;
    self->title_ = text;
    if (self->handlers_.title_changed) self->handlers_.title_changed(text);
  }

  // Catches downloads that start without passing through the response case of on_decide_policy.
  // The signal covers the whole context, so those desktop_download_is_own claims are left running;
  // the others are cancelled first and then reported.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    if (desktop_download_is_own(download)) return;
    WebKitURIRequest* request = webkit_download_get_request(download);
    webkit_download_cancel(download);
    refuse_download(static_cast<ChildView*>(data), request ? webkit_uri_request_get_uri(request) : nullptr);
  }

  // Our reference keeps the object in memory after this, but it is no longer a usable widget;
  // alive_ is what the other methods go by, not whether web_ is null.
  static void on_destroy(GtkWidget*, gpointer data) { static_cast<ChildView*>(data)->alive_ = false; }

  Desktop::Impl& d_;
  WebviewHandlers handlers_;
  // Main thread only, from here.
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* web_ = nullptr;
  bool alive_ = false;
  Rect rect_;
  std::string title_;
  std::string pending_;  // the address last let through, until its load starts
};

// Makes the child views and finds them again by label. Callers own the views; the map holds weak
// pointers, so an entry neither keeps a view alive nor disappears with it.
class DesktopWebviews final : public Webviews {
 public:
  explicit DesktopWebviews(Desktop::Impl& d) : d_(d) {}

  // Main thread.
  WebKitWebView* find_view(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = made_.find(label);
    if (it == made_.end()) return nullptr;
    auto view = it->second.lock();
    // Null stands for an unknown label, a released view and one whose window has closed alike.
    return view ? view->web() : nullptr;
  }

 protected:
  Result<std::shared_ptr<Webview>> open(App&, const WebviewConfig& config, const WebviewState& state) override {
    // Config and state are captured by value, since the posted job may run after the caller has
    // timed out and returned.
    auto build = [this, config, state]() -> Result<std::shared_ptr<Webview>> {
      auto view = std::make_shared<ChildView>(d_, config.handlers);
      TRY(view->build(config, state));
      // The lock covers only the map entry, not the building of the view. A view that failed to
      // build is never recorded, and a label used again replaces the earlier entry without
      // touching the earlier view.
      std::lock_guard lock(mutex_);
      made_[config.label] = view;
      return std::shared_ptr<Webview>(std::move(view));
    };
    if (desktop_on_main_thread(d_)) return build();
    auto promise = std::make_shared<std::promise<Result<std::shared_ptr<Webview>>>>();
    auto answer = promise->get_future();
    desktop_post(d_, [promise, build = std::move(build)]() mutable { promise->set_value(build()); });
    if (answer.wait_for(kAnswerLimit) != std::future_status::ready)
      return fail(AppError::other("the main thread did not make the webview in time"));
    return answer.get();
  }

 private:
  Desktop::Impl& d_;
  std::mutex mutex_;
  // std::less<> lets find_view search with a string_view without making a string first.
  std::map<std::string, std::weak_ptr<ChildView>, std::less<>> made_;
};

}  // namespace

DesktopChildren make_desktop_webviews(Desktop::Impl& d) {
  auto views = std::make_unique<DesktopWebviews>(d);
  // Moving the unique_ptr leaves the object where it is, so the raw pointer stays good, but only
  // while the returned owner lives; the lookup function must not be called after that.
  DesktopWebviews* raw = views.get();
  return {std::move(views), [raw](std::string_view label) { return raw->find_view(label); }};
}

}  // namespace lumenarch::shell
