/*
 * Fills in a copy of the classifier's status, so what is read afresh from disk and database
 * reaches the caller while the stored status stays as it was.
 */
#include "workers/classification/query.hpp"

#include "core/classification/pack.hpp"
#include "core/classification/store.hpp"

namespace lumenarch::workers::classification {

namespace pack = core::classification;

Result<LocalClassificationStatus> status_query(const LocalClassifier& classifier, db::DbState& db) {
  LocalClassificationStatus s = classifier.status();
  auto spec = pack::runtime_spec();
  s.supported = spec.has_value();
  s.installed = pack::model_files_ready(classifier.model_dir());
  TRY_ASSIGN(s.enabled, pack::is_enabled(db));
  if (s.model.empty()) s.model = std::string(kLocalModelId);
  s.vector_supported = false;
  s.vector_installed = false;
  // A total already set by a transfer stands; zero gets the default.
  if (s.download_total == 0 && spec) s.download_total = pack::default_download_total(*spec);
  return s;
}

}  // namespace lumenarch::workers::classification
