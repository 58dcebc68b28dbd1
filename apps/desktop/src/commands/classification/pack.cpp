/*
 * Reports the classifier's state, stops it, and answers the calls for the embedding model. The
 * handlers share one LocalClassifier: stopping raises its stop request before storing the switch
 * as off, while uninstalling needs its busy token before touching the model folder. Database and
 * file work goes to the blocking pool.
 */
#include "commands/classification/pack.hpp"

#include <filesystem>
#include <fmt/format.h>

#include "commands/frame.hpp"
#include "core/classification/pack.hpp"
#include "core/classification/store.hpp"
#include "db/connection.hpp"
#include "workers/classification/classifier.hpp"
#include "workers/classification/query.hpp"

namespace lumenarch::commands::classification {

namespace cls = core::classification;
using workers::classification::LocalClassifier;

void local_classification_status(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto classifier, f.state<LocalClassifier>("classifier"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  std::move(f).run([classifier, db] { return workers::classification::status_query(*classifier, *db); });
}

void local_classification_stop(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto classifier, f.state<LocalClassifier>("classifier"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  // The flag first: a database that cannot be written must not keep a run
  // going.
  classifier->request_stop();
  std::move(f).run([db] { return cls::set_enabled(*db, false); });
}

void local_classification_vector_install(shell::CommandCall call) {
  Frame f(std::move(call));
  // Nothing to install: no build pins a runtime for the embedding model.
  FRAME_TRY(f, [[maybe_unused]] auto classifier, f.state<LocalClassifier>("classifier"));
  // Reached only when the classifier state was found; otherwise the missing-state text is the
  // answer.
  f.fail(kVectorUnavailable);
}

void local_classification_vector_uninstall(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto classifier, f.state<LocalClassifier>("classifier"));
  auto busy = classifier->try_acquire();
  // Holding the token keeps other holders of it out while the folder is being deleted.
  if (!busy) return f.fail(kBusyUninstalling);
  std::move(f).run([classifier, busy = std::move(busy)]() mutable -> Status {
    auto held = std::move(busy);
    std::error_code ec;
    // The error_code form reports failure without throwing. A folder that does not exist is no
    // error, so a repeated uninstall succeeds with null.
    std::filesystem::remove_all(classifier->model_dir() / cls::kVectorFolder, ec);
    if (ec) return fail(AppError::other(fmt::format("卸载向量模型失败：{}", AppError::io_errno(ec.value()).io_error()->display())));
    return {};
  });
}

}  // namespace lumenarch::commands::classification
