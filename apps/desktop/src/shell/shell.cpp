#include "shell/shell.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/vocabulary.hpp"
#include "json/write.hpp"
#include "shell/bridge_wire.hpp"
#include "shell/single_instance.hpp"

namespace lumenarch::shell {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// A line longer than this (a raw payload of several hundred megabytes) is
// refused and the connection closed.
constexpr size_t kMaxLine = 512u << 20;
// A client that stops reading is dropped once this much output waits for it.
constexpr size_t kMaxPending = 256u << 20;

constexpr std::string_view kTarget = log_targets::kShell;

void log_info(const std::string& msg) { log::info(kTarget, "{}", msg); }
void log_warn(const std::string& msg) { log::warn(kTarget, "{}", msg); }

}  // namespace

class Connection;

struct Shell::Impl {
  ShellConfig config;
  ShellHandlers handlers;
  fs::path socket_path;
  int listen_fd = -1;
  ino_t socket_ino = 0;
  dev_t socket_dev = 0;

  asio::io_context main_io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::unique_ptr<local::acceptor> acceptor;
  std::unique_ptr<asio::signal_set> signals;
  // Read and accepted on the main thread; written from any thread.
  std::mutex connections_mutex;
  std::set<std::shared_ptr<Connection>> connections;

  StateRegistry registry;
  AssetScope scope;
  std::optional<Platform> platform;
  std::unique_ptr<Runtime> runtime;
  std::atomic<bool> restart_requested{false};
  std::thread::id main_thread;
  Shell* self = nullptr;

  void accept_next();
  // Closes the listening socket and removes its file, unless another
  // instance has replaced it meanwhile.
  void release_socket();
  void on_line(const std::shared_ptr<Connection>& conn, std::string_view line);
  void remove(const std::shared_ptr<Connection>& conn);
};

// One bridge client. Input is read and dispatched on the main thread.
// Output (answers, events) is written by whichever thread produces it: the
// line goes straight to the socket when nothing is queued, so an answer
// costs no trip through the main loop; what the socket does not take at
// once is queued and written by the main loop in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Shell::Impl& shell, local::socket sock) : shell_(shell), sock_(std::move(sock)) {}

  void start() { read_more(); }

  // Any thread.
  void send(std::string_view line) {
    std::unique_lock lock(out_mutex_);
    if (closed_) return;
    if (!writing_) {
      size_t off = 0;
      while (off < line.size()) {
        ssize_t n = ::send(sock_.native_handle(), line.data() + off, line.size() - off,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          off += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          lock.unlock();
          close_later();
          return;
        }
      }
      if (off == line.size()) return;
      pending_.append(line.substr(off));
      writing_ = true;
      asio::post(shell_.main_io, [self = shared_from_this()] { self->flush(); });
      return;
    }
    if (pending_.size() + line.size() > kMaxPending) {
      lock.unlock();
      log_warn("bridge client stopped reading; dropping it");
      close_later();
      return;
    }
    pending_.append(line);
  }

  // Any thread.
  void request_started() { in_flight_.fetch_add(1); }
  void request_finished() {
    if (in_flight_.fetch_sub(1) == 1 && eof_.load())
      asio::post(shell_.main_io, [self = shared_from_this()] { self->maybe_close_after_eof(); });
  }

  // Main thread.
  void close() {
    {
      std::lock_guard lock(out_mutex_);
      if (closed_) return;
      closed_ = true;
      boost::system::error_code ec;
      sock_.close(ec);
    }
    shell_.remove(shared_from_this());
  }

 private:
  void close_later() {
    asio::post(shell_.main_io, [self = shared_from_this()] { self->close(); });
  }

  void read_more() {
    auto self = shared_from_this();
    sock_.async_read_some(asio::buffer(chunk_), [this, self](boost::system::error_code ec, size_t n) {
      if (ec) {
        eof_ = true;
        maybe_close_after_eof();
        return;
      }
      in_.append(chunk_.data(), n);
      size_t start = 0;
      for (;;) {
        size_t nl = in_.find('\n', scan_);
        if (nl == std::string::npos) break;
        std::string_view line(in_.data() + start, nl - start);
        scan_ = start = nl + 1;
        shell_.on_line(self, line);
      }
      in_.erase(0, start);
      scan_ = in_.size();
      if (in_.size() > kMaxLine) {
        send(wire::reply_line("null", wire::err_body("invalid bridge message: line too long")));
        eof_ = true;
        maybe_close_after_eof();
        return;
      }
      read_more();
    });
  }

  // Main thread: writes what the socket did not take at once.
  void flush() {
    {
      std::lock_guard lock(out_mutex_);
      if (closed_) return;
      inflight_.swap(pending_);
      pending_.clear();
    }
    auto self = shared_from_this();
    asio::async_write(sock_, asio::buffer(inflight_), [this, self](boost::system::error_code ec, size_t) {
      inflight_.clear();
      if (ec) {
        close();
        return;
      }
      bool more;
      {
        std::lock_guard lock(out_mutex_);
        more = !pending_.empty();
        if (!more) writing_ = false;
      }
      if (more) flush();
      else maybe_close_after_eof();
    });
  }

  // A client that has finished sending keeps its connection until every
  // answer it is owed has been written.
  void maybe_close_after_eof() {
    if (!eof_ || in_flight_.load() != 0) return;
    {
      std::lock_guard lock(out_mutex_);
      if (writing_) return;
    }
    close();
  }

  Shell::Impl& shell_;
  local::socket sock_;
  std::array<char, 65536> chunk_{};
  std::string in_;
  size_t scan_ = 0;
  std::atomic<bool> eof_{false};
  std::atomic<size_t> in_flight_{0};

  std::mutex out_mutex_;
  std::string pending_;
  std::string inflight_;  // main thread, while writing_
  bool writing_ = false;
  bool closed_ = false;
};

