// A workflow card of a local agent on a project's canvas end to end: the
// real program in its desktop form with the built front end, the agent run
// by the fake Codex tool in the card's folder of a throw-away checkout, the
// result and its images read back through the socket bridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/images.hpp"
#include "support/processes.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty()) out.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

const std::string kThread = "3b241101-e2bb-4255-8caf-4136c566a962";
const std::string kAnswer = "已按要求做好两张竖版海报：主标题「春日新品」，副标题放在底部。";

class AgentCardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src());
    // The agent: in its card's folder it writes two pictures and the
    // result naming them, as the card's task text tells it, then ends its
    // turn.
    write_file(state_.path() / "a.png", fx::png(fx::photo(300, 400, 11)));
    write_file(state_.path() / "b.png", fx::png(fx::photo(300, 400, 12)));
    write_file(state_.path() / "each",
               "id=$(basename \"$PWD\")\n"
               "mkdir -p \"artifacts/$id\"\n"
               "cp \"$FAKE_CODEX_STATE/a.png\" \"artifacts/$id/海报-1.png\"\n"
               "cp \"$FAKE_CODEX_STATE/b.png\" \"artifacts/$id/海报-2.png\"\n"
               "printf '{\"schemaVersion\":1,\"requestId\":\"%s\",\"text\":\"" + kAnswer +
                   "\",\"images\":[\"海报-1.png\",\"海报-2.png\"]}' \"$id\" > \"results/$id.json.tmp\"\n"
                   "mv \"results/$id.json.tmp\" \"results/$id.json\"\n"
                   "thread " + kThread + "\n"
                   "say '{\"type\":\"turn.completed\"}'\n");
    DesktopSessionOptions o;
    o.screen_width = 1600;
    o.screen_height = 1000;
    const fs::path bin = fs::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/tests/fixtures/bin";
    o.env = {"LUMENARCH_CODEX_BINARY=" + (bin / "codex").string(), "FAKE_CODEX_STATE=" + state_.path().string(),
             "FAKE_CODEX_LOG=" + (state_.path() / "log").string(), "LUMENARCH_BACKEND_SOURCE_DIR=" + src().string(),
             // The local agent service is never there.
             "LUMENARCH_QVM_WEB_URL=http://127.0.0.1:9"};
    session_ = std::make_unique<DesktopSession>(o);
    ASSERT_TRUE(session_->ready()) << session_->why();
  }
  void TearDown() override {
    if (session_ && HasFailure()) keep_failure(*session_);
  }

  fs::path src() const { return checkout_.path() / "apps/desktop/src"; }
  fs::path inbox() const { return fs::canonical(checkout_.path()) / ".agent-z/qv-inbox"; }
  std::string page(std::string_view body) { return run_page(*session_, "main", "", body, 240s); }
  json::Value call(std::string_view cmd, std::string_view args = "{}") { return bridge_call(*session_, cmd, args); }
  void shoot(const std::string& name) {
    auto main = session_->window_titled("Lumenarch");
    ASSERT_TRUE(main);
    ASSERT_TRUE(session_->screenshot(main->id, artefact(name)));
  }

  TempDir checkout_, state_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(AgentCardsTest, ACardRunByCodexShowsItsResultAndPlacesItsImages) {
  const std::string project = call("create_blank_project", R"({"name":"春季海报"})")["project"]["id"].as_string();
  // The labs switches of the two local agent modes, as the settings page
  // sets them.
  json::Value settings = call("get_settings");
  ASSERT_TRUE(settings.is_object());
  settings.as_object().insert_or_assign("agent_qv_mode_enabled", json::Value(true));
  settings.as_object().insert_or_assign("agent_z_mode_enabled", json::Value(true));
  json::Object update;
  update.insert_or_assign("settings", std::move(settings));
  call("update_settings", json::to_string(json::Value(std::move(update))));
  // The page may have read the settings as it started, before these; it
  // reads them again as a new start does.
  ASSERT_EQ(page("window.__old_page = true; setTimeout(() => location.reload(), 0); return true;"), "true");
  ASSERT_TRUE(eventually([&] {
    return page("if (window.__old_page) throw new Error('the old page'); return !!document.querySelector('.rail-item');") ==
           "true";
  })) << "the page did not come back after its reload";

  // The card is started from the canvas's bar, on the Codex transport; its
  // result comes in by itself and its images are imported from the card.
  const std::string started = page(fmt::format(R"(
    await openProject({});
    $("[data-new-agent-card]").click();
    const dialog = await until("the dialog", () => $("[data-card-dialog]"));
    type($("select[name=transport]", dialog), "codex-cli");
    type($("textarea[name=instruction]", dialog), "做两张春季新品竖版海报，主标题放大");
    type($("textarea[name=source]", dialog), "春日新品 · 三月上市");
    $("[data-card-start]", dialog).click();
    const card = await until("the card", () => $(".react-flow__node-agent-card [data-card]"));
    await until("the result", () => card.dataset.cardPhase === "done" && $("[data-card-text]", card));
    const text = $("[data-card-text]", card).textContent;
    $("[data-card-ingest]", card).click();
    await until("the import", () => $("[data-ingested]", card));
    await until("two images placed", () => $$(".react-flow__node-asset img").length === 2 && $$(".react-flow__node-asset img").every((i) => i.complete && i.naturalWidth > 0));
    // A second card, for the local agent service, which is not running:
    // the card says it never got there, in the back end's words.
    $("[data-new-agent-card]").click();
    const second = await until("the dialog", () => $("[data-card-dialog]"));
    type($("select[name=purpose]", second), "text-edit");
    type($("textarea[name=instruction]", second), "把标语改得更口语");
    type($("textarea[name=source]", second), "春天的第一份新意");
    $("[data-card-start]", second).click();
    const local = await until("the local card", () => $(".react-flow__node-agent-card [data-card-phase=undelivered]"));
    const undelivered = await until("its notice", () => $(".card-error", local)?.textContent);
    $$(".canvas-bar .tools button").find((b) => b.textContent.trim() === "适合窗口").click();
    await new Promise((r) => setTimeout(r, 400));
    await frames();
    return {{ requestId: card.dataset.card, node: card.dataset.node, text, ingested: $("[data-ingested]", card).dataset.ingested, undelivered }};)",
                                                 json::to_string(json::Value(project))));
  const auto got = json::parse(started);
  ASSERT_TRUE(got && got->is_object()) << started;
  const std::string request = (*got)["requestId"].as_string();
  const std::string card = (*got)["node"].as_string();
  EXPECT_EQ((*got)["text"].as_string(), kAnswer);
  EXPECT_EQ((*got)["ingested"].as_string(), "2");
  EXPECT_NE((*got)["undelivered"].as_string().find("连接本机 QVM 失败"), std::string::npos) << started;
  shoot("canvas-workflow-card.png");

  // The agent ran once, in the card's folder, and its result is the one the
  // card showed.
  EXPECT_TRUE(fs::exists(inbox() / "codex" / request / "request.json"));
  // (Other calls of the tool are the generation panel's health checks.)
  int runs = 0;
  const std::string folder = (inbox() / "codex" / request).string();
  for (const std::string& line : split_lines(read_file(state_.path() / "log"))) {
    const auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    bool exec = false, here = false;
    for (const auto& a : (*v)["argv"].as_array()) {
      exec = exec || a.as_string() == "exec";
      here = here || a.as_string() == folder;
    }
    if (exec) {
      EXPECT_TRUE(here) << line;
      ++runs;
    }
  }
  EXPECT_EQ(runs, 1);
  const json::Value result = call("agent_qv_workflow_result", fmt::format(R"({{"requestId":"{}"}})", request));
  EXPECT_EQ(result["text"].as_string(), kAnswer);

  // On the canvas: the card is a prompt node holding its request, and the
  // two pictures are its outputs, each drawn from it; both are in the
  // library with their own bytes.
  const json::Value snap = call("project_canvas_get", fmt::format(R"({{"projectId":"{}"}})", project));
  std::set<std::string> outputs;
  std::vector<std::string> asset_ids;
  for (const auto& n : snap["nodes"].as_array()) {
    if (n["id"].as_string() == card) {
      EXPECT_EQ(n["kind"].as_string(), "prompt");
      const auto payload = json::parse(n["payloadJson"].as_string());
      ASSERT_TRUE(payload);
      EXPECT_EQ((*payload)["provider_session_id"].as_string(), request);
      EXPECT_EQ((*payload)["text"].as_string(), "做两张春季新品竖版海报，主标题放大");
    } else if (n["kind"].as_string() == "asset") {
      EXPECT_EQ(n["role"].as_string(), "output");
      outputs.insert(n["id"].as_string());
      asset_ids.push_back(n["assetId"].as_string());
    }
  }
  EXPECT_EQ(outputs.size(), 2u);
  std::set<std::string> produced;
  for (const auto& e : snap["edges"].as_array())
    if (e["fromNodeId"].as_string() == card && e["kind"].as_string() == "produced") produced.insert(e["toNodeId"].as_string());
  EXPECT_EQ(produced, outputs);
  json::Object ids;
  std::vector<json::Value> list;
  for (const auto& id : asset_ids) list.emplace_back(id);
  ids.insert_or_assign("assetIds", json::Value(std::move(list)));
  const json::Value assets = call("get_assets_by_ids", json::to_string(json::Value(std::move(ids))));
  ASSERT_EQ(assets.as_array().size(), 2u);
  std::set<std::string> stored;
  for (const auto& a : assets.as_array()) stored.insert(read_file(a["store_path"].as_string()));
  EXPECT_EQ(stored, (std::set<std::string>{read_file(state_.path() / "a.png"), read_file(state_.path() / "b.png")}));

  // Agent Z answers its platform refusal, shown as the back end gives it.
  const std::string z = page(R"(
    $("[data-open-agent-panel]").click();
    const panel = await until("the panel", () => $("[data-agent-panel]"));
    $("[data-target=z]", panel).click();
    const health = await until("Agent Z's answer", () => $("[data-agent-z=refused]", panel));
    await frames();
    return health.textContent;)");
  EXPECT_NE(z.find("Agent Z 仅支持 Windows"), std::string::npos) << z;
  shoot("canvas-agent-panel.png");
}

}  // namespace
}  // namespace lumenarch::testing
