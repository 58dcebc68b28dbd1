#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/command_table.hpp"
#include "app/testing/test_app.hpp"
#include "db/connection.hpp"
#include "db/migrate.hpp"
#include "json/parse.hpp"
#include "support/test_support.hpp"

namespace lumenarch::app {
namespace {

using testing::Answer;
using testing::TestApp;

struct Pending {
  shell::CommandCall call;
  std::shared_ptr<Answer> answer;
};

Pending make_call(TestApp& app, std::string cmd, std::string args = "{}") {
  Pending p;
  p.answer = std::make_shared<Answer>();
  p.call.cmd = std::move(cmd);
  p.call.args = *json::parse(args);
  p.call.reply = shell::Reply(p.answer);
  p.call.app = &app;
  return p;
}

TEST(CommandTable, HoldsEveryCommandOnceWithItsMode) {
  auto table = command_table();
  EXPECT_EQ(table.size(), 230u);
  std::set<std::string_view> inline_names, built;
  for (size_t i = 0; i < table.size(); ++i) {
    if (i) {
      EXPECT_LT(table[i - 1].name, table[i].name);
    }
    if (table[i].mode == CommandMode::Inline) inline_names.insert(table[i].name);
    if (table[i].body) built.insert(table[i].name);
  }
  EXPECT_EQ(inline_names, (std::set<std::string_view>{
      "screenshot_record_shortcut", "screenshot_image", "screenshot_session", "screenshot_show",
      "screenshot_shortcut_status", "workflow_templates_list", "workflow_template_save",
      "workflow_template_delete", "workflow_template_export", "agent_z_health", "agent_z_send",
      "agent_qv_workflow_result", "agent_qv_workflow_generation_request",
      "agent_qv_workflow_generation_job", "agent_qv_workflow_generation_response",
      "agent_qv_workflow_feedback"}));
  // Other areas add their bodies as they are built; the core's are always there.
  for (std::string_view name : {"db_health", "get_settings", "ping", "restart_app", "update_settings"})
    EXPECT_TRUE(built.contains(name)) << name;
}

TEST(CommandTable, LookupIsExact) {
  struct Case { const char* name; bool found; };
  const Case cases[] = {{"ping", true}, {"Ping", false}, {"ping ", false}, {"pin", false},
                        {"", false}, {"layer_workspace_save", true}, {"zzz", false}, {"aaa", false}};
  for (const auto& c : cases) EXPECT_EQ(find_command(c.name) != nullptr, c.found) << '"' << c.name << '"';
}

TEST(InvokeHandler, UnknownAndUnbuiltNamesAreLeftToTheShell) {
  TestApp app;
  for (const char* name : {"no_such", "PING", "reclassify_all"}) {
    auto p = make_call(app, name, R"({"name":"x"})");
    EXPECT_FALSE(invoke_handler(std::move(p.call))) << name;
    EXPECT_EQ(p.call.cmd, name);  // untouched, for the shell's answer
    EXPECT_TRUE(p.call.reply.pending());
  }
}

TEST(InvokeHandler, TaskCommandsAnswerFromTheRuntime) {
  TestApp app;
  auto p = make_call(app, "ping", R"({"name":"x","other":[1]})");
  EXPECT_TRUE(invoke_handler(std::move(p.call)));
  EXPECT_EQ(p.answer->wait(), std::string(R"("ok":"pong, x")"));
  EXPECT_NE(p.answer->thread(), std::this_thread::get_id());
  EXPECT_EQ(p.answer->count(), 1u);
}

TEST(InvokeHandler, AMissingStateIsNamedInTheAnswer) {
  TestApp app;
  auto p = make_call(app, "db_health");
  EXPECT_TRUE(invoke_handler(std::move(p.call)));
  EXPECT_EQ(p.answer->wait(), std::string(R"("err":"state `state` of command `db_health` is not registered")"));
}

TEST(InvokeHandler, DbHealthCountsTablesAndQueuedTasks) {
  lumenarch::testing::TempDir dir;
  TestApp app;
  auto db = db::open_state(dir / "library.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db::migrate(**db));
  app.state().manage(*db);

  auto health = [&] {
    auto p = make_call(app, "db_health");
    invoke_handler(std::move(p.call));
    return p.answer->wait().value_or("");
  };
  std::string fresh = health();
  ASSERT_TRUE(fresh.starts_with(R"("ok":"tables=)")) << fresh;
  EXPECT_TRUE(fresh.ends_with(R"( | fts5=true | queued_tasks=0")")) << fresh;

  {
    auto lock = (*db)->lock();
    for (const char* s : {"queued", "queued", "running", "queued", "done"})
      ASSERT_TRUE(lock->execute("INSERT INTO task_queue (id, kind, payload, status, created_at) "
                                "VALUES (lower(hex(randomblob(8))), 'gen', '{}', ?1, 0)",
                                std::string(s)));
  }
  EXPECT_TRUE(health().ends_with(R"( | queued_tasks=3")"));

  {
    auto lock = (*db)->lock();
    ASSERT_TRUE(lock->execute_batch("PRAGMA foreign_keys=OFF; DROP TABLE task_queue;"));
  }
  // An unreadable queue counts as empty; the answer still succeeds.
  EXPECT_TRUE(health().ends_with(R"( | fts5=true | queued_tasks=0")"));
}

TEST(InvokeHandler, RestartIsAcceptedAndNeverAnswered) {
  TestApp app;
  auto p = make_call(app, "restart_app");
  EXPECT_TRUE(invoke_handler(std::move(p.call)));
  EXPECT_TRUE(app.wait_restart(std::chrono::seconds(10)));
  EXPECT_EQ(p.answer->wait(std::chrono::milliseconds(100)), std::nullopt);
}

}  // namespace
}  // namespace lumenarch::app
