// agent_qv_chat through the bridge, with a loopback server standing in for
// QVM: the pending record, the prompt sent, the outcome written back, the
// limits and a visual profile's rules.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/http_server.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

namespace fs = std::filesystem;
using namespace lumenarch::testing;

// A chat fixture: a temporary checkout plays the repository, the app's source folder sits three
// levels below it, and a loopback server takes the place of QVM. The constructor starts the app
// last, since its environment carries both the source path and the server's URL, and member order
// destroys it first, before the server and the folder. Tests route QVM answers, call the bridge,
// then read the pending files and the requests the server logged.
struct Chat {
  TempDir checkout;
  fs::path src = checkout / "apps/desktop/src";
  LoopbackServer qvm;
  std::string key;
  std::unique_ptr<LibraryApp> app;

  Chat() {
    // The pending folder is reached as src/../../.., a path the file system resolves only while
    // src itself exists.
    fs::create_directories(src);
    // Resolved, because the not-found notice quotes the checkout in this form; a temp folder
    // behind a symbolic link would otherwise give a different string.
    key = fs::canonical(checkout.path()).string();
    app = std::make_unique<LibraryApp>(std::vector<std::string>{
        "LUMENARCH_BACKEND_SOURCE_DIR=" + src.string(), "LUMENARCH_QVM_WEB_URL=" + qvm.url("")});
  }
  void serve_session() {
    // One session whose cwd is the checkout with a trailing slash, so it is found only if the
    // slash does not count in the comparison.
    qvm.route("POST", "/api/session.list",
              HttpResponse{.body = R"({"result":{"ok":true,"value":{"items":[{"sessionId":"s-9","cwd":")" + key +
                                   R"(/","updatedAt":3,"projections":{"values":{"title":"日常"}}}]}}})"});
    qvm.route("POST", "/api/session.prompt", HttpResponse{.body = R"({"result":{"ok":true}})"});
  }
  fs::path pending() const { return checkout / ".agent-z/qv-inbox/pending"; }
  // A missing folder gives an empty list, which is also how a refused message looks. Directory
  // order is unspecified, so index 0 means something only while there is a single file.
  std::vector<fs::path> pending_files() const {
    std::vector<fs::path> out;
    if (!fs::exists(pending())) return out;
    for (const auto& e : fs::directory_iterator(pending())) out.push_back(e.path());
    return out;
  }
  // Takes the first prompt the server logged and ignores later ones; without a prompt the value is
  // null.
  json::Value prompt_payload() {
    for (const auto& r : qvm.requests()) {
      if (r.target == "/api/session.prompt") return (*json::parse(r.body))["payload"];
    }
    return {};
  }
};

