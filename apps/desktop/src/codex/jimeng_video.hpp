#pragma once
// Dreamina video requests: which model takes which mode, duration,
// resolution and references, the argument list that carries a request, the
// checks of a video request before anything is sent, and the video run
// (submit, then result queries into one temporary folder).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "codex/provider.hpp"
#include "json/value.hpp"

namespace lumenarch::shell::async {
class Permit;
}

namespace lumenarch::codex::jimeng_video {

namespace stdfs = std::filesystem;
using provider::GenRequest;

inline constexpr std::string_view kVideoDirPrefix = "lumenarch-video-";

// True when the extension (valid UTF-8) is a video extension.
bool reference_kind(const stdfs::path& path);

// The tool's arguments for a video request, mode first. Reads only the
// reference names.
Result<std::vector<std::string>> video_args(const GenRequest& req, const records::VideoOptions& options);

// A request for the cloud's video service held to that service's limits.
Status validate_video_request(const GenRequest& req, const records::VideoOptions& options);

// Any video request held to the Dreamina argument rules and the length
// limits of reference videos.
Status check_reference_video_duration(const GenRequest& req, const records::VideoOptions& options);

// The error for a remote task that failed, with a hint for known reasons.
AppError fail_reason_error(const json::Value& answer);

// One call of the tool within its limit: its JSON answer, or the error.
boost::asio::awaitable<Result<json::Value>> run_dreamina(shell::Runtime& rt, std::string program,
                                                         std::vector<std::string> args);

// Regular, non-empty video files below `dir` (links neither followed nor
// kept), sorted by path.
std::vector<stdfs::path> collect_video_files(const stdfs::path& dir);

struct VideoDownload {
  std::vector<stdfs::path> videos;
  stdfs::path folder;
};

// Queries `submit_id` into one new folder until the task has finished,
// pausing between rounds; the folder goes on every error. With `gate`, it is
// held while each query child runs and only then.
boost::asio::awaitable<Result<VideoDownload>> query_video_result(shell::Runtime& rt, std::string program,
                                                                 std::string submit_id,
                                                                 shell::async::Permit* gate = nullptr);

// The video operation of the Dreamina provider.
boost::asio::awaitable<Result<provider::ImageRunOutput>> run_video(shell::Runtime& rt, std::string program,
                                                                   bool enabled, GenRequest req,
                                                                   records::VideoOptions options,
                                                                   provider::ChunkSender progress,
                                                                   std::optional<std::string> session);

}  // namespace lumenarch::codex::jimeng_video
