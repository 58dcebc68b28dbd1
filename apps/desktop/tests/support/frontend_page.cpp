#include "support/frontend_page.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace lumenarch::testing {

std::filesystem::path artefact(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(LUMENARCH_BUILD_DIR) / "frontend-artefacts";
  std::filesystem::create_directories(dir);
  return dir / name;
}

std::string run_page(DesktopSession& session, std::string_view window, std::string_view helpers, std::string_view body,
                     std::chrono::milliseconds timeout) {
  std::string script(kPrelude);
  script.append(helpers).append(body);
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

void keep_failure(DesktopSession& session) {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  if (auto main = session.window_titled("Lumenarch")) session.screenshot(main->id, artefact(name + "-failed.png"));
  std::fprintf(stderr, "program output:\n%s\n", session.program().output().c_str());
}

}  // namespace lumenarch::testing
