// The application, deep-link, event and process facilities.
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "app/facilities/facilities.hpp"
#include "commands/frame.hpp"
#include "json/write.hpp"

namespace lumenarch::app::facilities {
namespace {

using commands::Frame;
using commands::ArgsInfo;
using commands::args_info;
using commands::required;
using commands::defaulted;

// Common body of the identity commands: takes the Context from the application's state and answers
// with whatever get returns. The return type of get decides the kind of answer, here a string, an
// optional string or a bool.
template <class Get>
void answer_identity(CommandCall call, Get get) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto c, f.state<Context>("context"));
  std::move(f).answer(get(*c));
}

// The schemes the deep-link settings name.
std::vector<std::string> schemes_of(const Context& c) {
  // A missing "deep-link" entry or a value that is not a list gives an empty result, and list
  // items that are not strings are passed over. No schemes is therefore an ordinary outcome, not
  // an error.
  std::vector<std::string> out;
  auto it = c.plugins.find("deep-link");
  if (it == c.plugins.end()) return out;
  const json::Value& schemes = it->second["desktop"]["schemes"];
  if (!schemes.is_array()) return out;
  for (const json::Value& s : schemes.as_array())
    if (s.is_string()) out.push_back(s.as_string());
  return out;
}

// The event name is required; a payload left out stays a default-constructed json::Value.
struct EmitArgs {
  std::string event;
  json::Value payload;
  static const ArgsInfo& args();
};

const ArgsInfo& EmitArgs::args() {
  // Built on the first call and kept for the whole run, so the returned reference never dangles.
  static const ArgsInfo info =
      args_info<EmitArgs>({required<&EmitArgs::event>("event"), defaulted<&EmitArgs::payload>("payload")});
  return info;
}

struct EmitToArgs {
  json::Value target;  // a window label, or {"label": …}
  std::string event;
  json::Value payload;
  static const ArgsInfo& args();
};

const ArgsInfo& EmitToArgs::args() {
  static const ArgsInfo info = args_info<EmitToArgs>({required<&EmitToArgs::target>("target"),
                                                      required<&EmitToArgs::event>("event"),
                                                      defaulted<&EmitToArgs::payload>("payload")});
  return info;
}

// Event names stay within the characters the interface's listeners use.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    // Spelled out as ranges so that the locale has no say and bytes outside ASCII are refused. For
    // example auth:done passes, while auth.done fails at the dot.
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '/' || ch == ':' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

constexpr std::string_view kBadEventName = "an event name may hold only letters, digits, -, /, : and _";

}  // namespace

void app_name(CommandCall call) {
  answer_identity(std::move(call), [](const Context& c) { return c.identity.product_name; });
}
void app_version(CommandCall call) {
  answer_identity(std::move(call), [](const Context& c) { return c.identity.version; });
}
void app_identifier(CommandCall call) {
  answer_identity(std::move(call), [](const Context& c) { return c.identity.identifier; });
}
// The shell is built with the program, so it carries the program's version.
void app_shell_version(CommandCall call) {
  answer_identity(std::move(call), [](const Context& c) { return c.identity.version; });
}
// The build makes no installable package, so the kind is unknown.
void app_bundle_type(CommandCall call) {
  answer_identity(std::move(call), [](const Context&) { return std::optional<std::string>(); });
}
void app_supports_multiple_windows(CommandCall call) {
  answer_identity(std::move(call), [](const Context& c) { return !c.windows.empty(); });
}

// The links of our own scheme this launch was started with; null for none.
void deep_link_current(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto c, f.state<Context>("context"));
  std::vector<std::string> schemes = schemes_of(*c);
  const std::vector<std::string>& args = f.app().launch_args();
  std::vector<std::string> links;
  // Starts at 1 because the first argument is by convention the program itself. The colon is part
  // of the match, so a scheme ab does not claim an argument starting with abc:. The comparison is
  // case-sensitive.
  for (size_t i = 1; i < args.size(); ++i)
    for (const std::string& s : schemes)
      if (args[i].starts_with(s + ":")) links.push_back(args[i]);
  std::move(f).answer(links.empty() ? std::nullopt : std::optional(std::move(links)));
}

void event_emit(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<EmitArgs>());
  // Checked before emitting, so a refused name reaches no listener.
  if (!valid_event_name(a.event)) return f.fail(kBadEventName);
  f.app().emit(a.event, a.payload);
  std::move(f).answer(json::Value());
}

void event_emit_to(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<EmitToArgs>());
  if (!valid_event_name(a.event)) return f.fail(kBadEventName);
  // Accepts both forms of target: "main" is used as it is, and {"label": "main"} is looked up,
  // each giving main. The pointer refers into a.target, so a must stay alive and unmoved until the
  // emit below.
  const json::Value* label = a.target.is_string() ? &a.target : a.target.find("label");
  if (!label || !label->is_string()) return f.fail("the event target must be a window label");
  // This call takes the payload as JSON text, unlike emit above, which is given the value.
  f.app().emit_to_json(label->as_string(), a.event, json::to_string(a.payload));
  std::move(f).answer(json::Value());
}

void process_restart(CommandCall call) {
  // Never answered: the process image is replaced.
  Frame f(std::move(call));
  f.app().restart();
}

}  // namespace lumenarch::app::facilities
