/*
 * Covers the global keys for capture and paste, from the text of a key to the action that a press
 * starts. The parsing tests compare results as text in tables. The fixture registers the saved
 * keys F1 and F3 at startup; its tests then change, refuse or press keys and read the recorded
 * operations, the settings and their file. A change goes in a fixed order, new keys, then the
 * file, then release of the old keys, so that a failure can be undone. Presses take effect on
 * another thread, so their results are waited for.
 */
#include "commands/capture/screenshot_shortcuts.hpp"

#include <X11/keysym.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "commands/capture/screenshot.hpp"
#include "json/parse.hpp"
#include "shell/dialogs.hpp"
#include "shell/pasteboard.hpp"
#include "support/images.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"
#include "support/table_call.hpp"

namespace lumenarch::commands::screenshot {
namespace {

namespace fx = lumenarch::testing::images;
using core::settings::AppSettings;
using core::settings::ScreenshotShortcuts;
using core::settings::SettingsState;
using shell::KeyState;
using shell::Shortcut;
using testing::ReplyRecorder;
using testing::TestApp;

// The first field holds the modifiers, so 0 is the bare key. F1 and F3 are the keys registered at
// startup; F2 and F4 are free for the changes.
constexpr Shortcut F1{0, XK_F1}, F2{0, XK_F2}, F3{0, XK_F3}, F4{0, XK_F4};

// Turns success and failure into one text, so that both fit the same table column. A bare F1,
// keysym 65470, reads "0/65470".
std::string outcome(const Result<Shortcut>& r) {
  if (!r) return r.error().display();
  return std::to_string(r->modifiers) + "/" + std::to_string(r->keysym);
}
// Must keep the format of outcome above, as the two texts are compared directly.
std::string expect_key(std::uint32_t mods, std::uint32_t keysym) {
  return std::to_string(mods) + "/" + std::to_string(keysym);
}

// Words match in any case, and several names of one modifier fold into one bit:
// "CMD+command+Super+0" has just Super. The key must be the last part and there must be exactly
// one. Letters give the lower-case keysym even with Shift, which stays in the modifiers.
TEST(KeyText, ModifierWordsKeysAndFaults) {
  using namespace shell;
  struct Case {
    const char* name;
    const char* text;
    std::string expected;
  } cases[] = {
      {"a bare key", "F1", expect_key(0, XK_F1)},
      {"lower case and no spaces", "shift+f1", expect_key(kModShift, XK_F1)},
      {"spaces around the parts", " Ctrl + Alt + Delete ", expect_key(kModControl | kModAlt, XK_Delete)},
      {"Option and Control spelled out", "option+control+Space", expect_key(kModAlt | kModControl, XK_space)},
      {"the Command words are Super", "CMD+command+Super+0", expect_key(kModSuper, XK_0)},
      {"CmdOrCtrl is the Command key", "CmdOrCtrl+Shift+a", expect_key(kModSuper | kModShift, XK_a)},
      {"CommandOrControl", "commandorcontrol+PageDown", expect_key(kModSuper, XK_Page_Down)},
      {"an arrow by either name", "Alt+ArrowUp", expect_key(kModAlt, XK_Up)},
      {"the last function key", "F24", expect_key(0, XK_F24)},
      {"an empty last part", "F1+", "快捷键格式无效"},
      {"a part after the key", "F1+Shift", "快捷键格式无效"},
      {"modifiers alone", "Shift", "快捷键格式无效"},
      {"an empty middle part", "Ctrl++F1", "快捷键格式无效"},
      {"spaces only", "  ", "快捷键格式无效"},
      {"an unknown word", "Hyper+F1", "快捷键格式无效"},
      {"two keys in one part", "F1 F3", "快捷键格式无效"},
      {"beyond the function keys", "F25", "快捷键格式无效"},
      {"a padded function key", "F01", "快捷键格式无效"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(parse_key_text(c.text)), c.expected) << c.name;
}

// Capture comes before paste, and an empty text means that the action has no key, which is not an
// error. Twins are compared after parsing, so "shift+f1" and "Shift + F1" count as the same key.
TEST(ParseShortcuts, PairsInOrderWithoutEmptyTextsOrTwins) {
  struct Case {
    const char* name;
    ScreenshotShortcuts texts;
    std::string expected;
  } cases[] = {
      {"both keys", {"F1", "F3"}, "capture F1, paste F3"},
      {"no paste key", {"F1", ""}, "capture F1"},
      {"no capture key", {"", "F3"}, "paste F3"},
      {"a letter named as on its key", {"ctrl+shift+k", "F3"}, "capture Ctrl+Shift+K, paste F3"},
      {"no keys", {"", ""}, ""},
      {"one key spelled twice", {"shift+f1", "Shift + F1"}, "截图与贴图不能使用同一快捷键"},
      {"a bad paste text", {"F1", "F3+"}, "快捷键格式无效"},
  };
  for (const Case& c : cases) {
    auto r = parse_shortcuts(c.texts);
    // Stays empty when no pair comes back, which is what the case without keys expects.
    std::string got;
    if (!r) got = r.error().display();
    else
      for (const ActionShortcut& p : *r)
        got += (got.empty() ? "" : ", ") + std::string(p.action == ShortcutAction::Capture ? "capture " : "paste ") +
               shell::shortcut_text(p.shortcut);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Waits for a condition that another thread brings about.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The steady clock does not jump when the system time is changed. The limit only matters for a
  // failing test, as a condition that holds ends the wait within about 2 ms.
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the time is checked, so it is tested at least once. It runs on
  // the test's thread and has to take any lock it needs itself.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ScreenshotShortcutsTest : public ::testing::Test {
 protected:
  // State and settings must be in place before the last step registers the keys, and so each test
  // begins with two operations already recorded.
  void SetUp() override {
    app.state().manage(state);
    app.state().manage(settings);
    ASSERT_TRUE(app.platform_.windows.create(shell::WindowConfig{}));
    register_saved_shortcuts(app, *state);
  }

  // Returns without waiting, so a test can send a second command while the first is still held up.
  // A command that is not found gets a recorder that already has its answer, so callers need not
  // check for null.
  std::shared_ptr<ReplyRecorder> send(std::string cmd, std::string args, std::string window = "main") {
    if (auto rec = send_call(app, std::move(cmd), *json::parse(args), std::move(window))) return rec;
    auto declined = std::make_shared<ReplyRecorder>();
    declined->deliver("<not found>");
    return declined;
  }
  std::string call(std::string cmd, std::string args, std::string window = "main") {
    return send(std::move(cmd), std::move(args), std::move(window))->wait().value_or("<no answer>");
  }
  // The texts go into the JSON unescaped, so they must not hold quotes or backslashes.
  std::string set(const std::string& capture, const std::string& paste, std::string window = "main") {
    return call("screenshot_set_shortcuts",
                R"({"shortcuts":{"capture":")" + capture + R"(","paste":")" + paste + R"("}})", std::move(window));
  }
  // Drops the two registrations made in SetUp. It needs at least those two entries, or the start
  // of the range would lie past its end.
  std::vector<std::string> operations_since_startup() {
    auto ops = keys().operations();
    return {ops.begin() + 2, ops.end()};
  }
  std::size_t pins() {
    std::size_t n = 0;
    for (const std::string& l : app.platform_.windows.labels()) n += l.starts_with("pin-");
    return n;
  }

  shell::RecordingShortcuts& keys() { return app.platform_.shortcuts; }

  // The order of these members matters: file is built from dir, and settings from file.
  // Destruction runs the other way, so the folder outlives the app and the settings that write
  // into it.
  lumenarch::testing::TempDir dir;
  std::filesystem::path file = dir.path() / "settings.json";
  TestApp app;
  std::shared_ptr<ScreenshotState> state = std::make_shared<ScreenshotState>();
  std::shared_ptr<SettingsState> settings = std::make_shared<SettingsState>(file, AppSettings{}, nullptr);
};

TEST_F(ScreenshotShortcutsTest, StartupRegistersTheSavedKeysInOrder) {
  EXPECT_EQ(keys().operations(), (std::vector<std::string>{"register F1", "register F3"}));
  EXPECT_EQ(call("screenshot_shortcut_status", "{}"), R"("ok":{"error":null})");
}

TEST_F(ScreenshotShortcutsTest, ARefusalAtStartupIsKeptAndEarlierKeysStay) {
  // A second app is needed, because the fixture's own has registered its keys by now, and the
  // refusal has to be set before registration.
  TestApp other;
  auto st = std::make_shared<ScreenshotState>();
  other.state().manage(st);
  other.platform_.shortcuts.refuse(F1, "BadAccess (attempt to access private resource denied)");
  register_saved_shortcuts(other, *st);
  EXPECT_EQ(st->shortcut_error_text(),
            "快捷键无法注册，可能已被其他程序占用：BadAccess (attempt to access private resource denied)");
  // F1 is the first key tried, and after its refusal no other key is registered either.
  EXPECT_TRUE(other.platform_.shortcuts.registered().empty());
}

TEST_F(ScreenshotShortcutsTest, SwappingTheKeysRegistersNothingAndTheirMeaningFollows) {
  EXPECT_EQ(set("F3", "F1"), "\"ok\":null");
  // Both keys are registered already, so only the action behind each one changes.
  EXPECT_TRUE(operations_since_startup().empty());
  EXPECT_EQ(settings->get().screenshot_shortcuts, (ScreenshotShortcuts{"F3", "F1"}));
  // The file is the pretty form, written through the temporary file.
  const std::string text = lumenarch::testing::read_file(file);
  // The search text includes the line breaks and the two-space indent, so a compact file would not
  // match.
  EXPECT_NE(text.find("\n  \"screenshot_shortcuts\": {\n    \"capture\": \"F3\",\n    \"paste\": \"F1\"\n  }"),
            std::string::npos)
      << text;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json.tmp"));

  // Paste needs an image to pin. F1 was the capture key before the swap, so a pin and no capture
  // show that it now pastes.
  app.platform_.pasteboard.set_image(shell::ClipboardImage{shell::ClipboardImage::Type::Png,
                                                           fx::png(fx::flat(4, 3, 1, 2, 3))});
  ASSERT_TRUE(keys().press(F1));
  EXPECT_TRUE(eventually([&] { return pins() == 1; }));
  EXPECT_EQ(app.platform_.screen_capture.captures(), 0);
}

// F2 is registered before F4 is refused, and so has to be taken back. F1 and F3 do not appear in
// the operations at all: the old keys are not released until the new ones are in.
TEST_F(ScreenshotShortcutsTest, ATakenPasteKeyUndoesTheNewCaptureKey) {
  keys().refuse(F4, "BadAccess (attempt to access private resource denied)");
  const std::string refusal = "快捷键无法注册，可能已被其他程序占用：BadAccess (attempt to access private resource denied)";
  EXPECT_EQ(set("F2", "F4"), "\"err\":\"" + refusal + "\"");
  EXPECT_EQ(operations_since_startup(), (std::vector<std::string>{"register F2", "register F4", "unregister F2"}));
  EXPECT_EQ(keys().registered(), (std::vector<Shortcut>{F1, F3}));
  EXPECT_EQ(call("screenshot_shortcut_status", "{}"), R"("ok":{"error":")" + refusal + "\"}");
  // The refusal comes before anything is saved, so no settings file has been created.
  EXPECT_FALSE(std::filesystem::exists(file));
  // A later change that goes through clears the error.
  EXPECT_EQ(set("F2", "F3"), "\"ok\":null");
  EXPECT_EQ(keys().registered(), (std::vector<Shortcut>{F2, F3}));
  EXPECT_EQ(call("screenshot_shortcut_status", "{}"), R"("ok":{"error":null})");
}

TEST_F(ScreenshotShortcutsTest, AFailedSaveUndoesTheRegistrationsAndChangesNothing) {
  // Writes a known file first, and only then is the temporary path blocked, so there are contents
  // to compare after the failure.
  ASSERT_TRUE(core::settings::write_settings_file(file, AppSettings{}));
  const std::string before = lumenarch::testing::read_file(file);
  // A directory at the temporary path makes it impossible to open as a file, which is error 21 in
  // the answer.
  std::filesystem::create_directory(dir.path() / "settings.json.tmp");
  EXPECT_EQ(set("F2", "F3"), "\"err\":\"io: Is a directory (os error 21)\"");
  // F1 is not released in between, so the old keys go only after the save. Undoing the change
  // therefore means removing just F2.
  EXPECT_EQ(operations_since_startup(), (std::vector<std::string>{"register F2", "unregister F2"}));
  EXPECT_EQ(keys().registered(), (std::vector<Shortcut>{F1, F3}));
  EXPECT_EQ(lumenarch::testing::read_file(file), before);
  EXPECT_EQ(settings->get().screenshot_shortcuts, ScreenshotShortcuts{});
  // The keys themselves were accepted, so a failed save is answered to the caller but not kept as
  // a shortcut error.
  EXPECT_EQ(state->shortcut_error_text(), std::nullopt);
}

// The window, the format and the twins are all checked before the first registration, which is why
// no operation is recorded. The first call has valid texts, so only its window can be the reason.
TEST_F(ScreenshotShortcutsTest, OnlyMainMayChangeAndOnlyValidTexts) {
  EXPECT_EQ(set("F2", "F4", "snip-0"), "\"err\":\"仅主窗口可修改快捷键\"");
  EXPECT_EQ(set("F2+", "F4"), "\"err\":\"快捷键格式无效\"");
  EXPECT_EQ(set("F2", "f2"), "\"err\":\"截图与贴图不能使用同一快捷键\"");
  EXPECT_TRUE(operations_since_startup().empty());
}

TEST_F(ScreenshotShortcutsTest, PressesStartTheirActionUnlessRecordingInMain) {
  app.platform_.screen_capture.set_displays({{{0, 0, 4, 4}, 4, 4, std::string(64, '\x20')}});
  app.platform_.pasteboard.set_image(shell::ClipboardImage{shell::ClipboardImage::Type::Png,
                                                           fx::png(fx::flat(4, 3, 1, 2, 3))});
  shell::Windows& windows = app.platform_.windows;
  ASSERT_TRUE(windows.set_focus("main"));
  // Neither this release nor the F1 press while recording in "main" may start a capture. That is
  // checked only after the later paste has shown up, when both have long been delivered.
  ASSERT_TRUE(keys().press(F1, KeyState::Released));
  state->recording = true;
  ASSERT_TRUE(keys().press(F1));
  // Recording, but in another window: the paste key works.
  shell::WindowConfig other;
  // The label starts with "pin-", so pins() counts this window too: it and the pasted image make
  // the 2 awaited below.
  other.label = "pin-elsewhere";
  other.visible = true;
  ASSERT_TRUE(windows.create(other));
  ASSERT_TRUE(windows.set_focus("pin-elsewhere"));
  ASSERT_TRUE(keys().press(F3));
  ASSERT_TRUE(eventually([&] { return pins() == 2; }));
  EXPECT_EQ(app.platform_.screen_capture.captures(), 0);
  // Recording is still on, but the focus is no longer in "main", so the same key that was ignored
  // before now captures.
  ASSERT_TRUE(keys().press(F1));
  EXPECT_TRUE(eventually([&] { return app.platform_.screen_capture.captures() == 1; }));
}

// A key press has no caller waiting for an answer, so the error text has to reach the user through
// a dialog.
TEST_F(ScreenshotShortcutsTest, AFailingStartShowsTheErrorInAMessageDialog) {
  app.platform_.screen_capture.set_failure("没有可截图的屏幕");
  ASSERT_TRUE(keys().press(F1));
  EXPECT_TRUE(eventually([&] { return !app.platform_.dialogs.shown().empty(); }));
  auto shown = app.platform_.dialogs.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "message");
  EXPECT_EQ(shown[0].message, (shell::MessageDialog{"截图工具", "没有可截图的屏幕", shell::MessageKind::Error}));
}

TEST_F(ScreenshotShortcutsTest, AStatusReadDoesNotWaitForAPendingRegistration) {
  keys().hold();
  auto change = send("screenshot_set_shortcuts", R"({"shortcuts":{"capture":"F2","paste":"F3"}})");
  // Without this wait the status could be answered before the change had begun, and the test would
  // prove nothing.
  ASSERT_TRUE(eventually([&] { return keys().pending() == 1; }));
  auto status = send("screenshot_shortcut_status", "{}");
  // If the status had to wait for the held registration, the two seconds would run out without a
  // value and the comparison would fail.
  EXPECT_EQ(status->wait(std::chrono::seconds(2)), R"("ok":{"error":null})");
  // The change can finish only once the registration is let go, so this must come before waiting
  // for its answer.
  keys().release();
  EXPECT_EQ(change->wait(), "\"ok\":null");
}

}  // namespace
}  // namespace lumenarch::commands::screenshot
