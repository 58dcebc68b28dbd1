// The settings commands through the bridge, with the real credential store
// of the test session (scripts/run-tests starts one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "core/settings/settings.hpp"
#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

namespace fs = std::filesystem;

// The answer get_settings gives when nothing is stored, in the one-line form the bridge sends.
std::string defaults_compact() { return core::settings::write_compact(core::settings::AppSettings{}); }

// The text expected in settings.json. It is made with the core library's own writer, so the tests
// pin the stored values and leave the layout to that writer.
std::string pretty(const core::settings::AppSettings& s) { return *core::settings::write_pretty(s); }

// The expected ids count the calls on this connection from 1, refused ones included, so a call
// added in the middle shifts every id after it.
TEST(SettingsE2E, DefaultsThenAnUpdateWithTheExactFileAfterwards) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test session's Secret Service";
  TempDir home;
  DesktopInstance inst(home.path(), home / "b.sock");
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  BridgeClient c(home / "b.sock");

  EXPECT_EQ(c.call("get_settings"), "{\"id\":1,\"ok\":" + defaults_compact() + "}");
  EXPECT_FALSE(fs::exists(app_data(home.path()) / "settings.json"));  // nothing written at start-up

  // Shortcuts are kept, the unknown key ignored, the key goes to the store.
  EXPECT_EQ(c.call("update_settings",
                   R"({"settings":{"theme":"dark","hide_project_assets":true,"vexo_api_key":"sk-e2e-秘密",)"
                   R"("screenshot_shortcuts":{"capture":"F9","paste":"F10"},"extra":1}})"),
            std::string(R"({"id":2,"ok":null})"));

  // Just the two changed fields are set. The shortcuts stay at their defaults and the key stays
  // empty, so the file comparison also fails if the sent shortcuts or the key were written to
  // disk.
  core::settings::AppSettings expect;
  expect.theme = core::settings::Theme::Dark;
  expect.hide_project_assets = true;
  fs::path file = app_data(home.path()) / "settings.json";
  EXPECT_EQ(read_file(file), pretty(expect));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Readable and writable by the owner alone; the mask drops the file type bits that st_mode also
  // holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(app_data(home.path()) / "settings.json.tmp"));

  // What get_settings shows is the file's values with the key from the credential store put back
  // in.
  core::settings::AppSettings shown = expect;
  shown.vexo_api_key = "sk-e2e-秘密";
  EXPECT_EQ(c.call("get_settings"), "{\"id\":3,\"ok\":" + core::settings::write_compact(shown) + "}");
  // The key must not reach the program's output. The search uses its ASCII start, so it would also
  // find a copy whose other characters were escaped.
  EXPECT_EQ(inst.output().find("sk-e2e"), std::string::npos);

  // Bad input: nothing changes.
  auto bad_theme = c.call("update_settings", R"({"settings":{"theme":"Dark"}})");
  ASSERT_TRUE(bad_theme);
  // Theme names are case-sensitive: "Dark" is refused where "dark" was accepted. Only the start of
  // the message is compared, as the parser's reason follows it.
  EXPECT_TRUE(bad_theme->starts_with(R"({"id":4,"err":"invalid args `settings` for command `update_settings`: )"))
      << *bad_theme;
  EXPECT_EQ(c.call("update_settings", R"({"setting":{}})"),
            std::string(R"({"id":5,"err":"invalid args `settings` for command `update_settings`: command update_settings missing required key settings"})"));
  // Checked after both refusals, so neither the bad value nor the missing record may have touched
  // the file.
  EXPECT_EQ(read_file(file), pretty(expect));

  // An empty record resets everything but the shortcuts, and clears the key.
  EXPECT_EQ(c.call("update_settings", R"({"settings":{}})"), std::string(R"({"id":6,"ok":null})"));
  EXPECT_EQ(read_file(file), pretty(core::settings::AppSettings{}));
  // With no key in the answer, the store entry is gone too. That matters beyond this test, because
  // the keyring belongs to the session and outlives the temporary home.
  EXPECT_EQ(c.call("get_settings"), "{\"id\":7,\"ok\":" + defaults_compact() + "}");
}

