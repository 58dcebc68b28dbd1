#pragma once
// Child webviews: pages shown inside a window of the registry, each with its
// own website data, scripts run at document start in the top frame, and
// handlers the page's life calls back. The registry part (labels, geometry,
// visibility, focus) is shared; a form supplies the views themselves.
//
// Operations are safe from any thread and answer when the view has carried
// them out (the system form waits for its browser within a limit), so call
// them off the runtime's worker threads. Handlers run on the main thread,
// through the application handle the view was created with.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shell/app_identity.hpp"
#include "shell/windows.hpp"

namespace lumenarch::shell {

class App;

enum class PageLoad { Started, Finished };

struct WebviewHandlers {
  // Before the top frame follows a navigation; false refuses it.
  std::function<bool(const std::string& url)> navigation;
  // The page asked for a new window. None is ever opened.
  std::function<void(const std::string& url)> new_window;
  std::function<void(const std::string& url, PageLoad event)> page_load;
  std::function<void(const std::string& title)> title_changed;
  // A download the page started. Every download is refused; the handler
  // only hears of it.
  std::function<void(const std::string& url)> download;
  // The top frame's page could not be loaded (no answer, refused, unknown
  // host); `reason` is the engine's text. The answer is the page shown in
  // its place, at the same address; none leaves the engine's own.
  std::function<std::optional<std::string>(const std::string& url, const std::string& reason)> load_failed;
};

struct WebviewConfig {
  std::string label;
  std::string url{};  // the first page
  std::filesystem::path data_dir{};  // cookies, storage, caches
  std::vector<std::string> init_scripts{};  // in order, at document start
  WebviewHandlers handlers{};
};

struct WebviewState {
  std::string label;
  std::string window;
  LogicalPosition position;
  LogicalSize size;
  bool visible = true;
  bool focused = false;
};

struct WebCookie {
  std::string name;
  std::string value;
  bool operator==(const WebCookie&) const = default;
};

// "a=1; b=2", the Cookie header of the list.
std::string cookie_header(const std::vector<WebCookie>& cookies);

// The platform's own view object.
class Webview {
 public:
  virtual ~Webview() = default;
  virtual Status navigate(const std::string& url) = 0;
  virtual Status reload() = 0;
  // Stops the load under way, if any.
  virtual Status stop() = 0;
  // Evaluates `script` in the top frame; its result is not read.
  virtual Status evaluate(const std::string& script) = 0;
  virtual Result<std::string> url() = 0;
  // The cookies the page would send with a request to `url`.
  virtual Result<std::vector<WebCookie>> cookies_for(const std::string& url) = 0;
  virtual Result<std::string> user_agent() = 0;
  virtual Status set_position(LogicalPosition position) = 0;
  virtual Status set_size(LogicalSize size) = 0;
  virtual Status set_visible(bool visible) = 0;
  virtual Status focus() = 0;
};

enum class WebviewOp { Create, Show, Hide, Focus, Move, Resize, Navigate, Reload, Evaluate, Url, Cookies, UserAgent, Handle, Stop };
std::string_view webview_op_name(WebviewOp op);

class Webviews {
 public:
  virtual ~Webviews() = default;

  // Builds a child of `window` at a logical position and size, shown. A
  // label already taken (also by a creation still under way) fails, and a
  // failed creation leaves nothing behind. Handlers post through `app`.
  Status create(App& app, std::string_view window, WebviewConfig config, LogicalPosition position, LogicalSize size);
  bool exists(std::string_view label) const;
  std::vector<std::string> labels() const;  // in creation order
  std::optional<WebviewState> get(std::string_view label) const;

  Status show(std::string_view label);
  Status hide(std::string_view label);
  Status set_focus(std::string_view label);
  Status set_position(std::string_view label, LogicalPosition position);
  Status set_size(std::string_view label, LogicalSize size);
  Status navigate(std::string_view label, const std::string& url);
  Status reload(std::string_view label);
  Status stop(std::string_view label);
  Status evaluate(std::string_view label, const std::string& script);
  Result<std::string> url(std::string_view label);
  Result<std::vector<WebCookie>> cookies_for(std::string_view label, const std::string& url);
  Result<std::string> user_agent(std::string_view label);
  // Runs `task` on the main thread with the view. Fails at once when there
  // is no such webview; the task keeps the view alive while it runs.
  Status with_handle(std::string_view label, std::move_only_function<void(Webview&)> task);

 protected:
  // Makes the view; `config` keeps its handlers for the view to call.
  virtual Result<std::shared_ptr<Webview>> open(App& app, const WebviewConfig& config, const WebviewState& state) = 0;

 private:
  struct Entry {
    WebviewState state;
    std::shared_ptr<Webview> view;  // null while being created
    App* app = nullptr;
  };
  Result<std::pair<std::shared_ptr<Webview>, WebviewState>> find(std::string_view label) const;

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> views_;
  std::vector<std::string> order_;
};

// Headless Chromium, one browser process per view, driven over the DevTools
// protocol on a pipe.
class SystemWebviews final : public Webviews {
 public:
  // `program` is looked up in PATH.
  explicit SystemWebviews(std::string program = "chromium");
  // Every request to a browser is answered within this limit.
  void set_request_limit(std::chrono::milliseconds limit) { limit_ = limit; }

 protected:
  Result<std::shared_ptr<Webview>> open(App& app, const WebviewConfig& config, const WebviewState& state) override;

 private:
  std::string program_;
  std::chrono::milliseconds limit_{std::chrono::seconds(30)};
};

// Views that record what is asked of them ("navigate source-discovery
// https://a.test/"), refuse what they are told to, and answer the address,
// cookies and user agent they are given. Tests call the handlers.
class RecordingWebviews final : public Webviews {
 public:
  // Later `op` calls fail with `text`.
  void refuse(WebviewOp op, std::string text);
  void allow_all();
  std::vector<std::string> operations() const;
  // The scripts evaluated in `label`, in order.
  std::vector<std::string> scripts(std::string_view label) const;
  // The config `label` was created with (handlers included).
  std::optional<WebviewConfig> config(std::string_view label) const;
  void set_cookies(std::vector<WebCookie> cookies);
  void set_user_agent(std::string agent);

 protected:
  Result<std::shared_ptr<Webview>> open(App& app, const WebviewConfig& config, const WebviewState& state) override;

 private:
  class View;
  friend class View;
  Status check(WebviewOp op, std::string line);

  mutable std::mutex mutex_;
  std::map<WebviewOp, std::string> refusals_;
  std::vector<std::string> operations_;
  std::map<std::string, std::vector<std::string>, std::less<>> scripts_;
  std::map<std::string, WebviewConfig, std::less<>> configs_;
  std::vector<WebCookie> cookies_;
  std::string user_agent_ = "Mozilla/5.0 (X11; Linux x86_64) Recording";
};

}  // namespace lumenarch::shell
