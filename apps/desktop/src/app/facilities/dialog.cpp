// The dialog facility: file choices and messages through the platform's
// dialogs.
#include "app/facilities/facilities.hpp"
#include "commands/frame_async.hpp"
#include "json/reader.hpp"
#include "shell/dialogs.hpp"

namespace lumenarch::app::facilities {
namespace {

using commands::ArgsInfo;
using commands::Frame;

// One entry of the "filters" list. Both members are required, so a filter without extensions has
// to send an empty list.
struct FilterRecord {
  std::string name;
  std::vector<std::string> extensions;
  static const json::RecordInfo& json_record() {
    using R = FilterRecord;
    static const auto info = json::record<R>("DialogFilter", json::Unknown::Ignore, {
        json::required<&R::name>("name"),
        json::required<&R::extensions>("extensions"),
    });
    return info;
  }
};

// The dialog choices as the page sends them. Each may be left out: multiple and directory then
// stay false and filters stays empty. The path travels under the key defaultPath, not under the
// member's name.
struct DialogOptions {
  std::optional<std::string> title;
  std::vector<FilterRecord> filters;
  std::optional<std::string> default_path;
  bool multiple = false;
  bool directory = false;
  static const json::RecordInfo& json_record() {
    using R = DialogOptions;
    static const auto info = json::record<R>("DialogOptions", json::Unknown::Ignore, {
        json::optional<&R::title>("title"),
        json::defaulted<&R::filters>("filters"),
        json::optional<&R::default_path>("defaultPath"),
        json::defaulted<&R::multiple>("multiple"),
        json::defaulted<&R::directory>("directory"),
    });
    return info;
  }

  // Callable only on an rvalue because it moves the strings out. Anything still needed from the
  // options has to be read before this call.
  shell::FileDialog dialog() && {
    shell::FileDialog d;
    d.title = std::move(title);
    for (FilterRecord& f : filters) d.filters.push_back({std::move(f.name), std::move(f.extensions)});
    d.default_path = std::move(default_path);
    d.multiple = multiple;
    d.directory = directory;
    return d;
  }
};

struct FileArgs {
  // The options object as a whole may be absent; both callers then substitute a default
  // DialogOptions.
  std::optional<DialogOptions> options;
  static const ArgsInfo& args() {
    static const ArgsInfo info = commands::args_info<FileArgs>({commands::optional<&FileArgs::options>("options")});
    return info;
  }
};

struct MessageArgs {
  std::string message;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  static const ArgsInfo& args() {
    static const ArgsInfo info = commands::args_info<MessageArgs>({
        commands::required<&MessageArgs::message>("message"),
        commands::optional<&MessageArgs::title>("title"),
        commands::optional<&MessageArgs::kind>("kind"),
    });
    return info;
  }
};

}  // namespace

void dialog_message(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<MessageArgs>());
  // Stays Info when no kind is given, since an empty optional equals neither string below. An
  // unlisted kind, such as "debug", fails before any message is shown.
  shell::MessageKind kind = shell::MessageKind::Info;
  if (a.kind == "warning") kind = shell::MessageKind::Warning;
  else if (a.kind == "error") kind = shell::MessageKind::Error;
  else if (a.kind && *a.kind != "info") return f.fail("unknown message kind: " + *a.kind);
  shell::App& app = f.app();
  // Shown; the user's answer is not waited for.
  app.platform().dialogs().message(app.runtime(), {a.title.value_or(""), std::move(a.message), kind});
  std::move(f).answer(json::Value());
}

void dialog_open(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<FileArgs>());
  DialogOptions options = std::move(a.options).value_or(DialogOptions{});
  // Saved now, because the capture below consumes options and the answer's shape depends on this
  // flag.
  const bool multiple = options.multiple;
  shell::App& app = f.app();
  // The coroutine reads its captures through the closure object, so they own the dialog data
  // instead of pointing into this function's frame, which may be gone when the user answers.
  std::move(f).run_async([&app, multiple, d = std::move(options).dialog()]() -> boost::asio::awaitable<Result<json::Value>> {
    auto ask = app.platform().dialogs().open(app.runtime(), d);
    auto chosen = co_await std::move(ask);
    if (!chosen) co_return fail(std::move(chosen).error());
    // Two layers are opened in turn: the Result tells whether the dialog failed, the optional
    // inside whether anything was chosen. No choice is answered with an empty value, not an error.
    if (!*chosen) co_return json::Value();
    // A single choice is answered as a bare string and a multiple one as a list, even with one
    // path: /a.png against [/a.png]. front() needs a list that is not empty.
    if (!multiple) co_return json::Value((*chosen)->front());
    json::Array paths;
    for (std::string& p : **chosen) paths.emplace_back(std::move(p));
    co_return json::Value(std::move(paths));
  });
}

void dialog_save(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<FileArgs>());
  shell::App& app = f.app();
  // value_or returns a temporary, which is what lets the rvalue-only dialog() be called on it
  // directly.
  std::move(f).run_async([&app, d = std::move(a.options).value_or(DialogOptions{}).dialog()]() -> boost::asio::awaitable<Result<json::Value>> {
    auto ask = app.platform().dialogs().save(app.runtime(), d);
    auto chosen = co_await std::move(ask);
    if (!chosen) co_return fail(std::move(chosen).error());
    if (!*chosen) co_return json::Value();
    // The first star opens the Result, the second the optional, both checked above; the answer is
    // one path whatever multiple says.
    co_return json::Value(std::move(**chosen));
  });
}

}  // namespace lumenarch::app::facilities