TEST(AgentQvChatE2E, RecordsDeliversAndWritesTheOutcomeBack) {
  Chat t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  t.serve_session();
  // Three images but two names: the first name is trimmed, the second is blank once trimmed and
  // the third is absent, so the last two end as null in the record and as a bare number in the
  // prompt.
  auto sent = t.app->call("agent_qv_chat", R"({"text":"  帮我看看  ","images":["/no/such/a.png","/b.png","/c.png"],)"
                                           R"("imageNames":[" 封面 ","  "]})");
  ASSERT_TRUE(sent.ok) << sent.error;
  const auto files = t.pending_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  // Thirteen digits, a hyphen and 26 characters of the ULID alphabet, which leaves out I, L, O and
  // U. The name varies from run to run, so just its form is checked.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{13}-[0-9A-HJKMNP-TV-Z]{26}\.json)"))) << name;
  // The exchange folder is joined onto the source folder textually.
  const fs::path textual = t.src / "../../../.agent-z/qv-inbox/pending" / name;
  // The answer keeps the ../ steps of the joined path, so a canonical path would not compare equal
  // here even though it names the same file.
  EXPECT_EQ(sent.json, R"({"path":")" + textual.string() +
                           R"(","sessionId":"s-9","sessionTitle":"日常","autoDelivered":true,"notice":null})");
  // The archive folder is created along with the first message, although nothing has been moved
  // into it.
  EXPECT_TRUE(fs::is_directory(t.checkout / ".agent-z/qv-inbox/archive"));

  const std::string text = read_file(files[0]);
  const json::Value record = *json::parse(text);
  // The time is read back and put into the expected text below. The pattern asks for milliseconds
  // and a numeric offset, so a time ending in Z would fail.
  const std::string created = record["createdAt"].as_string();
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << created;
  // Two-space indented, keys in the record's order, no target session.
  const std::string images = R"([
    {
      "path": "/no/such/a.png",
      "name": "封面"
    },
    {
      "path": "/b.png",
      "name": null
    },
    {
      "path": "/c.png",
      "name": null
    }
  ])";
  // Compared byte for byte, which also fixes the key order and the absence of a final newline. The
  // delivery block is already filled in when the call returns, so no polling is needed. Without a
  // visual profile, message and text are the same.
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"kind\": \"lumenarch-agent-qv-delivery\",\n  \"createdAt\": \"" + created +
                      "\",\n  \"visualProfileId\": null,\n  \"message\": \"帮我看看\",\n  \"text\": \"帮我看看\",\n"
                      "  \"images\": " + images +
                      ",\n  \"delivery\": {\n    \"sessionId\": \"s-9\",\n    \"delivered\": true,\n"
                      "    \"notice\": null\n  }\n}");
  // Pictures reach the prompt as numbered paragraphs counted from 1, with the name in brackets
  // when there is one. The comparison uses the re-serialised payload, not the bytes as sent.
  EXPECT_EQ(json::to_string(t.prompt_payload()),
            R"({"content":[{"text":"[Agent QV] 帮我看看\n\n参考图1（封面）：/no/such/a.png\n\n参考图2：/b.png\n\n参考图3：/c.png",)"
            R"("type":"text"}],"mode":"queue","sessionId":"s-9"})");
}

TEST(AgentQvChatE2E, AFailedDeliveryIsANotice) {
  Chat t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  // A well-formed answer that lists no session: delivery fails for want of a match, while the call
  // itself still succeeds. No prompt route is needed, because there is no session to send to.
  t.qvm.route("POST", "/api/session.list", HttpResponse{.body = R"({"result":{"ok":true,"value":{"items":[]}}})"});
  auto sent = t.app->call("agent_qv_chat", R"({"text":"hi","images":[]})");
  ASSERT_TRUE(sent.ok) << sent.error;
  const std::string notice = "未找到 cwd 为本仓库的 QVM 会话（" + t.key + "）";
  EXPECT_EQ(sent.value["autoDelivered"], json::Value(false));
  EXPECT_EQ(sent.value["notice"].as_string(), notice);
  EXPECT_EQ(sent.value["sessionId"], json::Value());
  const json::Value record = *json::parse(read_file(t.pending_files().at(0)));
  // The record stores the same notice the caller received, so the file alone tells why the message
  // was not delivered.
  EXPECT_EQ(json::to_string(record["delivery"]), R"({"delivered":false,"notice":")" + notice + R"(","sessionId":null})");
  // A second message is a new file, never a resend.
  ASSERT_TRUE(t.app->call("agent_qv_chat", R"({"text":"hi","images":[]})").ok);
  EXPECT_EQ(t.pending_files().size(), 2u);
}

