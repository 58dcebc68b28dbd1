#pragma once
// The base of a screen's end-to-end tests: one program for the suite on an
// Xvfb of its own, the fakes of tests/fixtures/bin first on its PATH, the
// page helpers before every script, real pointer and key input, the main
// window's picture kept when a test fails. A suite says what differs:
//
//   class TagsScreenTest : public ScreenTest {
//    protected:
//     static void SetUpTestSuite() { start(ScreenSetup().with_helpers(kHelpers)); }
//   };
//
// A suite whose tests each need a new program starts it in SetUp instead,
// or, where each starts it differently, derives from FreshScreenTest.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"

namespace lumenarch::testing {

struct ScreenSetup {
  DesktopSessionOptions options;
  // Fakes of tests/fixtures/bin put first on PATH, their state under
  // FAKE_DESKTOP_STATE (zenity answers the file dialogs).
  std::vector<std::string> fakes_on_path = {"zenity"};
  // The fake Codex tool as the program's Codex, its state folder apart.
  bool codex = false;
  // The suite's own page helpers, after the shared ones.
  std::string_view helpers;

  ScreenSetup& with_options(DesktopSessionOptions o) {
    options = std::move(o);
    return *this;
  }
  ScreenSetup& with_fakes(std::vector<std::string> names) {
    fakes_on_path = std::move(names);
    return *this;
  }
  ScreenSetup& with_codex() {
    codex = true;
    return *this;
  }
  ScreenSetup& with_helpers(std::string_view h) {
    helpers = h;
    return *this;
  }
  // Run on the session's display before the program starts, as another
  // program there would have done.
  ScreenSetup& with_before_start(std::function<void(const std::string& display)> f) {
    options.before_start = std::move(f);
    return *this;
  }
};

// A point of the root window, where the real pointer goes.
struct ScreenPoint {
  int x = 0, y = 0;
};

class ScreenTest : public ::testing::Test {
 protected:
  // Starts the program for the suite; a suite's own SetUpTestSuite calls
  // it with what it needs. Called again, it starts a fresh program.
  static void start(ScreenSetup setup = {});
  static void SetUpTestSuite() { start(); }
  static void TearDownTestSuite();
  // Ends the program now. A suite that starts one per test (from its
  // SetUp, before ScreenTest::SetUp) stops it in its TearDown, after
  // ScreenTest::TearDown, while what the program uses is still there.
  static void stop();
  void SetUp() override;
  void TearDown() override;

  static DesktopSession& s();
  // `body` in the main window's page after the helpers: its value as JSON
  // text, or "err:<text>".
  static std::string page(std::string_view body, std::chrono::milliseconds timeout = 180s);
  // The same, parsed; a script that failed fails the test.
  static json::Value page_value(std::string_view body, std::chrono::milliseconds timeout = 180s);
  // A command through the socket bridge; a failure fails the test.
  static json::Value call(std::string_view cmd, std::string_view args = "{}");
  // A text as a JSON string, to put into a script or arguments.
  static std::string quoted(std::string_view text);

  // What the next file dialog answers.
  static void answer_dialog_with(const std::filesystem::path& p);
  static const std::filesystem::path& fakes_state();
  // What the fake Codex tool does on its call number `n` ("each": every call).
  static void codex_does(const std::string& n, const std::string& fragment);
  static const std::filesystem::path& codex_state();

  // Real input through XTest. The point of the first element `selector`
  // finds, once it is there and in view, on the root window.
  static std::optional<ScreenPoint> spot(std::string_view selector);
  // The pointer moved there and the button clicked (`count` times).
  static ::testing::AssertionResult click(std::string_view selector, int button = 1, int count = 1);
  static ::testing::AssertionResult click_at(ScreenPoint p, int button = 1, int count = 1);
  // A left click with `key` held ("ctrl", "shift"), as a selection grows.
  static ::testing::AssertionResult click_holding(std::string_view key, std::string_view selector);
  // The entry of the open menu that reads `text`, clicked.
  static ::testing::AssertionResult click_menu(std::string_view text);
  // Key chords as xdotool names them ("ctrl+z", "Escape"), to the focus.
  static ::testing::AssertionResult keys(std::initializer_list<std::string> chords);
  // Text typed key by key into the focus.
  static ::testing::AssertionResult type_text(std::string_view text);

  // The main window's picture as build/frontend-artefacts/<name>.png;
  // false when there was none to take.
  static bool screenshot(const std::string& name);

  // Kills the pages' processes, as a crash ends them; the program reloads
  // the pages. False when there was none.
  static bool kill_pages();
  // `body` run in the page that came after the one whose script set
  // window.__before_crash.
  static std::string reloaded_page(const std::string& body);
};

// A suite whose tests each start a program of their own, each as it needs:
// a test calls begin(setup) first, and the program ends with the test.
class FreshScreenTest : public ScreenTest {
 protected:
  static void SetUpTestSuite() {}
  void SetUp() override {}
  void begin(ScreenSetup setup = {}) {
    start(std::move(setup));
    ScreenTest::SetUp();
  }
  void TearDown() override {
    ScreenTest::TearDown();
    stop();
  }
};

}  // namespace lumenarch::testing
