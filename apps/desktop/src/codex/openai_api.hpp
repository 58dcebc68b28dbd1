#pragma once
// Images straight from the OpenAI images interface: a generation, or an
// edit carrying reference images, decoded and filed as generated assets.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "json/value.hpp"

namespace lumenarch::db {
class DbState;
}
namespace lumenarch::core::library {
struct LibraryPaths;
}
namespace lumenarch::shell {
class Runtime;
}

namespace lumenarch::codex::openai_api {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kModel = "gpt-image-1";
inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::size_t kMaxReferences = 16;
inline constexpr std::chrono::milliseconds kRequestLimit = std::chrono::seconds(180);

struct ImageRequest {
  std::string prompt;
  std::vector<std::string> reference_images;
  std::uint32_t n = 1;
  std::string size = "1024x1024";
  std::string quality = "auto";
};

// OPENAI_BASE_URL trimmed and without trailing slashes, or the default.
std::string base_url();

// The reply's `data` array, or the failure quoting the body.
Result<json::Array> data_array(const json::Value& reply, std::string_view body);

// The part's content type from the file's extension.
std::string_view content_type_for(const stdfs::path& file);

// Blocking: files each image as a generated asset of "openai", in order.
Result<std::vector<std::string>> ingest_results(const core::library::LibraryPaths& paths, db::DbState& db,
                                                const std::vector<stdfs::path>& files);

// The whole request; the new assets' ids in the order of the reply. The
// temporary image files are gone when it returns, whatever the outcome.
boost::asio::awaitable<Result<std::vector<std::string>>> generate(shell::Runtime& rt, ImageRequest request,
                                                                  const core::library::LibraryPaths& paths,
                                                                  db::DbState& db);

}  // namespace lumenarch::codex::openai_api
