#pragma once
// Follows a cloud job whose remote job already exists to its end: polls it,
// files what it produced and writes the job's end into the task queue. The
// run is registered under the job's id, so a cancel or a later run for the
// same job stops it.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "workers/recovery_support.hpp"

namespace lumenarch::workers {

inline constexpr std::string_view kCloudStopMessage = "已停止等待，可按原任务取回视频";
inline constexpr std::string_view kNoCloud = "当前构建未配置 Lumenarch Cloud";

// `provider_session` is the remote job id.
boost::asio::awaitable<void> recover_cloud_job(JobPtr job, RecoveryContext cx, std::string provider_session);

// Starts it detached on the runtime; false when the runtime no longer
// takes tasks.
bool start_cloud_recovery(GenJob job, RecoveryContext cx, std::string provider_session);

}  // namespace lumenarch::workers
