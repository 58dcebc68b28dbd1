#pragma once
// The process-wide registry of running generation jobs: job id to the
// sending end of the runner's one-shot stop signal. Its lock is held for one
// map operation only, never while waiting, sending or touching the
// database, and no other lock is taken under it.
//
//   auto reg = RunnerRegistration::start(RunningJobs::global(), job.id);
//   auto outcome = co_await shell::async::race(work(), reg.stop());
//   if (stopped && reg.replaced()) co_return;   // the successor owns the row
//
// Every registration gets a token, and a runner's own removal takes the
// entry only while it still holds that token, so a replaced runner ending
// late cannot drop its successor's sender.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/async.hpp"

namespace lumenarch::workers {

// The stop reason of a runner replaced by a later registration of its job;
// such a runner writes no terminal status.
inline constexpr std::string_view kStopReplaced = "replaced";
// The stop reason of a cancel.
inline constexpr std::string_view kStopCancelled = "cancelled";

class RunningJobs {
 public:
  using Token = std::uint64_t;

  struct Registered {
    Token token = 0;
    // The sender stored under the id before, if any.
    std::optional<shell::async::StopSender> previous;
  };

  // The map while the lock is held; the lock ends with this object.
  class Locked {
   public:
    Registered register_sender(const std::string& job_id, shell::async::StopSender sender);
    std::optional<shell::async::StopSender> take(std::string_view job_id);
    // The entry only while it is still the registration with this token.
    std::optional<shell::async::StopSender> take_own(std::string_view job_id, Token token);
    bool contains(std::string_view job_id) const;

   private:
    friend class RunningJobs;
    Locked(std::unique_lock<std::mutex> lock, RunningJobs& jobs) : lock_(std::move(lock)), jobs_(&jobs) {}
    std::unique_lock<std::mutex> lock_;
    RunningJobs* jobs_;
  };

  RunningJobs() = default;
  RunningJobs(const RunningJobs&) = delete;
  RunningJobs& operator=(const RunningJobs&) = delete;

  Locked lock();

  // The registry of this process: empty at start, kept until the end.
  static RunningJobs& global();

 private:
  struct Entry {
    Token token;
    shell::async::StopSender sender;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> map_;
  Token next_token_ = 1;
};

// A runner's entry: the receiving end of its stop signal. Registering stops
// the runner registered before under the same id with kStopReplaced. The
// entry is removed by finish() or at destruction, unless a cancel or a later
// registration took it first.
class RunnerRegistration {
 public:
  static RunnerRegistration start(RunningJobs& jobs, std::string job_id);
  RunnerRegistration(RunnerRegistration&& o) noexcept;
  RunnerRegistration& operator=(RunnerRegistration&&) = delete;
  ~RunnerRegistration();

  shell::async::StopReceiver& stop() { return receiver_; }
  // Whether the stop came from a later registration of the same job.
  bool replaced() const { return receiver_.reason() == kStopReplaced; }
  RunningJobs::Token token() const { return token_; }
  void finish();

 private:
  RunnerRegistration(RunningJobs& jobs, std::string job_id, RunningJobs::Token token,
                     shell::async::StopReceiver receiver)
      : jobs_(&jobs), job_id_(std::move(job_id)), token_(token), receiver_(std::move(receiver)) {}
  RunningJobs* jobs_;
  std::string job_id_;
  RunningJobs::Token token_;
  shell::async::StopReceiver receiver_;
};

// Takes the job's entry out and stops its runner with kStopCancelled after
// the lock is released. False when the job has no entry: nothing is sent.
bool stop_job(RunningJobs& jobs, std::string_view job_id);

}  // namespace lumenarch::workers
