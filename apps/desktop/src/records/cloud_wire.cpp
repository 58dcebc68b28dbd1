/*
 * Ties the keys of each reply part to the members they fill. The order inside a table matters too,
 * as the array form is read by position.
 */
#include "records/cloud_wire.hpp"

#include "json/write.hpp"

namespace lumenarch::records {

const json::RecordInfo& CloudImage::json_record() {
  using R = CloudImage;
  // Built on the first call and shared afterwards; C++ runs the initialiser once even when threads
  // race.
  static const auto info = json::record<R>("CloudImage", json::Unknown::Ignore, {
      json::required<&R::mime>("mime"),
      json::required<&R::base64>("base64"),
  });
  return info;
}

// Uses the keys that json_record requires, so the output can be read back.
void CloudImage::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("mime", mime);
  w.field("base64", base64);
  w.end_object();
}

const json::RecordInfo& CloudArtifact::json_record() {
  using R = CloudArtifact;
  static const auto info = json::record<R>("CloudArtifact", json::Unknown::Ignore, {
      json::required<&R::url>("url"),
      json::required<&R::mime>("mime"),
      json::required<&R::bytes>("bytes"),
      json::required<&R::sha256>("sha256"),
  });
  return info;
}

const json::RecordInfo& ReferenceUpload::json_record() {
  using R = ReferenceUpload;
  static const auto info = json::record<R>("ReferenceUpload", json::Unknown::Ignore, {
      json::required<&R::index>("index"),
      json::required<&R::upload_url>("upload_url"),
  });
  return info;
}

}  // namespace lumenarch::records
