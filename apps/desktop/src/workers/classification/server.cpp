/*
 * Launches one llama-server child and hands it over once it answers. launch_server picks a port
 * and a key, ends a server an earlier run left, spawns the child, records it and then polls its
 * health until it is ready, gone, stopped or out of time. The record file is the state shared
 * between runs: it is written after a spawn and removed by kill_and_wait or by the next launch.
 * list_cuda_devices is a separate, short child run whose result can supply the device for a
 * launch.
 */
#include "workers/classification/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <csignal>
#include <sstream>

#include <fmt/format.h>

#include "base/build_kind.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "base/process.hpp"
#include "base/process_supervisor.hpp"
#include "core/classification/pack.hpp"
#include "shell/http.hpp"

namespace lumenarch::workers::classification {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pack = core::classification;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 2s;
// The client's general limit, long enough for a chat request; the health check sets its own.
constexpr auto kRequestTimeout = 300s;
constexpr auto kHealthTimeout = 2s;
constexpr auto kLoadLimit = 120s;
constexpr auto kPollEvery = 250ms;
// The child's mandatory limit: far beyond any run, so only a stuck process
// ever meets it.
constexpr auto kServerRunLimit = std::chrono::hours(24 * 30);
// Bounds both the wait for a server left by an earlier run and the wait in kill_and_wait.
constexpr auto kKillWait = 10s;

AppError text(std::string s) { return AppError::other(std::move(s)); }
// Takes errno as an argument, so callers must read it right after the failing call.
AppError system_text(int err) { return text(IoError::from_errno(err).display()); }

// An error's text without its area prefix.
std::string bare(const AppError& e) { return e.io_error() ? e.io_error()->display() : e.display(); }

// The load limit; a test run may shorten it.
std::chrono::milliseconds load_limit() {
  // Outside a test run the environment variable has no effect.
  if (!base::build_kind::test_run()) return kLoadLimit;
  const char* v = std::getenv("LUMENARCH_TEST_MODEL_LOAD_MS");
  if (!v) return kLoadLimit;
  const std::string_view t(v);
  long long ms = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
  // The whole value must be a positive number: "500" gives 500 ms, while "500ms", "0" and "-5"
  // fall back to 120 s.
  if (ec != std::errc() || end != t.data() + t.size() || ms <= 0) return kLoadLimit;
  return std::chrono::milliseconds(ms);
}

// A port the system considers free now; the listener is closed at once, so
// the server can bind it.
Result<std::uint16_t> free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_text(errno));
  // Owns the descriptor from here on, so every return below closes it.
  base::fs::UniqueFd sock(fd);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the chosen port back into the same
  // struct.
  at.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return fail(system_text(errno));
  socklen_t len = sizeof at;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) return fail(system_text(errno));
  return ntohs(at.sin_port);
}

// The server a run of the program started, recorded in the pack's folder
// until it is ended: a run that died without ending it (its supervisor gone
// too) leaves the record, and the next launch ends that server first.
fs::path record_of(const fs::path& model_dir, const std::string& runtime_dir) {
  // A sibling of the runtime folder: "abc" gives "abc.server", next to the log "abc.log".
  return model_dir / (runtime_dir + ".server");
}

void record_server(const fs::path& record, pid_t pid) {
  // Without an identity nothing is written, because end_left_server could not tell this process
  // from a later one with the same id. A failed write is ignored too, and the launch goes on
  // without a record.
  const auto identity = base::process::process_identity(pid);
  if (!identity) return;
  (void)base::fs::write_atomic(record, fmt::format("{}\n{}\n", pid, *identity));
}

