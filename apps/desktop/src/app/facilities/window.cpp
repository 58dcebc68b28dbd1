// The window facility: a page's questions about, and requests to, its own
// window in the window registry.
#include <string>

#include "app/facilities/facilities.hpp"
#include "commands/frame.hpp"
#include "json/value.hpp"
#include "shell/app.hpp"

namespace lumenarch::app::facilities {
namespace {

using commands::ArgsInfo;
using commands::Frame;
using commands::args_info;
using commands::required;

// Both fields are required arguments, so the zeros are only initial values and not a default size.
struct SizeArgs {
  double width = 0;
  double height = 0;
  static const ArgsInfo& args();
};

const ArgsInfo& SizeArgs::args() {
  static const ArgsInfo info =
      args_info<SizeArgs>({required<&SizeArgs::width>("width"), required<&SizeArgs::height>("height")});
  return info;
}

// Answers `get` of the calling window's state; a label the registry does
// not hold is an error.
template <class Get>
void query(CommandCall call, Get get) {
  // Copied out first, because `call` is moved into the frame on the next line and the label is
  // still needed for the lookup and the error text.
  std::string label = call.window;
  Frame f(std::move(call));
  auto state = f.app().platform().windows().get(label);
  if (!state) return f.fail("window not found: " + label);
  // `get` picks the answer out of the state, so its return type decides the JSON: a bool, a string
  // or an object.
  std::move(f).answer(get(*state));
}

// Runs one operation on the calling window and answers null, or the operation's error text. `op`
// is a plain function pointer, so the lambdas passed in cannot capture; a request with arguments
// of its own needs its own body, as window_set_size has.
void act(CommandCall call, Status (*op)(shell::Windows&, const std::string&)) {
  std::string label = call.window;
  Frame f(std::move(call));
  if (Status st = op(f.app().platform().windows(), label); !st) return f.fail(st.error().display());
  std::move(f).answer(json::Value());
}

}  // namespace

void window_list_all(CommandCall call) {
  Frame f(std::move(call));
  // std::move(f) is only a cast, so `f.app()` in the argument still sees a whole frame; the labels
  // are fetched before answer() starts to consume it.
  std::move(f).answer(f.app().platform().windows().labels());
}

void window_inner_size(CommandCall call) {
  // Answers the state's logical size as {"width", "height"}; the keys are what the page reads, so
  // they must not change alone.
  query(std::move(call), [](const shell::WindowState& s) {
    return json::Value(json::Object{{"width", s.size.width}, {"height", s.size.height}});
  });
}
void window_inner_position(CommandCall call) {
  query(std::move(call), [](const shell::WindowState& s) {
    return json::Value(json::Object{{"x", s.position.x}, {"y", s.position.y}});
  });
}
void window_is_visible(CommandCall call) {
  // Visible, focused and minimized are fields of the window's state itself, whereas the
  // decoration, button, resizing and title queries below read the `config` held inside it.
  query(std::move(call), [](const shell::WindowState& s) { return s.visible; });
}
void window_is_focused(CommandCall call) {
  query(std::move(call), [](const shell::WindowState& s) { return s.focused; });
}
void window_is_minimized(CommandCall call) {
  query(std::move(call), [](const shell::WindowState& s) { return s.minimized; });
}
void window_is_decorated(CommandCall call) {
  // Reads the `decorations` setting in the registry's record; the desktop is not asked how the
  // window is drawn.
  query(std::move(call), [](const shell::WindowState& s) { return s.config.decorations; });
}
void window_is_resizable(CommandCall call) {
  query(std::move(call), [](const shell::WindowState& s) { return s.config.resizable; });
}
void window_is_always_on_top(CommandCall call) {
  query(std::move(call), [](const shell::WindowState& s) { return s.config.always_on_top; });
}
void window_is_closable(CommandCall call) {
  query(std::move(call), [](const shell::WindowState& s) { return s.config.closable; });
}
void window_is_maximizable(CommandCall call) {
  query(std::move(call), [](const shell::WindowState& s) { return s.config.maximizable; });
}
void window_is_minimizable(CommandCall call) {
  query(std::move(call), [](const shell::WindowState& s) { return s.config.minimizable; });
}
void window_title(CommandCall call) {
  query(std::move(call), [](const shell::WindowState& s) { return s.config.title; });
}

void window_show(CommandCall call) {
  // Only shows the window; a page that also wants the focus has to call window_set_focus as well.
  act(std::move(call), [](shell::Windows& w, const std::string& l) { return w.show(l); });
}
void window_set_focus(CommandCall call) {
  act(std::move(call), [](shell::Windows& w, const std::string& l) { return w.set_focus(l); });
}
void window_minimize(CommandCall call) {
  act(std::move(call), [](shell::Windows& w, const std::string& l) { return w.minimize(l); });
}
// The page closes its own window; its destroy handlers run before the answer.
void window_close(CommandCall call) {
  // `act` holds its own copy of the label and the frame, so neither depends on the window's record
  // once destroy has run.
  act(std::move(call), [](shell::Windows& w, const std::string& l) { return w.destroy(l); });
}

void window_start_dragging(CommandCall call) {
  // Takes no coordinates: the window label is all that is passed on.
  act(std::move(call), [](shell::Windows& w, const std::string& l) { return w.start_dragging(l); });
}

void window_set_size(CommandCall call) {
  std::string label = call.window;
  Frame f(std::move(call));
  // Parsed before the registry is touched, so a call with a missing or mistyped number leaves the
  // window as it was.
  FRAME_TRY(f, auto a, f.args<SizeArgs>());
  // The braces fill the size by position, width first: 800 and 600 become {800, 600}. Swapping
  // them would compile without complaint, since both are doubles.
  if (Status st = f.app().platform().windows().set_size(label, {a.width, a.height}); !st)
    return f.fail(st.error().display());
  std::move(f).answer(json::Value());
}

}  // namespace lumenarch::app::facilities
