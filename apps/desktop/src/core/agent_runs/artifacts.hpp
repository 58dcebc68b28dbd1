#pragma once
// The download side of a run's artifacts that needs no network: render
// manifest entries, which artifact may be fetched and where its verified
// copy lives, the checks a fetched body must pass, and the file names of
// results made on this machine.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"
#include "records/cloud_agent_run.hpp"

namespace lumenarch::core::agent_runs {

inline constexpr std::string_view kArtifactCacheFolder = "agent-runs";
inline constexpr std::string_view kLocalResultsFolder = "agent-local-results";
inline constexpr std::uint64_t kMaxArtifactBytes = 20'971'520;
inline constexpr std::size_t kMaxArtifactIdLength = 80;

// The first render output of the artifact, when it carries a text role and
// a pixel size.
struct RenderManifestEntry {
  std::string role;
  std::optional<std::uint32_t> index;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<RenderManifestEntry> render_manifest_entry(const json::Value& snapshot, std::string_view artifact_id);

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The bytes start with the declared type's signature and, when a size is
// expected, the header decodes to exactly that size.
bool image_matches_type(std::string_view mime, std::span<const std::uint8_t> bytes,
                        std::optional<PixelSize> expected);
bool image_matches_type(std::string_view mime, std::string_view bytes, std::optional<PixelSize> expected);

// "image/jpeg", "image/png" or "image/webp" by signature, tested in that order.
std::optional<std::string_view> sniff_image_mime(std::string_view bytes);

// {base}/agent-local-results/{name}.{ext} for the three accepted types; none
// for another type or a name that is not one plain file name.
std::optional<std::filesystem::path> local_result_path(const std::filesystem::path& base, std::string_view name,
                                                       std::string_view mime);

// Usable as exactly one file name: not empty, ".", "..", and without a
// separator or NUL.
bool is_single_name(std::string_view name);

// A verified local copy of one artifact.
struct DownloadedArtifact {
  std::string run_id;
  std::string artifact_id;
  std::string path;
  std::string mime;
  std::string sha256;
  std::string role;
  std::optional<std::uint32_t> index;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// Everything the snapshot declares about one artifact that may be fetched,
// and the place of its cache file.
struct ArtifactDownloadPlan {
  std::string artifact_id;
  std::string mime;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string role;
  std::optional<RenderManifestEntry> entry;
  std::filesystem::path cache_path;

  std::optional<PixelSize> expected_size() const;
  // The body matches the declared size, digest (any letter case) and type.
  bool size_and_digest_match(std::string_view body) const;
  bool verified(std::string_view body) const;
  DownloadedArtifact result(const records::CloudAgentRun& run) const;
};

// The checks that come before any file is read or a request is made; the
// errors are the cloud kind's download messages.
Result<ArtifactDownloadPlan> plan_artifact_download(const records::CloudAgentRun& run, std::string_view artifact_id,
                                                    const std::filesystem::path& library_root);

// The cached copy when it passes every check of a fresh download.
std::optional<DownloadedArtifact> reuse_cached_artifact(const records::CloudAgentRun& run,
                                                        const ArtifactDownloadPlan& plan);

// Writes the verified bytes over the cache file, whole or not at all.
Status store_cached_artifact(const ArtifactDownloadPlan& plan, std::string_view body);

}  // namespace lumenarch::core::agent_runs