namespace {

class BridgeReply final : public ReplyTarget {
 public:
  BridgeReply(std::shared_ptr<Connection> conn, std::string id) : conn_(std::move(conn)), id_(std::move(id)) {}

  ~BridgeReply() override {
    if (!answered_) conn_->request_finished();
  }

  void deliver(std::string body) override {
    answered_ = true;
    conn_->send(wire::reply_line(id_, body));
    conn_->request_finished();
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string id_;
  bool answered_ = false;
};

}  // namespace

void Shell::Impl::release_socket() {
  if (acceptor) {
    boost::system::error_code ec;
    acceptor->close(ec);
  } else if (listen_fd >= 0) {
    ::close(listen_fd);
  }
  listen_fd = -1;
  struct stat st{};
  if (::stat(socket_path.c_str(), &st) == 0 && st.st_ino == socket_ino && st.st_dev == socket_dev)
    ::unlink(socket_path.c_str());
}

void Shell::Impl::remove(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(connections_mutex);
  connections.erase(conn);
}

void Shell::Impl::accept_next() {
  acceptor->async_accept([this](boost::system::error_code ec, local::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // Mode 0600 keeps other users out; the peer check is the second lock.
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          cred.uid != ::geteuid()) {
        log_warn(fmt::format("refused a bridge client of another user (uid {})", cred.uid));
      } else {
        auto conn = std::make_shared<Connection>(*this, std::move(sock));
        {
          std::lock_guard lock(connections_mutex);
          connections.insert(conn);
        }
        conn->start();
      }
    } else {
      log_warn(fmt::format("bridge accept failed: {}", ec.message()));
    }
    accept_next();
  });
}

void Shell::Impl::on_line(const std::shared_ptr<Connection>& conn, std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  wire::Message msg = wire::parse_line(line);
  if (auto* bad = std::get_if<wire::Invalid>(&msg)) {
    conn->send(wire::reply_line(bad->id, wire::err_body(bad->message)));
    return;
  }
  if (auto* second = std::get_if<wire::SecondInstance>(&msg)) {
    if (handlers.second_instance) handlers.second_instance(*self, std::move(second->args), std::move(second->cwd));
    return;
  }
  auto& c = std::get<wire::Call>(msg);
  conn->request_started();
  CommandCall call;
  call.cmd = std::move(c.cmd);
  call.args = std::move(c.args);
  call.bytes = std::move(c.bytes);
  call.window = std::move(c.window);
  call.webview = std::move(c.webview);
  call.reply = Reply(std::make_shared<BridgeReply>(conn, std::move(c.id)));
  call.app = self;
  bool handled = handlers.invoke && handlers.invoke(std::move(call));
  if (!handled) call.reply.err(fmt::format("Command {} not found", call.cmd));
}

Result<fs::path> app_data_dir_for(const std::string& identifier) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail(AppError::other("应用数据目录不可用: HOME is not set"));
  return fs::path(home) / "Library" / "Application Support" / identifier;
}

