// The webview facility: a page's questions about the webviews of the
// program, its own first: a window's page stands where its window does, a
// child webview where it was placed.
#include <string>

#include "app/facilities/facilities.hpp"
#include "commands/frame.hpp"
#include "json/value.hpp"
#include "shell/app.hpp"

namespace lumenarch::app::facilities {
namespace {

using commands::Frame;

template <class Get>
void query(CommandCall call, Get get) {
  std::string window = call.window;
  std::optional<std::string> webview = call.webview;
  Frame f(std::move(call));
  shell::Platform& p = f.app().platform();
  if (webview) {
    auto state = p.webviews().get(*webview);
    if (!state) return f.fail("webview not found: " + *webview);
    return std::move(f).answer(get(state->position, state->size));
  }
  auto state = p.windows().get(window);
  if (!state) return f.fail("window not found: " + window);
  std::move(f).answer(get(state->position, state->size));
}

}  // namespace

void webview_list_all(CommandCall call) {
  Frame f(std::move(call));
  shell::Platform& p = f.app().platform();
  std::vector<std::string> labels = p.windows().labels();
  for (std::string& child : p.webviews().labels()) labels.push_back(std::move(child));
  std::move(f).answer(labels);
}

void webview_position(CommandCall call) {
  query(std::move(call), [](shell::LogicalPosition at, shell::LogicalSize) {
    return json::Value(json::Object{{"x", at.x}, {"y", at.y}});
  });
}

void webview_size(CommandCall call) {
  query(std::move(call), [](shell::LogicalPosition, shell::LogicalSize size) {
    return json::Value(json::Object{{"width", size.width}, {"height", size.height}});
  });
}

}  // namespace lumenarch::app::facilities
