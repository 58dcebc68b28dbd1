/*
 * Sorts the images of one folder into those with a usable brand observation and those without, and
 * writes the result as JSON. preview_sources checks the folder and loads its rows under one lock,
 * then places each row in exactly one of the two groups, so `effective` plus the size of `missing`
 * equals `in_folder`.
 */
#include "core/visual_profile/preview.hpp"

#include "core/visual_profile/evidence.hpp"
#include "json/write.hpp"

namespace lumenarch::core::visual_profile {

void MissingSource::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("assetId", asset_id);
  w.field("name", name);
  w.field("reason", reason);
  w.end_object();
}

void SourcePreview::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("assetIds", asset_ids);
  w.field("folderId", folder_id);
  w.field("folderName", folder_name);
  w.field("inFolder", in_folder);
  w.field("effective", effective);
  w.field("missing", missing);
  w.field("minRequired", min_required);
  w.end_object();
}

Result<SourcePreview> preview_sources(db::DbState& db, std::string_view folder_id) {
  auto lock = db.lock();
  SourcePreview out;
  TRY_ASSIGN(out.folder_name, check_source_folder(lock.conn(), folder_id));
  TRY_ASSIGN(std::vector<EvidenceAsset> rows, evidence_assets(lock.conn(), std::string(folder_id), {}));
  out.folder_id = folder_id;
  out.in_folder = static_cast<std::int64_t>(rows.size());
  for (EvidenceAsset& a : rows) {
    std::optional<EvidencePayload> brand;
    if (a.caption_payload) brand = brand_observation(*a.caption_payload);
    // The same condition as is_usable, applied to the payload without building and hashing a card.
    if (brand && (!brand->sections.empty() || !brand->dimensions.empty())) {
      ++out.effective;
    } else {
      // The id is copied here because it is moved into `asset_ids` just below.
      out.missing.push_back({a.id, std::move(a.name), a.caption_id ? "brand_observation_required" : "no_caption"});
    }
    out.asset_ids.push_back(std::move(a.id));
  }
  return out;
}

}  // namespace lumenarch::core::visual_profile
