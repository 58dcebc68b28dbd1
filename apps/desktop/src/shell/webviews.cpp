/*
 * Keeps a registry of webviews by label and passes each operation on to the view behind it. Most
 * calls take a shared pointer to the view under mutex_, release the lock, call the view, and then
 * lock again to record the new state if the call succeeded. create() makes the view through
 * open(). RecordingWebviews supplies an open() whose views drive no browser: they log each
 * operation, return preset answers and can be told to refuse.
 */
#include "shell/webviews.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "shell/app.hpp"

namespace lumenarch::shell {

// The switch has no default, so a compiler can warn when an enumerator is added without a name;
// "?" is left for values outside the enum.
std::string_view webview_op_name(WebviewOp op) {
  switch (op) {
    case WebviewOp::Create: return "create";
    case WebviewOp::Show: return "show";
    case WebviewOp::Hide: return "hide";
    case WebviewOp::Focus: return "set_focus";
    case WebviewOp::Move: return "set_position";
    case WebviewOp::Resize: return "set_size";
    case WebviewOp::Navigate: return "navigate";
    case WebviewOp::Reload: return "reload";
    case WebviewOp::Stop: return "stop";
    case WebviewOp::Evaluate: return "evaluate";
    case WebviewOp::Url: return "url";
    case WebviewOp::Cookies: return "cookies_for";
    case WebviewOp::UserAgent: return "user_agent";
    case WebviewOp::Handle: return "with_handle";
  }
  return "?";
}

// Cookies a=1 and b=2 give "a=1; b=2", and an empty list gives an empty string. Names and values
// are copied without escaping.
std::string cookie_header(const std::vector<WebCookie>& cookies) {
  std::string out;
  for (const WebCookie& c : cookies) {
    if (!out.empty()) out += "; ";
    out += c.name;
    out += '=';
    out += c.value;
  }
  return out;
}

namespace {

AppError no_webview(std::string_view label) { return AppError::other(fmt::format("webview not found: {}", label)); }

}  // namespace

// Works in two steps around open(): reserve the label with an empty view, then fill the entry in.
// Until the view is set, lookups treat the label as not found, though a second create() with it is
// refused.
Status Webviews::create(App& app, std::string_view window, WebviewConfig config, LogicalPosition position,
                        LogicalSize size) {
  if (!app.platform().windows().exists(window))
    return fail(AppError::other(fmt::format("window not found: {}", window)));
  WebviewState state{.label = config.label, .window = std::string(window), .position = position, .size = size};
  {
    std::lock_guard lock(mutex_);
    if (views_.contains(config.label))
      return fail(AppError::other(fmt::format("a webview with label `{}` already exists", config.label)));
    // Reserved while the view is made, so a second creation is refused.
    views_.emplace(config.label, Entry{.state = state, .view = nullptr, .app = &app});
  }
  // Called without the lock, so other webviews stay usable while this one is being made.
  auto view = open(app, config, state);
  std::lock_guard lock(mutex_);
  if (!view) {
    // Gives the reserved label back, so a failed creation can be repeated.
    views_.erase(config.label);
    return fail(std::move(view).error());
  }
  views_[config.label].view = std::move(*view);
  // Added only on success, so labels() lists finished views in the order their creation completed.
  order_.push_back(config.label);
  return {};
}

// A label that is only reserved does not count as existing.
bool Webviews::exists(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(label);
  return it != views_.end() && it->second.view;
}

std::vector<std::string> Webviews::labels() const {
  std::lock_guard lock(mutex_);
  return order_;
}

// The result is a copy taken under the lock and does not follow later changes.
std::optional<WebviewState> Webviews::get(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(label);
  if (it == views_.end() || !it->second.view) return std::nullopt;
  return it->second.state;
}

// The shared pointer keeps the view alive after the lock is released, even if its entry goes away
// while the caller is using it.
Result<std::pair<std::shared_ptr<Webview>, WebviewState>> Webviews::find(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(label);
  if (it == views_.end() || !it->second.view) return fail(no_webview(label));
  return std::pair{it->second.view, it->second.state};
}

// The view is changed first and the record second, so a refused call leaves the state as it was.
// The entry is looked up again because the lock was not held during the call.
Status Webviews::show(std::string_view label) {
  TRY_ASSIGN(auto found, find(label));
  TRY(found.first->set_visible(true));
  std::lock_guard lock(mutex_);
  if (auto it = views_.find(label); it != views_.end()) it->second.state.visible = true;
  return {};
}

Status Webviews::hide(std::string_view label) {
  TRY_ASSIGN(auto found, find(label));
  TRY(found.first->set_visible(false));
  std::lock_guard lock(mutex_);
  if (auto it = views_.find(label); it != views_.end()) {
    it->second.state.visible = false;
    // A hidden view cannot count as focused; show() does not give the focus back.
    it->second.state.focused = false;
  }
  return {};
}

Status Webviews::set_focus(std::string_view label) {
  TRY_ASSIGN(auto found, find(label));
  TRY(found.first->focus());
  std::lock_guard lock(mutex_);
  // Clears the flag on every other entry, whichever window it belongs to, so at most one webview
  // is marked focused.
  for (auto& [name, e] : views_) e.state.focused = name == label;
  return {};
}

Status Webviews::set_position(std::string_view label, LogicalPosition position) {
  TRY_ASSIGN(auto found, find(label));
  TRY(found.first->set_position(position));
  std::lock_guard lock(mutex_);
  if (auto it = views_.find(label); it != views_.end()) it->second.state.position = position;
  return {};
}

Status Webviews::set_size(std::string_view label, LogicalSize size) {
  TRY_ASSIGN(auto found, find(label));
  TRY(found.first->set_size(size));
  std::lock_guard lock(mutex_);
  if (auto it = views_.find(label); it != views_.end()) it->second.state.size = size;
  return {};
}

// The new address is not stored in WebviewState; url() asks the view for it.
Status Webviews::navigate(std::string_view label, const std::string& url) {
  TRY_ASSIGN(auto found, find(label));
  return found.first->navigate(url);
}

Status Webviews::reload(std::string_view label) {
  TRY_ASSIGN(auto found, find(label));
  return found.first->reload();
}

Status Webviews::stop(std::string_view label) {
  TRY_ASSIGN(auto found, find(label));
  return found.first->stop();
}

Status Webviews::evaluate(std::string_view label, const std::string& script) {
  TRY_ASSIGN(auto found, find(label));
  return found.first->evaluate(script);
}

Result<std::string> Webviews::url(std::string_view label) {
  TRY_ASSIGN(auto found, find(label));
  return found.first->url();
}

Result<std::vector<WebCookie>> Webviews::cookies_for(std::string_view label, const std::string& url) {
  TRY_ASSIGN(auto found, find(label));
  return found.first->cookies_for(url);
}

Result<std::string> Webviews::user_agent(std::string_view label) {
  TRY_ASSIGN(auto found, find(label));
  return found.first->user_agent();
}

// Success means the task was queued, not that it has run. An unknown or unfinished label fails at
// once and the task is dropped.
Status Webviews::with_handle(std::string_view label, std::move_only_function<void(Webview&)> task) {
  std::shared_ptr<Webview> view;
  App* app = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = views_.find(label);
    if (it == views_.end() || !it->second.view) return fail(no_webview(label));
    view = it->second.view;
    // This is the App that create() was given. The entry holds a plain pointer, so that App must
    // outlive its use here.
    app = it->second.app;
  }
  // The closure owns the view, which stays valid until the task has run. It is mutable because
  // calling the stored move-only function needs non-const access.
  app->post_main([view = std::move(view), task = std::move(task)]() mutable { task(*view); });
  return {};
}

