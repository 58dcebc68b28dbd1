/*
 * Holds the state that a classification run shares with whoever watches or stops it: the stop
 * signal, the status record and the set of pictures still to be judged. Each of the three has its
 * own mutex, so reading the status never waits for a stop. A run calls begin_run after it has the
 * busy permit, and request_stop then acts on the sender that begin_run stored.
 */
#include "workers/classification/classifier.hpp"

#include <string>

#include "base/vocabulary.hpp"
#include "json/write.hpp"
#include "shell/app.hpp"

namespace lumenarch::workers::classification {

std::filesystem::path model_pack_dir(const std::filesystem::path& app_data) {
  return app_data / kClassificationFolder / kModelPackFolder;
}

shell::async::StopReceiver LocalClassifier::begin_run() {
  auto [sender, receiver] = shell::async::make_stop();
  std::optional<shell::async::StopSender> previous;
  {
    std::lock_guard lock(run_mutex_);
    // Flag and sender change under one lock, so a stop request falls wholly before the new run or
    // wholly on it.
    stop_requested_.store(false);
    previous = std::exchange(run_stop_, std::move(sender));
  }
  // Dropped outside the lock: dropping a sender stops its (finished) run.
  previous.reset();
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(receiver);
}

void LocalClassifier::request_stop() {
  std::optional<shell::async::StopSender> sender;
  {
    std::lock_guard lock(run_mutex_);
    // The flag first, so a wait that the signal ends sees it raised.
    stop_requested_.store(true);
    // Taking the sender out makes a second request find none; it only raises the flag again.
    sender = std::exchange(run_stop_, std::nullopt);
  }
  if (sender) sender->stop(std::string(kStopRequested));
}

void LocalClassifier::note_unfinished(const std::vector<std::string>& asset_ids) {
  std::lock_guard lock(unfinished_mutex_);
  unfinished_.insert(asset_ids.begin(), asset_ids.end());
}

void LocalClassifier::note_judged(const std::string& asset_id) {
  std::lock_guard lock(unfinished_mutex_);
  unfinished_.erase(asset_id);
}

std::set<std::string> LocalClassifier::unfinished() const {
  std::lock_guard lock(unfinished_mutex_);
  return unfinished_;
}

LocalClassificationStatus LocalClassifier::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

LocalClassificationStatus LocalClassifier::replace_status(LocalClassificationStatus s) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(s);
  // The copy is made before the lock is released.
  return status_;
}

void emit_progress(shell::App& app, const LocalClassificationStatus& status) {
  // As written text, so the keys keep their declared order.
  app.emit_json(events::kLocalClassificationProgress, json::to_json_string(status));
}

}  // namespace lumenarch::workers::classification
