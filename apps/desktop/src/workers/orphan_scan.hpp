#pragma once
// Once per start: the account's recent Dreamina tasks that neither a stored
// job nor a generated asset knows by submit id, told to the interface so
// that it can offer to retrieve them. Reads only; every failure ends the
// scan with a log line.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "json/value.hpp"

namespace lumenarch::shell {
class App;
}

namespace lumenarch::json {
class Writer;
}

namespace lumenarch::workers {

struct OrphanTask {
  std::string submit_id;
  std::string prompt;
  std::string gen_task_type;
  std::string gen_status;

  bool operator==(const OrphanTask&) const = default;
  void to_json(json::Writer& w) const;
};

// The tool's list output: nothing, one document, or documents back to back
// (then the elements of one array).
Result<json::Value> read_task_list(std::string_view stdout_text);

// Appends the task objects found in `v`: arrays element by element, an
// object with a text "submit_id" and a text "gen_status" as one task (not
// searched further), any other object value by value.
void collect_remote_tasks(const json::Value& v, std::vector<OrphanTask>& out);

// Image tasks that ended well or still run and whose id is unknown, in the
// order given.
std::vector<OrphanTask> retain_orphans(std::vector<OrphanTask> tasks, const std::unordered_set<std::string>& known);

void emit_orphans(shell::App& app, const std::vector<OrphanTask>& orphans);

// The scan task; waits a little after start-up first.
boost::asio::awaitable<void> scan_dreamina_orphans(shell::App& app);

}  // namespace lumenarch::workers
