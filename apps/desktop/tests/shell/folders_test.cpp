// The resource and Documents folders: the user-dirs reading, the system
// forms against the environment, and the recording forms.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

#include "shell/folders.hpp"
#include "shell/platform.hpp"
#include "support/test_support.hpp"

namespace lumenarch::shell {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;

TEST(UserDirs, ReadsTheValueAsTheShellWould) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  // The last assignment wins, so "/a" then "/b" gives "/b". Quotes, escapes and a trailing comment
  // are removed, but $HOME is left for expand_user_dir. A commented line, a longer name such as
  // XDG_DOCUMENTS_DIRX and a name without "=" do not count.
  const Case cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "$HOME/Docs"},
      {"# XDG_DOCUMENTS_DIR=\"/commented\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"  XDG_DOCUMENTS_DIR=\"/srv/文档\"  \n", "/srv/文档"},
      {"XDG_DOCUMENTS_DIR=\"/a\"\nXDG_DOCUMENTS_DIR=\"/b\"", "/b"},
      {"XDG_DOCUMENTS_DIR=/plain # note\n", "/plain"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", "$HOME/My \"Docs\""},
      {"XDG_DOCUMENTS_DIRX=\"/x\"\nXDG_DOCUMENTS_DIR\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(user_dirs_value(c.text, "XDG_DOCUMENTS_DIR"), c.value) << c.text;
}

