#include "support/frontend_page.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace lumenarch::testing {

std::filesystem::path artefact(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(LUMENARCH_BUILD_DIR) / "frontend-artefacts";
  std::filesystem::create_directories(dir);
  return dir / name;
}

const std::string& page_prelude() {
  static const std::string text = [] {
    const std::filesystem::path file = LUMENARCH_PAGE_HELPERS;
    std::string t = read_file(file);
    // Without it every script fails on its first helper, far from the cause.
    if (t.empty()) throw std::runtime_error("the page helpers are missing: " + file.string());
    return t;
  }();
  return text;
}

std::string run_page(DesktopSession& session, std::string_view window, std::string_view helpers, std::string_view body,
                     std::chrono::milliseconds timeout) {
  // A block of its own: a file's helper of the same name as a shared one
  // stands in for it instead of failing the whole script.
  std::string script(page_prelude());
  script.append("{\n").append(helpers).append(body).append("\n}");
  Answer a = session.evaluate(window, script, timeout);
  return a.ok ? a.json : "err:" + a.error;
}

json::Value bridge_call(DesktopSession& session, std::string_view cmd, std::string_view args) {
  Answer a = session.bridge().request(cmd, args, 60s);
  EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
  return a.value;
}

bool pointer_drag(DesktopSession& session, int x0, int y0, int dx, int dy, int x1, int y1,
                  const std::function<bool()>& arrived) {
  auto move = [&](int x, int y) { return session.xdotool({"mousemove", std::to_string(x), std::to_string(y)}) == 0; };
  if (!move(x0, y0) || session.xdotool({"mousedown", "1"}) != 0) return false;
  bool ok = true;
  for (int step = 1; ok && step <= 5; ++step) ok = move(x0 + step * dx, y0 + step * dy);
  bool over = false;
  const auto end = std::chrono::steady_clock::now() + 90s;
  // A pointer that stays put gets no new motion events: it wiggles a pixel.
  for (int i = 0; ok && !over && std::chrono::steady_clock::now() < end; ++i) {
    ok = move(x1 + (i % 2), y1);
    over = ok && arrived();
  }
  return session.xdotool({"mouseup", "1"}) == 0 && over;
}

namespace {

// Whether a menu window of the program stands open on the display.
bool menu_window_open(const std::string& display) {
  std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(display.c_str()), XCloseDisplay);
  if (!d) return false;
  const Atom type = XInternAtom(d.get(), "_NET_WM_WINDOW_TYPE", False);
  const Atom menus[] = {XInternAtom(d.get(), "_NET_WM_WINDOW_TYPE_POPUP_MENU", False),
                        XInternAtom(d.get(), "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False),
                        XInternAtom(d.get(), "_NET_WM_WINDOW_TYPE_MENU", False)};
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d.get(), DefaultRootWindow(d.get()), &root, &parent, &children, &count)) return false;
  bool open = false;
  for (unsigned i = 0; i < count && !open; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d.get(), children[i], &a) || a.map_state != IsViewable) continue;
    Atom got = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(d.get(), children[i], type, 0, 16, False, XA_ATOM, &got, &format, &n, &after, &value) ==
            Success &&
        value) {
      const Atom* atoms = reinterpret_cast<const Atom*>(value);
      for (unsigned long k = 0; k < n; ++k)
        for (Atom m : menus) open = open || atoms[k] == m;
      XFree(value);
    }
  }
  if (children) XFree(children);
  return open;
}

}  // namespace

bool right_click_stays_with_page(DesktopSession& session, std::string_view window, int x, int y) {
  const std::string armed = run_page(session, window, "", R"(
    window.__menuProbe = { context: 0, down: 0 };
    document.addEventListener("contextmenu", () => window.__menuProbe.context++, { capture: true });
    document.addEventListener("mousedown", (e) => e.button === 0 && window.__menuProbe.down++, { capture: true });
    return true;)", 60s);
  if (armed != "true") return false;
  auto move = [&] { return session.xdotool({"mousemove", std::to_string(x), std::to_string(y)}) == 0; };
  if (!move() || session.xdotool({"click", "3"}) != 0) return false;
  // The page's answer comes after whatever the engine was told of the
  // click, so a menu of its own would be up by now.
  if (run_page(session, window, "", R"(await until("the right click", () => window.__menuProbe.context > 0); return true;)",
               180s) != "true")
    return false;
  if (menu_window_open(session.display())) return false;
  if (!move() || session.xdotool({"click", "1"}) != 0) return false;
  // A menu that held the pointer would have taken this click for itself.
  const bool reached = run_page(session, window, "", R"(
    await until("the left click", () => window.__menuProbe.down > 0, 30000); return true;)", 60s) == "true";
  return reached && !menu_window_open(session.display());
}

void keep_failure(DesktopSession& session) {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  if (auto main = session.window_titled("Lumenarch")) session.screenshot(main->id, artefact(name + "-failed.png"));
  std::fprintf(stderr, "program output:\n%s\n", session.program().output().c_str());
}

}  // namespace lumenarch::testing
