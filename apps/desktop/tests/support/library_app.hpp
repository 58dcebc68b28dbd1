#pragma once
// One launched lumenarch-desktop with a library to drive through the bridge:
// a temporary home, the program started and waited for, one bridge client
// whose replies and events are kept apart, and a second connection to the
// library database for seeding rows the commands then read.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "json/value.hpp"
#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace lumenarch::testing {

class LibraryApp {
 public:
  // `env` entries ("KEY=value") go to the program's environment.
  explicit LibraryApp(std::vector<std::string> env = {});
  ~LibraryApp();

  bool started() const { return started_; }
  std::string output() const { return instance_ ? instance_->output() : std::string(); }
  pid_t pid() const { return instance_ ? instance_->pid() : -1; }

  // Sends {"id":N,"cmd":cmd,"args":args} and waits for its reply; events
  // that arrive meanwhile are queued in arrival order.
  Answer call(std::string_view cmd, std::string_view args_json = "{}", std::chrono::milliseconds timeout = 30s);
  // The same call with a raw-bytes payload instead of arguments.
  Answer call_bytes(std::string_view cmd, std::string_view base64);
  // Sends a call whose args member is `raw` verbatim (any JSON, or absent
  // when empty).
  Answer call_raw_args(std::string_view cmd, std::string_view raw);

  // Events received so far, removed from the queue.
  std::vector<Event> take_events();
  // Reads until `count` events named `name` are queued (or the time-out).
  bool wait_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout = 20s);

  // Library paths of this launch.
  std::filesystem::path app_data() const;
  db::DbState& db() { return *db_; }
  // Runs SQL statements on the seeding connection; fails the test on error.
  void sql(std::string_view statements);
  // Probes on the seeding connection (see test_db.hpp).
  std::string scalar(std::string_view sql) { return scalar_of(*db_, sql); }
  std::int64_t count(std::string_view sql) { return count_of(*db_, sql); }

  // Seeds one asset row; created_at orders the listings (newest first).
  struct AssetSeed {
    std::string id = {};
    std::string name = {};
    std::int64_t created_at = 0;
    std::optional<std::string> session = {};
    std::optional<std::string> folder_id = {};
    std::optional<std::string> colors = {};
    std::optional<std::string> source = {};
    std::optional<std::string> ext = {};
    std::optional<std::string> source_url = {};
    bool hidden = false;
  };
  void add_asset(const AssetSeed& a);
  void add_project(std::string_view id, std::string_view name, bool archived = false);
  void add_to_project(std::string_view project_id, std::string_view asset_id);

 private:
  Answer checked(Answer a, std::string_view what);

  TempDir home_;
  std::unique_ptr<DesktopInstance> instance_;
  std::unique_ptr<BridgeClient> client_;
  db::DbHandle db_;
  bool started_ = false;
};

// Ids of a JSON array of records (objects with an "id" string), in order.
std::vector<std::string> ids_of(const json::Value& records);

// Calls a creating command and returns the new id, failing the test unless
// the answer is a fresh ULID.
std::string new_id(LibraryApp& app, std::string_view cmd, const std::string& args);
// The folder_id column of one asset row, read on the seeding connection.
std::optional<std::string> folder_of(LibraryApp& app, const std::string& asset_id);
// Counts `events`, failing the test on any not named `name` or carrying a
// payload other than null.
std::size_t count_events(const std::vector<Event>& events, std::string_view name);

// A call that must fail with exactly this error text.
struct ErrorCase {
  std::string cmd;
  std::string args;
  std::string error;
};
void expect_errors(LibraryApp& app, std::span<const ErrorCase> cases);
// The same for calls of one command.
struct Refusal {
  std::string args;
  std::string error;
};
void expect_refusals(LibraryApp& app, std::string_view cmd, std::span<const Refusal> cases);

// The first column of every row `sql` yields on the seeding connection, as
// text with NULL shown as "NULL"; fails the test when the query does.
std::vector<std::string> column_values(LibraryApp& app, const std::string& sql);

}  // namespace lumenarch::testing
