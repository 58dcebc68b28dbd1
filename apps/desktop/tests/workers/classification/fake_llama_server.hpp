#pragma once
// The fake llama-server (fake_llama_server_main.cpp) placed where a pack's
// server is looked for, with its launch log, scenarios and the requests it
// received; and a way to run a classification coroutine from a test.
//
//   FakeLlamaServer fake;
//   fake.install(pack);
//   fake.scenario("1", R"({"health":[503,200]})");
//   ... launch ...
//   fake.calls()[0]["argv"]; fake.requests();
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "support/fake_tool.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "shell/asio_runtime.hpp"
#include "support/test_support.hpp"
#include "workers/classification/classifier.hpp"
#include "workers/classification/server.hpp"

namespace lumenarch::workers::classification::testing {

struct FakeLlamaServer : lumenarch::testing::FakeToolState {
  lumenarch::testing::ScopedEnv env{"FAKE_LLAMA_SERVER_STATE", state.path().c_str()};

  // Links the fake in as <pack>/runtime-linux/llama-server, and with `cuda`
  // also as <pack>/runtime-cuda/llama-server.exe.
  void install(const std::filesystem::path& pack, bool cuda = false) const {
    link(pack / "runtime-linux" / "llama-server");
    if (cuda) link(pack / "runtime-cuda" / "llama-server.exe");
  }

  // Every request the launches received, in order: method, path,
  // authorization and body.
  std::vector<json::Value> requests() const { return lines("requests"); }

  // Chat answers whose message content is each text in turn.
  static std::string chat_contents(const std::vector<std::string>& contents) {
    json::Array chat;
    for (const auto& c : contents) chat.push_back(json::Object{{"content", c}});
    return json::to_string(json::Object{{"chat", std::move(chat)}});
  }

 private:
  static void link(const std::filesystem::path& at) {
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::remove(at);
    std::filesystem::create_symlink(LUMENARCH_FAKE_LLAMA_SERVER, at);
  }
};

namespace detail {
template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) {
  T v = co_await std::move(a);
  p->set_value(std::move(v));
}
}  // namespace detail

// Runs `a` on the runtime; the future is ready when it ends. Cancelling the
// handle drops the coroutine and the future is never set.
template <class T>
std::future<T> start(shell::Runtime& rt, boost::asio::awaitable<T> a, std::vector<shell::TaskHandle>& tasks) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  tasks.push_back(shell::spawn_task(rt, detail::deliver(std::move(a), p)));
  return f;
}

// A pack folder with the fake server in it (with `cuda` also as the CUDA
// runtime's), a runtime and a classifier whose run is under way, for
// launching the pack's server from a test.
struct ServerRig {
  lumenarch::testing::TempDir dir;
  std::filesystem::path pack = dir / "pack";
  shell::Runtime rt{2, 1};
  LocalClassifier classifier{pack};
  shell::async::StopReceiver signal = classifier.begin_run();
  FakeLlamaServer fake;
  std::vector<shell::TaskHandle> tasks;

  explicit ServerRig(bool cuda = false) { fake.install(pack, cuda); }
  RunStop stop() { return RunStop{classifier, signal}; }
  std::future<Result<LocalModelServer>> launching(std::optional<core::classification::GpuDevice> device = std::nullopt) {
    return start(rt, launch_server(rt, pack, std::move(device), stop()), tasks);
  }
  // Fails the test when the launch does not end within 30 s.
  Result<LocalModelServer> launch(std::optional<core::classification::GpuDevice> device = std::nullopt) {
    auto f = launching(std::move(device));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
  }
};

}  // namespace lumenarch::workers::classification::testing
