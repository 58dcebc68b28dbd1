// The built program's selectors, run as a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/process.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace {

namespace proc = lumenarch::base::process;
using lumenarch::testing::TempDir;

// Throws when the run itself yields an error. A child that exits with a non-zero status is a
// normal result, left in `status.code` for the caller to check.
proc::Output run_desktop(std::vector<std::string> args) {
  auto out = proc::run(proc::Command(LUMENARCH_DESKTOP_BIN, std::move(args)), std::chrono::seconds(60));
  if (!out) throw std::runtime_error(out.error().display());
  return std::move(*out);
}

// Status 2 answers a malformed command line, 1 a well-formed one whose clip cannot be read, and 0
// a written poster. The successful case comes last, so the poster checked after the loop is its
// work.
TEST(ProcessEntry, VideoThumbnailWorkerSelector) {
  TempDir tmp;
  const auto clip = lumenarch::testing::images::make_clip(tmp / "c.mp4", "640x360", 2);
  const std::string out = (tmp / "poster.jpg").string();

  struct Case { std::vector<std::string> args; int status; };
  const Case cases[] = {
      {{"--video-thumbnail-worker", clip.string(), out}, 2},
      {{"--video-thumbnail-worker", clip.string(), out, "0"}, 2},
      {{"--video-thumbnail-worker", clip.string(), out, "1025"}, 2},
      {{"--video-thumbnail-worker", clip.string(), out, "480", "x"}, 2},
      {{"--video-thumbnail-worker", (tmp / "missing.mp4").string(), out, "480"}, 1},
      {{"--video-thumbnail-worker", clip.string(), out, "+480"}, 0},
  };
  for (const auto& c : cases) {
    auto r = run_desktop(c.args);
    EXPECT_EQ(r.status.code, c.status) << c.args.back();
    // Both streams stay empty even on failure, so the exit status is all a caller has to go on.
    EXPECT_EQ(r.stdout_data, "");
    EXPECT_EQ(r.stderr_data, "");
  }
  EXPECT_TRUE(std::filesystem::exists(out));
}

// The sign-in reset, with HOME in a temporary folder. `bus` replaces the
// session bus address when set (a dead address makes the store unreachable).
proc::Output run_reset(const TempDir& home, std::vector<std::string> extra, std::optional<std::string> bus,
                       bool with_home = true) {
  // The selector has to be the first argument; `extra` follows it.
  std::vector<std::string> args{"--reset-install-auth"};
  args.insert(args.end(), extra.begin(), extra.end());
  proc::Command cmd(LUMENARCH_DESKTOP_BIN, std::move(args));
  if (with_home) cmd.set_env("HOME", home.path().string());
  else cmd.remove_env("HOME");
  // Without a value the child keeps the bus address of the test session, which the successful
  // reset relies on.
  if (bus) cmd.set_env("DBUS_SESSION_BUS_ADDRESS", *bus);
  auto out = proc::run(cmd, std::chrono::seconds(60));
  if (!out) throw std::runtime_error(out.error().display());
  return std::move(*out);
}

// Where the program keeps its data below HOME. The tests plant a sign-in file here before the run
// and look for leftovers after it, so this must match the program's own path.
std::filesystem::path app_data(const TempDir& home) {
  return home / "Library/Application Support/app.lumenarch.desktop";
}

// A successful reset has to reach the credential store over the session bus, so the test is
// skipped where no bus address is set. The words after the selector look like another option, and
// must neither change the outcome nor cause a complaint.
TEST(ProcessEntry, SignInResetRemovesTheCodexSignInAndIgnoresFurtherWords) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test session's Secret Service";
  TempDir home;
  const auto auth = app_data(home) / "cli-profiles/codex/auth.json";
  std::filesystem::create_directories(auth.parent_path());
  lumenarch::testing::write_file(auth, "{}");
  auto r = run_reset(home, {"--agent-wait-generation", "x"}, std::nullopt);
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "");
  EXPECT_EQ(r.stderr_data, "");
  EXPECT_FALSE(std::filesystem::exists(auth));
  // After a complete reset no marker may remain; compare the failing case below, which leaves one.
  EXPECT_FALSE(std::filesystem::exists(app_data(home) / "installation-auth-reset.pending"));
  EXPECT_FALSE(std::filesystem::exists(app_data(home) / "library.db"));  // the application never started
}

TEST(ProcessEntry, FailedSignInResetLeavesTheMarker) {
  TempDir home;
  const auto auth = app_data(home) / "cli-profiles/codex/auth.json";
  const auto marker = app_data(home) / "installation-auth-reset.pending";
  std::filesystem::create_directories(auth.parent_path());
  lumenarch::testing::write_file(auth, "{}");

  // Nothing creates a socket at this path, so connecting to the credential store fails on any
  // machine.
  auto r = run_reset(home, {}, "unix:path=" + (home / "no-bus").string());
  EXPECT_EQ(r.status.code, 1);
  // Only the beginning is compared, since the rest of the message carries the underlying cause,
  // which can differ between systems.
  EXPECT_TRUE(r.stderr_data.starts_with("Lumenarch login reset: cloud: 清除系统凭据失败: ")) << r.stderr_data;
  EXPECT_EQ(std::count(r.stderr_data.begin(), r.stderr_data.end(), '\n'), 1) << r.stderr_data;  // one line
  EXPECT_TRUE(r.stderr_data.ends_with("\n"));
  EXPECT_EQ(r.stdout_data, "");
  // The marker outlives the failed run, and the sign-in file is still in place: the failure at the
  // credential store comes before its removal.
  EXPECT_EQ(lumenarch::testing::read_file(marker), "1");
  EXPECT_TRUE(std::filesystem::exists(auth));

  // With no HOME there is no data folder to work in, so the run ends with its own message instead
  // of the credential store's.
  auto no_home = run_reset(home, {}, std::nullopt, false);
  EXPECT_EQ(no_home.status.code, 1);
  EXPECT_EQ(no_home.stderr_data, "Lumenarch login reset: 应用数据目录不可用\n");
}

}  // namespace
