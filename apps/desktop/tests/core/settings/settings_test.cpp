/*
 * Checks how settings are read from and written to settings.json, and how the API key passes
 * between that file and a credential store. The load tests prepare a folder, run load_settings and
 * look at both the returned AppSettings and the file left behind. The state tests save through a
 * SettingsState, with FakeSlot as a store in memory that counts writes and can refuse them.
 * Several expected texts are exact, so a new or moved setting must also be entered in
 * kDefaultsFile and in the full array case.
 */
#include "core/settings/settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/test_support.hpp"

namespace lumenarch::core::settings {

// gtest finds this by the namespace of AppSettings, so it stands outside the unnamed namespace.
// Failures then show the settings as JSON.
void PrintTo(const AppSettings& s, std::ostream* os) { *os << write_compact(s); }

namespace {

using lumenarch::testing::read_file;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;
namespace fs = std::filesystem;

// A credential slot in memory that can be made unreachable.
class FakeSlot final : public SecretSlot {
 public:
  // An empty optional means that no key is stored.
  std::optional<std::string> value;
  bool unreachable = false;
  int writes = 0;
  Result<std::optional<std::string>> read() override {
    if (unreachable) return fail(AppError::other("store unreachable"));
    return value;
  }
  Status write(const std::optional<std::string>& v) override {
    // Counted before the check, so attempts that fail are counted too.
    ++writes;
    if (unreachable) return fail(AppError::other("store unreachable"));
    // Writing an empty optional clears the slot.
    value = v;
    return {};
  }
};

// The file for untouched settings, byte for byte: keys in declaration order, two spaces of indent,
// and no line break after the closing brace.
const char* const kDefaultsFile = R"({
  "screenshot_shortcuts": {
    "capture": "F1",
    "paste": "F3"
  },
  "theme": "light",
  "auto_analyze_on_ingest": false,
  "auto_analyze_prompt": "请描述这张图片并取名。严格按照以下格式回复：第一行只回复命名本身，不要有标点符号；第二行起回复图片的描述。不需要输出分类标签。",
  "library_root": null,
  "cloud_auto_understand": false,
  "board_shift_pick": false,
  "hide_project_assets": false,
  "canvas_show_asset_names": false,
  "generation_completion_popup": true,
  "generation_completion_sound": true,
  "samples_seeded": false,
  "dreamina_model_version": "5.0Pro",
  "vexo_image_classification_enabled": false,
  "vexo_api_key": null,
  "agent_mode_enabled": true,
  "agent_a_mode_enabled": false,
  "agent_b_mode_enabled": false,
  "agent_z_mode_enabled": false,
  "agent_g_mode_enabled": false,
  "agent_qv_mode_enabled": false
})";

