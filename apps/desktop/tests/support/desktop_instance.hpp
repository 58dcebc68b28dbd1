#pragma once
// The built lumenarch-desktop as a child process (through base::process): a
// home and bridge socket of the test's, its standard output collected as it
// comes, standard input empty, standard error the test's own.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumenarch::base::process {
class Child;
}

namespace lumenarch::testing {

using namespace std::chrono_literals;

// The application's data folder under a home folder.
std::filesystem::path app_data(const std::filesystem::path& home);

// Which shell form the program starts in. Tests keep the headless one
// unless they look at real windows.
enum class ShellForm { Headless, Desktop };

class DesktopInstance {
 public:
  // `program` is another build of the program than the one under test
  // (empty: that one).
  // `home` and `socket` belong to the caller, so a second launch (or a
  // restart) can share them. `env` entries ("KEY=value") are added to the
  // inherited environment.
  DesktopInstance(std::filesystem::path home, std::filesystem::path socket,
                  std::vector<std::string> extra_args = {}, std::vector<std::string> env = {},
                  ShellForm form = ShellForm::Headless, std::filesystem::path program = {});
  ~DesktopInstance();  // SIGTERM, then SIGKILL to its process group, and reaping
  DesktopInstance(const DesktopInstance&) = delete;
  DesktopInstance& operator=(const DesktopInstance&) = delete;

  // Waits until `count` stdout lines contain `needle`; false at the time-out.
  bool wait_for_output(const std::string& needle, int count = 1,
                       std::chrono::milliseconds timeout = 20s);
  int count_output(const std::string& needle) const;
  std::string output() const;
  // Waits for the process to end (and its output to close); its exit code,
  // 128 + the signal that ended it, or none at the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
  pid_t pid() const { return pid_; }

 private:
  void watch(base::process::Child& child);
  // Queues a signal for the watcher, which owns the child.
  void signal(int sig, bool group);

  pid_t pid_ = -1;
  std::thread watcher_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string out_;
  std::vector<std::pair<int, bool>> signals_;  // for the watcher to send
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace lumenarch::testing
