/*
 * Keeps one child webview in the main window, found by its label, and serves the commands that
 * open, place, navigate, reload, stop and hide it. A command unpacks its call into a Frame and
 * runs a function whose Status becomes the answer, with a text of its own in front of the shell's.
 * Addresses given to open and navigate pass check_source_url before they reach the shell. News
 * flows the other way through the handlers set at creation, which send JSON events to the main
 * window. The dimmed flag is the state shared between commands and handlers, and dim_script turns
 * it into script text.
 */
#include "commands/capture/source_browser.hpp"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "commands/frame.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"

namespace lumenarch::commands::source_browser {
namespace {

// Written only by resize_source_browser; it outlives the panel and is kept
// while none exists, so a panel made later starts as the flag says.
std::atomic<bool> g_dimmed{false};

// Stands in the overlay script wherever a boolean literal belongs; dim_script swaps in the current
// value.
constexpr std::string_view kDimPlaceholder = "__LUMENARCH_DIMMED__";

AppError message(std::string_view text) { return AppError::other(std::string(text)); }

shell::LogicalPosition position_of(const records::SourceBrowserBounds& b) { return {b.x, b.y}; }
shell::LogicalSize size_of(const records::SourceBrowserBounds& b) { return {b.width, b.height}; }

// A failure of `st` as "<text>: <the shell's text>".
Status step(Status st, std::string_view text) {
  // Success passes straight through, so the text is put together for a failure only.
  if (!st) return fail(with_message(text, st.error()));
  return {};
}

// Does not check the numbers: both callers run check_bounds first. If the size is refused, the
// panel has already moved.
Status apply_bounds(shell::Webviews& views, const records::SourceBrowserBounds& b) {
  TRY(step(views.set_position(kPanelLabel, position_of(b)), "定位素材发现面板失败"));
  return step(views.set_size(kPanelLabel, size_of(b)), "调整素材发现面板失败");
}

// The address as reported: its normalised text when it parses.
std::string normalised(const std::string& url) {
  // An address that does not parse goes on as it came, so the status event is still sent.
  auto parsed = net::url::parse(url);
  return parsed ? parsed->href() : url;
}

// The payload must already be valid JSON, which is why callers run plain strings through
// json::to_string first.
void emit_to_main(shell::App& app, std::string_view event, const std::string& payload_json) {
  app.emit_to_json(kMainWindow, event, payload_json);
}

// The doubled braces are fmt's escape for single ones, and a bool prints as true or false, which
// are JSON literals too. Only the address needs quoting and escaping.
void emit_status(shell::App& app, const std::string& url, bool loading) {
  // Fixed key order: url, then loading.
  std::string payload = fmt::format("{{\"url\":{},\"loading\":{}}}", json::to_string(json::Value(url)), loading);
  emit_to_main(app, events::kSourceBrowserStatus, payload);
}

// Walks the input once and writes to a second string, so the ampersand of an entity just written
// is not escaped again. The bytes of multi-byte UTF-8 characters match no case and are copied
// unchanged.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The engines' words for the common failures, as a person reads them; the
// engine's own text stays beside it.
std::string failure_text(std::string_view reason) {
  // A reason matches when it equals a or contains b, case-sensitively; text is what gets shown.
  struct Known {
    std::string_view a, b, text;
  };
  // The order decides when several rows fit: "resolve timed out" is reported as a server not
  // found, because that row stands before the timeout row.
  static constexpr Known kKnown[] = {
      {"ConnectionRefused", "Connection refused", "服务器拒绝了连接（这个地址和端口上没有网站在运行）"},
      {"NameNotResolved", "resolve", "找不到这个网址的服务器"},
      {"TimedOut", "timed out", "连接超时"},
      {"InternetDisconnected", "Network is unreachable", "网络未连接"},
      {"AddressUnreachable", "No route to host", "无法到达服务器"},
      {"ConnectionReset", "Connection reset", "连接被服务器重置"},
  };
  // "Connection refused (111)" equals no a, but contains the first row's b, so the result is that
  // row's text with the whole reason in brackets.
  for (const auto& k : kKnown)
    if (reason == k.a || reason.find(k.b) != std::string_view::npos) return fmt::format("{}（{}）", k.text, reason);
  // An unknown reason is shown as it is; an empty one would leave a blank line, so it gets a
  // general text.
  return reason.empty() ? std::string("网页无法加载") : std::string(reason);
}

// Shown in the panel in place of a page that could not be loaded, at its
// address, so the address bar keeps it and a retry loads it again.
std::string error_page(const std::string& url, std::string_view reason) {
  // A JSON string is also a JavaScript string literal, quotes included, so it can stand bare as
  // the argument of location.replace.
  std::string target = json::to_string(json::Value(url));
  // An HTML parser ends a script at its closing tag even inside a string literal. The added
  // backslash hides the tag from it and means nothing to JavaScript. Two characters become three,
  // so a match at 5 resumes the search at 8.
  for (std::size_t at = 0; (at = target.find("</", at)) != std::string::npos; at += 3) target.replace(at, 2, "<\\/");
  // The whole page is a fmt format string: braces of the style rules must be doubled, and the
  // three single pairs take the address, the reason and the script literal in that order. The
  // first two land in HTML and need html_escaped; the third lands in script and needs the JSON
  // form instead.
  return fmt::format(
      "<!doctype html><html lang=zh-CN><head><meta charset=utf-8><title>无法打开网页</title><style>"
      "body{{font:14px/1.6 system-ui,'Noto Sans CJK SC',sans-serif;color:#1f2430;background:#f6f7f9;margin:0;"
      "display:flex;align-items:center;justify-content:center;min-height:100vh}}"
      "main{{max-width:560px;padding:24px}}h1{{font-size:20px;margin:0 0 12px}}"
      ".url{{font-family:ui-monospace,monospace;word-break:break-all;color:#4b5563}}.reason{{color:#c92a2a}}"
      "button{{font:inherit;padding:6px 16px;border-radius:6px;border:1px solid #4c6ef5;background:#4c6ef5;color:#fff}}"
      "</style></head><body><main id=lumenarch-load-error><h1>无法打开这个网页</h1>"
      "<p class=url>{}</p><p class=reason id=lumenarch-load-reason>{}</p>"
      "<button type=button id=lumenarch-retry>重试</button></main>"
      "<script>document.getElementById('lumenarch-retry').onclick=()=>location.replace({});</script></body></html>",
      html_escaped(url), html_escaped(failure_text(reason)), target);
}

// The panel's handlers; each runs on the main thread and swallows its own
// failures.
shell::WebviewHandlers handlers(shell::App& app) {
  // The handlers keep this pointer for as long as the webview holds them, so the App must outlive
  // the panel.
  shell::App* a = &app;
  return {
      .navigation =
          [a](const std::string& url) {
            // The status goes out after both tests, so an address refused here is not announced as
            // loading.
            auto parsed = net::url::parse(url);
            if (!parsed || !is_allowed_source_url(*parsed)) return false;
            emit_status(*a, parsed->href(), true);
            return true;
          },
      .new_window =
          [a](const std::string& url) {
            // No window is opened here. The main window gets the address as a bare JSON string and
            // may act on it; a refused address is dropped without a word.
            auto parsed = net::url::parse(url);
            if (!parsed || !is_allowed_source_url(*parsed)) return;
            emit_to_main(*a, events::kSourceBrowserNewWindow, json::to_string(json::Value(parsed->href())));
          },
      .page_load =
          [a](const std::string& url, shell::PageLoad event) {
            // A new document does not carry the last one's overlay.
            if (event == shell::PageLoad::Finished) (void)eval_script(*a, dim_script());
            // The overlay goes in before the end of loading is reported, and its failure does not
            // hold the report back. Started gives loading true, anything else false.
            emit_status(*a, normalised(url), event == shell::PageLoad::Started);
          },
      .title_changed =
          [a](const std::string& title) {
            // json::to_string adds the quotes and escapes, so a title containing quotes still
            // makes a valid payload.
            emit_to_main(*a, events::kSourceBrowserTitle, json::to_string(json::Value(title)));
          },
      .download = [](const std::string& url) { log::debug(log_targets::kShell, "source browser refused a download of {}", url); },
      .load_failed =
          [](const std::string& url, const std::string& reason) -> std::optional<std::string> {
            // An address that is not allowed gets no error page: its retry button would only lead
            // to an address the navigation handler turns down.
            auto parsed = net::url::parse(url);
            if (!parsed || !is_allowed_source_url(*parsed)) return std::nullopt;
            log::info(log_targets::kShell, "source browser could not load {}: {}", parsed->href(), reason);
            return error_page(parsed->href(), reason);
          },
  };
}

// The panel's scripts, in the order they run at document start.
std::vector<std::string> init_scripts() {
  return {std::string(candidate_finder_script()), std::string(drag_out_script())};
}

// Both inputs are checked before the first shell call, so bad ones leave everything as it was.
// That holds for an existing panel too, where a bad address fails the call even though a good one
// would usually go unused.
Status open_panel(shell::App& app, const OpenArgs& a) {
  TRY_ASSIGN(net::url::Url url, check_source_url(a.url));
  TRY(check_bounds(a.bounds));
  shell::Webviews& views = app.platform().webviews();
  if (views.exists(kPanelLabel)) {
    // The panel keeps the page it shows; pages change by navigating. One
    // whose browser ended answers nothing, and starts again at this address.
    if (!views.url(kPanelLabel)) TRY(step(views.navigate(kPanelLabel, url.href()), "打开网址失败"));
    // Placed before it is shown, so a hidden panel does not appear at its old position first.
    TRY(apply_bounds(views, a.bounds));
    TRY(step(views.show(kPanelLabel), "显示素材发现面板失败"));
    return step(views.set_focus(kPanelLabel), "聚焦素材发现面板失败");
  }
  // The panel is created as a child of the main window, so there has to be one.
  if (!app.platform().windows().exists(kMainWindow)) return fail(message("找不到 Lumenarch 主窗口"));
  auto data = app.app_data_dir();
  if (!data) return fail(with_message("读取应用数据目录失败", data.error()));
  shell::WebviewConfig config{
      .label = std::string(kPanelLabel),
      .url = url.href(),
      .data_dir = *data / kDataFolder,
      .init_scripts = init_scripts(),
      .handlers = handlers(app),
  };
  // The overlay is not applied here. The page_load handler does that once the first page has
  // finished, with the flag as it stands by then.
  TRY(step(views.create(app, kMainWindow, std::move(config), position_of(a.bounds), size_of(a.bounds)),
           "创建素材发现面板失败"));
  return step(views.set_focus(kPanelLabel), "聚焦素材发现面板失败");
}

// Invalid bounds end the call before the flag is touched. After that, an unset visible or dimmed
// means that side is left as it is.
Status resize_panel(shell::App& app, const ResizeArgs& a) {
  TRY(check_bounds(a.bounds));
  if (a.dimmed) g_dimmed.store(*a.dimmed, std::memory_order_relaxed);
  shell::Webviews& views = app.platform().webviews();
  // No panel counts as success: the flag is already stored, and the bounds are given anew when one
  // is opened.
  if (!views.exists(kPanelLabel)) return {};
  // dim_script reads the flag, so the store above has to come first.
  if (a.dimmed) TRY(step(views.evaluate(kPanelLabel, dim_script()), "更新探索引导遮罩失败"));
  // Bounds come before visibility, so a panel being shown turns up in its new place.
  TRY(apply_bounds(views, a.bounds));
  if (a.visible)
    TRY(step(*a.visible ? views.show(kPanelLabel) : views.hide(kPanelLabel), "更新探索面板显示失败"));
  return {};
}

// Unlike back, reload or hide, this fails without a panel, since the page asked for could not be
// shown.
Status navigate_panel(shell::App& app, const NavigateArgs& a) {
  TRY_ASSIGN(net::url::Url url, check_source_url(a.url));
  shell::Webviews& views = app.platform().webviews();
  if (!views.exists(kPanelLabel)) return fail(message("素材发现面板尚未打开"));
  return step(views.navigate(kPanelLabel, url.href()), "打开网址失败");
}

// Runs `op` on the panel when there is one; no panel is no error.
template <class Op>
Status if_panel(shell::App& app, Op op) {
  shell::Webviews& views = app.platform().webviews();
  if (!views.exists(kPanelLabel)) return {};
  return op(views);
}

// For commands without arguments. The app is fetched before the run because the Frame is given up
// there.
template <class Work>
void run_status(shell::CommandCall call, Work work) {
  Frame f(std::move(call));
  shell::App& app = f.app();
  std::move(f).run([&app, work = std::move(work)]() -> Status { return work(app); });
}

}  // namespace

// Two failures are told apart: text that does not parse, and an address that parses but is not
// allowed, such as one with a user name.
Result<net::url::Url> check_source_url(std::string_view text) {
  auto parsed = net::url::parse(base::utf8::trim(text));
  if (!parsed) return fail(message("来源网址无效，无法在应用内打开"));
  if (!is_allowed_source_url(*parsed)) return fail(message("素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页"));
  return std::move(*parsed);
}

// Used for addresses from commands, navigations, new windows and error pages alike, so a change
// here shifts all of them.
bool is_allowed_source_url(const net::url::Url& url) {
  return (url.scheme == "http" || url.scheme == "https") && url.host && url.host->kind != net::url::HostKind::empty &&
         url.username.empty() && url.password.empty();
}

AppError with_message(std::string_view text, const AppError& shell_error) {
  return AppError::other(fmt::format("{}: {}", text, shell_error.display()));
}

// Hands back the shell's error without a text in front, and does not look whether the panel
// exists.
Status eval_script(shell::App& app, const std::string& script) {
  return app.platform().webviews().evaluate(kPanelLabel, script);
}

Status check_bounds(const records::SourceBrowserBounds& b) {
  // Both ends count: a width of 240 or 10000 passes, 239.9 does not.
  auto within = [](double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; };
  // Infinity is also at least 0, so x and y need the test for finite numbers; beyond that they
  // have no upper limit.
  bool ok = std::isfinite(b.x) && b.x >= 0 && std::isfinite(b.y) && b.y >= 0 && within(b.width, 240, 10000) &&
            within(b.height, 180, 10000);
  if (!ok) return fail(message("素材发现面板尺寸无效"));
  return {};
}

// Relaxed order is enough, as the flag guards no other data.
bool dimmed() { return g_dimmed.load(std::memory_order_relaxed); }

std::string dim_script() {
  std::string text(dim_overlay_script());
  // Read once, so every placeholder gets the same value even if the flag changes meanwhile.
  std::string_view word = dimmed() ? "true" : "false";
  // The search resumes behind the word just written: a placeholder at 10 replaced by "true"
  // continues at 14.
  for (std::size_t at = 0; (at = text.find(kDimPlaceholder, at)) != std::string::npos; at += word.size())
    text.replace(at, kDimPlaceholder.size(), word);
  return text;
}

// Built on the first call and kept; the strings are the argument names a caller must use.
const ArgsInfo& OpenArgs::args() {
  static const ArgsInfo info = args_info<OpenArgs>({required<&OpenArgs::url>("url"), required<&OpenArgs::bounds>("bounds")});
  return info;
}

const ArgsInfo& ResizeArgs::args() {
  static const ArgsInfo info = args_info<ResizeArgs>({required<&ResizeArgs::bounds>("bounds"),
                                                      optional<&ResizeArgs::visible>("visible"),
                                                      optional<&ResizeArgs::dimmed>("dimmed")});
  return info;
}

const ArgsInfo& NavigateArgs::args() {
  static const ArgsInfo info = args_info<NavigateArgs>({required<&NavigateArgs::url>("url")});
  return info;
}

void open_source_browser(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<OpenArgs>());
  shell::App& app = f.app();
  std::move(f).run([&app, a = std::move(a)]() -> Status { return open_panel(app, a); });
}