Result<fs::path> default_socket_path(const std::string& identifier) {
  const char* env = std::getenv("LUMENARCH_BRIDGE_SOCKET");
  if (env && *env) return fs::path(env);
  TRY_ASSIGN(fs::path dir, app_data_dir_for(identifier));
  return dir / "bridge.sock";
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

Shell::~Shell() {
  // The platform's webviews read their browsers on the runtime: they end
  // while it still exists, once its threads are stopped.
  if (impl_->runtime) impl_->runtime->shutdown(std::chrono::seconds(5));
  impl_->platform.reset();
  impl_->runtime.reset();
  if (impl_->listen_fd >= 0 && !impl_->acceptor) ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
}

Result<std::unique_ptr<Shell>> Shell::build(ShellConfig config, ShellHandlers handlers) {
  auto impl = std::make_unique<Impl>();
  for (const std::string& pattern : config.asset_scope) {
    // Only the app data folder's form is known; anything else is a fault of
    // the built-in configuration, not of the user.
    if (pattern != "$APPDATA/**") return fail(AppError::other("unsupported asset scope pattern: " + pattern));
    TRY_ASSIGN(fs::path data, app_data_dir_for(config.identity.identifier));
    TRY(impl->scope.allow_directory(data));
  }
  impl->socket_path = config.socket_path;
  if (impl->socket_path.empty()) {
    TRY_ASSIGN(impl->socket_path, default_socket_path(config.identity.identifier));
  }
  std::string handover = wire::second_instance_line(config.args, config.cwd);
  TRY_ASSIGN(SocketClaim claim, claim_bridge_socket(impl->socket_path, handover));
  if (claim.handed_over()) return std::unique_ptr<Shell>{};
  impl->listen_fd = claim.listen_fd;
  struct stat st{};
  if (::stat(impl->socket_path.c_str(), &st) == 0) {
    impl->socket_ino = st.st_ino;
    impl->socket_dev = st.st_dev;
  }

  impl->platform = std::move(config.platform);
  if (!impl->platform) {
    TRY_ASSIGN(fs::path data, app_data_dir_for(config.identity.identifier));
    impl->platform = Platform::system(config.identity.identifier, data);
  }
  for (const WindowConfig& w : config.windows)
    if (w.create) TRY(impl->platform->windows().create(w));
  unsigned blocking = config.blocking_threads;
  if (blocking == 0) blocking = std::max(4u, std::thread::hardware_concurrency());
  impl->runtime = std::make_unique<Runtime>(config.worker_threads, blocking);
  impl->config = std::move(config);
  impl->handlers = std::move(handlers);
  impl->main_thread = std::this_thread::get_id();
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

const fs::path& Shell::socket_path() const { return impl_->socket_path; }
StateRegistry& Shell::state() { return impl_->registry; }
AssetScope& Shell::asset_scope() { return impl_->scope; }
Platform& Shell::platform() { return *impl_->platform; }
Runtime& Shell::runtime() { return *impl_->runtime; }
Result<fs::path> Shell::app_data_dir() const { return app_data_dir_for(impl_->config.identity.identifier); }
const AppIdentity& Shell::identity() const { return impl_->config.identity; }
const std::vector<WindowConfig>& Shell::windows() const { return impl_->config.windows; }
const std::vector<std::string>& Shell::launch_args() const { return impl_->config.args; }

void Shell::emit(std::string_view event, const json::Value& payload) {
  emit_json(event, json::to_string(payload));
}

void Shell::emit_json(std::string_view event, std::string_view payload_json) {
  broadcast(wire::event_line_json(event, payload_json));
}

void Shell::emit_to_json(std::string_view window, std::string_view event, std::string_view payload_json) {
  broadcast(wire::event_line_json(event, payload_json, window));
}

void Shell::broadcast(std::string_view line) {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(impl_->connections_mutex);
    conns.assign(impl_->connections.begin(), impl_->connections.end());
  }
  for (auto& c : conns) c->send(line);
}

void Shell::post_main(std::move_only_function<void()> task) {
  asio::post(impl_->main_io, std::move(task));
}

void Shell::quit() {
  asio::post(impl_->main_io, [impl = impl_.get()] {
    impl->guard.reset();
    impl->main_io.stop();
  });
}

void Shell::restart() {
  impl_->restart_requested = true;
  quit();
  if (std::this_thread::get_id() == impl_->main_thread) return;
  // The process image is replaced by the main thread; this thread never
  // resumes.
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  cv.wait(lock, [] { return false; });
}

namespace {

[[noreturn]] void relaunch(const std::vector<std::string>& args) {
  // Children would outlive the image that started them.
  base::process::kill_all_groups();
  std::fflush(nullptr);
  ::close_range(3, ~0u, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  int err = errno;
  std::fprintf(stderr, "failed to restart the application: %s (os error %d)\n", std::strerror(err), err);
  std::_Exit(0);
}

}  // namespace

int Shell::run() {
  Impl& s = *impl_;
  s.guard.emplace(asio::make_work_guard(s.main_io));
  // Installed before setup, so a termination request during setup still
  // ends the program the ordered way once the loop runs.
  s.signals = std::make_unique<asio::signal_set>(s.main_io, SIGINT, SIGTERM);
  s.signals->async_wait([this](boost::system::error_code ec, int) {
    if (!ec) quit();
  });

  if (s.handlers.setup) {
    Status st = s.handlers.setup(*this);
    if (!st) {
      std::string msg = "Failed to setup app: " + st.error().display();
      log::error(kTarget, "{}", msg);
      std::fprintf(stderr, "%s\n", msg.c_str());
      s.release_socket();
      return 1;
    }
  }

  s.acceptor = std::make_unique<local::acceptor>(s.main_io, local(), s.listen_fd);
  s.accept_next();
  log_info(fmt::format("bridge listening on {}", s.socket_path.string()));

  s.main_io.run();

  if (s.restart_requested) relaunch(s.config.args);
  // The loop no longer reads calls; the listener and its file go before the
  // caller winds the runtime down.
  s.release_socket();
  return 0;
}

}  // namespace lumenarch::shell
