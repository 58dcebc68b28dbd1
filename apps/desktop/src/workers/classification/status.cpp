/*
 * Writes the status records as JSON objects, with each key spelled like its member. The writers
 * nest: the status holds the current asset and the Vexo progress, the progress holds its asset and
 * batches, and a batch holds its label scores.
 */
#include "workers/classification/status.hpp"

namespace lumenarch::workers::classification {

void ClassificationLabelItem::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("name", name);
  w.field("thumb_path", thumb_path);
  w.field("position", position);
  w.end_object();
}

void VexoLabelScore::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("name", name);
  w.field("description", description);
  // Stays in the object as null when the reply gave no probability, so a label keeps its place in
  // the list.
  w.field("probability", probability);
  w.end_object();
}

void VexoBatchProgress::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("batch", batch);
  w.field("model", model);
  w.field("threshold", threshold);
  w.field("labels", labels);
  w.field("no_match", no_match);
  w.field("error", error);
  w.field("response", response);
  w.end_object();
}

void VexoProgress::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("asset", asset);
  w.field("batches", batches);
  w.field("message", message);
  w.end_object();
}

void LocalClassificationStatus::to_json(json::Writer& w) const {
  // Every key is written on every call, even for the initial status, so a reader need not test for
  // missing keys.
  w.begin_object();
  w.field("supported", supported);
  w.field("installed", installed);
  w.field("enabled", enabled);
  w.field("busy", busy);
  w.field("phase", phase);
  w.field("done", done);
  w.field("total", total);
  w.field("failed", failed);
  w.field("download_done", download_done);
  w.field("download_total", download_total);
  w.field("message", message);
  w.field("last_error", last_error);
  w.field("current_asset", current_asset);
  w.field("vexo_progress", vexo_progress);
  w.field("model", model);
  w.field("acceleration", acceleration);
  w.field("vector_supported", vector_supported);
  w.field("vector_installed", vector_installed);
  w.end_object();
}

}  // namespace lumenarch::workers::classification
