#pragma once
// The parts of a "generate-proxy" reply: inline images, the result file and
// the upload slots of reference videos (the failure text is CloudJobError).
// Each reads alike from bytes, from text and from a parsed value: an object
// (unknown keys skipped) or an array of the values in field order.
#include <cstdint>
#include <string>

#include "json/reader.hpp"

namespace lumenarch::json {
class Writer;
}

namespace lumenarch::records {

struct CloudImage {
  std::string mime;
  std::string base64;

  static const json::RecordInfo& json_record();
  void to_json(json::Writer& w) const;
  friend bool operator==(const CloudImage&, const CloudImage&) = default;
};

struct CloudArtifact {
  std::string url;
  std::string mime;
  std::uint64_t bytes = 0;
  std::string sha256;

  static const json::RecordInfo& json_record();
  friend bool operator==(const CloudArtifact&, const CloudArtifact&) = default;
};

struct ReferenceUpload {
  std::uint64_t index = 0;
  std::string upload_url;

  static const json::RecordInfo& json_record();
  friend bool operator==(const ReferenceUpload&, const ReferenceUpload&) = default;
};

}  // namespace lumenarch::records
