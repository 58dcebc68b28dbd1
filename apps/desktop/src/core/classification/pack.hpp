#pragma once
// The model pack on disk: its layout, the runtime of this platform, the
// pinned files and the readiness checks that the status, a start and the
// worker ask. Nothing here waits on the network or a child process.
//
// Downloaded files are only used once their pinned SHA-256 matched; a build
// without a digest for a file refuses to fetch or use it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::net {
struct HttpError;
}

namespace lumenarch::core::classification {

inline constexpr std::string_view kPackId = "qwen35-08b-b10809-v1";
inline constexpr std::string_view kModelFile = "model.gguf";
inline constexpr std::string_view kMmprojFile = "mmproj.gguf";
inline constexpr std::string_view kNoticesFile = "THIRD-PARTY-NOTICES.txt";
inline constexpr std::string_view kReadyFile = "ready.json";
inline constexpr std::string_view kVectorFolder = "vector";
inline constexpr std::string_view kCudaFolder = "runtime-cuda";
inline constexpr std::string_view kCudaArchive = "runtime-cuda.zip";
inline constexpr std::string_view kCudaLibsArchive = "runtime-cuda-libs.zip";
inline constexpr std::string_view kCudaServer = "llama-server.exe";
inline constexpr std::string_view kCudaReadyFile = "ready.txt";
// Both model files together.
inline constexpr std::uint64_t kModelFilesSize = 737'504'352;
inline constexpr std::string_view kModelRevision = "6ab461498e2023f6e3c1baea90a8f0fe38ab64d0";

inline constexpr std::string_view kUnsupportedPlatform = "本地模型包支持 Windows x64、macOS 13.3+（Intel / Apple Silicon）";
inline constexpr std::string_view kDigestMismatch = "下载文件校验失败，请重新安装本地模型";
// {} is the file name.
inline constexpr std::string_view kMissingPin = "缺少 {} 的固定校验值，已拒绝下载或使用未经校验的文件";
// {} is the runtime folder.
inline constexpr std::string_view kMissingServer =
    "未找到本地模型运行组件 llama-server：请将兼容的 llama-server 放入 PATH 或 {} 后重试";

// The runtime of this platform. On Linux the server is not downloaded: it is
// found in the runtime folder or on PATH, so there is no archive.
struct RuntimeSpec {
  std::string archive_name;
  std::string archive_sha256;
  std::string runtime_dir;
  std::string server_path;  // relative to the runtime folder
  std::uint64_t archive_size = 0;
};

// True on the platforms this build has a runtime for; computed once.
bool platform_supported();
// The runtime, or kUnsupportedPlatform.
Result<RuntimeSpec> runtime_spec();

// What the status shows as the download size when nothing is downloading.
std::uint64_t default_download_total(const RuntimeSpec& spec);

// The server program: <pack>/<runtime_dir>/<server_path> when it is an
// executable file, else the first executable `llama-server` on PATH.
std::optional<std::filesystem::path> server_program(const std::filesystem::path& pack);

// The pack is installed: a server program, and ready.json, model.gguf and
// mmproj.gguf are regular files. Sizes and digests are not looked at.
bool model_files_ready(const std::filesystem::path& pack);
// runtime-cuda/ready.txt is exactly the pinned digest of runtime-cuda.zip
// and the server and its four libraries are there.
bool cuda_runtime_spec(const std::filesystem::path& pack);

struct PinnedFile {
  std::string url;
  std::string name;
  std::string sha256;  // 64 lower-case hex characters; empty when the build has none
  std::uint64_t size = 0;
};

struct PackPins {
  PinnedFile model;
  PinnedFile mmproj;
  PinnedFile cuda;
  PinnedFile cuda_libs;
};

// The pins of this build (a test run may replace each from the same-named
// environment variable).
PackPins pack_pins();

// 64 lower-case hexadecimal characters.
bool is_pinned_digest(std::string_view sha256);
// Refuses a file whose pin is not a usable digest (kMissingPin).
Status require_pin(const PinnedFile& pin);

// Hashes the file in 128 KiB blocks; kDigestMismatch unless the lower-case
// hex digest is exactly `expected`. Blocking.
Status verify_file_sha256(const std::filesystem::path& path, std::string_view expected);
// Both model files against their pins, read completely. Blocking.
Status verify_model_files(const std::filesystem::path& pack);

// An HTTP failure without any address in it, with the advice appended.
std::string format_http_error(const net::HttpError& e);
std::string format_http_error(std::string_view message);

// The attribution and licence texts written at every installation.
std::string_view third_party_notices();
// The content of ready.json.
std::string ready_json();

}  // namespace lumenarch::core::classification
