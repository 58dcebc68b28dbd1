#pragma once
// Installing the Codex tool: the standalone build from an npm registry
// (latest version, platform package, verified tarball, unpacked vendor
// folder swapped into place), then a global npm install when that fails.
// Progress goes out as "codex://setup-progress" events of stage "install".
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace lumenarch::shell {
class App;
namespace async {
class StopReceiver;
}
}  // namespace lumenarch::shell

namespace lumenarch::codex::install {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kCancelled = "已取消";
inline constexpr std::chrono::milliseconds kRequestLimit = std::chrono::seconds(600);
inline constexpr std::chrono::milliseconds kNpmLimit = std::chrono::seconds(180);
inline constexpr std::string_view kNpmBinaryEnv = "LUMENARCH_NPM_BINARY";
// Test runs (LUMENARCH_TEST=1) may replace the built-in registries with a
// comma-separated list of base addresses.
inline constexpr std::string_view kRegistriesEnv = "LUMENARCH_NPM_REGISTRIES";

// The registry base addresses in the order they are tried.
std::vector<std::string> registries();
// The suffix of the platform package ("linux-x64").
std::string_view platform_word();

// The whole installation; fails with the Codex error kCancelled when the
// cancel receiver completed at a cancellation point.
boost::asio::awaitable<Status> install_codex(shell::App& app, shell::async::StopReceiver& cancel);

// Emits {"stage":"install","line":…,"percent":…}.
void emit_progress(shell::App& app, std::string_view line, std::optional<unsigned> percent);

// Blocking: the digest check, the unpack into codex-cli.tmp and the swap
// into codex-cli, all inside `app_data`.
Status verify_and_unpack(const std::optional<std::string>& integrity, const stdfs::path& app_data);

// Mode 0755 for every file below `folder`. Links are neither followed nor
// changed (a chmod through a link would reach whatever it names).
Status make_executable(const stdfs::path& folder);

// Where npm is: the override, PATH, then the usual tool folders.
struct NpmSearch {
  std::optional<std::string> override_value;  // LUMENARCH_NPM_BINARY
  std::optional<std::string> path_value;      // PATH
  std::vector<stdfs::path> fixed_dirs;
};
NpmSearch npm_search_from_env();
std::optional<std::string> locate_npm(const NpmSearch& search);

// The npm fallback: its result is the installation's result; without npm
// it is `standalone` unchanged.
boost::asio::awaitable<Status> install_with_npm(shell::App& app, AppError standalone,
                                                shell::async::StopReceiver& cancel);

// Reads `fd` (owned) line by line to its end, emitting every line.
boost::asio::awaitable<std::vector<std::string>> collect_lines(shell::App& app, int fd);

}  // namespace lumenarch::codex::install
