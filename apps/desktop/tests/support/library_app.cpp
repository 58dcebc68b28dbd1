/*
 * Launches the program in a temporary home and works on it from two sides: commands go through the
 * bridge client, while seeding and probing use a separate database connection. The constructor
 * goes through process, start-up output, client and database in that order and sets started_ only
 * at the end; an early return records a test failure and leaves it false. Bridge calls look at
 * started_ first and give a placeholder or empty result without it, while the seeding methods
 * assert on db_. The free functions build on call() and db().
 */
#include "support/library_app.hpp"

#include <gtest/gtest.h>

#include "base/ids.hpp"

namespace lumenarch::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

LibraryApp::LibraryApp(std::vector<std::string> env) {
  fs::path socket = home_ / "b.sock";
  instance_ = std::make_unique<DesktopInstance>(home_.path(), socket, std::vector<std::string>{}, std::move(env));
  if (!instance_->wait_for_output("bridge listening on " + socket.string())) {
    // GoogleTest's ASSERT macros cannot be used in a constructor, so each stage records a failure
    // and returns by hand.
    ADD_FAILURE() << "the program did not start:\n" << instance_->output();
    return;
  }
  // The start-up work on generation jobs runs beside the first calls; rows
  // and tool calls a test makes must not race it.
  if (!instance_->wait_for_output("启动恢复：") || !instance_->wait_for_output("孤儿扫描：")) {
    ADD_FAILURE() << "the start-up recovery did not end:\n" << instance_->output();
    return;
  }
  client_ = std::make_unique<BridgeClient>(socket);
  if (!client_->connected()) {
    ADD_FAILURE() << "no bridge connection";
    return;
  }
  auto db = db::open_state(app_data() / "library.db");
  if (!db) {
    ADD_FAILURE() << db.error().display();
    return;
  }
  db_ = std::move(*db);
  started_ = true;
}

LibraryApp::~LibraryApp() {
  // The client and the database connection are closed before the instance is dropped. home_ is
  // destroyed after this body, so the directory outlasts them all.
  client_.reset();
  db_.reset();
  instance_.reset();
}

fs::path LibraryApp::app_data() const { return lumenarch::testing::app_data(home_.path()); }

namespace {

Answer not_started() {
  Answer a;
  a.error = "<program not started>";
  return a;
}

}  // namespace

// Only a missing reply or an unreadable line fails the test here. Ordinary error replies pass
// through, because expect_errors and others look for them. client_ is used unchecked, so callers
// must test started_ first.
Answer LibraryApp::checked(Answer a, std::string_view what) {
  for (const auto& line : client_->take_unreadable()) ADD_FAILURE() << "unreadable bridge line: " << line;
  if (a.error == "<no reply>") ADD_FAILURE() << "no reply to " << what;
  return a;
}

Answer LibraryApp::call(std::string_view cmd, std::string_view args_json, std::chrono::milliseconds timeout) {
  if (!started_) return not_started();
  return checked(client_->request(cmd, args_json, timeout), cmd);
}

Answer LibraryApp::call_raw_args(std::string_view cmd, std::string_view raw) {
  if (!started_) return not_started();
  return checked(client_->request_raw_args(cmd, raw), cmd);
}

Answer LibraryApp::call_bytes(std::string_view cmd, std::string_view base64) {
  if (!started_) return not_started();
  return checked(client_->request_bytes(cmd, base64), cmd);
}

std::vector<Event> LibraryApp::take_events() { return started_ ? client_->take_events() : std::vector<Event>{}; }

bool LibraryApp::wait_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
  return started_ && client_->wait_events(name, count, timeout);
}

void LibraryApp::sql(std::string_view statements) {
  // A failed ASSERT returns from this method only; the calling test carries on.
  ASSERT_TRUE(db_);
  exec_sql(*db_, statements);
}

void LibraryApp::add_asset(const AssetSeed& a) {
  ASSERT_TRUE(db_);
  auto lock = db_->lock();
  // An absent source falls back to 'imported' and an absent ext to "png". The path is made up from
  // the id, so "a1" gives "/nowhere/a1.png" whatever ext says.
  auto r = lock->execute(
      "INSERT INTO assets (id, name, ext, store_path, created_at, generation_session_id, folder_id, colors, source, "
      "library_hidden, source_url) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, COALESCE(?9, 'imported'), ?10, ?11)",
      a.id, a.name, a.ext.value_or("png"), "/nowhere/" + a.id + ".png", a.created_at, a.session, a.folder_id,
      a.colors, a.source, static_cast<std::int64_t>(a.hidden), a.source_url);
  ASSERT_TRUE(r) << r.error().display();
}

