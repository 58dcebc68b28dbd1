#pragma once
// The status of local classification: what the status command answers and
// every progress event carries. The writers put the keys in declared order;
// an absent record is null, and so is a score that is not finite.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "json/write.hpp"

namespace lumenarch::workers::classification {

// The image being judged.
struct ClassificationLabelItem {
  std::string id;
  std::string name;
  std::optional<std::string> thumb_path;
  std::uint64_t position = 0;  // 1-based place in the run's list

  void to_json(json::Writer& w) const;
  friend bool operator==(const ClassificationLabelItem&, const ClassificationLabelItem&) = default;
};

struct VexoLabelScore {
  std::string name;
  std::string description;
  std::optional<double> probability;

  void to_json(json::Writer& w) const;
  friend bool operator==(const VexoLabelScore&, const VexoLabelScore&) = default;
};

// One batch of labels sent to the Vexo service for the current image.
struct VexoBatchProgress {
  std::uint64_t batch = 0;
  std::string model;
  double threshold = 0;
  std::vector<VexoLabelScore> labels;
  std::optional<double> no_match;
  std::optional<std::string> error;
  json::Value response;  // the service's answer as it came

  void to_json(json::Writer& w) const;
  friend bool operator==(const VexoBatchProgress&, const VexoBatchProgress&) = default;
};

struct VexoProgress {
  ClassificationLabelItem asset;
  std::vector<VexoBatchProgress> batches;
  std::string message;

  void to_json(json::Writer& w) const;
  friend bool operator==(const VexoProgress&, const VexoProgress&) = default;
};

// The initial value (all empty, absent, zero and false) is the status before
// the first run of the process.
struct LocalClassificationStatus {
  // Filled only by the status query; false in the stored status.
  bool supported = false;
  bool installed = false;
  bool enabled = false;
  bool busy = false;
  std::string phase;  // "", "downloading", "loading", "classifying", "complete", "error", "stopped"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t failed = 0;
  std::uint64_t download_done = 0;
  std::uint64_t download_total = 0;
  std::string message;
  std::string last_error;
  std::optional<ClassificationLabelItem> current_asset;
  std::optional<VexoProgress> vexo_progress;
  std::string model;
  std::string acceleration;
  bool vector_supported = false;
  bool vector_installed = false;

  void to_json(json::Writer& w) const;
  friend bool operator==(const LocalClassificationStatus&, const LocalClassificationStatus&) = default;
};

}  // namespace lumenarch::workers::classification
