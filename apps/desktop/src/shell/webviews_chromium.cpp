// The system form of child webviews: one headless browser per view. The
// view is one page target; its navigations are paused before they go out
// and decided by the navigation handler, other windows are closed as they
// appear, downloads are denied, and its size is the emulated viewport.
// Nothing of the program is reachable from the page: no binding, no
// exposed function; the only code put into it is the document-start
// scripts and what the program evaluates.
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "shell/app.hpp"
#include "shell/devtools_pipe.hpp"
#include "shell/webviews.hpp"

namespace lumenarch::shell {
namespace {

const std::string* string_at(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found && found->is_string() ? &found->as_string() : nullptr;
}

std::string text_at(const json::Value& v, std::string_view key) {
  const std::string* s = string_at(v, key);
  return s ? *s : std::string();
}

// Runs the script in the top frame only: document-start scripts reach every
// frame of the page otherwise.
std::string top_frame_only(const std::string& script) {
  return "if (window.top === window) {\n" + script + "\n}\n";
}

class ChromiumView final : public Webview, public std::enable_shared_from_this<ChromiumView> {
 public:
  ChromiumView(App& app, WebviewHandlers handlers) : app_(app), handlers_(std::move(handlers)) {}

  Status start(const BrowserLaunch& launch, const WebviewConfig& config, LogicalSize size) {
    launch_ = launch;
    config_ = config;
    size_ = size;
    std::weak_ptr<ChromiumView> weak = weak_from_this();
    TRY_ASSIGN(auto launched, DevtoolsPipe::launch(app_.runtime(), launch,
                                                   [weak](const std::string& m, const json::Value& p, const std::string& s) {
                                                     if (auto self = weak.lock()) self->on_event(m, p, s);
                                                   }));
    {
      std::lock_guard lock(pipe_mutex_);
      pipe_ = std::move(launched);
    }
    TRY(pipe()->call("Target.setDiscoverTargets", {{"discover", true}}));
    TRY(pipe()->call("Browser.setDownloadBehavior", {{"behavior", "deny"}}));
    TRY_ASSIGN(json::Value created, pipe()->call("Target.createTarget", {{"url", "about:blank"}}));
    {
      std::lock_guard lock(mutex_);
      target_ = text_at(created, "targetId");
    }
    TRY_ASSIGN(json::Value attached,
               pipe()->call("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}}));
    {
      std::lock_guard lock(mutex_);
      session_ = text_at(attached, "sessionId");
    }
    TRY(pipe()->call("Page.enable", {}, session_));
    TRY(pipe()->call("Emulation.setFocusEmulationEnabled", {{"enabled", true}}, session_));
    TRY(set_size(size));
    for (const std::string& script : config.init_scripts)
      TRY(pipe()->call("Page.addScriptToEvaluateOnNewDocument", {{"source", top_frame_only(script)}}, session_));
    // Documents are held twice: before they are asked for (the navigation
    // handler) and when their answer came, or did not (a failed load).
    json::Array patterns{
        json::Value(json::Object{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}),
        json::Value(json::Object{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}})};
    TRY(pipe()->call("Fetch.enable", {{"patterns", std::move(patterns)}}, session_));
    // New windows are held before they run and closed once they show up.
    TRY(pipe()->call("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}));
    // The first page takes the blank one's place in the history, so going
    // back from it stays on it.
    TRY(evaluate("location.replace(" + json::to_string(json::Value(config.url)) + ")"));
    return {};
  }

  Status navigate(const std::string& url) override {
    // A browser that ended (killed, crashed) is started again at the address.
    if (pipe()->ended()) return restart(url);
    // Not waited for: the browser answers once the page's answer began,
    // which a page that never answers never does.
    TRY(pipe()->send("Page.navigate", {{"url", url}}, session_));
    return {};
  }
  Status reload() override {
    TRY(pipe()->call("Page.reload", {}, session_));
    return {};
  }
  Status stop() override {
    TRY(pipe()->call("Page.stopLoading", {}, session_));
    return {};
  }
  Status evaluate(const std::string& script) override {
    TRY(pipe()->call("Runtime.evaluate", {{"expression", script}}, session_));
    return {};
  }
  Result<std::string> url() override {
    TRY_ASSIGN(json::Value info, pipe()->call("Target.getTargetInfo", {{"targetId", target_}}));
    const json::Value* target = info.find("targetInfo");
    return target ? text_at(*target, "url") : std::string();
  }
  Result<std::vector<WebCookie>> cookies_for(const std::string& url) override {
    json::Array urls{json::Value(url)};
    TRY_ASSIGN(json::Value found, pipe()->call("Network.getCookies", {{"urls", std::move(urls)}}, session_));
    std::vector<WebCookie> out;
    if (const json::Value* list = found.find("cookies"); list && list->is_array())
      for (const json::Value& c : list->as_array()) out.push_back({text_at(c, "name"), text_at(c, "value")});
    return out;
  }
  Result<std::string> user_agent() override {
    TRY_ASSIGN(json::Value version, pipe()->call("Browser.getVersion"));
    return text_at(version, "userAgent");
  }
  Status set_position(LogicalPosition) override { return {}; }  // a headless page has no place on screen
  Status set_size(LogicalSize size) override {
    size_ = size;
    TRY(pipe()->call("Emulation.setDeviceMetricsOverride",
                    {{"width", static_cast<long long>(std::lround(size.width))},
                     {"height", static_cast<long long>(std::lround(size.height))},
                     {"deviceScaleFactor", 1},
                     {"mobile", false}},
                    session_));
    return {};
  }
  Status set_visible(bool) override { return {}; }  // hidden is the registry's flag; the page goes on loading
  Status focus() override {
    TRY(pipe()->call("Page.bringToFront", {}, session_));
    return {};
  }

 private:
  std::shared_ptr<DevtoolsPipe> pipe() const {
    std::lock_guard lock(pipe_mutex_);
    return pipe_;
  }

  Status restart(const std::string& url) {
    std::shared_ptr<DevtoolsPipe> old;
    {
      std::lock_guard lock(pipe_mutex_);
      old = std::move(pipe_);
    }
    old.reset();  // what is left of the old browser's group ends first
    {
      std::lock_guard lock(mutex_);
      current_.clear();
      title_.clear();
    }
    WebviewConfig again = config_;
    again.url = url;
    return start(launch_, again, size_);
  }

  // On the pipe's event strand, in the browser's order.
  void on_event(const std::string& method, const json::Value& params, const std::string& session) {
    if (method == "Target.attachedToTarget") return attached(params);
    if (method == "Target.targetInfoChanged") return info_changed(params);
    {
      std::lock_guard lock(mutex_);
      if (session.empty() || session != session_) return;
    }
    if (method == "Fetch.requestPaused") return paused(params);
    if (method == "Page.windowOpen") {
      std::string url = text_at(params, "url");
      return on_main([url](WebviewHandlers& h) {
        if (h.new_window) h.new_window(url);
      });
    }
    if (method == "Page.frameNavigated") {
      const json::Value* frame = params.find("frame");
      if (!frame || frame->find("parentId")) return;
      std::string url = text_at(*frame, "url") + text_at(*frame, "urlFragment");
      // A page kept whole for going back is shown again without a load of
      // its own: no load event follows, so its load ends here.
      const bool restored = text_at(params, "type") == "BackForwardCacheRestore";
      {
        std::lock_guard lock(mutex_);
        current_ = url;
        main_frame_ = text_at(*frame, "id");
        load_ended_ = restored;
      }
      return on_main([url, restored](WebviewHandlers& h) {
        if (!h.page_load) return;
        h.page_load(url, PageLoad::Started);
        if (restored) h.page_load(url, PageLoad::Finished);
      });
    }
    if (method == "Page.domContentEventFired") return read_title();
    if (method == "Page.loadEventFired") read_title();
    // A document whose load a navigation cut short (a link followed before
    // its load event, then refused) never fires the load event; the main
    // frame's stop ends its load too. Whichever comes first ends it, once.
    if (method == "Page.loadEventFired" ||
        (method == "Page.frameStoppedLoading" && text_at(params, "frameId") == main_frame_id())) {
      std::string url;
      {
        std::lock_guard lock(mutex_);
        if (load_ended_) return;
        load_ended_ = true;
        url = current_;
      }
      if (url.empty()) return;  // the blank page the view starts from
      return on_main([url](WebviewHandlers& h) {
        if (h.page_load) h.page_load(url, PageLoad::Finished);
      });
    }
    if (method == "Browser.downloadWillBegin") {
      std::string url = text_at(params, "url");
      return on_main([url](WebviewHandlers& h) {
        if (h.download) h.download(url);
      });
    }
  }

  std::string main_frame_id() {
    std::lock_guard lock(mutex_);
    return main_frame_;
  }

  void attached(const json::Value& params) {
    const json::Value* info = params.find("targetInfo");
    std::string session = text_at(params, "sessionId");
    if (!info) return;
    std::string id = text_at(*info, "targetId");
    {
      std::lock_guard lock(mutex_);
      if (id == target_) return;
    }
    if (text_at(*info, "type") == "page") {
      (void)pipe()->send("Target.closeTarget", {{"targetId", id}});
      return;
    }
    const json::Value* waiting = params.find("waitingForDebugger");
    if (waiting && waiting->is_bool() && waiting->as_bool())
      (void)pipe()->send("Runtime.runIfWaitingForDebugger", {}, session);
  }

  void info_changed(const json::Value& params) {
    const json::Value* info = params.find("targetInfo");
    if (!info) return;
    {
      std::lock_guard lock(mutex_);
      if (text_at(*info, "targetId") != target_ || current_.empty()) return;
    }
    // A page without a title of its own shows its address in place of one.
    std::string title = text_at(*info, "title");
    if (text_at(*info, "url").find(title) == std::string::npos) report_title(title);
  }

  // The browser does not report every title it sets: read it once the
  // document is there, off the runtime's threads.
  void read_title() {
    std::weak_ptr<ChromiumView> weak = weak_from_this();
    app_.runtime().spawn_blocking([weak] {
      auto self = weak.lock();
      if (!self) return;
      auto got = self->pipe()->call("Runtime.evaluate", {{"expression", "document.title"}, {"returnByValue", true}},
                                   self->session_);
      if (!got) return;
      const json::Value* result = got->find("result");
      if (const std::string* title = result ? string_at(*result, "value") : nullptr) self->report_title(*title);
    });
  }

  void report_title(const std::string& title) {
    {
      std::lock_guard lock(mutex_);
      if (title == title_) return;
      title_ = title;
    }
    on_main([title](WebviewHandlers& h) {
      if (h.title_changed) h.title_changed(title);
    });
  }

  void paused(const json::Value& params) {
    std::string request = text_at(params, "requestId");
    const json::Value* req = params.find("request");
    std::string url = req ? text_at(*req, "url") + text_at(*req, "urlFragment") : std::string();
    bool top;
    {
      std::lock_guard lock(mutex_);
      top = text_at(params, "frameId") == target_;
    }
    const bool answered = params.find("responseStatusCode") || params.find("responseErrorReason");
    if (!top || (answered && !params.find("responseErrorReason"))) {
      (void)pipe()->send("Fetch.continueRequest", {{"requestId", request}}, session_);
      return;
    }
    std::weak_ptr<ChromiumView> weak = weak_from_this();
    if (answered) {
      std::string reason = text_at(params, "responseErrorReason");
      app_.post_main([weak, request, url, reason] {
        auto self = weak.lock();
        if (!self) return;
        auto page = self->handlers_.load_failed ? self->handlers_.load_failed(url, reason) : std::nullopt;
        if (!page) {
          (void)self->pipe()->send("Fetch.failRequest", {{"requestId", request}, {"errorReason", reason}}, self->session_);
          return;
        }
        json::Array headers{json::Value(json::Object{{"name", "Content-Type"}, {"value", "text/html; charset=utf-8"}})};
        (void)self->pipe()->send("Fetch.fulfillRequest",
                                 {{"requestId", request}, {"responseCode", 200}, {"responseHeaders", std::move(headers)},
                                  {"body", base::base64::encode(*page)}},
                                 self->session_);
      });
      return;
    }
    app_.post_main([weak, request, url] {
      auto self = weak.lock();
      if (!self) return;
      bool allowed = !self->handlers_.navigation || self->handlers_.navigation(url);
      if (allowed) {
        (void)self->pipe()->send("Fetch.continueRequest", {{"requestId", request}}, self->session_);
      } else {
        // An empty answer leaves the page where it was, where a failed
        // request would show an error page.
        (void)self->pipe()->send("Fetch.fulfillRequest", {{"requestId", request}, {"responseCode", 204}}, self->session_);
      }
    });
  }

  template <class Fn>
  void on_main(Fn fn) {
    std::weak_ptr<ChromiumView> weak = weak_from_this();
    app_.post_main([weak, fn = std::move(fn)]() mutable {
      if (auto self = weak.lock()) fn(self->handlers_);
    });
  }

  App& app_;
  WebviewHandlers handlers_;
  BrowserLaunch launch_;
  WebviewConfig config_;
  LogicalSize size_{};
  mutable std::mutex pipe_mutex_;
  std::shared_ptr<DevtoolsPipe> pipe_;  // replaced when the browser is started again
  std::mutex mutex_;  // guards what follows
  std::string target_;
  std::string session_;
  std::string current_;
  std::string main_frame_;  // the main frame's id, from its last navigation
  bool load_ended_ = true;  // the main frame's current load has been reported ended
  std::string title_;
};

}  // namespace

SystemWebviews::SystemWebviews(std::string program) : program_(std::move(program)) {}

Result<std::shared_ptr<Webview>> SystemWebviews::open(App& app, const WebviewConfig& config, const WebviewState& state) {
  auto view = std::make_shared<ChromiumView>(app, config.handlers);
  BrowserLaunch launch{.program = program_, .data_dir = config.data_dir, .limit = limit_};
  // A view that fails to start takes its browser with it.
  TRY(view->start(launch, config, state.size));
  return std::shared_ptr<Webview>(std::move(view));
}

}  // namespace lumenarch::shell
