// The controls that only the cloud serves, as a person meets them when the
// back end would refuse: a build without a cloud, and a build with one while
// signed out. Each control is off with its reason before anything is filled
// in, and pressing it for real sends nothing to the loopback cloud.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_cloud.hpp"
#include "support/images.hpp"
#include "support/screen_test.hpp"
#include "support/test_support.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHelpers = R"(
// A control as the person finds it: whether it is off, what it says of why,
// and where it is.
const control = (el, why) => ({ off: el.disabled, title: el.title, why: why?.textContent ?? null, at: [centre(el).x, centre(el).y] });
)";

struct Seen {
  std::string name;
  bool off = false;
  std::string why;
  std::vector<double> at;
};

// A program per test: whether the build has a cloud is fixed at its start.
class CloudControlsTest : public FreshScreenTest {
 protected:
  void begin_with(std::vector<std::string> env) {
    DesktopSessionOptions o;
    o.screen_width = 1600;
    o.screen_height = 1000;
    o.env = std::move(env);
    o.env.push_back("TMPDIR=" + tmp.path().string());
    begin(ScreenSetup().with_options(std::move(o)).with_helpers(kHelpers));
  }

  // A picture in the library and a project with a canvas; their ids.
  std::pair<std::string, std::string> seed() {
    const fs::path p = s().home() / "pictures" / "云.png";
    write_file(p, images::png(images::photo(120, 90, 5)));
    const json::Value got = call("import_files", fmt::format(R"({{"sources":[{}]}})", quoted(p.string())));
    const std::string asset = got.as_array().at(0)["id"].as_string();
    const std::string project = call("create_blank_project", R"({"name":"云端"})")["project"]["id"].as_string();
    return {asset, project};
  }

  // Each cloud control of the window, visited screen by screen with nothing
  // typed: whether it is off and why.
  std::vector<Seen> visit(const std::string& asset, const std::string& project) {
    std::vector<Seen> out;
    auto read = [&](const std::string& name, const std::string& body) {
      const std::string got = page(body);
      auto v = json::parse(got);
      Seen s;
      s.name = name;
      EXPECT_TRUE(v && v->is_object()) << name << ": " << got;
      if (!v || !v->is_object()) return out.push_back(s);
      s.off = (*v)["off"].as_bool();
      s.why = (*v)["why"].is_string() ? (*v)["why"].as_string() : (*v)["title"].as_string();
      for (const auto& x : (*v)["at"].as_array()) s.at.push_back(x.as_double());
      out.push_back(s);
    };
    read("the agent start form", R"(
      await screen("agents");
      const start = await until("the start button", () => $("[data-start-form] [data-action=start]"));
      const why = await until("the reason", () => $("[data-start-form] [data-cloud-reason]"));
      return control(start, why);)");
    read("the composer's cloud engine", fmt::format(R"(
      location.hash = "#/projects/" + encodeURIComponent({});
      const panel = await until("the generation panel", () => $("[data-gen-panel]"));
      const option = await until("the cloud option", () => panel.querySelector("select[data-provider] option[value=lumenarch-cloud]"));
      await until("its reason", () => option.disabled && option.textContent.includes("（"));
      const r = control(panel.querySelector("select[data-provider]"));
      return {{ ...r, off: option.disabled, why: option.textContent.slice(option.textContent.indexOf("（") + 1, -1) }};)",
                                                    quoted(project)));
    read("splitting into layers", fmt::format(R"(
      location.hash = "#/layers?asset=" + encodeURIComponent({});
      const split = await until("the split button", () => $("[data-layers-editor] [data-action=split]"));
      return control(split, await until("the reason", () => $("[data-layers-editor] [data-cloud-reason]")));)",
                                              quoted(asset)));
    read("reading a layer's text", R"(
      const read = $("[data-layers-editor] [data-action=read-text]");
      return control(read, $("[data-layers-editor] [data-cloud-reason]"));)");
    read("the understanding's cloud engine", fmt::format(R"(
      await screen("library");
      press_down(await until("the tile", () => $('.tile[data-id={}]')));
      const option = await until("the cloud option", () => $(".inspector [data-understanding] option[value=lumenarch-cloud]"));
      await until("its reason", () => option.textContent.includes("（"));
      const select = option.closest("select");
      return {{ ...control(select), off: option.disabled, why: option.textContent.slice(option.textContent.indexOf("（") + 1, -1) }};)",
                                                        quoted(asset)));
    return out;
  }

  TempDir tmp;
};

TEST_F(CloudControlsTest, WithoutACloudInTheBuildEveryCloudControlIsOffWithItsReason) {
  // No cloud address: the build has no cloud.
  ASSERT_NO_FATAL_FAILURE(begin_with({}));
  const auto [asset, project] = seed();
  const json::Value account = call("cloud_auth_snapshot");
  ASSERT_FALSE(account["cloud_available"].as_bool());
  const std::string reason = account["reason"].as_string();
  for (const Seen& c : visit(asset, project)) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.off);
    EXPECT_EQ(c.why, reason);
  }
}

TEST_F(CloudControlsTest, SignedOutEveryCloudControlIsOffWithItsReasonAndPressingItSendsNothing) {
  TestCa ca;
  FakeCloud cloud(ca);
  ASSERT_NO_FATAL_FAILURE(begin_with(cloud.env()));
  const auto [asset, project] = seed();
  const json::Value account = call("cloud_auth_snapshot");
  ASSERT_TRUE(account["cloud_available"].as_bool());
  ASSERT_FALSE(account["logged_in"].as_bool());
  const std::size_t before = cloud.requests().size();
  const auto seen = visit(asset, project);
  for (const Seen& c : seen) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.off);
    EXPECT_EQ(c.why, "请先在「设置 › 云端账号」中登录");
  }
  // The layer buttons, pressed for real where they are drawn (the editor is
  // the screen shown last but one: open it again).
  ASSERT_EQ(page(fmt::format(R"(
    location.hash = "#/layers?asset=" + encodeURIComponent({});
    await until("the split button", () => $("[data-layers-editor] [data-action=split]"));
    return true;)", quoted(asset))), "true");
  for (const char* action : {"split", "read-text"})
    ASSERT_TRUE(click(fmt::format("[data-layers-editor] [data-action={}]", action)));
  // And the agent start, with an intent typed in.
  ASSERT_EQ(page(R"(
    await screen("agents");
    const intent = await until("the intent", () => $("[data-start-form] [data-field=intent]"));
    intent.focus();
    return document.activeElement === intent;)"),
            "true");
  ASSERT_TRUE(type_text("poster"));
  ASSERT_TRUE(keys({"ctrl+Return"}));
  // The page has taken every key and click by the time it answers.
  EXPECT_EQ(page(R"(await until("typed", () => $("[data-start-form] [data-field=intent]").value === "poster"); return !!$("[data-start-form] [data-action=start]").disabled;)"),
            "true");
  EXPECT_TRUE(screenshot("cloud-controls-signed-out"));
  EXPECT_EQ(cloud.requests().size(), before) << "a cloud control sent a request";
  EXPECT_TRUE(call("cloud_agent_list").as_array().empty());
}

}  // namespace
}  // namespace lumenarch::testing
