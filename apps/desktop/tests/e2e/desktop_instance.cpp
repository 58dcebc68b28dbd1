/*
 * Launches the desktop program as a child process with its own home and bridge socket, and talks
 * to it over that socket. The constructor forks the program and leaves its stdout to a reader
 * thread, which collects the text and reaps the child once the output ends. Text, exit flag and
 * status are shared under one mutex, and the waiting calls sleep until the thread signals a
 * change. The client connects once, without retrying, so the socket must already be accepting; it
 * then exchanges one JSON object per line and matches answers to requests by id.
 */
#include "e2e/desktop_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace lumenarch::e2e {

DesktopInstance::DesktopInstance(std::filesystem::path home, std::filesystem::path socket,
                                 std::vector<std::string> extra_args, std::vector<std::string> extra_env) {
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of other programs started from here; a stray copy of
  // the write end would delay the end of output. The child's dup2 copy on stdout does not carry
  // the flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (kv.rfind("HOME=", 0) == 0 || kv.rfind("LUMENARCH_BRIDGE_SOCKET=", 0) == 0 ||
        kv.rfind("NO_COLOR=", 0) == 0 || kv.rfind("SPDLOG_LEVEL=", 0) == 0)
      continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("LUMENARCH_BRIDGE_SOCKET=" + socket.string());
  env.push_back("NO_COLOR=1");
  // The key includes the equals sign, so "A=1" replaces "A=" but leaves "AB=2" alone. Each entry
  // needs one: without it the key is empty and matches the whole environment. These entries come
  // last and can override even HOME.
  for (auto& e : extra_env) {
    std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& kv) { return kv.rfind(key, 0) == 0; });
    env.push_back(e);
  }
  std::vector<std::string> args{LUMENARCH_DESKTOP_BIN};
  args.insert(args.end(), extra_args.begin(), extra_args.end());

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipefd[1], 1);
    ::setpgid(0, 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // The parent's write end has to be closed by now, or the reader would never see the end of
  // output. The thread owns the read end and closes it.
  reader_ = std::thread([this, fd = pipefd[0]] { read_loop(fd); });
}

// Asks politely first, then kills the whole process group, since a helper that inherited stdout
// would keep the reader, and so the join, waiting.
DesktopInstance::~DesktopInstance() {
  if (pid_ > 0) {
    if (!wait_exit(0ms)) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(5s)) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        wait_exit(5s);
      }
    }
  }
  if (reader_.joinable()) reader_.join();
}

void DesktopInstance::read_loop(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The lock is taken only after the blocking read, so callers can look at the output while the
    // program is silent.
    std::lock_guard lock(mutex_);
    out_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  // Output closes when the process (and whatever inherited stdout) is gone.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  std::lock_guard lock(mutex_);
  // Set after the last output is stored and the child is reaped, so whoever sees the flag has the
  // complete text and a valid status.
  exited_ = true;
  status_ = status;
  cv_.notify_all();
}

static int count_in(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

bool DesktopInstance::wait_for_output(const std::string& needle, int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // An exit also ends the wait, so the count is checked again to tell success from a program that
  // died early.
  return cv_.wait_for(lock, timeout, [&] { return count_in(out_, needle) >= count || exited_; }) &&
         count_in(out_, needle) >= count;
}

int DesktopInstance::count_output(const std::string& needle) const {
  std::lock_guard lock(mutex_);
  return count_in(out_, needle);
}

std::string DesktopInstance::output() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::optional<int> DesktopInstance::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return exited_; })) return std::nullopt;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // Follows the shell's convention for signals: SIGTERM, 15, gives 143.
  return 128 + WTERMSIG(status_);
}

static int connect_to(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the zeroed field holds, so the path stays terminated; a
  // longer one is cut short.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool wait_until_connectable(const std::filesystem::path& socket, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int fd = connect_to(socket);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

BridgeClient::BridgeClient(const std::filesystem::path& socket) : fd_(connect_to(socket)) {}

BridgeClient::~BridgeClient() {
  if (fd_ >= 0) ::close(fd_);
}

void BridgeClient::send_line(const std::string& line) {
  std::string data = line + "\n";
  size_t off = 0;
  while (off < data.size()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Closes only the sending side, so answers can still be read.
void BridgeClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

// Bytes after the newline stay buffered for the next call: "a\nb" returns a and keeps b. A
// timeout, a closed connection and an error all give nullopt.
std::optional<std::string> BridgeClient::read_line(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buf_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> BridgeClient::call(const std::string& cmd, const std::string& args_json) {
  int id = next_id_++;
  std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  send_line(prefix + "\"cmd\":\"" + cmd + "\",\"args\":" + args_json + "}");
  for (;;) {
    auto line = read_line();
    if (!line) return std::nullopt;
    // The comma in the prefix keeps id 1 from matching id 12. Other lines read meanwhile are
    // discarded, and the timeout applies to each line rather than to the whole call.
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

}  // namespace lumenarch::e2e