void resize_source_browser(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<ResizeArgs>());
  shell::App& app = f.app();
  std::move(f).run([&app, a = std::move(a)]() -> Status { return resize_panel(app, a); });
}

void navigate_source_browser(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<NavigateArgs>());
  shell::App& app = f.app();
  std::move(f).run([&app, a = std::move(a)]() -> Status { return navigate_panel(app, a); });
}

// Runs in the page itself; with no earlier entry the browser does nothing and the command still
// succeeds.
void source_browser_back(shell::CommandCall call) {
  run_status(std::move(call), [](shell::App& app) {
    return if_panel(app, [](shell::Webviews& v) { return step(v.evaluate(kPanelLabel, "history.back()"), "返回上一页失败"); });
  });
}

void source_browser_forward(shell::CommandCall call) {
  run_status(std::move(call), [](shell::App& app) {
    return if_panel(app, [](shell::Webviews& v) { return step(v.evaluate(kPanelLabel, "history.forward()"), "前往下一页失败"); });
  });
}

void reload_source_browser(shell::CommandCall call) {
  run_status(std::move(call), [](shell::App& app) {
    return if_panel(app, [](shell::Webviews& v) { return step(v.reload(kPanelLabel), "刷新网页失败"); });
  });
}

void stop_source_browser(shell::CommandCall call) {
  run_status(std::move(call), [](shell::App& app) {
    return if_panel(app, [&app](shell::Webviews& v) -> Status {
      TRY(step(v.stop(kPanelLabel), "停止加载失败"));
      // A navigation stopped before its page came has no load to end; the
      // panel shows the page it had.
      auto url = v.url(kPanelLabel);
      // If the address cannot be read or is empty, no status is sent, but the stop has worked and
      // the command succeeds.
      if (url && !url->empty()) emit_status(app, normalised(*url), false);
      return {};
    });
  });
}

// The panel is hidden, not destroyed: its page stays, and open_panel finds it by label and shows
// it again.
void hide_source_browser(shell::CommandCall call) {
  run_status(std::move(call), [](shell::App& app) {
    return if_panel(app, [](shell::Webviews& v) { return step(v.hide(kPanelLabel), "关闭素材发现面板失败"); });
  });
}

}  // namespace lumenarch::commands::source_browser