// ---------------------------------------------------------------------------

class RecordingWebviews::View final : public Webview {
 public:
  // Keeps a reference to its owner for the log, the preset answers and the mutex, so the owner
  // must outlive the view.
  View(RecordingWebviews& owner, std::string label, std::string url)
      : owner_(owner), label_(std::move(label)), url_(std::move(url)) {}

  Status navigate(const std::string& url) override {
    // check() logs the attempt even when it is refused, while url_ changes only on success. It
    // releases the owner's mutex before returning, so the lock below is not nested.
    TRY(owner_.check(WebviewOp::Navigate, fmt::format("navigate {} {}", label_, url)));
    std::lock_guard lock(owner_.mutex_);
    url_ = url;
    return {};
  }
  Status reload() override { return owner_.check(WebviewOp::Reload, "reload " + label_); }
  Status stop() override { return owner_.check(WebviewOp::Stop, "stop " + label_); }
  Status evaluate(const std::string& script) override {
    // The log line leaves the script out; the text is stored per label and read through scripts().
    TRY(owner_.check(WebviewOp::Evaluate, "evaluate " + label_));
    std::lock_guard lock(owner_.mutex_);
    owner_.scripts_[label_].push_back(script);
    return {};
  }
  Result<std::string> url() override {
    TRY(owner_.check(WebviewOp::Url, "url " + label_));
    std::lock_guard lock(owner_.mutex_);
    return url_;
  }
  // `url` appears in the log but does not filter: the whole preset list is returned for any
  // address.
  Result<std::vector<WebCookie>> cookies_for(const std::string& url) override {
    TRY(owner_.check(WebviewOp::Cookies, fmt::format("cookies_for {} {}", label_, url)));
    std::lock_guard lock(owner_.mutex_);
    return owner_.cookies_;
  }
  Result<std::string> user_agent() override {
    TRY(owner_.check(WebviewOp::UserAgent, "user_agent " + label_));
    std::lock_guard lock(owner_.mutex_);
    return owner_.user_agent_;
  }
  // Position 10, 20 of a view labelled main is logged as "set_position main 10 20".
  Status set_position(LogicalPosition p) override {
    return owner_.check(WebviewOp::Move, fmt::format("set_position {} {} {}", label_, p.x, p.y));
  }
  Status set_size(LogicalSize size) override {
    return owner_.check(WebviewOp::Resize, fmt::format("set_size {} {} {}", label_, size.width, size.height));
  }
  Status set_visible(bool visible) override {
    return owner_.check(visible ? WebviewOp::Show : WebviewOp::Hide, fmt::format("{} {}", visible ? "show" : "hide", label_));
  }
  Status focus() override { return owner_.check(WebviewOp::Focus, "set_focus " + label_); }

