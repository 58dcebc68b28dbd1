// Understanding in the library's inspector end to end: the real program with
// the fake Codex tool describes the selected picture, the caption's sections
// appear under it, and a describe that hangs is cancelled from the inspector.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <signal.h>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "support/images.hpp"
#include "support/processes.hpp"
#include "support/screen_test.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

// The person's steps are real clicks: selecting the tile, describing,
// cancelling. What is stored is read back through the bridge.
class DescribeInInspectorTest : public ScreenTest {
 protected:
  static void SetUpTestSuite() { start(ScreenSetup().with_codex()); }
};

TEST_F(DescribeInInspectorTest, ACancelledDescribeStoresNothingAndTheNextWritesItsCaption) {
  const fs::path pic = s().home() / "街景.png";
  write_file(pic, fx::png(fx::photo(240, 160, 3)));
  const json::Value imported = call("import_files", fmt::format(R"({{"sources":[{}]}})", quoted(pic.string())));
  ASSERT_EQ(imported.as_array().size(), 1u);
  const std::string id = imported.as_array()[0].find("id")->as_string();
  const std::string tile = fmt::format(R"(.tile[data-id="{}"])", id);

  // The first call hangs until it is cancelled; the next one answers.
  codex_does("1", "hang 600");
  codex_does("each", "thread th-1; agent \"$(printf '## 构图\\n居中构图\\n## 光影\\n柔和侧光\\n## 氛围\\n安静')\"");
  ASSERT_EQ(page(fmt::format(R"(
    location.hash = "#/library";
    await until("the thumbnail", () => $({})?.querySelector("img")?.naturalWidth > 0);
    return true;)", quoted(tile))),
            "true");
  ASSERT_TRUE(click(tile));
  ASSERT_EQ(page(R"(await until("the inspector", () => $(".inspector[data-asset] [data-understanding]")); return true;)"), "true");
  ASSERT_TRUE(click(R"([data-understanding] [data-action="describe"])"));
  ASSERT_EQ(page(R"(await until("the progress", () => $("[data-describe=running]")); return true;)"), "true");

  // The cancel comes once the tool runs (its log line is written then).
  const fs::path log = codex_state() / "log";
  std::optional<int> pid;
  ASSERT_TRUE(eventually([&] {
    if (!fs::exists(log)) return false;
    const std::string text = read_file(log);
    auto v = json::parse(text.substr(0, text.find('\n')));
    if (v && v->find("pid")) pid = static_cast<int>(v->find("pid")->as_unsigned());
    return pid.has_value();
  }, 90s)) << "the fake tool was never called";
  ASSERT_TRUE(click(R"([data-understanding] [data-action="cancel-describe"])"));
  ASSERT_EQ(page(R"(return (await until("the cancel", () => $("[data-describe=cancelled]"))).textContent;)"),
            R"("描述已取消")");
  // The hanging tool is gone with its describe.
  EXPECT_TRUE(eventually([&] { return ::kill(*pid, 0) != 0; }, 60s)) << "pid " << *pid << " still runs";
  EXPECT_EQ(call("list_analyses_by_asset", fmt::format(R"({{"assetId":"{}"}})", id)).as_array().size(), 0u);

  ASSERT_TRUE(click(R"([data-understanding] [data-action="describe"])"));
  ASSERT_EQ(page(R"(
    await until("the caption", () => $$("[data-caption] .section").length === 3);
    await frames();
    return $$("[data-caption] .section").map((s) => s.querySelector("small").textContent + "=" + s.querySelector("textarea").value);)"),
            R"(["构图=居中构图","光影=柔和侧光","氛围=安静"])");
  const json::Value rows = call("list_analyses_by_asset", fmt::format(R"({{"assetId":"{}"}})", id));
  ASSERT_EQ(rows.as_array().size(), 1u);
  EXPECT_EQ(rows.as_array()[0].find("kind")->as_string(), "caption");
  EXPECT_TRUE(screenshot("inspector-described"));
}

}  // namespace
}  // namespace lumenarch::testing
