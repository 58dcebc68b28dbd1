/*
 * Checks the command table and the handler that runs its entries. The table tests pin its order,
 * modes, write marks and described arguments, so a change to an entry usually needs a change here
 * too. The handler tests send calls with a recording reply and follow them through: an unknown
 * name is handed back, a writing command is stopped at a closed gate, and others go on to their
 * arguments, states and body. Answers may come from another thread, so tests wait on the recorder
 * before judging them.
 */
#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/command_table.hpp"
#include "commands/args.hpp"
#include "core/library/paths.hpp"
#include "core/projects/active_project.hpp"
#include "core/settings/settings.hpp"
#include "db/connection.hpp"
#include "db/migrate.hpp"
#include "db/write_gate.hpp"
#include "json/parse.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"
#include "workers/classification/classifier.hpp"

namespace lumenarch::app {
namespace {

using Answer = lumenarch::testing::ReplyRecorder;
using lumenarch::testing::TestApp;

// Keeps the recorder beside the call it belongs to. The call is moved into the handler, and the
// answer can still be read here afterwards.
struct Pending {
  shell::CommandCall call;
  std::shared_ptr<Answer> answer;
};

// The arguments must be valid JSON, because the parse result is used without a check.
Pending make_call(TestApp& app, std::string cmd, std::string args = "{}") {
  Pending p;
  p.answer = std::make_shared<Answer>();
  p.call.cmd = std::move(cmd);
  p.call.args = *json::parse(args);
  p.call.reply = shell::Reply(p.answer);
  // The call holds a plain pointer, so the app has to outlive any work the call starts.
  p.call.app = &app;
  return p;
}

TEST(CommandTable, HoldsEveryCommandOnceWithItsMode) {
  auto table = command_table();
  // Adding or removing a command means changing this count.
  EXPECT_EQ(table.size(), 234u);
  std::set<std::string_view> inline_names, built;
  for (size_t i = 0; i < table.size(); ++i) {
    if (i) {
      // Strictly rising names prove two things at once: the table is sorted, and no name occurs
      // twice. The first entry has no predecessor and is skipped.
      EXPECT_LT(table[i - 1].name, table[i].name);
    }
    // The names are collected and compared as a whole set, so a command that changes its mode in
    // either direction fails the test.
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

// The error text of an answer body, or "ok".
std::string error_of(const std::optional<std::string>& body) {
  if (!body) return "no answer";
  // An answer body is a bare member such as "ok":null, so it needs braces around it before it can
  // be parsed as an object.
  auto v = json::parse("{" + *body + "}");
  if (!v) return "unreadable: " + *body;
  const json::Value* e = v->find("err");
  // A body without an error member counts as "ok", whatever it holds.
  return e ? e->as_string() : "ok";
}

TEST(CommandTable, WritersAreTheCommandsThatChangeTheLibraryThemselves) {
  // The set is compared whole, so both a forgotten mark and an unexpected one show up. Whoever
  // adds a writing command has to add its name below.
  std::set<std::string_view> writers;
  for (const auto& e : command_table()) {
    if (!e.writes) continue;
    writers.insert(e.name);
    // An entry may lack a body, but not one that is marked as writing.
    EXPECT_TRUE(e.body) << e.name;
  }
  // The external-file commands and the relocation take their own passes in
  // core and are not marked.
  EXPECT_EQ(writers, (std::set<std::string_view>{
      "add_asset_to_collection",
      "add_assets_to_project",
      "agent_qv_workflow_ingest_images",
      "canvas_workflow_save",
      "capture_source_browser_image",
      "cloud_agent_execute_local_task",
      "cloud_agent_feedback",
      "cloud_agent_ingest_artifacts",
      "cloud_agent_ingest_final",
      "cloud_agent_start",
      "codex_create_image",
      "codex_describe_asset",
      "codex_generate_prompt_for_asset",
      "create_blank_project",
      "create_collection",
      "create_folder",
      "create_onboarding_project",
      "create_preset",
      "create_project",
      "create_prompt",
      "create_smart_folder",
      "delete_analysis",
      "delete_asset",
      "delete_asset_with_mode",
      "delete_folder",
      "delete_preset",
      "delete_project",
      "delete_prompt",
      "dismiss_gen_job",
      "jimeng_retrieve_orphan",
      "import_files",
      "import_folder",
      "import_image_bytes",
      "layer_export",
      "layer_workspace_save",
      "link_prompt",
      "local_agent_resume",
      "local_agent_start",
      "local_classification_delete_labels",
      "local_classification_enable",
      "local_classification_example",
      "local_classification_save_label",
      "move_assets_to_folder",
      "openai_spike_generate_image",
      "project_canvas_edge_create",
      "project_canvas_edge_delete",
      "project_canvas_ensure",
      "project_canvas_group_create",
      "project_canvas_group_delete",
      "project_canvas_group_set_items",
      "project_canvas_group_update",
      "project_canvas_materialize",
      "project_canvas_node_create",
      "project_canvas_node_remove",
      "project_canvas_node_restore",
      "project_canvas_node_update",
      "project_canvas_note_update",
      "project_canvas_rename",
      "project_canvas_title_from_first_prompt",
      "project_canvas_touch",
      "project_canvas_update_draft",
      "project_canvas_view_flush",
      "project_canvas_view_upsert",
      "project_thread_archive",
      "project_thread_create",
      "project_thread_restore",
      "recompute_colors",
      "recover_cloud_video",
      "refresh_project",
      "remove_asset_from_collection",
      "remove_assets_from_project",
      "rename_asset",
      "rename_folder",
      "save_annotated_image",
      "save_annotation_temp",
      "set_active_project",
      "set_asset_tags",
      "set_canvas_asset_library_visibility",
      "unlink_prompt",
      "update_caption_sections",
      "update_preset",
      "update_prompt",
      "video_poster",
      "visual_profile_cloud_extract",
      "visual_profile_confirm",
      "visual_profile_confirm_validation",
      "visual_profile_delete",
      "visual_profile_extract",
      "visual_profile_extract_inputs",
      "visual_profile_update_draft",
      "workflow_template_delete",
      "workflow_template_save",
  }));
}

// Sends each command that has a body a payload of the wrong kind and then, if it has a required
// argument, an empty object. The error texts must name the same arguments as the table entry, so
// the description can't drift from what the body reads.
TEST(CommandTable, EachBuiltCommandReadsTheArgumentsItsEntryDescribes) {
  lumenarch::testing::TempDir dir;
  TestApp app;
  auto paths = core::library::LibraryPaths::create(dir / "library");
  ASSERT_TRUE(paths);
  auto db = db::open_state(paths->db_path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db::migrate(**db));
  // A state that isn't registered is answered with an error of its own. These are put in place so
  // that such an error doesn't hide the argument errors looked for below.
  app.state().manage(std::make_shared<core::library::LibraryPaths>(*paths));
  app.state().manage(*db);
  app.state().manage(std::make_shared<core::settings::SettingsState>(dir / "settings.json",
                                                                    core::settings::AppSettings{}, nullptr));
  app.state().manage(std::make_shared<core::projects::ActiveProject>());
  app.state().manage(std::make_shared<workers::classification::LocalClassifier>(dir / "models"));
  for (const auto& e : command_table()) {
    if (!e.body) continue;
    const std::string name(e.name);
    // A raw-bytes payload fails at the first argument the entry describes;
    // a command described without arguments reads none.
    auto bytes = make_call(app, name, "null");
    // The contents don't matter, since the expected error speaks only of the payload being bytes.
    bytes.call.bytes = "AAAA";
    ASSERT_TRUE(invoke_handler(std::move(bytes.call)));
    const commands::ArgsInfo* args = e.arguments();
    if (!args) {
      // A command without arguments really runs here, so its outcome is left open: a success,
      // another error or no answer in two seconds will do. What it must not do is complain about
      // the bytes payload.
      auto answer = bytes.answer->wait(std::chrono::seconds(2));  // restart_app never answers
      EXPECT_FALSE(error_of(answer).ends_with("but the IPC call used a bytes payload")) << name;
      continue;
    }
    // Guards the front() call below, and keeps to the rule that a command without arguments has no
    // description rather than an empty one.
    ASSERT_FALSE(args->fields.empty()) << name;
    const std::string first(args->fields.front().key);
    EXPECT_EQ(error_of(bytes.answer->wait()),
              "invalid args `" + first + "` for command `" + name + "`: command " + name + " expected a value for key " +
                  first + " but the IPC call used a bytes payload");
    // Without arguments, the first required one is missing.
    auto required = std::ranges::find(args->fields, json::Presence::Required, &commands::ArgField::presence);
    // With no required argument, an empty object would be valid and the command would go ahead, so
    // the second call is skipped.
    if (required == args->fields.end()) continue;
    // This can be a later argument than the one above. If an optional one comes first, the bytes
    // payload fails on that one and the empty object fails on the first required one.
    const std::string key(required->key);
    auto empty = make_call(app, name);
    ASSERT_TRUE(invoke_handler(std::move(empty.call)));
    EXPECT_EQ(error_of(empty.answer->wait()),
              "invalid args `" + key + "` for command `" + name + "`: command " + name + " missing required key " + key);
  }
}

TEST(CommandTable, LookupIsExact) {
  struct Case { const char* name; bool found; };
  // Covers a change of case, a trailing space, a shortened name and an empty one. "aaa" and "zzz"
  // try names towards the two ends of the sorted table.
  const Case cases[] = {{"ping", true}, {"Ping", false}, {"ping ", false}, {"pin", false},
                        {"", false}, {"layer_workspace_save", true}, {"zzz", false}, {"aaa", false}};
  for (const auto& c : cases) EXPECT_EQ(find_command(c.name) != nullptr, c.found) << '"' << c.name << '"';
}

TEST(InvokeHandler, UnknownNamesAreLeftToTheShell) {
  TestApp app;
  for (const char* name : {"no_such", "PING", "ping "}) {
    auto p = make_call(app, name, R"({"name":"x"})");
    // False means the call was declined. The move is only a cast, so a handler that declines
    // without taking the call leaves it intact for the two checks that follow.
    EXPECT_FALSE(invoke_handler(std::move(p.call))) << name;
    EXPECT_EQ(p.call.cmd, name);  // untouched, for the shell's answer
    // A reply that is still pending shows that the handler sent nothing, so the shell can give its
    // own answer.
    EXPECT_TRUE(p.call.reply.pending());
  }
}

TEST(InvokeHandler, WhileTheGateIsClosedOnlyCommandsMarkedWritingAreRefused) {
  TestApp app;
  auto gate = std::make_shared<db::WriteGate>();
  app.state().manage(gate);
  // Held in a named variable so that it lasts through both loops.
  auto closure = gate->close_for_relocation();
  ASSERT_TRUE(closure);
  for (const auto& e : command_table()) {
    if (!e.writes) continue;
    // The arguments are left empty on purpose. Many of these commands have required ones, and
    // getting the gate's message instead of a missing key shows that the gate is checked first.
    auto p = make_call(app, std::string(e.name));
    // A refusal still counts as handled, because the handler has answered the call itself.
    EXPECT_TRUE(invoke_handler(std::move(p.call)));
    EXPECT_EQ(error_of(p.answer->wait()), db::kRelocatingMessage) << e.name;
  }
  // Unmarked commands reach their bodies (here: their first missing parameter).
  struct Case {
    const char* name;
    std::string error;
  };
  // Each error comes from behind the gate. The first command gets as far as looking up its state,
  // and the other two stop at their first required argument.
  const Case cases[] = {
      {"list_folders", "state `db` of command `list_folders` is not registered"},
      {"external_files_copy",
       "invalid args `assetId` for command `external_files_copy`: command external_files_copy missing required key "
       "assetId"},
      {"migrate_library_root",
       "invalid args `newRoot` for command `migrate_library_root`: command migrate_library_root missing required key "
       "newRoot"},
  };
  for (const auto& c : cases) {
    auto p = make_call(app, c.name);
    EXPECT_TRUE(invoke_handler(std::move(p.call)));
    EXPECT_EQ(error_of(p.answer->wait()), c.error) << c.name;
  }
}

TEST(InvokeHandler, TaskCommandsAnswerFromTheRuntime) {
  TestApp app;
  // The surplus key must be ignored, not reported.
  auto p = make_call(app, "ping", R"({"name":"x","other":[1]})");
  EXPECT_TRUE(invoke_handler(std::move(p.call)));
  EXPECT_EQ(p.answer->wait(), std::string(R"("ok":"pong, x")"));
  // The recorder notes which thread replied, and the wait above makes sure there is a reply to ask
  // about. A reply from this thread would mean that the body ran inside the handler.
  EXPECT_NE(p.answer->thread(), std::this_thread::get_id());
  EXPECT_EQ(p.answer->count(), 1u);
}

TEST(InvokeHandler, AMissingStateIsNamedInTheAnswer) {
  TestApp app;
  auto p = make_call(app, "db_health");
  EXPECT_TRUE(invoke_handler(std::move(p.call)));
  // The name in the message varies with the command: `state` here, but `db` for list_folders in
  // the gate test above.
  EXPECT_EQ(p.answer->wait(), std::string(R"("err":"state `state` of command `db_health` is not registered")"));
}

TEST(InvokeHandler, DbHealthCountsTablesAndQueuedTasks) {
  lumenarch::testing::TempDir dir;
  TestApp app;
  auto db = db::open_state(dir / "library.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db::migrate(**db));
  app.state().manage(*db);

  // A missing answer becomes an empty string, which fails the prefix and suffix checks below
  // instead of stopping the test with an exception.
  auto health = [&] {
    auto p = make_call(app, "db_health");
    invoke_handler(std::move(p.call));
    return p.answer->wait().value_or("");
  };
  // Only the start and the end of the text are checked, so a migration that adds a table doesn't
  // break this test.
  std::string fresh = health();
  ASSERT_TRUE(fresh.starts_with(R"("ok":"tables=)")) << fresh;
  EXPECT_TRUE(fresh.ends_with(R"( | fts5=true | queued_tasks=0")")) << fresh;

  {
    // The block releases the connection before the next health call, which is answered on another
    // thread and waited for here. Holding the lock across that wait could leave both sides stuck.
    auto lock = (*db)->lock();
    // Five rows go in, three of them queued, so the count must come out as 3: running and finished
    // tasks are left out.
    for (const char* s : {"queued", "queued", "running", "queued", "done"})
      ASSERT_TRUE(lock->execute("INSERT INTO task_queue (id, kind, payload, status, created_at) "
                                "VALUES (lower(hex(randomblob(8))), 'gen', '{}', ?1, 0)",
                                std::string(s)));
  }
  EXPECT_TRUE(health().ends_with(R"( | queued_tasks=3")"));

  {
    auto lock = (*db)->lock();
    // Foreign keys are switched off first, so that references to the table can't get in the way of
    // dropping it.
    ASSERT_TRUE(lock->execute_batch("PRAGMA foreign_keys=OFF; DROP TABLE task_queue;"));
  }
  // An unreadable queue counts as empty; the answer still succeeds.
  EXPECT_TRUE(health().ends_with(R"( | fts5=true | queued_tasks=0")"));
}

TEST(InvokeHandler, WritersAreTurnedAwayByTheRegisteredGateBeforeTheyStart) {
  lumenarch::testing::TempDir dir;
  TestApp app;
  auto gate = std::make_shared<db::WriteGate>();
  // The connection and the app's state get the same gate, so one closure is seen by both.
  auto db = db::open_state(dir / "library.db", gate);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db::migrate(**db));
  app.state().manage(*db);
  app.state().manage(gate);
  auto answer = [&](const char* cmd, const char* args) {
    auto p = make_call(app, cmd, args);
    invoke_handler(std::move(p.call));
    return p.answer->wait().value_or("");
  };

  auto closure = gate->close_for_relocation();
  ASSERT_TRUE(closure);
  // Refused before its arguments are read; a reader still answers.
  EXPECT_EQ(answer("create_folder", "{}"), std::string(R"("err":")") + std::string(db::kRelocatingMessage) + "\"");
  // Reading has to go on during a relocation, although the connection shares the closed gate.
  EXPECT_TRUE(answer("list_folders", "{}").starts_with(R"("ok":)"));
  // Finishing doesn't reopen the gate. The next writer has valid arguments and is still refused,
  // now with the message for a library that has moved.
  closure->finish();
  EXPECT_EQ(answer("create_folder", R"({"name":"x"})"),
            std::string(R"("err":")") + std::string(db::kRelocatedMessage) + "\"");
}

TEST(InvokeHandler, RestartIsAcceptedAndNeverAnswered) {
  TestApp app;
  auto p = make_call(app, "restart_app");
  EXPECT_TRUE(invoke_handler(std::move(p.call)));
  EXPECT_TRUE(app.wait_restart(std::chrono::seconds(10)));
  // Waits for the restart first, then allows a short while in which an answer could still turn up.
  // An empty result is the success here.
  EXPECT_EQ(p.answer->wait(std::chrono::milliseconds(100)), std::nullopt);
}

}  // namespace
}  // namespace lumenarch::app
