#pragma once
// Captions for library assets: a describe by the Codex tool or the cloud,
// stored as a new "caption" analysis, and its cancel by the interface's job
// id. At most one describe runs per job id ("legacy" without one).
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "shell/async.hpp"
#include "shell/command.hpp"

namespace lumenarch::db {
class DbState;
}
namespace lumenarch::shell {
class Runtime;
}

namespace lumenarch::commands::generation {

inline constexpr std::string_view kDefaultInstruction = "请描述这张图片";
inline constexpr std::string_view kLegacyKey = "legacy";

struct DescribeArgs {
  std::string asset_id;
  std::optional<std::string> instruction;
  std::optional<std::string> provider;
  std::optional<std::string> job_id;
  static const ArgsInfo& args();
};

struct CancelDescribeArgs {
  std::optional<std::string> job_id;
  static const ArgsInfo& args();
};

// The running describes by key; an entry without sender was cancelled and
// is still ending.
struct DescribeRegistry {
  std::mutex m;
  std::map<std::string, std::optional<shell::async::StopSender>> entries;
};
DescribeRegistry& describe_registry();

// The file an asset's understanding reads: its stored path, an outside
// file checked against its fingerprint. Two blocking steps.
boost::asio::awaitable<Result<std::string>> stored_image_path(shell::Runtime& rt, std::shared_ptr<db::DbState> db,
                                                              std::string asset_id);

void codex_describe_asset(shell::CommandCall call);   // DescribeArgs
void cancel_codex_describe(shell::CommandCall call);  // CancelDescribeArgs

}  // namespace lumenarch::commands::generation
