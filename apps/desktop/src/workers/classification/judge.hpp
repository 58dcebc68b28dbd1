#pragma once
// Judging one image of a run against the user's labels and storing the
// outcome under the label revision read at its start, so a manual change
// meanwhile voids it. With a Vexo client the labels go to the Vexo service
// (and, when nothing matched in a run over all labels, the cloud proposes
// new tags); otherwise the local model proposes tags and judges each label
// that has examples.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "core/classification/chat.hpp"
#include "records/row_readers.hpp"
#include "workers/classification/pack.hpp"

namespace lumenarch::codex::understand {
class Understander;
}
namespace lumenarch::core::classification::vector {
struct VectorModel;
}
namespace lumenarch::db {
class DbState;
}
namespace lumenarch::shell {
class Runtime;
}

namespace lumenarch::workers::classification {

struct LocalModelServer;
struct VexoClient;

inline constexpr std::string_view kLabelDisabled = "标签已停用或删除";
inline constexpr std::string_view kExampleThumbnailMissing = "示例素材已删除或缺少缩略图";
inline constexpr std::string_view kDiscoveryNeedsServer = "标签发现需要本地模型";
inline constexpr std::string_view kServerMissing = "本地模型未加载";
inline constexpr std::string_view kManualChange = "标签已被人工修改，已忽略旧结果；请重试此素材";
// At most this many labels go into a discovery request.
inline constexpr std::size_t kDiscoveryLabels = 8;

// What a run judges with; each may be absent.
struct JudgeTools {
  codex::understand::Understander* discovery = nullptr;
  const LocalModelServer* server = nullptr;
  const VexoClient* vexo = nullptr;
  core::classification::vector::VectorModel* vector = nullptr;
};

// Success once the outcome is stored; otherwise the image's failure text,
// with nothing of it stored. `full_pass`: a run over all labels that was not
// limited to pending images.
boost::asio::awaitable<Status> judge_asset(shell::Runtime& rt, db::DbState& db, std::filesystem::path library_root,
                                           RunStop stop, std::optional<std::string> target_label, std::string asset_id,
                                           JudgeTools tools, bool full_pass);

// At most eight labels: all of a short list, else the eight with the
// smallest label_sample_key for this image.
std::vector<records::LocalLabel> sample_labels(std::vector<records::LocalLabel> labels, std::string_view asset_id);

// The JPEG data URL of the asset's thumbnail fitted into 512 x 512.
boost::asio::awaitable<Result<std::string>> thumbnail_data_url(shell::Runtime& rt, db::DbState& db,
                                                               std::filesystem::path library_root, std::string asset_id);

}  // namespace lumenarch::workers::classification
