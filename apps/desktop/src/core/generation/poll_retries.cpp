/*
 * Keeps the latest poll failure of each job in one process-wide map behind a mutex, which
 * note_poll_retry changes and poll_retry_of reads.
 */
#include "core/generation/poll_retries.hpp"

#include <map>
#include <mutex>

namespace lumenarch::core::generation {

namespace {

struct Store {
  std::mutex m;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, PollRetry, std::less<>> by_job;
};

Store& store() {
  static Store* s = new Store;  // never destroyed: jobs may report during exit
  return *s;
}

}  // namespace

void PollRetry::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("attempt", attempt);
  w.field("reason", reason);
  w.field("detail", detail);
  w.field("next_at", next_at_ms);
  w.end_object();
}

void note_poll_retry(std::string_view job_id, std::optional<PollRetry> retry) {
  Store& s = store();
  std::lock_guard lock(s.m);
  if (!retry) {
    if (auto it = s.by_job.find(job_id); it != s.by_job.end()) s.by_job.erase(it);
    return;
  }
  // Replaces an earlier entry whole; the attempt count is the caller's, nothing is added up here.
  s.by_job.insert_or_assign(std::string(job_id), std::move(*retry));
}

std::optional<PollRetry> poll_retry_of(std::string_view job_id) {
  Store& s = store();
  std::lock_guard lock(s.m);
  auto it = s.by_job.find(job_id);
  if (it == s.by_job.end()) return std::nullopt;
  // The copy is made before the lock is released.
  return it->second;
}

}  // namespace lumenarch::core::generation
