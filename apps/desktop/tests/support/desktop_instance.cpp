#include "support/desktop_instance.hpp"

#include <signal.h>

#include "base/process.hpp"

namespace lumenarch::testing {

namespace process = base::process;

std::filesystem::path app_data(const std::filesystem::path& home) {
  return home / "Library/Application Support/app.lumenarch.desktop";
}

namespace {

// How long the watcher waits on the child before it looks for signals to send.
constexpr auto kSlice = 10ms;

int count_in(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

int exit_code(const process::ExitStatus& s) {
  if (s.code) return *s.code;
  return 128 + s.signal.value_or(0);
}

}  // namespace

DesktopInstance::DesktopInstance(std::filesystem::path home, std::filesystem::path socket,
                                 std::vector<std::string> extra_args, std::vector<std::string> env, ShellForm form,
                                 std::filesystem::path program) {
  if (program.empty()) program = LUMENARCH_DESKTOP_BIN;
  process::Command cmd(program.string(), std::move(extra_args));
  // The form is named outside the arguments, which stay the test's.
  if (form == ShellForm::Headless) cmd.set_env("LUMENARCH_HEADLESS", "1");
  else cmd.remove_env("LUMENARCH_HEADLESS");
  cmd.stderr_mode = process::Stdio::Inherit;
  cmd.remove_env("SPDLOG_LEVEL");
  cmd.set_env("HOME", home.string());
  cmd.set_env("LUMENARCH_BRIDGE_SOCKET", socket.string());
  cmd.set_env("NO_COLOR", "1");
  // Any free port for the collector, so launches never meet on its own.
  cmd.set_env("LUMENARCH_TEST_COLLECT_PORT", "0");
  for (auto& e : env) {
    const auto eq = e.find('=');
    cmd.set_env(e.substr(0, eq), eq == std::string::npos ? std::string() : e.substr(eq + 1));
  }
  auto child = process::Child::spawn(cmd);
  if (!child) {
    out_ = "<could not start " + program.string() + ": " + child.error().display() + ">\n";
    exited_ = true;
    status_ = 127;
    return;
  }
  pid_ = child->pid();
  // The watcher alone reads the child's output, signals it and reaps it, so
  // no signal can reach a reused process id.
  watcher_ = std::thread([this, c = std::move(*child)]() mutable { watch(c); });
}

DesktopInstance::~DesktopInstance() {
  if (!watcher_.joinable()) return;
  if (!wait_exit(0ms)) {
    signal(SIGTERM, false);
    if (!wait_exit(5s)) {
      signal(SIGKILL, true);
      wait_exit(5s);
    }
  }
  watcher_.join();
}

void DesktopInstance::signal(int sig, bool group) {
  std::lock_guard lock(mutex_);
  signals_.emplace_back(sig, group);
}

void DesktopInstance::watch(process::Child& child) {
  auto take_output = [&] {
    std::string chunk = child.take_stdout();
    if (chunk.empty()) return;
    std::lock_guard lock(mutex_);
    out_ += chunk;
    cv_.notify_all();
  };
  auto finish = [&](int status) {
    std::lock_guard lock(mutex_);
    exited_ = true;
    status_ = status;
    cv_.notify_all();
  };
  for (;;) {
    std::vector<std::pair<int, bool>> pending;
    {
      std::lock_guard lock(mutex_);
      pending.swap(signals_);
    }
    for (auto [sig, group] : pending) {
      // Not reaped yet, so the id still names this child.
      if (group) (void)child.signal_group(sig);
      ::kill(child.pid(), sig);
    }
    auto st = child.wait_for(kSlice);
    take_output();
    if (!st) {
      std::lock_guard lock(mutex_);
      out_ += "<watching the program failed: " + st.error().display() + ">\n";
      break;
    }
    if (*st) {
      // Output ends when the process and whatever inherited its stdout are gone.
      auto last = child.wait();
      take_output();
      return finish(exit_code(last ? *last : **st));
    }
  }
  (void)child.kill();
  (void)child.wait();
  finish(-1);
}

bool DesktopInstance::wait_for_output(const std::string& needle, int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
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
  return status_;
}

}  // namespace lumenarch::testing
