#include "base/process.hpp"
#include "base/process_supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/path_search.hpp"

extern char** environ;

namespace lumenarch::base::process {

using fs::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kDefaultPath[] = "/bin:/usr/bin";  // execvp's search path without PATH
// How long run() keeps reading after the kill at a time-out before it gives up
// on pipes held open by a process that left the group.
constexpr auto kAfterKillGrace = std::chrono::seconds(2);

AppError io_error(int err) { return AppError::io_errno(err); }

std::string_view env_key(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  if (!cmd.clear_env)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [key, value] : cmd.env) {
    std::erase_if(env, [&](const std::string& entry) { return env_key(entry) == key; });
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& entry : env)
    if (env_key(entry) == key && entry.size() > key.size()) return entry.substr(key.size() + 1);
  for (const auto& entry : env)
    if (entry == key) return std::string();
  return std::nullopt;
}

Status set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(io_error(errno));
  return {};
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(io_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The process groups of children not reaped yet. A leader is reaped only
// under the lock, so a recorded id always still names that group.
// A child is started and recorded under the lock, so kill_all_groups never
// runs between the two; once spawning ended, no child starts.
struct GroupRegistry {
  std::mutex mutex;
  std::set<pid_t> groups;
  bool ended = false;
  int supervisor = -1;  // the write end of the supervisor's pipe

  // Under `mutex`. A full pipe loses the line rather than blocking a spawn.
  void tell_supervisor(char op, pid_t group) {
    if (supervisor < 0) return;
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%c%d\n", op, static_cast<int>(group));
    if (write_to_pipe(supervisor, line, static_cast<std::size_t>(n)) < 0 && errno == EPIPE) {
      ::close(supervisor);
      supervisor = -1;
    }
  }
  void add(pid_t group) {
    groups.insert(group);
    tell_supervisor('+', group);
  }
  void remove(pid_t group) {
    if (groups.erase(group)) tell_supervisor('-', group);
  }
};

GroupRegistry& registry() {
  static auto* r = new GroupRegistry;  // never destroyed: children may be reaped during exit
  return *r;
}

ExitStatus status_from_wait(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
  return s;
}

}  // namespace

void kill_all_groups() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (pid_t g : r.groups) ::kill(-g, SIGKILL);
}

void end_spawning() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.ended = true;
  for (pid_t g : r.groups) ::kill(-g, SIGKILL);
}

std::vector<pid_t> live_groups() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return {r.groups.begin(), r.groups.end()};
}

namespace {

// The supervisor: records the groups it is told of, and when the pipe ends
// (the program ended, however it ended) kills those still recorded.
[[noreturn]] void supervise(int pipe_fd) {
  ::setsid();  // neither the terminal's signals nor a kill of our group reach it
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_IGN);
  const int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
  ::dup2(pipe_fd, 3);
  ::close_range(4, ~0u, 0);
  std::set<pid_t> groups;
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(3, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const pid_t g = static_cast<pid_t>(std::atoi(pending.c_str() + 1));
      if (g > 0 && pending[0] == '+') groups.insert(g);
      if (g > 0 && pending[0] == '-') groups.erase(g);
      pending.erase(0, end + 1);
    }
  }
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  ::_exit(0);
}

}  // namespace

std::optional<std::string> process_identity(pid_t pid) {
  std::istringstream stat(fs::read_file("/proc/" + std::to_string(pid) + "/stat").value_or(std::string()));
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The name in parentheses may hold anything; the fields follow the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 3 && (field == "Z" || field == "X")) {
      return std::nullopt;  // ended, not reaped yet
    } else if (i == 22) {
      std::istringstream boot(fs::read_file("/proc/sys/kernel/random/boot_id").value_or(std::string()));
      std::string boot_id;
      std::getline(boot, boot_id);
      return boot_id + " " + field;
    }
  return std::nullopt;
}