void LibraryApp::add_project(std::string_view id, std::string_view name, bool archived) {
  ASSERT_TRUE(db_);
  auto lock = db_->lock();
  // Left empty for a project that is not archived, so the column becomes NULL.
  std::optional<std::int64_t> archived_at;
  if (archived) archived_at = 1700000000;
  // ?1 is bound once and used twice: the id also serves as workspace_key, so projects with
  // different ids get different keys.
  auto r = lock->execute(
      "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at, archived_at) VALUES (?1, ?2, ?3, ?1, "
      "1, ?4)",
      id, name, "/nowhere/" + std::string(id), archived_at);
  ASSERT_TRUE(r) << r.error().display();
}

void LibraryApp::add_to_project(std::string_view project_id, std::string_view asset_id) {
  ASSERT_TRUE(db_);
  auto lock = db_->lock();
  auto r = lock->execute("INSERT INTO project_assets (project_id, asset_id, created_at) VALUES (?1, ?2, 1)",
                         project_id, asset_id);
  ASSERT_TRUE(r) << r.error().display();
}

std::vector<std::string> ids_of(const json::Value& records) {
  std::vector<std::string> out;
  if (!records.is_array()) return out;
  for (auto& r : records.as_array()) {
    const json::Value& id = r["id"];
    // The placeholder keeps the result as long as the array, so a record without an id shows up in
    // a comparison instead of vanishing.
    out.push_back(id.is_string() ? id.as_string() : std::string("<no id>"));
  }
  return out;
}

std::string new_id(LibraryApp& app, std::string_view cmd, const std::string& args) {
  auto r = app.call(cmd, args);
  EXPECT_TRUE(r.ok) << cmd << " " << args << ": " << r.error;
  // An error or a non-string answer yields an empty id. A string that is not a ULID fails the test
  // but is still returned.
  if (!r.ok || !r.value.is_string()) return {};
  EXPECT_TRUE(base::ids::is_ulid(r.value.as_string())) << r.json;
  return r.value.as_string();
}

std::optional<std::string> folder_of(LibraryApp& app, const std::string& asset_id) {
  auto lock = app.db().lock();
  auto st = lock->prepare("SELECT folder_id FROM assets WHERE id = ?1");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind_all(asset_id));
  std::optional<std::string> out;
  auto rows = st->query_map([](db::Row r) { return r.get_opt_text(0); });
  EXPECT_TRUE(rows && rows->size() == 1);
  // An empty result means either a NULL folder_id or no such row; only the missing row fails the
  // test, through the size check above.
  if (rows && !rows->empty()) out = (*rows)[0];
  return out;
}

std::size_t count_events(const std::vector<Event>& events, std::string_view name) {
  std::size_t n = 0;
  for (auto& e : events) {
    EXPECT_EQ(e.name, name);
    EXPECT_EQ(e.payload, "null");
    // Adds 1 only for a matching name, so three events with one stranger count as 2 besides the
    // recorded failure.
    n += e.name == name;
  }
  return n;
}

void expect_errors(LibraryApp& app, std::span<const ErrorCase> cases) {
  // EXPECT lets the remaining cases run after a mismatch. They share one program, so a call that
  // wrongly succeeds may affect later ones.
  for (const auto& c : cases) {
    auto r = app.call(c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.cmd << " " << c.args << " answered " << r.json;
    EXPECT_EQ(r.error, c.error) << c.cmd << " " << c.args;
  }
}

void expect_refusals(LibraryApp& app, std::string_view cmd, std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    auto r = app.call(cmd, c.args);
    EXPECT_FALSE(r.ok) << c.args << " answered " << r.json;
    EXPECT_EQ(r.error, c.error) << c.args;
  }
}

std::vector<std::string> column_values(LibraryApp& app, const std::string& sql) { return column_of(app.db(), sql); }

}  // namespace lumenarch::testing
