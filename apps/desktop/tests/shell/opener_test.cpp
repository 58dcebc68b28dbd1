// The system opener: xdg-open (the fake of tests/fixtures/bin) where no main
// loop runs, GIO on the loop's thread in the desktop form.
#include "shell/opener.hpp"

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/processes.hpp"
#include "support/test_support.hpp"

namespace lumenarch::shell {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using namespace std::chrono_literals;

const std::string kOpenerFakeBin = (fs::path(LUMENARCH_FIXTURES_DIR) / "bin").string();

// Flattens success and failure into one string, so a table can state either outcome and a mismatch
// prints the message.
std::string opener_outcome(const OpenResult& r) { return r ? "ok" : r.error().display(); }

// Puts the fake launcher in front of the real one and gives it a directory in which to record its
// call. The order of members matters: state has to exist before state_env takes its path.
struct XdgOpen : ::testing::Test {
  TempDir state;
  // The fixture directory comes first so that its xdg-open wins, while the system directories stay
  // reachable for other programs.
  ScopedEnv path{"PATH", (kOpenerFakeBin + ":/usr/bin:/bin").c_str()};
  ScopedEnv state_env{"FAKE_XDG_OPEN_STATE", state.path().c_str()};
  // No session bus: revealing falls back to opening the folder.
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  ScopedEnv display{"DISPLAY", nullptr};