// The outer result fails only for want of a home; the inner optional is empty when the value names
// no usable folder. $HOME has to be the whole first component: "$HOME/Docs" becomes /home/u/Docs,
// while "$HOMEX/a" is dropped like the relative "Docs".
TEST(UserDirs, ExpandsHomeAndKeepsOnlyAbsoluteFolders) {
  const std::optional<fs::path> home = fs::path("/home/u");
  struct Case {
    std::string value;
    std::optional<fs::path> dir;
  };
  const Case cases[] = {
      {"$HOME/Docs", fs::path("/home/u/Docs")}, {"$HOME", fs::path("/home/u")},   {"$HOME/", fs::path("/home/u")},
      {"/srv/docs", fs::path("/srv/docs")},     {"Docs", std::nullopt},          {"$HOMEX/a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto dir = expand_user_dir(c.value, home);
    ASSERT_TRUE(dir) << c.value;
    EXPECT_EQ(*dir, c.dir) << c.value;
  }
  // A home is needed only when the value mentions it, so the absolute path below succeeds without
  // one.
  EXPECT_EQ(expand_user_dir("$HOME/Docs", std::nullopt), std::unexpected(std::string(kHomeUnset)));
  auto absolute = expand_user_dir("/srv/docs", std::nullopt);
  ASSERT_TRUE(absolute);
  EXPECT_EQ(*absolute, std::optional<fs::path>("/srv/docs"));
}

TEST(SystemDocumentsFolder, FollowsUserDirsElseHomeDocuments) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path config = tmp.path() / "config";
  ScopedEnv h("HOME", home.c_str());
  // One object serves the whole test while variables and files change around it, so an answer kept
  // from an earlier call would fail here.
  SystemDocumentsFolder folder;
  {
    ScopedEnv c("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(folder.documents_dir(), home / "Documents");  // no file at all
    write_file(home / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
    EXPECT_EQ(folder.documents_dir(), home / "文档");
  }
  {
    ScopedEnv c("XDG_CONFIG_HOME", config.c_str());
    // The ~/.config file from the block above still names 文档, so this also shows that
    // XDG_CONFIG_HOME replaces that folder and does not merely come before it.
    EXPECT_EQ(folder.documents_dir(), home / "Documents");  // the config folder has no file
    write_file(config / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_DOCUMENTS_DIR=\"/srv/papers\"\n");
    EXPECT_EQ(folder.documents_dir(), fs::path("/srv/papers"));
    // A relative value is ignored, not reported: the answer falls back to Documents under the
    // home.
    write_file(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"relative\"\n");
    EXPECT_EQ(folder.documents_dir(), home / "Documents");
  }
  {
    ScopedEnv c("XDG_CONFIG_HOME", "   ");  // blank: ~/.config
    // Relies on the file written in the first block, so the blocks must stay in this order.
    EXPECT_EQ(folder.documents_dir(), home / "文档");
  }
}

TEST(SystemDocumentsFolder, AnUnsetHomeIsTheFailure) {
  TempDir tmp;
  ScopedEnv c("XDG_CONFIG_HOME", nullptr);
  SystemDocumentsFolder folder;
  // An empty HOME counts as unset. With XDG_CONFIG_HOME unset too, there is no place left to look
  // for the file.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv h("HOME", value);
    EXPECT_EQ(folder.documents_dir(), std::unexpected(std::string(kHomeUnset)));
  }
  // An absolute folder in the config folder needs no home; "$HOME" does.
  ScopedEnv h("HOME", nullptr);
  // Laid over c and destroyed before it, so the variable is put back in the right order.
  ScopedEnv c2("XDG_CONFIG_HOME", tmp.path().c_str());
  write_file(tmp.path() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/papers\"\n");
  EXPECT_EQ(folder.documents_dir(), fs::path("/srv/papers"));
  write_file(tmp.path() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  EXPECT_EQ(folder.documents_dir(), std::unexpected(std::string(kHomeUnset)));
}

TEST(SystemResourceFolder, TheVariableElseTheProgramsOwnFolder) {
  SystemResourceFolder folder;
  char exe[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length; the
  // assertion stops a failure, -1, from being used as a size.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const fs::path own = resource_dir_for(fs::path(std::string(exe, static_cast<std::size_t>(n))));
  // Unset, empty and blank all mean that no folder was chosen.
  for (const char* value : {static_cast<const char*>(nullptr), "", " \t"}) {
    ScopedEnv r(std::string(kResourceDirVariable), value);
    EXPECT_EQ(folder.resource_dir(), own);
  }
  ScopedEnv r(std::string(kResourceDirVariable), "/opt/lumenarch/res");
  EXPECT_EQ(folder.resource_dir(), fs::path("/opt/lumenarch/res"));
}

TEST(SystemResourceFolder, BesideTheProgramInABuildTreeElseUnderThePrefix) {
  TempDir tmp;
  const fs::path build = tmp.path() / "build";
  // The existing resources folder is what marks a build tree; the programs themselves are never
  // created here. Without it, the prefix is the parent of bin, so usr/bin/lumenarch-desktop leads
  // to usr/share/lumenarch.
  fs::create_directories(build / "resources");
  EXPECT_EQ(resource_dir_for(build / "lumenarch-desktop"), build / "resources");
  const fs::path usr = tmp.path() / "usr";
  fs::create_directories(usr / "bin");
  EXPECT_EQ(resource_dir_for(usr / "bin" / "lumenarch-desktop"), usr / "share" / "lumenarch");
}

TEST(RecordingFolders, AnswerWhatWasSetAndCountCalls) {
  RecordingPlatform rec = Platform::recording();
  // Until a value is set both folders answer with a failure, and those calls count too: one before
  // and one after the set make two.
  EXPECT_FALSE(rec.platform.resources().resource_dir());
  EXPECT_FALSE(rec.platform.documents().documents_dir());
  rec.resources.set(fs::path("/r"));
  rec.documents.set(std::unexpected(std::string("boom")));
  EXPECT_EQ(rec.platform.resources().resource_dir(), fs::path("/r"));
  EXPECT_EQ(rec.platform.documents().documents_dir(), std::unexpected(std::string("boom")));
  EXPECT_EQ(rec.resources.calls(), 2u);
  EXPECT_EQ(rec.documents.calls(), 2u);
}

}  // namespace
}  // namespace lumenarch::shell
