#pragma once
// Finding ffprobe: an override variable, else a list of folders; the first
// candidate that answers "-version" like ffprobe is remembered for the life
// of the process (failed lookups are not remembered).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::media::tools {

enum class Tool { Ffmpeg, Ffprobe };

// LUMENARCH_FFMPEG_BINARY / LUMENARCH_FFPROBE_BINARY; none when unset or empty.
std::optional<std::filesystem::path> tool_env_override(Tool tool);

// Appends `dir` when it is absolute and not yet in the list (compared
// component by component).
void push_search_dir(std::vector<std::filesystem::path>& dirs, const std::filesystem::path& dir);

// Runs the candidate with "-version"; its output must begin "ffprobe version ".
Status verify_ffprobe(const std::filesystem::path& candidate);

// What the lookup reads from its surroundings; from_process() takes the real
// values, tests pass their own.
struct LookupEnv {
  std::optional<std::filesystem::path> ffprobe_override;
  std::optional<std::filesystem::path> ffmpeg_override;
  std::optional<std::string> path_var;
  std::optional<std::string> home;
  std::optional<std::filesystem::path> program_dir;

  static LookupEnv from_process();
};

// A once-only slot: the first stored path wins and stays.
class FfprobeCache {
 public:
  std::optional<std::filesystem::path> get() const;
  std::filesystem::path store(const std::filesystem::path& p);

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> path_;
};

FfprobeCache& process_cache();

Result<std::filesystem::path> resolve_ffprobe();
Result<std::filesystem::path> resolve_ffprobe(const LookupEnv& env, FfprobeCache& cache);

// The message texts shared with the probe.
std::string cannot_start_message(const std::filesystem::path& path, const std::string& system_error);

}  // namespace lumenarch::media::tools
