/*
 * Turns label calls into store operations on the database. Each handler moves its call into a
 * Frame and takes its states and arguments through FRAME_TRY, so the first one that fails is the
 * answer, then hands a lambda to the blocking pool whose result becomes the reply. Saving,
 * deleting and marking examples also emit kAssetsChanged, after success only; listing and the
 * switch emit nothing. Deleting is the one handler here that takes the classifier's busy token.
 */
#include "commands/classification/labels.hpp"

#include "base/vocabulary.hpp"
#include "commands/frame.hpp"
#include "core/classification/labels.hpp"
#include "core/classification/store.hpp"
#include "db/connection.hpp"
#include "workers/classification/classifier.hpp"

namespace lumenarch::commands::classification {

namespace cls = core::classification;
using workers::classification::LocalClassifier;

const ArgsInfo& SaveLabelArgs::args() {
  using A = SaveLabelArgs;
  // Only id may be left out, and save_label then receives an empty optional. The table is built
  // once, on the first call.
  static const ArgsInfo info = args_info<A>({optional<&A::id>("id"), required<&A::name>("name"),
                                             required<&A::description>("description"),
                                             required<&A::enabled>("enabled")});
  return info;
}

const ArgsInfo& DeleteLabelsArgs::args() {
  using A = DeleteLabelsArgs;
  static const ArgsInfo info = args_info<A>({required<&A::tag_ids>("tagIds")});
  return info;
}

const ArgsInfo& ExampleArgs::args() {
  using A = ExampleArgs;
  static const ArgsInfo info = args_info<A>({required<&A::tag_id>("tagId"), required<&A::asset_ids>("assetIds"),
                                             required<&A::positive>("positive")});
  return info;
}

const ArgsInfo& EnableArgs::args() {
  using A = EnableArgs;
  static const ArgsInfo info = args_info<A>({required<&A::enabled>("enabled")});
  return info;
}

void local_classification_labels(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  std::move(f).run([db] { return cls::list_labels(*db); });
}

void local_classification_save_label(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<SaveLabelArgs>());
  // The lambda owns what it uses, since this body returns before the work runs.
  std::move(f).run([db, a = std::move(a)] { return cls::save_label(*db, a.id, a.name, a.description, a.enabled); },
                   write_json, emit_after(events::kAssetsChanged));
}

void local_classification_delete_labels(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto classifier, f.state<LocalClassifier>("classifier"));
  FRAME_TRY(f, auto a, f.args<DeleteLabelsArgs>());
  // Held while deleting, so no run starts on labels that are going away.
  auto busy = classifier->try_acquire();
  // Refused at once instead of waiting. Once acquired, the token travels inside the job, so it
  // also covers the time spent queued on the pool.
  if (!busy) return f.fail(kBusyDeleting);
  std::move(f).run(
      [db, a = std::move(a), busy = std::move(busy)]() mutable {
        // Given back before the answer, whatever the outcome.
        auto held = std::move(busy);
        // As a local, held is released on return or on a throw. Left in the capture, it would last
        // until the job is destroyed after the reply.
        return cls::delete_labels(*db, a.tag_ids);
      },
      write_json, emit_after(events::kAssetsChanged));
}

void local_classification_example(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ExampleArgs>());
  // One flag covers the whole list, so marking two assets positive and one negative takes two
  // calls.
  std::move(f).run([db, a = std::move(a)] { return cls::mark_examples(*db, a.tag_id, a.asset_ids, a.positive); },
                   write_json, emit_after(events::kAssetsChanged));
}

void local_classification_enable(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<EnableArgs>());
  // Unlike the stop command, switching off here does not ask the classifier to stop.
  std::move(f).run([db, a] { return cls::set_enabled(*db, a.enabled); });
}

}  // namespace lumenarch::commands::classification