TEST(SettingsE2E, AnOlderFileLosesItsLegacyKeysAndItsApiKeyMovesToTheStore) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test session's Secret Service";
  TempDir home;
  fs::create_directories(app_data(home.path()));
  fs::path file = app_data(home.path()) / "settings.json";
  // The file must be in place before the program starts, since the move happens during start-up.
  // It holds two keys that are dropped, a theme that is kept and an API key in plain text.
  write_file(file, R"({"cloud_enabled":true,"cloud_mock":false,"theme":"dark","vexo_api_key":"sk-old"})");
  {
    DesktopInstance inst(home.path(), home / "b.sock");
    ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
    core::settings::AppSettings expect;
    expect.theme = core::settings::Theme::Dark;
    // Read before any command is sent, which shows that start-up itself rewrote the file without
    // the key.
    EXPECT_EQ(read_file(file), pretty(expect));
    BridgeClient c(home / "b.sock");
    // The key is added to the expectation only now: the file must lack it, while get_settings must
    // return it from the store.
    expect.vexo_api_key = "sk-old";
    EXPECT_EQ(c.call("get_settings"), "{\"id\":1,\"ok\":" + core::settings::write_compact(expect) + "}");
    EXPECT_EQ(inst.output().find("sk-old"), std::string::npos);
    // Leave the session's keyring as it was.
    EXPECT_EQ(c.call("update_settings", R"({"settings":{"theme":"dark"}})"), std::string(R"({"id":2,"ok":null})"));
  }
}

TEST(SettingsE2E, WithoutACredentialStoreAKeyFailsAndTheRestIsSaved) {
  TempDir home;
  // The bus address points to a socket that does not exist, so the store is out of reach on every
  // machine and this test needs no skip.
  DesktopInstance inst(home.path(), home / "b.sock", {},
                       {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()});
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  BridgeClient c(home / "b.sock");
  // One record carries a plain setting and a key, to show that the failure of the key does not
  // hold back the setting.
  auto r = c.call("update_settings", R"({"settings":{"samples_seeded":true,"vexo_api_key":"sk-lost"}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with(R"({"id":1,"err":"Vexo API key 未保存（其他设置已保存）：系统凭据存储不可用)")) << *r;
  // The error text must not repeat the key it could not save.
  EXPECT_EQ(r->find("sk-lost"), std::string::npos);
  core::settings::AppSettings expect;
  expect.samples_seeded = true;
  EXPECT_EQ(read_file(app_data(home.path()) / "settings.json"), pretty(expect));
  // get_settings still answers, without a key.
  EXPECT_EQ(c.call("get_settings"), "{\"id\":2,\"ok\":" + core::settings::write_compact(expect) + "}");
}

// A library root that would stop the next start is refused at the update,
// nothing saved; a usable one is saved as before, and the next start uses it.
TEST(SettingsE2E, AnUnusableLibraryRootIsRefusedAndTheNextStartSucceeds) {
  TempDir home;
  const fs::path usable = home / "pictures/library";
  fs::create_directories(usable);
  // A plain file, used as the root itself and as the parent of one.
  write_file(home / "a-file", "x");
  const fs::path file = app_data(home.path()) / "settings.json";
  {
    DesktopInstance inst(home.path(), home / "b.sock");
    ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
    BridgeClient c(home / "b.sock");
    const std::string set_usable = R"({"settings":{"library_root":")" + usable.string() + R"("}})";
    EXPECT_EQ(c.call("update_settings", set_usable), std::string(R"({"id":1,"ok":null})"));
    // The text after the good update is the reference: each refused root must leave exactly this
    // behind.
    const std::string saved = read_file(file);

    struct Case {
      std::string what;
      std::string root;  // as JSON string content
      // Compared as the start of the message, so a row may stop before a reason that comes from
      // the system.
      std::string error;
    };
    // Needed by the NUL row alone: that path is refused while the arguments are read, before the
    // checks on the folder that give the other messages.
    const std::string prefix = "invalid args `settings` for command `update_settings`: ";
    const std::vector<Case> cases = {
        {"a relative path", "library", "素材库位置必须是绝对路径"},
        {"a file", (home / "a-file").string(), "素材库位置不是文件夹"},
        {"below a file", (home / "a-file/lib").string(), "素材库位置无法使用：Not a directory (os error 20)"},
        {"a NUL inside", usable.string() + R"(\u0000/../x)", prefix + "a path must not contain a NUL character"},
        {"a folder of the system where nothing can be made", "/proc/self", "素材库位置无法使用："},
    };
    // The good update took id 1, so the five refusals run from 2 to 6.
    int id = 2;
    for (const Case& c2 : cases) {
      auto answer = c.call("update_settings", R"({"settings":{"library_root":")" + c2.root + R"("}})");
      ASSERT_TRUE(answer) << c2.what;
      const std::string head = "{\"id\":" + std::to_string(id++) + ",\"err\":\"";
      EXPECT_TRUE(answer->starts_with(head + c2.error)) << c2.what << ": " << *answer;
      EXPECT_EQ(read_file(file), saved) << c2.what;
    }
  }
  // The first instance ended with the block above, which frees the socket path and the library for
  // this one.
  DesktopInstance again(home.path(), home / "b.sock");
  ASSERT_TRUE(again.wait_for_output("bridge listening on")) << again.output();
  // The log line names the root in use, so it proves that the saved folder survived the refusals
  // and was opened once.
  EXPECT_EQ(again.count_output("library at " + usable.string() + " ; fts5_enabled=true"), 1) << again.output();
}

}  // namespace
}  // namespace lumenarch::e2e
