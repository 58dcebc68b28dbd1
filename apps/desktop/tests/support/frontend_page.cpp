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

void keep_failure(DesktopSession& session) {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  if (auto main = session.window_titled("Lumenarch")) session.screenshot(main->id, artefact(name + "-failed.png"));
  std::fprintf(stderr, "program output:\n%s\n", session.program().output().c_str());
}

}  // namespace lumenarch::testing