// Holds `record` by reference across its waits, so the caller's path must outlive the coroutine.
asio::awaitable<void> end_left_server(const fs::path& record) {
  // A missing or unreadable record reads as empty text, so both getline calls are skipped or fail
  // and only the removal below runs.
  std::istringstream f(base::fs::read_file(record).value_or(std::string()));
  std::string pid_line, identity;
  if (std::getline(f, pid_line) && std::getline(f, identity)) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(pid_line.data(), pid_line.data() + pid_line.size(), pid);
    // Only the very process recorded: its id alone may name another by now.
    if (ec == std::errc() && end == pid_line.data() + pid_line.size() && pid > 1 &&
        base::process::process_identity(pid) == identity) {
      // The negative id signals the process group and the plain id the process itself, in case it
      // leads no group. The pid > 1 test above matters here: kill(-1) would reach every process
      // the user may signal, and kill(0) the program's own group.
      log::warn(log_targets::kApp, "ending the local model server {} left by an earlier run", pid);
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // The process need not be a child of this one, so its end is seen by its identity changing
      // or vanishing, not by a wait call. After 10 s the launch goes on regardless.
      const auto until = std::chrono::steady_clock::now() + kKillWait;
      while (base::process::process_identity(pid) == identity && std::chrono::steady_clock::now() < until) {
        auto pause = shell::async::sleep(20ms);
        co_await std::move(pause);
      }
    }
  }
  // Removed whether or not it named a live process; the error code keeps a missing file from
  // throwing.
  std::error_code ec;
  fs::remove(record, ec);
}

}  // namespace

// Works on the members throughout, so the value must stay alive and in place until this is awaited
// to its end. Only a failed wait is reported; how the process exited is not.
asio::awaitable<Status> LocalModelServer::kill_and_wait() {
  std::error_code ec;
  if (!record.empty()) fs::remove(record, ec);
  child.kill();
  auto waiting = child.wait(kKillWait);
  auto status = co_await std::move(waiting);
  if (!status) co_return fail(std::move(status).error());
  co_return Status{};
}

asio::awaitable<Result<LocalModelServer>> launch_server(shell::Runtime& rt, fs::path model_dir,
                                                         std::optional<pack::GpuDevice> device, RunStop stop) {
  auto port = free_port();
  if (!port) co_return fail(std::move(port).error());
  // New for each launch; the server gets it as --api-key and the caller reads it from the returned
  // value.
  const std::string key = base::ids::new_uuid_v4();
  auto spec = pack::runtime_spec();
  if (!spec) co_return fail(std::move(spec).error());

  fs::path program;
  if (device) {
    program = model_dir / pack::kCudaFolder / pack::kCudaServer;
  } else {
    // The server the pack's readiness found: bundled, else on PATH. Without
    // one the spawn names the bundled place.
    program = pack::server_program(model_dir).value_or(model_dir / spec->runtime_dir / spec->server_path);
  }
  base::process::Command cmd(program.string());
  if (device) {
    // Split mode none keeps the model on the one listed device, and the image projector is put on
    // the same device.
    cmd.args = {"--device", device->name, "--split-mode", "none", "--n-gpu-layers", "99", "--mmproj-offload",
                "--mmproj-device", device->name};
  } else {
    // No layers and no projector go to a GPU, so this launch runs on the CPU.
    cmd.args = {"--n-gpu-layers", "0", "--no-mmproj-offload"};
  }
  const fs::path log = model_dir / (spec->runtime_dir + ".log");
  // Truncated at each launch, so the log holds the latest server's output only.
  base::fs::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!log_fd) co_return fail(system_text(errno));
  // The host matches the loopback address free_port probed. With one parallel slot a single
  // request has the whole 8192-token context. The loop variable is a copy because elements of an
  // initializer list are const and cannot be moved from.
  for (std::string a : {std::string("-m"), (model_dir / pack::kModelFile).string(), std::string("--mmproj"),
                        (model_dir / pack::kMmprojFile).string(), std::string("--host"), std::string("127.0.0.1"),
                        std::string("--port"), std::to_string(*port), std::string("--api-key"), key,
                        std::string("--ctx-size"), std::string("8192"), std::string("--parallel"), std::string("1"),
                        std::string("--no-webui"), std::string("--jinja"), std::string("--reasoning"),
                        std::string("off")})
    cmd.arg(std::move(a));
  cmd.stdin_mode = base::process::Stdio::Null;
  cmd.stdout_mode = base::process::Stdio::Null;
  cmd.stderr_mode = base::process::Stdio::File;
  // Lent by number only: log_fd must stay open until the child has been started, and is closed
  // right after.
  cmd.stderr_fd = log_fd.get();

  // Named after the spec's runtime folder even for a CUDA launch, so both builds share one record
  // and either launch ends a server left by the other.
  const fs::path record = record_of(model_dir, spec->runtime_dir);
  // Must finish before record_server below, since it deletes the file that call writes.
  auto ending = end_left_server(record);
  co_await std::move(ending);
  auto started = shell::ChildStream::start(rt, std::move(cmd), kServerRunLimit);
  log_fd.reset();
  if (!started) co_return fail(text(fmt::format(fmt::runtime(kServerStartFailed), bare(started.error()))));
  shell::ChildStream child = std::move(*started);
  // Written before the health wait, so a run that dies while the model loads leaves a record too.
  // If the launch fails below, the file stays until the next launch compares the identity and
  // removes it.
  record_server(record, child.pid());

  auto client = net::HttpClient::create(net::ClientOptions{.timeout = kRequestTimeout, .connect_timeout = kConnectTimeout});
  if (!client) co_return fail(text(client.error().message));

  // Built before the server is ready, so that each failing return below drops it and with it the
  // child.
  LocalModelServer server{.child = std::move(child),
                          .base_url = fmt::format("http://127.0.0.1:{}", *port),
                          .api_key = key,
                          .acceleration = pack::acceleration_label(device),
                          .client = std::move(*client),
                          .record = record};
  const auto deadline = std::chrono::steady_clock::now() + load_limit();
  for (;;) {
    if (stop.requested()) co_return fail(text(std::string(kServerStopped)));
    // Empty while the child runs. Checked on each pass, so a server that dies while loading is
    // reported with its exit status at once instead of after the load limit. The inner result
    // fails when the status itself could not be had.
    if (auto exited = server.child.exit_status()) {
      if (!*exited) co_return fail(text(bare(exited->error())));
      co_return fail(text(fmt::format(fmt::runtime(kServerExited), (*exited)->describe())));
    }
    net::HttpRequest health;
    health.url = server.base_url + "/health";
    // Overrides the client's 300 s, which would let one hanging request outlast the whole load
    // limit.
    health.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHealthTimeout);
    health.redirects = net::Redirects::none;
    // Only the status counts; a body without end is cut short.
    health.max_body = 64 * 1024;
    auto asking = shell::http::send(server.client, std::move(health));
    net::HttpResult answer = co_await std::move(asking);
    // Refused, timed out or still loading (a non-2xx answer): ask again.
    if (answer && answer->status >= 200 && answer->status <= 299) co_return std::move(server);
    // Tested after the answer, so at least one request is made and a late success still counts.
    // The limit can be overrun by a pass: a check at 119.9 s, the 250 ms pause and a 2 s timeout
    // end near 122 s.
    if (std::chrono::steady_clock::now() > deadline) co_return fail(text(std::string(kServerLoadTimeout)));
    auto pause = shell::async::sleep(kPollEvery);
    co_await std::move(pause);
  }
}