void supervise_children() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.supervisor >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t middle = ::fork();
  if (middle == 0) {
    // Started twice over, so that the supervisor is nobody's child here and
    // no wait of this process can take it.
    ::close(fds[1]);
    if (::fork() == 0) supervise(fds[0]);
    ::_exit(0);
  }
  ::close(fds[0]);
  if (middle < 0) {
    ::close(fds[1]);
    return;
  }
  int ws = 0;
  while (::waitpid(middle, &ws, 0) < 0 && errno == EINTR) {
  }
  // Non-blocking: a supervisor that stopped reading never stalls a spawn.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  r.supervisor = fds[1];
}

ssize_t write_to_pipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  const ssize_t n = ::write(fd, data, len);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return n;
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* abbrev = sigabbrev_np(*signal);
    if (abbrev) return fmt::format("signal: {} (SIG{})", *signal, abbrev);
    return fmt::format("signal: {}", *signal);
  }
  return "unknown status";
}

std::optional<std::string> resolve_program(const std::string& program,
                                           const std::optional<std::string>& path_value) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (program.front() == '/') return program;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return (cwd / program).string();
  }
  const auto found = path_search::find_in_path(path_value ? *path_value : kDefaultPath, program,
                                               path_search::EmptyEntry::WorkingFolder,
                                               path_search::Match::Executable);
  if (!found) return std::nullopt;
  return found->string();
}

struct Child::State {
  pid_t pid = -1;
  bool reaped = false;
  bool exited = false;  // the leader has ended (maybe not reaped yet)
  std::optional<ExitStatus> status;
  UniqueFd in, out, err, pidfd;
  std::string stdin_data;
  std::size_t stdin_off = 0;
  std::string out_buf, err_buf;