TEST(AgentQvChatE2E, LimitsBeforeAnythingIsWritten) {
  Chat t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  t.serve_session();
  // Counts copies of the unit, not bytes: 12000 copies of a three-byte character make 36000 bytes.
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  // images(2) gives ["/i0.png","/i1.png"]. The files need not exist, as the limit concerns their
  // number.
  auto images = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? ",\"/i" : "\"/i") + std::to_string(i) + ".png\"";
    return s + "]";
  };
  const std::string too_long = "消息须为 1–12000 个字符";
  // One step over each limit: 12001 characters, a text that is empty once trimmed, 11 images, and
  // a profile id that is not in the database.
  const Refusal cases[] = {
      {R"({"text":")" + repeat("字", 12001) + R"(","images":[]})", too_long},
      {R"({"text":" \n\t ","images":[]})", too_long},
      {R"({"text":"hi","images":)" + images(11) + "}", "Agent QV 最多附带 10 张参考图"},
      {R"({"text":"hi","images":[],"visualProfileId":"missing"})", "视觉设定不存在"},
  };
  expect_refusals(*t.app, "agent_qv_chat", cases);
  EXPECT_TRUE(t.pending_files().empty());
  // Not even the session list was asked for, so the checks come before the first contact with QVM.
  EXPECT_TRUE(t.qvm.requests().empty());
  // Exactly at the limits. The second text has 12002 characters with its outer spaces and 12000
  // without, so trimming comes before counting. An emoji is two UTF-16 units, 24000 in total, so
  // the limit counts code points.
  const std::string fine[] = {
      R"({"text":")" + repeat("字", 12000) + R"(","images":[]})",
      R"({"text":" )" + repeat("😀", 12000) + R"( ","images":[]})",
      R"({"text":"hi","images":)" + images(10) + "}",
  };
  for (const auto& args : fine) {
    auto r = t.app->call("agent_qv_chat", args);
    EXPECT_TRUE(r.ok && r.value["autoDelivered"] == json::Value(true)) << r.error << r.json;
  }
  // One file for each accepted message; the refused ones above added none.
  EXPECT_EQ(t.pending_files().size(), 3u);
}

TEST(AgentQvChatE2E, AVisualProfileAddsItsRulesToTheRecordOnly) {
  Chat t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  t.serve_session();
  // Two profiles that differ where it matters: vp1 is confirmed, vp2 is still a draft with no
  // confirmation time.
  t.app->sql("INSERT INTO project_visual_profiles (id, source_folder_id, name, version, status, summary, "
             "source_scope_hash, source_count, source_payload, created_at, confirmed_at) VALUES "
             "('vp1', 'f', 'n', 2, 'confirmed', 'sum', 'h', 1, '[]', 1, 2), "
             "('vp2', 'f2', 'n', 1, 'draft', 'sum', 'h', 1, '[]', 1, NULL)");
  t.app->sql("INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity, confidence, "
             "supporting_asset_ids, opposing_asset_ids, confirmed_by_user) VALUES "
             "('r1', 'vp1', 'light', '柔和侧光', 'must', 1, '[]', '[]', 1)");
  // The draft is tried first on purpose: had the refusal left a record behind, at(0) below could
  // pick that file instead of the one for vp1.
  EXPECT_EQ(t.app->call("agent_qv_chat", R"({"text":"hi","images":[],"visualProfileId":"vp2"})").error,
            "只有已确认的视觉设定可以用于生成");
  auto sent = t.app->call("agent_qv_chat", R"({"text":" 画一张 ","images":[],"visualProfileId":"vp1"})");
  ASSERT_TRUE(sent.ok) << sent.error;
  const json::Value record = *json::parse(read_file(t.pending_files().at(0)));
  EXPECT_EQ(record["visualProfileId"].as_string(), "vp1");
  EXPECT_EQ(record["message"].as_string(), "画一张");
  // The text is the trimmed message, a blank line, then the rules. Just the rule's value is
  // searched for, so the wording around it may change without breaking the test.
  const std::string text = record["text"].as_string();
  EXPECT_TRUE(text.starts_with("画一张\n\n") && text.find("柔和侧光") != std::string::npos) << text;
  // QVM receives the bare message; the rules stay in the record's text field.
  EXPECT_EQ(t.prompt_payload()["content"][0]["text"].as_string(), "[Agent QV] 画一张");
}

}  // namespace
}  // namespace lumenarch::e2e