 private:
  RecordingWebviews& owner_;
  std::string label_;
  std::string url_;
};

// The line is recorded before the refusal is looked up, so operations() shows refused attempts
// too.
Status RecordingWebviews::check(WebviewOp op, std::string line) {
  std::lock_guard lock(mutex_);
  operations_.push_back(std::move(line));
  if (auto it = refusals_.find(op); it != refusals_.end()) return fail(AppError::other(it->second));
  return {};
}

// Lasts for all views until allow_all(); a second call for the same operation replaces the text.
void RecordingWebviews::refuse(WebviewOp op, std::string text) {
  std::lock_guard lock(mutex_);
  refusals_[op] = std::move(text);
}

// Lifts the refusals and leaves the recorded operations in place.
void RecordingWebviews::allow_all() {
  std::lock_guard lock(mutex_);
  refusals_.clear();
}

std::vector<std::string> RecordingWebviews::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

// A label with no evaluated script gives an empty list, the same as an unknown label.
std::vector<std::string> RecordingWebviews::scripts(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(label);
  return it == scripts_.end() ? std::vector<std::string>{} : it->second;
}

std::optional<WebviewConfig> RecordingWebviews::config(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = configs_.find(label);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

// Shared by all views, including those already open, since they read the list at each call.
void RecordingWebviews::set_cookies(std::vector<WebCookie> cookies) {
  std::lock_guard lock(mutex_);
  cookies_ = std::move(cookies);
}

void RecordingWebviews::set_user_agent(std::string agent) {
  std::lock_guard lock(mutex_);
  user_agent_ = std::move(agent);
}

// A refused creation leaves a log line but no stored configuration.
Result<std::shared_ptr<Webview>> RecordingWebviews::open(App&, const WebviewConfig& config, const WebviewState& state) {
  TRY(check(WebviewOp::Create, fmt::format("create {} {} {}", config.label, state.window, config.url)));
  {
    std::lock_guard lock(mutex_);
    // Creating the same label again replaces the earlier configuration, so config() returns the
    // latest one.
    configs_.insert_or_assign(config.label, config);
  }
  return std::shared_ptr<Webview>(std::make_shared<View>(*this, config.label, config.url));
}

}  // namespace lumenarch::shell
