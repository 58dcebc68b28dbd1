#pragma once
// Bringing the model pack onto disk: one pinned file at a time, unpacking an
// archive with tar, the NVIDIA probe and the installation sequence a run
// carries out. Every wait is raced against the run's stop signal and the
// stop flag is read between steps, so a stop ends the current step at once.
//
//   auto signal = classifier.begin_run();
//   RunStop stop{classifier, signal};
//   Status s = co_await install_pack(rt, classifier.model_dir(), stop,
//                                    component_progress(app, classifier));

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "core/classification/pack.hpp"
#include "workers/classification/classifier.hpp"

namespace lumenarch::shell {
class App;
class Runtime;
}  // namespace lumenarch::shell

namespace lumenarch::workers::classification {

inline constexpr std::string_view kDownloadStopped = "已停止下载";
inline constexpr std::string_view kWaitStopped = "已停止本地分类任务";
inline constexpr std::string_view kSizeMismatch = "下载文件大小与固定版本不符";
inline constexpr std::string_view kTransferMismatch = "下载文件校验失败，请重试安装";
inline constexpr std::string_view kExtractFailed = "运行时解压失败，请检查磁盘空间后重试";
inline constexpr std::string_view kCudaMessage = "正在补充 NVIDIA GPU 加速组件（约 645 MB）";

// Told (file name, bytes done, bytes total) as a transfer goes; called from
// the HTTP client's thread, so it must be quick.
using ProgressSink = std::function<void(std::string_view name, std::uint64_t done, std::uint64_t total)>;

// Into the status with a message per file; the phase stays as the run set it.
ProgressSink component_progress(shell::App& app, LocalClassifier& classifier);
// Into the status as the CUDA supplement of an installed pack.
ProgressSink cuda_progress(shell::App& app, LocalClassifier& classifier);

// What a run's steps watch: the shared flag, and the run's signal (from
// LocalClassifier::begin_run) that ends a wait as soon as a stop is asked.
struct RunStop {
  LocalClassifier& classifier;
  shell::async::StopReceiver& signal;
  bool requested() const { return classifier.stop_requested(); }
};

// Brings `pin` into `folder` under its name: a present file that matches is
// kept without a request; otherwise it is fetched from its first byte into
// "<name>.part", hashed as it streams, and renamed into place only when size
// and digest agree. A pin without a usable digest is refused.
boost::asio::awaitable<Status> download_component(shell::Runtime& rt, std::filesystem::path folder,
                                                  core::classification::PinnedFile pin, RunStop stop,
                                                  ProgressSink sink);

// Unpacks base/archive into base/dir with tar; base/dir/program must be an
// executable file afterwards.
boost::asio::awaitable<Status> extract_archive(shell::Runtime& rt, std::filesystem::path base, std::string archive,
                                               std::string dir, std::string program, RunStop stop);

// An NVIDIA GPU answers nvidia-smi; every problem counts as none.
boost::asio::awaitable<bool> detect_nvidia_gpu(shell::Runtime& rt, RunStop stop);

boost::asio::awaitable<Status> install_cuda_runtime(shell::Runtime& rt, std::filesystem::path folder, RunStop stop,
                                                    ProgressSink sink);

// install_cuda_runtime for an installed pack before a run, reported through
// cuda_progress.
boost::asio::awaitable<Status> supplement_cuda_runtime(shell::App& app, LocalClassifier& classifier,
                                                       shell::async::StopReceiver& signal);

// The whole installation. The server program is looked up first and every
// pin is checked before anything is transferred.
boost::asio::awaitable<Status> install_pack(shell::Runtime& rt, std::filesystem::path folder, RunStop stop,
                                            ProgressSink sink);

}  // namespace lumenarch::workers::classification
