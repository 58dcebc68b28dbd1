#pragma once
// The shared state of local classification, one object for the life of the
// process (registered with the shell by setup):
//
//   auto busy = classifier.try_acquire();      // none: a run or download holds it
//   if (!busy) return fail(...);
//   auto stop = classifier.begin_run();         // clears the stop flag
//   emit_progress(app, classifier.replace_status(fresh));
//   ... co_await shell::async::race(wait(), stop) ...   // ends on request_stop()
//
// The busy permit is only ever try-acquired, never waited for; its guard
// travels with the run and gives the permit back when dropped. The status
// lock is held only to copy or change the record, never while waiting or
// emitting.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/async.hpp"
#include "workers/classification/status.hpp"

namespace lumenarch::shell {
class App;
}

namespace lumenarch::workers::classification {

// Folder of the model pack inside the app data folder.
inline constexpr std::string_view kClassificationFolder = "local-classification";
inline constexpr std::string_view kModelPackFolder = "qwen35-08b-b10809-v1";
// The model ids a run names in its status.
inline constexpr std::string_view kLocalModelId = "qwen3.5-0.8b-q4km-f16/b10809/v1";
inline constexpr std::string_view kVexoModelId = "vexo-first/cloud-discovery-v2";
// The reason a run's stop signal carries after request_stop().
inline constexpr std::string_view kStopRequested = "stop requested";

// <app data>/local-classification/qwen35-08b-b10809-v1
std::filesystem::path model_pack_dir(const std::filesystem::path& app_data);

using BusyPermit = shell::async::Permit::Guard;

class LocalClassifier {
 public:
  // Permit free, stop flag clear, status initial.
  explicit LocalClassifier(std::filesystem::path model_dir) : model_dir_(std::move(model_dir)) {}
  LocalClassifier(const LocalClassifier&) = delete;
  LocalClassifier& operator=(const LocalClassifier&) = delete;

  const std::filesystem::path& model_dir() const { return model_dir_; }

  // The busy permit if no run, download or label deletion holds it.
  std::optional<BusyPermit> try_acquire() { return busy_.try_acquire(); }

  // For a run that holds the permit: clears the stop flag and returns the
  // run's stop signal, which request_stop() fires. It must outlive the
  // run's waits.
  shell::async::StopReceiver begin_run();
  // Raises the stop flag and stops the current run's waits. The flag stays
  // raised until the next begin_run().
  void request_stop();
  bool stop_requested() const { return stop_requested_.load(); }

  // Pictures a run meant to judge and did not: failed, or left when the
  // run could not go on. A pending-only run takes them up again whatever
  // older results they hold; judging one takes it off.
  void note_unfinished(const std::vector<std::string>& asset_ids);
  void note_judged(const std::string& asset_id);
  std::set<std::string> unfinished() const;

  LocalClassificationStatus status() const;
  // Replaces the stored status; returns a copy to emit.
  LocalClassificationStatus replace_status(LocalClassificationStatus s);
  // Changes the stored status with `f(status&)` under the lock; returns a
  // copy to emit after the lock is gone.
  template <class F>
  LocalClassificationStatus update_status(F&& f) {
    std::lock_guard lock(status_mutex_);
    std::forward<F>(f)(status_);
    return status_;
  }

 private:
  const std::filesystem::path model_dir_;
  shell::async::Permit busy_;
  std::atomic<bool> stop_requested_{false};
  // The sender of the current run's stop signal; empty between runs and
  // once a stop fired.
  std::mutex run_mutex_;
  std::optional<shell::async::StopSender> run_stop_;
  mutable std::mutex status_mutex_;
  LocalClassificationStatus status_;
  mutable std::mutex unfinished_mutex_;
  std::set<std::string> unfinished_;
};

// Emits "local-classification://progress" with the status as payload to
// every window.
void emit_progress(shell::App& app, const LocalClassificationStatus& status);

}  // namespace lumenarch::workers::classification
