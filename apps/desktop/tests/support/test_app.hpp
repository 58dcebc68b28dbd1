#pragma once
// An application handle for command tests: a real runtime, registry, scope
// and the recording platform; events, restarts and replies recorded.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/write.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"

namespace lumenarch::testing {

class TestApp final : public shell::App {
 public:
  TestApp() : runtime_(2, 2) {}
  shell::StateRegistry& state() override { return registry_; }
  shell::AssetScope& asset_scope() override { return scope_; }
  shell::Platform& platform() override { return platform_.platform; }
  shell::Runtime& runtime() override { return runtime_; }
  Result<std::filesystem::path> app_data_dir() const override { return app_data_; }
  const std::vector<std::string>& launch_args() const override { return args_; }
  // For tests of the setup step.
  void set_app_data_dir(std::filesystem::path p) { app_data_ = std::move(p); }
  void set_launch_args(std::vector<std::string> args) { args_ = std::move(args); }
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events.push_back(std::string(event) + " " + json::to_string(payload));
    cv_.notify_all();
  }
  void emit_json(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    events.push_back(std::string(event) + " " + std::string(payload_json));
    cv_.notify_all();
  }
  // An event for one window, recorded as "<event> <payload> @<window>".
  void emit_to_json(std::string_view window, std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    events.push_back(std::string(event) + " " + std::string(payload_json) + " @" + std::string(window));
    cv_.notify_all();
  }
  // Waits until `count` events were emitted (from any thread); a copy of
  // them all.
  std::vector<std::string> wait_events(std::size_t count, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, t, [&] { return events.size() >= count; });
    return events;
  }
  void post_main(std::move_only_function<void()> task) override { task(); }
  void restart() override {
    {
      std::lock_guard lock(mutex_);
      ++restarts;
    }
    cv_.notify_all();
  }
  bool wait_restart(std::chrono::milliseconds t) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, t, [&] { return restarts > 0; });
  }

  // A copy of the events so far, for tests that read while tasks emit.
  std::vector<std::string> events_snapshot() {
    std::lock_guard lock(mutex_);
    return events;
  }

  shell::RecordingPlatform platform_ = shell::Platform::recording();
  std::vector<std::string> events;
  int restarts = 0;

 private:
  shell::StateRegistry registry_;
  shell::AssetScope scope_;
  std::vector<std::string> args_{"/bin/lumenarch-desktop"};
  std::filesystem::path app_data_{"/nonexistent"};
  std::mutex mutex_;
  std::condition_variable cv_;
  // Last, so that it ends first: tasks still running (those setup starts)
  // use everything above.
  shell::Runtime runtime_;
};

// Collects the answers of a call, with the thread the first came from.
class ReplyRecorder final : public shell::ReplyTarget {
 public:
  void deliver(std::string body) override {
    std::lock_guard lock(mutex_);
    bodies_.push_back(std::move(body));
    thread_ = std::this_thread::get_id();
    cv_.notify_all();
  }
  std::optional<std::string> wait(std::chrono::milliseconds t = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, t, [&] { return !bodies_.empty(); })) return std::nullopt;
    return bodies_.front();
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return bodies_.size();
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  std::thread::id thread_;
};

}  // namespace lumenarch::testing
