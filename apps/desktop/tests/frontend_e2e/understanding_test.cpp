// Understanding in the library's inspector end to end: the real program with
// the fake Codex tool describes the selected picture, the caption's sections
// appear under it, and a describe that hangs is cancelled from the inspector.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/images.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

// This screen's own page helpers, after the shared ones.
constexpr std::string_view kHelpers = R"(
const act = (name) => $(`[data-understanding] [data-action="${name}"]`).click();
)";

class DescribeInInspectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dialog_bin_ = std::make_unique<TempDir>();
    dialog_state_ = std::make_unique<TempDir>();
    fs::create_symlink(fs::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/tests/fixtures/bin/zenity", dialog_bin_->path() / "zenity");
    const char* path = std::getenv("PATH");
    DesktopSessionOptions o;
    codex_state_ = std::make_unique<TempDir>();
    const fs::path codex = fs::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/tests/fixtures/bin/codex";
    o.env = {"PATH=" + dialog_bin_->path().string() + ":" + (path ? path : "/usr/bin:/bin"),
             "FAKE_DESKTOP_STATE=" + dialog_state_->path().string(), "LUMENARCH_CODEX_BINARY=" + codex.string(),
             "FAKE_CODEX_STATE=" + codex_state_->path().string(), "FAKE_CODEX_LOG=" + (codex_state_->path() / "log").string()};
    session_ = std::make_unique<DesktopSession>(o);
  }
  static void TearDownTestSuite() {
    session_.reset();
    dialog_bin_.reset();
    dialog_state_.reset();
    codex_state_.reset();
  }
  void SetUp() override { ASSERT_TRUE(session_->ready()) << session_->why(); }
  void TearDown() override {
    if (HasFailure()) keep_failure(s());
  }

  static DesktopSession& s() { return *session_; }
  static std::string page(std::string_view body) { return run_page(s(), "main", kHelpers, body, 180s); }
  static json::Value call(std::string_view cmd, std::string_view args = "{}") { return bridge_call(s(), cmd, args); }
  static void answer_dialog_with(const fs::path& p) {
    write_file(dialog_state_->path() / "zenity", fmt::format("printf '%s\\n' '{}'\n", p.string()));
  }

  static std::unique_ptr<DesktopSession> session_;
  // What the fake Codex tool does on its call number `n` ("each": every call).
  static void codex_does(const std::string& n, const std::string& fragment) {
    write_file(codex_state_->path() / n, fragment + "\n");
  }

  static std::unique_ptr<TempDir> dialog_bin_, dialog_state_, codex_state_;
};

std::unique_ptr<DesktopSession> DescribeInInspectorTest::session_;
std::unique_ptr<TempDir> DescribeInInspectorTest::dialog_bin_;
std::unique_ptr<TempDir> DescribeInInspectorTest::dialog_state_;
std::unique_ptr<TempDir> DescribeInInspectorTest::codex_state_;

TEST_F(DescribeInInspectorTest, ACancelledDescribeStoresNothingAndTheNextWritesItsCaption) {
  const fs::path pic = s().home() / "街景.png";
  write_file(pic, fx::png(fx::photo(240, 160, 3)));
  const json::Value imported = call("import_files", fmt::format(R"({{"sources":[{}]}})", json::to_string(json::Value(pic.string()))));
  ASSERT_EQ(imported.as_array().size(), 1u);
  const std::string id = imported.as_array()[0].find("id")->as_string();

  // The first call hangs until it is cancelled; the next one answers.
  codex_does("1", "hang 600");
  codex_does("each", "thread th-1; agent \"$(printf '## 构图\\n居中构图\\n## 光影\\n柔和侧光\\n## 氛围\\n安静')\"");
  ASSERT_EQ(page(fmt::format(R"(
    location.hash = "#/library";
    // The tile is found anew each time: the grid is redrawn while the
    // import's background work ends.
    const tile = () => $(`.tile[data-id="{}"]`);
    await until("the thumbnail", () => tile()?.querySelector("img")?.naturalWidth > 0);
    await until("the inspector", () => {{
      const t = tile();
      if (t && !t.classList.contains("selected")) t.dispatchEvent(new MouseEvent("mousedown", {{ bubbles: true, button: 0 }}));
      return $(".inspector[data-asset] [data-understanding]");
    }});
    act("describe");
    await until("the progress", () => $("[data-describe=running]"));
    return true;)", id)),
            "true");
  // The cancel comes once the tool runs (its log line is written then).
  const fs::path log = codex_state_->path() / "log";
  std::optional<int> pid;
  for (auto end = std::chrono::steady_clock::now() + 90s; !pid && std::chrono::steady_clock::now() < end;) {
    if (fs::exists(log)) {
      if (auto v = json::parse(read_file(log).substr(0, read_file(log).find('\n'))); v && v->find("pid")) {
        pid = static_cast<int>(v->find("pid")->as_unsigned());
        break;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(pid) << "the fake tool was never called";
  ASSERT_EQ(page(R"(
    act("cancel-describe");
    await until("the cancel", () => $("[data-describe=cancelled]"));
    return $("[data-describe=cancelled]").textContent;)"),
            R"("描述已取消")");
  // The hanging tool is gone with its describe.
  bool gone = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !gone && std::chrono::steady_clock::now() < end;) {
    gone = ::kill(*pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "pid " << *pid << " still runs";
  EXPECT_EQ(call("list_analyses_by_asset", fmt::format(R"({{"assetId":"{}"}})", id)).as_array().size(), 0u);

  ASSERT_EQ(page(R"(
    act("describe");
    await until("the caption", () => $$("[data-caption] .section").length === 3);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return $$("[data-caption] .section").map((s) => s.querySelector("small").textContent + "=" + s.querySelector("textarea").value);)"),
            R"(["构图=居中构图","光影=柔和侧光","氛围=安静"])");
  const json::Value rows = call("list_analyses_by_asset", fmt::format(R"({{"assetId":"{}"}})", id));
  ASSERT_EQ(rows.as_array().size(), 1u);
  EXPECT_EQ(rows.as_array()[0].find("kind")->as_string(), "caption");
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  EXPECT_TRUE(s().screenshot(main->id, artefact("inspector-described.png")));
}

}  // namespace
}  // namespace lumenarch::testing