asio::awaitable<DeviceListing> list_cuda_devices(shell::Runtime& rt, fs::path model_dir, RunStop stop) {
  base::process::Command cmd((model_dir / pack::kCudaFolder / pack::kCudaServer).string(), {"--list-devices"});
  auto listing = wait_unless_stopped(shell::run_child(rt, std::move(cmd), kDeviceListLimit), stop);
  auto out = co_await std::move(listing);
  DeviceListing r;
  // The result has three layers, peeled in order: no value means stopped, an error means the child
  // did not run, and otherwise there is an output to judge.
  if (!out) {
    r.outcome = DeviceListing::Outcome::stopped;
  } else if (!*out) {
    r.outcome = DeviceListing::Outcome::start_failed;
    r.error = bare(out->error());
  } else if ((*out)->timed_out) {
    // Tested before the exit status, so a listing cut off by the limit is not reported as failed.
    r.outcome = DeviceListing::Outcome::timed_out;
  } else if (!(*out)->status.success()) {
    r.outcome = DeviceListing::Outcome::failed;
  } else if (auto device = pack::parse_cuda_device((*out)->stdout_data)) {
    r.outcome = DeviceListing::Outcome::device;
    r.device = std::move(device);
  } else {
    // The listing succeeded but held no device the parser accepts.
    r.outcome = DeviceListing::Outcome::no_cuda;
  }
  co_return r;
}

}  // namespace lumenarch::workers::classification
