/*
 * Keeps one stop sender per job id behind a mutex and ties each runner's entry to the life of its
 * registration object. start() stores a fresh sender and stops the one it displaced, finish()
 * removes the runner's own entry, and stop_job() removes whichever entry is current and fires it.
 * All three move senders out under the lock and use or drop them after releasing it.
 */
#include "workers/running_jobs.hpp"

#include <utility>

namespace lumenarch::workers {

using shell::async::StopSender;

RunningJobs::Registered RunningJobs::Locked::register_sender(const std::string& job_id, StopSender sender) {
  Registered out;
  // Numbers grow under the lock: if a job is registered as 1 and again as 2, the runner holding 1
  // no longer matches in take_own().
  out.token = jobs_->next_token_++;
  auto it = jobs_->map_.find(job_id);
  if (it == jobs_->map_.end()) {
    jobs_->map_.emplace(job_id, Entry{out.token, std::move(sender)});
    return out;
  }
  // Move the old sender out before the entry is overwritten, or the caller could not stop its
  // runner.
  out.previous.emplace(std::move(it->second.sender));
  it->second = Entry{out.token, std::move(sender)};
  return out;
}

std::optional<StopSender> RunningJobs::Locked::take(std::string_view job_id) {
  auto it = jobs_->map_.find(job_id);
  if (it == jobs_->map_.end()) return std::nullopt;
  std::optional<StopSender> out(std::move(it->second.sender));
  jobs_->map_.erase(it);
  return out;
}

std::optional<StopSender> RunningJobs::Locked::take_own(std::string_view job_id, Token token) {
  auto it = jobs_->map_.find(job_id);
  if (it == jobs_->map_.end() || it->second.token != token) return std::nullopt;
  std::optional<StopSender> out(std::move(it->second.sender));
  jobs_->map_.erase(it);
  return out;
}

bool RunningJobs::Locked::contains(std::string_view job_id) const {
  return jobs_->map_.find(job_id) != jobs_->map_.end();
}

RunningJobs::Locked RunningJobs::lock() { return Locked(std::unique_lock<std::mutex>(mutex_), *this); }

RunningJobs& RunningJobs::global() {
  // Never destroyed: runners may still end while the process exits.
  static RunningJobs* jobs = new RunningJobs();
  return *jobs;
}

RunnerRegistration RunnerRegistration::start(RunningJobs& jobs, std::string job_id) {
  auto [sender, receiver] = shell::async::make_stop();
  RunningJobs::Registered r;
  {
    auto locked = jobs.lock();
    r = locked.register_sender(job_id, std::move(sender));
  }
  if (r.previous) r.previous->stop(std::string(kStopReplaced));
  return RunnerRegistration(jobs, std::move(job_id), r.token, std::move(receiver));
}

// Nulling the source's jobs_ turns its destructor's finish() into a no-op.
RunnerRegistration::RunnerRegistration(RunnerRegistration&& o) noexcept
    : jobs_(std::exchange(o.jobs_, nullptr)), job_id_(std::move(o.job_id_)), token_(o.token_),
      receiver_(std::move(o.receiver_)) {}

RunnerRegistration::~RunnerRegistration() { finish(); }

void RunnerRegistration::finish() {
  if (!jobs_) return;
  std::optional<StopSender> own;
  {
    auto locked = jobs_->lock();
    own = locked.take_own(job_id_, token_);
  }
  // Makes a second finish(), such as the destructor's after an explicit one, return at once.
  jobs_ = nullptr;
  // `own` is dropped here, outside the lock; nothing waits on it any more.
}

bool stop_job(RunningJobs& jobs, std::string_view job_id) {
  std::optional<StopSender> sender;
  {
    auto locked = jobs.lock();
    sender = locked.take(job_id);
  }
  if (!sender) return false;
  sender->stop(std::string(kStopCancelled));
  return true;
}

}  // namespace lumenarch::workers
