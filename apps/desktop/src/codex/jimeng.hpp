#pragma once
// The Dreamina command-line tool as a provider: the image run (one submit,
// then result queries into a fresh temporary folder), the download loop
// that resumed jobs call too, and the video operation of jimeng_video.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "codex/provider.hpp"

namespace lumenarch::shell::async {
class Permit;
}

namespace lumenarch::codex::jimeng {

namespace stdfs = std::filesystem;
using provider::GenRequest;
using provider::ImageRunOutput;
using provider::UnderstandOutput;

inline constexpr std::string_view kProviderName = "jimeng";
inline constexpr std::string_view kDefaultModelVersion = "5.0Pro";
inline constexpr std::string_view kImageDirPrefix = "lumenarch-dreamina-";
inline constexpr std::string_view kNoTextRuns = "即梦无文本对话能力（仅生成；理解类走 codex）";
// The product waits; tests shorten them through the generation-wait seam.
inline constexpr std::chrono::milliseconds kCallLimit = std::chrono::seconds(180);
inline constexpr std::chrono::milliseconds kQueryPause = std::chrono::seconds(10);
inline constexpr unsigned kQueryAttempts = 30;

// The model setting trimmed, or "5.0Pro" when it is absent or blank.
std::string model_version_from(const std::optional<std::string>& setting);

// The arguments of the image submit, subcommand first.
std::vector<std::string> image_args(const GenRequest& req, const std::string& model_version);

// The submit id in the submit call's standard output, or the run's error.
Result<std::string> read_submit_answer(std::string_view stdout_text);

// Adds, in listing order, every regular image file below `dir` (jpg, jpeg,
// png, webp, gif, bmp, tif, tiff in any case). Symbolic links are neither
// followed nor reported, as in the video collector: a planted link must not
// bring a file from elsewhere into the library. Unreadable folders add
// nothing.
std::vector<stdfs::path> collect_image_files(const stdfs::path& dir);

// A new folder `prefix` + ULID in the temporary folder: private (0700) and
// made fresh, so a name planted in the shared folder is never used.
Result<stdfs::path> create_download_dir(std::string_view prefix);

// What the download loop found: the images and the attempt's folder that
// holds them (removed by whoever files the images).
struct ImageDownload {
  std::vector<stdfs::path> images;
  stdfs::path folder;
};

// The error of a cancelled child run (the task is being dropped).
bool is_cancellation(const AppError& e);

// Queries `submit_id` until images arrive: at most `attempts` attempts, each
// in a new folder, with `pause` after every failed one (both waits go
// through the generation-wait seam). A stop word in an error ends the loop
// at once. With `gate`, it is held while each query child runs and only
// then, so that a caller can hand the tool to others during the pauses.
boost::asio::awaitable<Result<ImageDownload>> query_result_images(shell::Runtime& rt, std::string program,
                                                                  std::string submit_id,
                                                                  std::chrono::milliseconds pause, unsigned attempts,
                                                                  shell::async::Permit* gate = nullptr);

class DreaminaCliProvider final : public provider::Provider {
 public:
  DreaminaCliProvider(shell::Runtime& rt, std::string program, std::string model_version, bool enabled = true)
      : rt_(rt), program_(std::move(program)), model_version_(std::move(model_version)), enabled_(enabled) {}

  std::string name() const override { return std::string(kProviderName); }
  provider::Capabilities capabilities() const override { return {false, false, true}; }
  boost::asio::awaitable<Result<UnderstandOutput>> understand(GenRequest req) override;
  boost::asio::awaitable<Result<ImageRunOutput>> generate_image(GenRequest req, provider::ChunkSender progress,
                                                                std::optional<std::string> resume) override;
  boost::asio::awaitable<Result<ImageRunOutput>> generate_video(GenRequest req, records::VideoOptions options,
                                                                provider::ChunkSender progress,
                                                                std::optional<std::string> resume) override;

  const std::string& program() const { return program_; }
  const std::string& model_version() const { return model_version_; }
  bool enabled() const { return enabled_; }

 private:
  shell::Runtime& rt_;
  std::string program_;
  std::string model_version_;
  bool enabled_;
};

}  // namespace lumenarch::codex::jimeng
