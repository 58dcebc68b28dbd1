#pragma once
// New tags for an image that matched no label, proposed by the cloud's
// image understanding from the image's thumbnail.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "records/command_inputs.hpp"
#include "workers/classification/pack.hpp"

namespace lumenarch::db {
class DbState;
}
namespace lumenarch::codex::understand {
class Understander;
}

namespace lumenarch::workers::classification {

inline constexpr std::string_view kRevisionMoved = "标签已被人工修改，请重试此素材";
inline constexpr std::string_view kNoDiscoveryClient = "Cloud 分类服务未就绪";
inline constexpr std::string_view kThumbnailMissing = "图片已删除或缺少缩略图";
inline constexpr std::string_view kDiscoveryStopped = "已停止分类";
// {} is the failure's display text.
inline constexpr std::string_view kDiscoveryFailed = "Cloud 补标签失败：{}";

// Checks the revision, tells the status (vexo_progress of this asset) that
// the cloud is asked, asks it to "classify" the thumbnail under
// discovery_instruction and reads the proposals. `client` may be null.
boost::asio::awaitable<Result<std::vector<records::NewLabel>>> discover_tags(
    codex::understand::Understander* client, db::DbState& db, RunStop stop, std::string asset_id,
    std::int64_t revision, bool any_label_judged);

}  // namespace lumenarch::workers::classification