  ~State() {
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      in.reset();
      out.reset();
      err.reset();
      (void)reap();
    }
  }

  bool outputs_open() const { return static_cast<bool>(out) || static_cast<bool>(err); }

  // Reads what a pipe holds; closes it at end of file.
  Status drain(UniqueFd& fd, std::string& buf) {
    char chunk[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        fd.reset();
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {};
      const int e = errno;
      fd.reset();
      return fail(io_error(e));
    }
  }

  void feed_stdin() {
    while (in && stdin_off < stdin_data.size()) {
      const ssize_t n = write_to_pipe(in.get(), stdin_data.data() + stdin_off,
                                         stdin_data.size() - stdin_off);
      if (n > 0) {
        stdin_off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // The child closed its input (EPIPE) or the pipe failed: it takes no more.
      in.reset();
      return;
    }
    if (in && stdin_off >= stdin_data.size()) in.reset();
  }

  // Has the leader ended? Leaves it unreaped so its process group id stays reserved.
  bool check_exited() {
    if (exited) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid) exited = true;
    } else if (errno == ECHILD) {
      // Someone else reaped it (SIGCHLD ignored process-wide); reap() reports that.
      exited = true;
    }
    return exited;
  }

  Result<ExitStatus> reap() {
    if (reaped) return *status;
    // Wait for the end outside the lock; the reap itself is then immediate.
    siginfo_t info{};
    while (!exited && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) break;  // reaped elsewhere; waitpid says so below
      return fail(io_error(errno));
    }
    int ws = 0;
    pid_t r;
    int err = 0;
    {
      auto& groups = registry();
      std::lock_guard lock(groups.mutex);
      while ((r = ::waitpid(pid, &ws, 0)) < 0 && errno == EINTR) {
      }
      if (r < 0) err = errno;
      groups.remove(pid);
    }
    if (r < 0) return fail(io_error(err));
    reaped = true;
    exited = true;
    status = status_from_wait(ws);
    return *status;
  }

  // Reaps the child if it has ended; false while it runs.
  Result<bool> try_reap() {
    if (reaped) return true;
    int ws = 0;
    pid_t r;
    int err = 0;
    {
      auto& groups = registry();
      std::lock_guard lock(groups.mutex);
      r = ::waitpid(pid, &ws, WNOHANG);
      if (r < 0) err = errno;
      if (r != 0) groups.remove(pid);
    }
    if (r < 0) return fail(io_error(err));
    if (r == 0) return false;
    reaped = true;
    exited = true;
    status = status_from_wait(ws);
    return true;
  }

  // One round: waits up to `timeout` (negative: no limit) for pipe activity or
  // the leader's exit, then moves the data.
  Status pump(int timeout_ms) {
    feed_stdin();
    pollfd fds[4];
    int n = 0;
    int in_i = -1, out_i = -1, err_i = -1, pid_i = -1;
    if (in) { in_i = n; fds[n++] = {in.get(), POLLOUT, 0}; }
    if (out) { out_i = n; fds[n++] = {out.get(), POLLIN, 0}; }
    if (err) { err_i = n; fds[n++] = {err.get(), POLLIN, 0}; }
    const bool watch_exit = !exited && !reaped;
    if (watch_exit && pidfd) { pid_i = n; fds[n++] = {pidfd.get(), POLLIN, 0}; }
    // Without a process descriptor the exit is noticed by looking every 10 ms.
    if (watch_exit && !pidfd && (timeout_ms < 0 || timeout_ms > 10)) timeout_ms = 10;
    if (n == 0) {
      if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);
      return {};
    }
    const int r = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (r < 0) {
      if (errno == EINTR) return {};
      return fail(io_error(errno));
    }
    if (in_i >= 0 && fds[in_i].revents) feed_stdin();
    if (out_i >= 0 && fds[out_i].revents) TRY(drain(out, out_buf));
    if (err_i >= 0 && fds[err_i].revents) TRY(drain(err, err_buf));
    (void)pid_i;
    return {};
  }
};

Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Result<Child> Child::spawn(const Command& cmd) {
  const std::vector<std::string> env = child_environment(cmd);
  bool path_changed = cmd.clear_env;
  for (const auto& kv : cmd.env) path_changed = path_changed || kv.first == "PATH";
  std::optional<std::string> search_path;
  if (path_changed) {
    search_path = env_value(env, "PATH");
  } else if (const char* p = std::getenv("PATH")) {
    search_path = p;
  }
  const auto program = resolve_program(cmd.program, search_path);
  if (!program) return fail(io_error(ENOENT));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  auto state = std::make_unique<State>();
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  // Child ends of the pipes; closed in this process once the child has them.
  UniqueFd child_in, child_out, child_err;
  const bool stdin_piped = cmd.stdin_data.has_value() || cmd.stdin_mode == Stdio::Pipe;
  if (stdin_piped) {
    TRY_ASSIGN(Pipe p, make_pipe());
    child_in = std::move(p.read);
    state->in = std::move(p.write);
    state->stdin_data = cmd.stdin_data.value_or(std::string());
    posix_spawn_file_actions_adddup2(&fa, child_in.get(), 0);
  } else if (cmd.stdin_mode == Stdio::Null) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  auto setup_output = [&](Stdio mode, int file, int target, UniqueFd& child_end, UniqueFd& parent_end) -> Status {
    if (mode == Stdio::File) {
      if (file < 0) return fail(io_error(EBADF));
      posix_spawn_file_actions_adddup2(&fa, file, target);
    } else if (mode == Stdio::Pipe) {
      TRY_ASSIGN(Pipe p, make_pipe());
      child_end = std::move(p.write);
      parent_end = std::move(p.read);
      posix_spawn_file_actions_adddup2(&fa, child_end.get(), target);
    } else if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
    }
    return {};
  };
  TRY(setup_output(cmd.stdout_mode, cmd.stdout_fd, 1, child_out, state->out));
  TRY(setup_output(cmd.stderr_mode, cmd.stderr_fd, 2, child_err, state->err));
  // dup2 clears close-on-exec on the child's number, also when both match.
  int highest_given = 2;
  for (const auto& [parent, child] : cmd.passed_fds) {
    posix_spawn_file_actions_adddup2(&fa, parent, child);
    highest_given = std::max(highest_given, child);
  }
  // Whatever else is open here, close-on-exec or not (a library's socket, a
  // descriptor another thread opened a moment ago), stays here: a child that
  // held the program's listening sockets would keep their ports after we end.
  for (int fd = 3; fd < highest_given; ++fd)
    if (std::none_of(cmd.passed_fds.begin(), cmd.passed_fds.end(), [fd](const auto& p) { return p.second == fd; }))
      posix_spawn_file_actions_addclose(&fa, fd);
  posix_spawn_file_actions_addclosefrom_np(&fa, highest_given + 1);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  {
    auto& groups = registry();
    std::lock_guard lock(groups.mutex);
    if (groups.ended) return fail(AppError::other("the program is shutting down; no process is started"));
    const int rc = ::posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc != 0) return fail(io_error(rc));
    groups.add(pid);
  }
  state->pid = pid;

  for (UniqueFd* fd : {&state->in, &state->out, &state->err})
    if (*fd) TRY(set_nonblocking(fd->get()));
  const long pfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pfd >= 0) state->pidfd.reset(static_cast<int>(pfd));
  // Input that is empty from the start is closed at once, so the child sees end of file.
  state->feed_stdin();
  return Child(std::move(state));
}

