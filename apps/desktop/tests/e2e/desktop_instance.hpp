#pragma once
// Drives the built lumenarch-desktop as a child process: a temporary home,
// its own bridge socket, its standard output collected line by line, and a
// bridge client that speaks the newline-delimited JSON protocol.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace lumenarch::e2e {

using namespace std::chrono_literals;

class DesktopInstance {
 public:
  // `home` and `socket` belong to the caller, so a second launch (or a
  // restart) can share them.
  // `env` entries ("KEY=value") are added to the inherited environment.
  DesktopInstance(std::filesystem::path home, std::filesystem::path socket,
                  std::vector<std::string> extra_args = {}, std::vector<std::string> env = {});
  ~DesktopInstance();  // SIGTERM, then SIGKILL, and reaping

  // Waits until `count` stdout lines contain `needle`; false at the time-out.
  bool wait_for_output(const std::string& needle, int count = 1,
                       std::chrono::milliseconds timeout = 20s);
  int count_output(const std::string& needle) const;
  std::string output() const;
  // Waits for the process to end; its exit status, or none at the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
  pid_t pid() const { return pid_; }

 private:
  void read_loop(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string out_;
  bool exited_ = false;
  int status_ = 0;
};

// One bridge connection.
class BridgeClient {
 public:
  explicit BridgeClient(const std::filesystem::path& socket);
  ~BridgeClient();
  bool connected() const { return fd_ >= 0; }
  void send_line(const std::string& line);
  // Ends this side's sending; answers can still be read.
  void shutdown_send();
  // The next line (without its line feed), or none at the time-out or EOF.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 20s);
  // Sends {"id":N,"cmd":…,"args":…} and returns the reply line for that id,
  // skipping event lines.
  std::optional<std::string> call(const std::string& cmd, const std::string& args_json = "{}");

 private:
  int fd_ = -1;
  int next_id_ = 1;
  std::string buf_;
};

// The bridge answers connections on `socket` within the time-out.
bool wait_until_connectable(const std::filesystem::path& socket, std::chrono::milliseconds timeout = 20s);

}  // namespace lumenarch::e2e
