#pragma once
// Follows a Dreamina task whose submit id is known to its end: queries the
// tool for its results, files them and writes the job's end. Video runs are
// registered under the job's id so that they can be stopped; image runs end
// after their bounded query loop.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "workers/recovery_support.hpp"

namespace lumenarch::shell::async {
class Permit;
}

namespace lumenarch::workers {

class RunnerRegistration;

inline constexpr std::string_view kDreaminaStopMessage = "已停止本地查询；即梦远端任务可能仍在运行，可取回视频";

// One tool run of any recovery at a time, in arrival order. Held for each
// run of the tool and free during the pauses between them, so a long video
// poll lets other retrievals through.
shell::async::Permit& dreamina_query_permit();

// Whether a failed image query means the remote task may still finish.
bool still_pending(std::string_view error_text);

boost::asio::awaitable<void> run_dreamina_recovery(JobPtr job, RecoveryContext cx, std::string provider_session);
// `stop` is the run's registration, or none for a run that cannot be stopped.
boost::asio::awaitable<void> recover_dreamina_job(JobPtr job, RunnerRegistration* stop, RecoveryContext cx,
                                                  std::string provider_session);

// Starts run_dreamina_recovery detached; false when the runtime no longer
// takes tasks.
bool start_dreamina_recovery(GenJob job, RecoveryContext cx, std::string provider_session);

}  // namespace lumenarch::workers
