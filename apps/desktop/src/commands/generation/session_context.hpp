#pragma once
// What the earlier turns of a generation session left for the next one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenarch::db {
class DbState;
}  // namespace lumenarch::db

namespace lumenarch::commands::generation {

inline constexpr std::size_t kMaxPreviousOutputs = 10;

struct SessionContext {
  std::optional<std::string> first_provider;
  std::optional<std::string> last_provider;
  // The outputs of the newest turn that has any, at most ten.
  std::vector<std::string> previous_outputs;
  std::optional<std::string> codex_thread;
};

// Never fails: a read that fails leaves its field empty.
SessionContext session_context(db::DbState& db, std::string_view session_id);

}  // namespace lumenarch::commands::generation
