#pragma once
// Judging one image with the Vexo service: the enabled labels in batches of
// four, one request per batch carrying the target's and the examples' 512 x
// 512 JPEGs, the replies checked and each batch recorded in the status's
// vexo_progress of this asset. A stop ends a wait at once.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "net/http_client.hpp"
#include "records/row_readers.hpp"
#include "workers/classification/pack.hpp"

namespace lumenarch::db {
class DbState;
}
namespace lumenarch::shell {
class Runtime;
}

namespace lumenarch::workers::classification {

inline constexpr std::string_view kVexoKeyMissing = "请先保存 Vexo API Key";
inline constexpr std::string_view kJudgeStopped = "已停止分类";

struct VexoClient {
  std::string api_key;  // trimmed; sent as the bearer token
  std::string endpoint;
  net::HttpClient http_client;  // no redirects, 15 s to connect, 120 s a request
};

// The client for a run's key: kVexoKeyMissing when the key is blank, the
// not-configured text when the build has no https origin, or the HTTP
// client's error text.
Result<VexoClient> make_vexo_client(std::string_view key);

// The asset's thumbnail as a 512 x 512 JPEG, made on the blocking pool.
boost::asio::awaitable<Result<std::string>> thumbnail_jpeg(shell::Runtime& rt, db::DbState& db,
                                                           std::filesystem::path library_root, std::string asset_id);

// The ids of the labels the image matched, in label order; the first
// failure of any batch ends the judgement.
boost::asio::awaitable<Result<std::vector<std::string>>> vexo_judge(shell::Runtime& rt, const VexoClient& client,
                                                                    db::DbState& db,
                                                                    std::filesystem::path library_root, RunStop stop,
                                                                    std::string asset_id,
                                                                    std::vector<records::LocalLabel> labels);

}  // namespace lumenarch::workers::classification