pid_t Child::pid() const { return s_->pid; }

bool Child::outputs_open() const { return s_->outputs_open(); }

std::string Child::take_stdout() { return std::exchange(s_->out_buf, std::string()); }
std::string Child::take_stderr() { return std::exchange(s_->err_buf, std::string()); }

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (s_->reaped) return s_->status;
  TRY(s_->pump(0));
  TRY_ASSIGN(const bool ended, s_->try_reap());
  if (!ended) return std::optional<ExitStatus>();
  // Read what the child wrote just before it ended.
  TRY(s_->pump(0));
  return s_->status;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    TRY_ASSIGN(auto st, try_wait());
    if (st) return st;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    TRY(s_->pump(static_cast<int>(left.count())));
  }
}

Result<ExitStatus> Child::wait() {
  while (!s_->check_exited() || s_->outputs_open()) TRY(s_->pump(-1));
  return s_->reap();
}

Status Child::signal_group(int sig) {
  // Once the leader is reaped its group id is reserved only while members
  // remain; open output pipes say some do.
  if (s_->reaped && !s_->outputs_open()) return {};
  if (::kill(-s_->pid, sig) != 0 && errno != ESRCH) return fail(io_error(errno));
  return {};
}

Status Child::kill() { return signal_group(SIGKILL); }

Child::Pipes Child::take_pipes() {
  Pipes p;
  p.in = std::move(s_->in);
  p.out = std::move(s_->out);
  p.err = std::move(s_->err);
  if (p.in) p.input = s_->stdin_data.substr(s_->stdin_off);
  s_->stdin_data.clear();
  s_->stdin_off = 0;
  return p;
}

int Child::exit_fd() const { return s_->pidfd.get(); }

bool Child::exited() { return s_->check_exited(); }

Result<Output> run(const Command& cmd, std::optional<std::chrono::milliseconds> timeout) {
  TRY_ASSIGN(Child child, Child::spawn(cmd));
  auto& s = *child.s_;
  Output out;
  const auto start = Clock::now();
  std::optional<Clock::time_point> give_up;  // set at the kill
  while (!s.check_exited() || s.outputs_open()) {
    int wait_ms = -1;
    const auto now = Clock::now();
    if (timeout && !out.timed_out) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + *timeout - now);
      if (left.count() <= 0) {
        // The leader is not reaped yet, so its group id still names this group.
        ::kill(-s.pid, SIGKILL);
        out.timed_out = true;
        give_up = now + kAfterKillGrace;
        continue;
      }
      wait_ms = static_cast<int>(left.count());
    }
    if (give_up) {
      if (now >= *give_up) {
        s.out.reset();
        s.err.reset();
        break;
      }
      wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*give_up - now).count());
    }
    TRY(s.pump(wait_ms));
  }
  TRY_ASSIGN(out.status, s.reap());
  out.stdout_data = std::move(s.out_buf);
  out.stderr_data = std::move(s.err_buf);
  return out;
}

}  // namespace lumenarch::base::process
