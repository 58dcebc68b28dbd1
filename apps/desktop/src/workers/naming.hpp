#pragma once
// Automatic naming in the background: a new asset described and named by
// the Codex tool (when the setting asks for it), and a generated asset named
// from its generation prompt or its newest caption. Nothing here reaches the
// caller: failures are warnings, results go out as events.
//
// Every task starts at once on the runtime and nobody waits for it; at most
// three of them (both kinds together) call the tool at a time, served in
// arrival order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/library_rows_json.hpp"

namespace lumenarch::db {
class DbState;
}
namespace lumenarch::shell {
class App;
namespace async {
class Permit;
}
}  // namespace lumenarch::shell

namespace lumenarch::workers::naming {

inline constexpr std::size_t kNamingPermits = 3;

// The process's one pool of naming calls.
shell::async::Permit& naming_permits();

// Naming tasks of new assets that hold a permit now.
std::uint64_t auto_active_count();
// "codex://auto-active" with the count.
void emit_auto_active(shell::App& app, std::uint64_t count);

// Raises the count (and says so) while alive; lowers it (never below 0)
// and says so when dropped.
class AutoActiveGuard {
 public:
  explicit AutoActiveGuard(shell::App& app);
  ~AutoActiveGuard();
  AutoActiveGuard(const AutoActiveGuard&) = delete;
  AutoActiveGuard& operator=(const AutoActiveGuard&) = delete;

 private:
  shell::App* app_;
};

// Names and captions a new asset unless the setting auto_analyze_on_ingest
// is off, it has a caption already or no stored file. A name the user gave
// stays.
void spawn_auto_name(shell::App& app, std::shared_ptr<db::DbState> db, records::AssetRecord asset);
boost::asio::awaitable<void> auto_name_asset(shell::App& app, std::shared_ptr<db::DbState> db,
                                             records::AssetRecord asset);

// Names a generated asset from the prompt of its newest generation record.
boost::asio::awaitable<void> name_from_generation_prompt(shell::App& app, std::shared_ptr<db::DbState> db,
                                                         std::string asset_id);
// Names a generated asset from its newest caption, as a task of its own.
void spawn_rename_from_caption(shell::App& app, std::shared_ptr<db::DbState> db, std::string asset_id);
boost::asio::awaitable<void> rename_from_caption(shell::App& app, std::shared_ptr<db::DbState> db,
                                                 std::string asset_id);

// Asks the tool for a name for `source` (text only) and writes it unless the
// user named the asset. The error's text when the tool failed.
boost::asio::awaitable<std::optional<std::string>> name_from_text(shell::App& app, std::shared_ptr<db::DbState> db,
                                                                  std::string asset_id, std::string source);

}  // namespace lumenarch::workers::naming
