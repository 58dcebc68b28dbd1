#pragma once
// Evidence of a visual profile: which folders may be a source, the one query
// that loads a source's images with their newest caption, the reading of a
// caption into an evidence card, the guard that keeps local names, paths and
// addresses out of stored or uploaded evidence, the two gatherings and the
// source scope hash.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/visual_profile/records.hpp"
#include "db/connection.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::core::visual_profile {

inline constexpr std::string_view kBrandObservationInstruction = "lumenarch:brand-visual-observation:v2";

inline constexpr std::string_view kRootSourceMessage = "「全部素材」不能作为视觉设定来源，请选择一个普通文件夹";
inline constexpr std::string_view kFolderMissingMessage = "文件夹不存在";
inline constexpr std::string_view kNotOrdinaryFolderMessage =
    "只有普通文件夹能提炼视觉设定（收藏夹/智能文件夹不支持）";
inline constexpr std::string_view kAssetRangeMessage = "图片范围无效，最多 500 张";
inline constexpr std::string_view kInputsLostMessage = "输入图片已丢失，请重新选择";
inline constexpr std::string_view kObservationsRequiredMessage = "请先完成所有输入图片的品牌观察";
inline constexpr std::string_view kFolderChangedMessage = "品牌图片已发生变化，请重新查看后再总结";
inline constexpr std::string_view kObservationMissingMessage = "需要补齐可保留品牌标注的图片分析，请重新开始提炼";
inline constexpr std::string_view kAnalysisPendingMessage = "还有图片尚未分析完成，请稍后重试";
inline constexpr std::size_t kMaxInputAssets = 500;

// One image of a source with its newest caption (both caption fields are
// present together or not at all).
struct EvidenceAsset {
  std::string id;
  std::string name;
  std::string source;  // NULL reads as ""
  std::optional<std::string> origin_path;
  std::optional<std::string> store_path;
  std::optional<std::string> source_url;
  std::optional<std::string> caption_id;
  std::optional<std::string> caption_payload;
};

// A caption payload as evidence reads it; other keys are ignored.
struct EvidencePayload {
  std::optional<std::string> text;
  std::vector<EvidenceSection> sections;
  std::map<std::string, std::string> dimensions;
  std::optional<std::string> instruction;
  std::optional<std::string> parse_status;

  static const json::RecordInfo& json_record();
};

struct GatheredInputs {
  std::vector<VisualEvidenceCard> observations;
  std::vector<std::string> missing;
};

struct FolderInputs {
  std::string folder_name;
  std::vector<VisualEvidenceCard> records;
};

// The folder's name when it may be a profile's source. The caller holds the
// lock.
Result<std::string> check_source_folder(db::Connection& conn, std::string_view folder_id);

// The assets of a folder, or without one those of `asset_ids`, in ascending
// id order, each with its newest caption. The caller holds the lock.
Result<std::vector<EvidenceAsset>> evidence_assets(db::Connection& conn, const std::optional<std::string>& folder_id,
                                                   std::span<const std::string> asset_ids);

// None when the payload is unreadable: not one JSON object, a wrong type in
// one of the five keys read, a section without text title and body, or one
// of those keys given twice.
std::optional<EvidencePayload> evidence_payload(std::string_view payload_text);

// The payload when it reads and was asked for as a brand observation.
std::optional<EvidencePayload> brand_observation(std::string_view payload_text);

// Never fails: an unreadable payload gives a card without sections,
// dimensions or text.
VisualEvidenceCard build_evidence_card(std::string_view asset_id, std::string_view caption_id,
                                       std::string_view payload_text, std::string_view asset_source);
// None for an asset without a caption.
std::optional<VisualEvidenceCard> build_evidence_card(const EvidenceAsset& asset);

// A card counts as evidence when it has a section or a dimension.
bool is_usable(const VisualEvidenceCard& card);

// The text forms: keys in the card's declared order, `textFallback` left out
// when absent; a list is "[", the cards joined by ",", "]".
std::string write_evidence_item(const VisualEvidenceCard& card);
std::string write_evidence_items(std::span<const VisualEvidenceCard> cards);

// The value form sent to the cloud (keys in byte order when written).
records::CaptionInputRecord caption_input(const VisualEvidenceCard& card);
json::Value evidence_values(std::span<const VisualEvidenceCard> cards);

// Refuses evidence whose text form contains a loaded asset's name, origin or
// store path or source address (each trimmed, more than 3 bytes).
Status guard_local_paths(std::span<const VisualEvidenceCard> cards, std::span<const EvidenceAsset> assets);

// The brand observations of an asset list under the lock it takes; with
// `require_all` every asset must have one.
Result<GatheredInputs> gather_inputs(db::DbState& db, std::span<const std::string> asset_ids, bool require_all);

// All cards of a folder under the lock it takes. With expected ids the
// folder must still hold exactly those assets, each with a usable brand
// observation.
Result<FolderInputs> gather_folder_inputs(db::DbState& db, std::string_view folder_id,
                                          const std::optional<std::vector<std::string>>& expected_asset_ids);

// Identifies an evidence set by its captions, whatever the cards' order.
std::string folder_scope_hash(std::string_view scope_key, std::span<const VisualEvidenceCard> cards);

}  // namespace lumenarch::core::visual_profile
