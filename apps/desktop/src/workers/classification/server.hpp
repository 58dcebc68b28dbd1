#pragma once
// The local model server of a run: llama-server started on a free loopback
// port with a fresh key, ready once its health check answers, and killed
// when the value is dropped. Also the CUDA device listing the worker asks
// before a launch, and the stop-aware wait around it.
//
//   auto listing = list_cuda_devices(rt, classifier.model_dir(), stop);
//   DeviceListing found = co_await std::move(listing);
//   auto launching = launch_server(rt, classifier.model_dir(), found.device, stop);
//   Result<LocalModelServer> server = co_await std::move(launching);

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "core/classification/chat.hpp"
#include "net/http_client.hpp"
#include "shell/async.hpp"
#include "shell/child_wait.hpp"
#include "workers/classification/pack.hpp"

namespace lumenarch::shell {
class Runtime;
}

namespace lumenarch::workers::classification {

inline constexpr std::string_view kServerStopped = "已停止分类";
inline constexpr std::string_view kServerLoadTimeout = "本地模型加载超时";
// {} is the system's error text.
inline constexpr std::string_view kServerStartFailed = "本地模型启动失败：{}";
// {} is the exit status.
inline constexpr std::string_view kServerExited = "本地模型进程退出（{}），请重新安装或检查可用内存";

// The launched server. Dropping it kills the process (reaped in the
// background); the client goes with the last copy.
struct LocalModelServer {
  shell::ChildStream child;
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::string api_key;   // sent as a bearer token on every chat request
  std::string acceleration;
  net::HttpClient client;
  std::filesystem::path record;  // says which process runs, until it is ended

  // Kills the process and waits (bounded) for its end.
  boost::asio::awaitable<Status> kill_and_wait();
};

// Starts llama-server from the pack (the CUDA build with a device) and
// waits up to 120 s for a successful GET /health, reading the stop flag once
// per pass. Every failure after the spawn kills the process again.
boost::asio::awaitable<Result<LocalModelServer>> launch_server(shell::Runtime& rt, std::filesystem::path model_dir,
                                                                std::optional<core::classification::GpuDevice> device,
                                                                RunStop stop);

// `work` (already limited in time) unless the stop comes first: none when
// the flag was set at the start or a stop ended the wait; `work` is then
// abandoned.
template <class T>
boost::asio::awaitable<std::optional<T>> wait_unless_stopped(boost::asio::awaitable<T> work, RunStop stop) {
  if (stop.requested()) co_return std::nullopt;
  auto raced = co_await shell::async::race(std::move(work), stop.signal);
  if (raced.index() == 1 || stop.requested()) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// What the CUDA server's --list-devices gave.
struct DeviceListing {
  enum class Outcome { device, stopped, start_failed, timed_out, failed, no_cuda };
  Outcome outcome = Outcome::no_cuda;
  std::optional<core::classification::GpuDevice> device;  // with Outcome::device
  std::string error;                                      // with Outcome::start_failed
};

inline constexpr std::chrono::seconds kDeviceListLimit{20};

// Runs runtime-cuda/llama-server.exe --list-devices within 20 s, abandoned
// on a stop.
boost::asio::awaitable<DeviceListing> list_cuda_devices(shell::Runtime& rt, std::filesystem::path model_dir,
                                                        RunStop stop);

}  // namespace lumenarch::workers::classification