TEST(SettingsFile, DefaultsHaveTheExactLayout) {
  auto text = write_pretty(AppSettings{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultsFile);
  // 21 keys, three more lines for the nested shortcuts and two for the outer braces make 26 lines,
  // and so 25 breaks.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 25);  // 26 lines, no final break
  // size() counts bytes: 63 characters of three bytes each in UTF-8.
  EXPECT_EQ(default_auto_analyze_prompt().size(), 189u);
}

TEST(SettingsFile, CompactFormEscapesOnlyWhatJsonNeeds) {
  AppSettings s;
  s.theme = Theme::Dark;
  // The C++ escapes stand for /lib/"quoted"\x, so the value holds two quotation marks and a
  // backslash that JSON must escape again.
  s.library_root = "/lib/\"quoted\"\\x";
  // The space after \x01 matters: a hex escape takes in as many hex digits as follow it. The
  // accented letter must come out unescaped.
  s.auto_analyze_prompt = "line\nnext\x01 é";
  std::string c = write_compact(s);
  EXPECT_TRUE(c.starts_with(R"({"screenshot_shortcuts":{"capture":"F1","paste":"F3"},"theme":"dark","auto_analyze_on_ingest":false,"auto_analyze_prompt":"line\nnext\u0001 é","library_root":"/lib/\"quoted\"\\x",)")) << c;
  // Together with the start checked above, this fixes the first five keys and the last one.
  EXPECT_TRUE(c.ends_with(R"("agent_qv_mode_enabled":false})")) << c;
}

// file is the text on disk before the load. rewritten tells whether the load may replace it; if
// not, it must stay byte for byte, even when its content was unusable.
struct LoadCase {
  const char* name;
  const char* file;
  bool expect_defaults;
  bool rewritten;
};

TEST(LoadSettings, TableOfFiles) {
  // One bad value spoils the whole file: beside "Dark" the valid hide_project_assets is dropped
  // too, and a numeric library_root takes the dark theme with it. The array of 22 values is one
  // longer than the 21 settings. A legacy key leads to a rewrite only if the rest can be read,
  // which is why cloud_mock alone does and cloud_enabled beside a wrong type does not.
  const LoadCase cases[] = {
      {"empty object", "{}", true, false},
      {"not json", "{theme: dark", true, false},
      {"capital Dark", R"({"theme":"Dark","hide_project_assets":true})", true, false},
      {"null prompt", R"({"auto_analyze_prompt":null})", true, false},
      {"repeated key", R"({"theme":"light","theme":"dark"})", true, false},
      {"22 array values", "[{},\"light\",false,\"p\",null,false,false,false,false,true,true,false,\"v\",false,null,true,false,false,false,false,false,false]", true, false},
      {"legacy beside a wrong type", R"({"cloud_enabled":true,"samples_seeded":"yes"})", true, false},
      {"only cloud_mock", R"({"cloud_mock":false})", true, true},
      {"null library_root", R"({"library_root":null})", true, false},
      {"theme object with a value", R"({"theme":{"dark":1}})", true, false},
      {"theme object with two keys", R"({"theme":{"dark":null,"light":null}})", true, false},
      {"theme object with another key", R"({"theme":{"Dark":null}})", true, false},
      {"boolean given as a number", R"({"samples_seeded":1})", true, false},
      {"text key given a number", R"({"dreamina_model_version":5})", true, false},
      {"library_root given a number", R"({"library_root":5,"theme":"dark"})", true, false},
      {"three shortcut values", R"({"screenshot_shortcuts":["F2","F4","F5"]})", true, false},
      {"shortcut that is not text", R"({"screenshot_shortcuts":{"capture":2}})", true, false},
      {"repeated shortcut key", R"({"screenshot_shortcuts":{"capture":"F2","capture":"F4"}})", true, false},
      {"top-level null", "null", true, false},
      {"top-level text", R"("dark")", true, false},
  };
  for (const auto& c : cases) {
    // A folder per case, so that no file from the case before is read.
    TempDir dir;
    write_file(dir / "settings.json", c.file);
    FakeSlot slot;
    auto s = load_settings(dir.path(), &slot);
    ASSERT_TRUE(s) << c.name << ": " << s.error().display();
    if (c.expect_defaults) {
      EXPECT_EQ(*s, AppSettings{}) << c.name;
    }
    if (c.rewritten) {
      // The rewrite puts out the full layout with every default, not the old text less one key.
      EXPECT_EQ(read_file(dir / "settings.json"), kDefaultsFile) << c.name;
    } else {
      // Bad content must not be overwritten with defaults, so the text stays there for its owner
      // to mend.
      EXPECT_EQ(read_file(dir / "settings.json"), c.file) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp")) << c.name;
  }
}

TEST(LoadSettings, MissingFileGivesDefaultsAndWritesNothing) {
  TempDir dir;
  auto s = load_settings(dir.path(), nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, AppSettings{});
  // Loading creates no file of its own; the folder stays empty until something is saved.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LoadSettings, UnreadableFileStopsStartUp) {
  TempDir dir;
  // Unlike bad content, which falls back to defaults, a file that is there but cannot be read is
  // an error. Reading a folder gives EISDIR, errno 21.
  fs::create_directory(dir / "settings.json");  // exists, cannot be read as a file
  auto s = load_settings(dir.path(), nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "io: Is a directory (os error 21)");
}

TEST(LoadSettings, ReadsObjectsArraysAndNestedForms) {
  struct Case { const char* file; AppSettings expect; };
  AppSettings dark;
  dark.theme = Theme::Dark;
  AppSettings f2;
  f2.screenshot_shortcuts.capture = "F2";
  AppSettings arr;
  arr.theme = Theme::Dark;
  arr.auto_analyze_on_ingest = true;
  // An array fills the settings in declaration order and leaves the rest at their defaults:
  // [{"capture":"F1"},"dark",true] sets the shortcuts, the theme and auto_analyze_on_ingest. The
  // same holds for the nested shortcuts, so [["F2"]] changes capture alone. Unknown keys are
  // skipped whatever their value, whereas a known key of the wrong type is not forgiven.
  const Case cases[] = {
      {R"({"theme":"dark"})", dark},
      {R"({"theme":{"dark":null}})", dark},
      {R"({"screenshot_shortcuts":["F2"]})", f2},
      {R"({"screenshot_shortcuts":{"capture":"F2","other":1}})", f2},
      {R"([{"capture":"F1"},"dark",true])", arr},
      {R"({"unknown":[1,{"x":2}],"theme":"dark"})", dark},
      {"[]", AppSettings{}},
      {R"([["F2"]])", f2},
      // All 21 in declaration order: the same as the equivalent object.
      {R"([{"capture":"F2","paste":"F3"},"light",false,"请描述这张图片并取名。严格按照以下格式回复：第一行只回复命名本身，不要有标点符号；第二行起回复图片的描述。不需要输出分类标签。",)"
       R"(null,false,false,false,false,true,true,false,"5.0Pro",false,null,true,false,false,false,false,false])", f2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "settings.json", c.file);
    auto s = load_settings(dir.path(), nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, c.expect) << c.file;
  }
}

// Two retired keys stand beside two current ones. The current values must survive the rewrite, and
// the file must come out in the full layout.
TEST(LoadSettings, LegacyKeysAreRemovedThroughTheTemporaryFile) {
  TempDir dir;
  write_file(dir / "settings.json",
             R"({"cloud_enabled":true,"cloud_supabase_url":"https://x","theme":"dark","hide_project_assets":true})");
  auto s = load_settings(dir.path(), nullptr);
  ASSERT_TRUE(s);
  AppSettings expect;
  expect.theme = Theme::Dark;
  expect.hide_project_assets = true;
  EXPECT_EQ(*s, expect);
  EXPECT_EQ(read_file(dir / "settings.json"), *write_pretty(expect));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  // The replaced file is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
}

TEST(LoadSettings, AStoredApiKeyMovesIntoTheCredentialStore) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"vexo_api_key":"sk-legacy","theme":"dark"})");
  // Shared, because the SettingsState below keeps the slot too; load_settings merely borrows the
  // pointer.
  auto slot = std::make_shared<FakeSlot>();
  auto s = load_settings(dir.path(), slot.get());
  ASSERT_TRUE(s);
  EXPECT_EQ(slot->value, std::optional<std::string>("sk-legacy"));
  // Once moved, the key is no longer part of the loaded settings.
  EXPECT_EQ(s->vexo_api_key, std::nullopt);
  std::string file = read_file(dir / "settings.json");
  // Searches the whole text, so the key may not linger under some other name either.
  EXPECT_EQ(file.find("sk-legacy"), std::string::npos);
  EXPECT_NE(file.find("\"vexo_api_key\": null"), std::string::npos);
  EXPECT_NE(file.find("\"theme\": \"dark\""), std::string::npos);

  SettingsState state(dir / "settings.json", *s, slot);
  EXPECT_EQ(state.get().vexo_api_key, std::nullopt);
  // The state was built from settings without a key, so this value is fetched from the slot.
  EXPECT_EQ(state.get_with_secret().vexo_api_key, std::optional<std::string>("sk-legacy"));
}

// Follows one key through a store that is away and then back. At no step may the key be missing
// from both places.
TEST(LoadSettings, AKeyThatCannotBeMovedStaysWhereItWas) {
  TempDir dir;
  // Two reasons to rewrite the file at once: the retired key can go now, the API key cannot.
  const char* original = R"({"vexo_api_key":"sk-legacy","cloud_mock":true})";
  write_file(dir / "settings.json", original);
  auto slot = std::make_shared<FakeSlot>();
  slot->unreachable = true;
  auto s = load_settings(dir.path(), slot.get());
  ASSERT_TRUE(s);
  // The legacy cloud key goes, the API key stays in the file until the
  // store can take it.
  std::string file = read_file(dir / "settings.json");
  EXPECT_EQ(file.find("cloud_mock"), std::string::npos);
  EXPECT_NE(file.find("\"vexo_api_key\": \"sk-legacy\""), std::string::npos);

  SettingsState state(dir / "settings.json", *s, slot);
  // The slot refuses to be read, so the key has to come from what the file still held.
  EXPECT_EQ(state.get_with_secret().vexo_api_key, std::optional<std::string>("sk-legacy"));
  // A save that keeps the key while the store is still away loses nothing.
  AppSettings next = state.get_with_secret();
  // A real change, so that the save has something to write while the key stays the same.
  next.theme = Theme::Dark;
  // Succeeds although the store is away, because the key is the one already known and not a new
  // one.
  EXPECT_TRUE(state.save(next));
  EXPECT_NE(read_file(dir / "settings.json").find("\"vexo_api_key\": \"sk-legacy\""), std::string::npos);
  // Once the store is back, the next save moves it.
  slot->unreachable = false;
  // Saving unchanged settings is enough to retry the move; the file then holds null in place of
  // the key.
  EXPECT_TRUE(state.save(state.get_with_secret()));
  EXPECT_EQ(slot->value, std::optional<std::string>("sk-legacy"));
  EXPECT_NE(read_file(dir / "settings.json").find("\"vexo_api_key\": null"), std::string::npos);
}

TEST(SettingsState, SaveWritesTheFileOwnerOnlyAndKeepsTheKeyOutOfIt) {
  TempDir dir;
  auto slot = std::make_shared<FakeSlot>();
  // The folder sub does not exist yet, and the save has to create it.
  SettingsState state(dir / "sub/settings.json", AppSettings{}, slot);
  AppSettings next;
  next.theme = Theme::Dark;
  next.vexo_api_key = "sk-new";
  ASSERT_TRUE(state.save(next));
  // The same settings without the key, which is what both the file and get() must show.
  AppSettings expect_file = next;
  expect_file.vexo_api_key.reset();
  EXPECT_EQ(read_file(dir / "sub/settings.json"), *write_pretty(expect_file));
  EXPECT_EQ(slot->value, std::optional<std::string>("sk-new"));
  EXPECT_EQ(state.get(), expect_file);
  EXPECT_EQ(state.get_with_secret(), next);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "sub/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Compared with the count after the next save, whatever the first save needed.
  int writes = slot->writes;
  next.hide_project_assets = true;  // the same key again: the store is left alone
  ASSERT_TRUE(state.save(next));
  EXPECT_EQ(slot->writes, writes);

  next.vexo_api_key.reset();  // clearing the key removes it from the store
  ASSERT_TRUE(state.save(next));
  EXPECT_EQ(slot->value, std::nullopt);
}

// In a save, a missing key means that the key is to be cleared. change() hands out settings for a
// single edit, and there a missing key must not be read that way.
TEST(SettingsState, AChangeOfOneFieldLeavesTheStoredKeyAlone) {
  TempDir dir;
  auto slot = std::make_shared<FakeSlot>();
  // Set directly and not through write(), so the counter still stands at 0 for the check below.
  slot->value = "sk-kept";
  SettingsState state(dir / "settings.json", AppSettings{}, slot);
  ASSERT_TRUE(state.change([](AppSettings& s) { s.screenshot_shortcuts = {"F3", "F1"}; }));
  EXPECT_EQ(slot->value, std::optional<std::string>("sk-kept"));
  EXPECT_EQ(slot->writes, 0);
  AppSettings expect;
  expect.screenshot_shortcuts = {"F3", "F1"};
  EXPECT_EQ(read_file(dir / "settings.json"), *write_pretty(expect));
  EXPECT_EQ(state.get(), expect);
}

TEST(SettingsState, AnUnreachableStoreFailsTheKeyButSavesTheRest) {
  TempDir dir;
  auto slot = std::make_shared<FakeSlot>();
  slot->unreachable = true;
  SettingsState state(dir / "settings.json", AppSettings{}, slot);
  AppSettings next;
  next.hide_project_assets = true;
  // Both the old and the new settings have no key, so the store's absence does not matter.
  EXPECT_TRUE(state.save(next));  // no key change: nothing to fail

  next.vexo_api_key = "sk-secret";
  // A partial success: the result is an error about the key, while the other settings have reached
  // both the file and memory.
  auto r = state.save(next);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Vexo API key 未保存（其他设置已保存）：store unreachable");
  EXPECT_TRUE(state.get().hide_project_assets);
  std::string file = read_file(dir / "settings.json");
  // A new key is not put into the file as a stopgap. That differs from a key the file already
  // held, which stays until it can be moved.
  EXPECT_EQ(file.find("sk-secret"), std::string::npos);
  EXPECT_NE(file.find("\"hide_project_assets\": true"), std::string::npos);
}

TEST(SettingsState, AFailedRenameLeavesFileMemoryAndNoTemporaryFile) {
  TempDir dir;
  fs::path path = dir / "settings.json";
  fs::create_directories(path / "occupied");  // rename over a non-empty folder fails
  SettingsState state(path, AppSettings{}, nullptr);
  AppSettings next;
  next.theme = Theme::Dark;
  // The failure comes at the last step, after the new text has gone to the temporary file, so that
  // file has to be cleared away as well.
  auto r = state.save(next);
  ASSERT_FALSE(r);
  // Only the start is compared, since the system may report a folder in the way with different
  // error codes.
  EXPECT_TRUE(r.error().display().starts_with("io: ")) << r.error().display();
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  // Memory follows the file: the dark theme must not show up in the state when it could not be
  // stored.
  EXPECT_EQ(state.get(), AppSettings{});
}

}  // namespace
}  // namespace lumenarch::core::settings
