#pragma once
// The Codex command-line tool as a provider: the one builder of its child
// processes (private profile, extended search path, no key variables), the
// image run with its JSON event stream, and the text run.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/process.hpp"
#include "codex/provider.hpp"
#include "json/value.hpp"

namespace lumenarch::shell {
class ChildStream;
namespace async {
class Permit;
}
}  // namespace lumenarch::shell

namespace lumenarch::codex::codex_cli {

namespace stdfs = std::filesystem;
using provider::GenRequest;
using provider::ImageRunOutput;
using provider::UnderstandOutput;

inline constexpr std::string_view kProviderName = "codex-cli";
inline constexpr std::string_view kAppDataUnavailable = "Lumenarch app data directory unavailable";
inline constexpr std::string_view kVideoUnsupported = "此引擎不支持视频生成；请选择即梦 Seedance 2.5";
// The product limits; tests shorten them through the generation-wait seam.
inline constexpr std::chrono::milliseconds kImageRunLimit = std::chrono::seconds(600);
inline constexpr std::chrono::milliseconds kTextRunLimit = std::chrono::seconds(180);

// The PATH for a Codex child: `folder` (the tool's own), the usual tool
// folders, the user's tool folders under HOME, then the inherited PATH.
// Nothing is de-duplicated, so the added folders come first.
std::string extended_path(const std::optional<stdfs::path>& folder);

// The private profile folder, or none without an app data folder.
std::optional<stdfs::path> optional_codex_home();

// A child of `program` (a path, or the bare name "codex") with PATH from
// extended_path, CODEX_HOME at the private profile and the four key and
// address variables removed. No arguments, streams left as they are.
Result<base::process::Command> codex_command(const std::string& program);

// What one run's event stream said about the turn.
struct TurnTracker {
  std::optional<std::string> last_error;  // at most 500 characters
  bool failed = false;
};

void track_turn_event(TurnTracker& tracker, const json::Value& event);

// None when the run counts as a success; else the detail of its failure.
std::optional<std::string> failure_detail(const TurnTracker& tracker, bool exit_success, bool has_output,
                                          std::string_view stderr_text);

// Adds every regular image file below `dir` (png, webp, jpg, jpeg in any
// case). Symbolic links are neither followed nor reported: the tool is
// steered by the prompt, and a planted link must not bring a file from
// elsewhere into the library. Unreadable folders and entries add nothing.
void collect_image_files(const stdfs::path& dir, std::set<stdfs::path>& out);

// The child's error output once its run ended, invalid UTF-8 replaced.
// Empty when the run gave up on the stream (a process outside the group
// held it open past the grace after a kill).
std::string read_stderr(shell::ChildStream& child);

// The answer in the tool's plain (non-JSON) output: the text between the
// line "codex" and the line beginning "tokens used", else all of it.
std::string extract_plain_reply(std::string_view output);

// One permit: image runs of the process never overlap.
shell::async::Permit& codex_image_permit();

class CodexCliProvider final : public provider::Provider {
 public:
  CodexCliProvider(shell::Runtime& rt, std::string program, std::string model = {}, bool enabled = true)
      : rt_(rt), program_(std::move(program)), model_(std::move(model)), enabled_(enabled) {}

  std::string name() const override { return std::string(kProviderName); }
  provider::Capabilities capabilities() const override { return {true, true, true}; }
  boost::asio::awaitable<Result<UnderstandOutput>> understand(GenRequest req) override;
  boost::asio::awaitable<Result<ImageRunOutput>> generate_image(GenRequest req, provider::ChunkSender progress,
                                                                std::optional<std::string> resume) override;
  boost::asio::awaitable<Result<ImageRunOutput>> generate_video(GenRequest req, records::VideoOptions options,
                                                                provider::ChunkSender progress,
                                                                std::optional<std::string> resume) override;

  const std::string& program() const { return program_; }
  const std::string& model() const { return model_; }
  bool enabled() const { return enabled_; }

 private:
  shell::Runtime& rt_;
  std::string program_;
  std::string model_;
  bool enabled_;
};

}  // namespace lumenarch::codex::codex_cli