  // The argument the fake got, once it has written it.
  std::string argument() const {
    const fs::path argv = state / "argv";
    // The opener can answer before the launcher has written its record, so the file is awaited. If
    // it never appears, the placeholder text fails the comparison with a readable message.
    if (!lumenarch::testing::eventually([&] { return fs::exists(argv); }, 10s)) return "(not called)";
    std::string text = lumenarch::testing::read_file(argv);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
};

TEST_F(XdgOpen, TheLaunchersStatusDecidesTheAnswer) {
  const fs::path file = state / "a pic.png";
  const std::string folder = state.path().string();
  struct Case {
    const char* name;
    const char* mode;
    std::function<OpenResult(SystemOpener&)> request;
    std::string expected;
    std::string argument;
  };
  // The refused and failed modes give the same text for a file, while an address and a folder each
  // have their own. Revealing expects the containing folder as the argument, not the file.
  const std::vector<Case> cases = {
      {"opened", "opened", [&](SystemOpener& o) { return o.open(file); }, "ok", file.string()},
      {"no program for the file", "refused", [&](SystemOpener& o) { return o.open(file); }, "没有能打开它的程序",
       file.string()},
      {"the chosen program failed", "failed", [&](SystemOpener& o) { return o.open(file); }, "没有能打开它的程序",
       file.string()},
      {"no program for the address", "refused",
       [](SystemOpener& o) { return o.open_url("mailto:a@example.com"); }, "没有能打开这个地址的程序",
       "mailto:a@example.com"},
      {"revealed through the folder", "opened", [&](SystemOpener& o) { return o.reveal(file); }, "ok", folder},
      {"no file manager", "refused", [&](SystemOpener& o) { return o.reveal(file); }, "没有文件管理器响应", folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A record left by the previous case would be taken for this one's, since argument() only
    // waits for the file to exist.
    fs::remove(state / "argv");
    ScopedEnv mode("FAKE_XDG_OPEN", c.mode);
    SystemOpener opener;
    EXPECT_EQ(opener_outcome(c.request(opener)), c.expected);
    EXPECT_EQ(argument(), c.argument);
  }
}

TEST_F(XdgOpen, ARelativePathIsMadeAbsoluteAndADashAddressIsRefused) {
  SystemOpener opener;
  // The leading dash could be read as an option by the launcher. Once the path is absolute it
  // begins with a slash, and the file need not exist for that.
  ASSERT_TRUE(opener.open("-rel/x.png"));
  EXPECT_EQ(argument(), (fs::current_path() / "-rel/x.png").string());

  fs::remove(state / "argv");
  // Removed so that the final check can take a missing pid file as proof that no launcher was
  // started for the refused address.
  fs::remove(state / "pid");
  EXPECT_EQ(opener_outcome(opener.open_url("--help")), "an address must not begin with -");
  EXPECT_FALSE(fs::exists(state / "pid"));
}

TEST_F(XdgOpen, ALauncherThatStaysIsTakenAsStartedLeftToRunAndReapedWhenItEnds) {
  ScopedEnv mode("FAKE_XDG_OPEN", "stays");
  // The fake stays alive well past 300 ms, so the ok below comes from the limit running out and
  // not from an exit status.
  SystemOpener opener({.launch_limit = 300ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(opener_outcome(opener.open(state / "a.png")), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  const pid_t pid = lumenarch::testing::pid_in(state / "pid");
  // Stops here without a real pid, because the kill below signals the process group that pid
  // leads, and zero would mean the test's own group. It also relies on the launcher having been
  // started as a group leader.
  ASSERT_GT(pid, 0);
  // Still there past the limit: neither killed nor a zombie.
  EXPECT_FALSE(lumenarch::testing::gone_or_zombie(pid));
  // The person closes the viewer; the launcher ends and is reaped.
  ASSERT_EQ(::kill(-pid, SIGTERM), 0);
  // No further call is made on the opener, so the ended launcher has to be collected without the
  // caller's help.
  EXPECT_TRUE(lumenarch::testing::eventually([&] { return lumenarch::testing::reaped(pid); }, 20s)) << "launcher " << pid << " left unreaped";
}

TEST_F(XdgOpen, ALauncherThatCannotStartIsAnError) {
  TempDir empty;
  // Hides the fixture's PATH for this test, so the launcher's name is found nowhere. The second
  // opener reaches the same error through an explicit path to a missing program.
  ScopedEnv no_launcher("PATH", empty.path().c_str());
  SystemOpener opener;
  EXPECT_EQ(opener_outcome(opener.open(state / "a.png")), "No such file or directory (os error 2)");
  SystemOpener elsewhere({.launcher = (empty / "xdg-open").string()});
  EXPECT_EQ(opener_outcome(elsewhere.open_url("https://example.com/")), "No such file or directory (os error 2)");
}

// The desktop form's path, with this thread serving GLib's default context
// as the desktop's main thread does.
struct GioOpen : ::testing::Test {
  TempDir data;
  // A desktop with no handlers for anything.
  ScopedEnv data_home{"XDG_DATA_HOME", (data / "home").c_str()};
  ScopedEnv data_dirs{"XDG_DATA_DIRS", (data / "dirs").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (data / "config").c_str()};
  ScopedEnv config_dirs{"XDG_CONFIG_DIRS", (data / "config-dirs").c_str()};

  // Runs `request` on another thread while this one serves the loop.
  OpenResult served(std::function<OpenResult()> request) {
    std::promise<OpenResult> answer;
    auto done = answer.get_future();
    std::thread worker([&] {
      answer.set_value(request());
      // The loop below may be blocked waiting for events. The answer is set first and the wake-up
      // follows, so the loop comes round, sees the future ready and stops; without it the wait
      // might never end.
      g_main_context_wakeup(g_main_context_default());
    });
    while (done.wait_for(0s) != std::future_status::ready) g_main_context_iteration(g_main_context_default(), TRUE);
    // The worker uses this frame's locals by reference, so it has to finish before the function
    // returns.
    worker.join();
    return done.get();
  }
};

TEST_F(GioOpen, NoHandlerForTheFileIsTheRefusal) {
  const fs::path file = data / "x.lumenarch-unknown";
  lumenarch::testing::write_file(file, std::string("\x00\x01\x02\x03", 4));
  // A generous limit keeps a slow machine from turning the refusal into the late-desktop answer.
  SystemOpener opener({.desktop_loop = true, .launch_limit = 20s});
  EXPECT_EQ(opener_outcome(served([&] { return opener.open(file); })), "没有能打开它的程序");
}

TEST_F(GioOpen, TheAddresssHandlerIsStartedWithIt) {
  const fs::path seen = data / "seen", handler = data / "handler";
  // The handler writes under a temporary name and then renames, so once the file named by seen
  // exists its content is complete and can be read at once.
  lumenarch::testing::write_file(handler, "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + ".part' && mv '" +
                                              seen.string() + ".part' '" + seen.string() + "'\n");
  fs::permissions(handler, fs::perms::owner_all);
  // The fixture points XDG_DATA_HOME at data/home, and desktop entries are looked up in its
  // applications folder. The list written under data/config then makes this entry the default for
  // the scheme.
  fs::create_directories(data / "home/applications");
  lumenarch::testing::write_file(data / "home/applications/lumenarch-test-handler.desktop",
                                 "[Desktop Entry]\nType=Application\nName=Handler\nExec=" + handler.string() +
                                     " %u\nMimeType=x-scheme-handler/lumenarch-test;\n");
  fs::create_directories(data / "config");
  lumenarch::testing::write_file(data / "config/mimeapps.list",
                                 "[Default Applications]\nx-scheme-handler/lumenarch-test=lumenarch-test-handler.desktop\n");
  SystemOpener opener({.desktop_loop = true, .launch_limit = 20s});
  EXPECT_EQ(opener_outcome(served([&] { return opener.open_url("lumenarch-test:item?a=1"); })), "ok");
  // The ok above only says that the handler was launched; the script runs on its own and is
  // awaited here.
  ASSERT_TRUE(lumenarch::testing::eventually([&] { return fs::exists(seen); }, 20s));
  EXPECT_EQ(lumenarch::testing::read_file(seen), "lumenarch-test:item?a=1");
}

TEST_F(GioOpen, ALoopThatDoesNotServeTheRequestAnswersWithinTheLimit) {
  // The opener is called on the very thread that would have to run the loop, so the request cannot
  // be served and the 100 ms limit has to end the wait.
  SystemOpener opener({.desktop_loop = true, .launch_limit = 100ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(opener_outcome(opener.open(data / "x.png")), "桌面没有及时响应");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Served late, the request given up launches nothing and answers no one.
  while (g_main_context_iteration(g_main_context_default(), FALSE)) {
  }
}

}  // namespace
}  // namespace lumenarch::shell
