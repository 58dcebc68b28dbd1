#pragma once
// The fake `codex` of tests/fixtures/bin driven from a test: a HOME of its
// own (so the private profile lives in a temporary folder), the scenario
// folder the fake reads per call, the log it writes per call, and helpers
// that run provider operations as tasks on a real runtime.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "shell/asio_runtime.hpp"
#include "support/fake_tool.hpp"
#include "support/test_support.hpp"

namespace lumenarch::codex::testing {

namespace fs = std::filesystem;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;

inline const fs::path kFakeBin = fs::path(LUMENARCH_FIXTURES_DIR) / "bin";
inline const std::string kFakeCodex = (kFakeBin / "codex").string();

struct FakeCodex : lumenarch::testing::FakeToolState {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv binary_env{"LUMENARCH_CODEX_BINARY", kFakeCodex.c_str()};
  ScopedEnv state_env{"FAKE_CODEX_STATE", state.path().c_str()};
  ScopedEnv log_env{"FAKE_CODEX_LOG", (state.path() / "log").c_str()};

  fs::path codex_home() const {
    return home.path() / "Library" / "Application Support" / "app.lumenarch.desktop" / "cli-profiles" / "codex";
  }
  fs::path images() const { return codex_home() / "generated_images"; }

};

inline std::vector<std::string> texts(const json::Value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.as_array()) out.push_back(v.as_string());
  return out;
}

// A provider operation started as a task: its handle and its answer.
template <class T>
struct Started {
  shell::TaskHandle task;
  std::future<Result<T>> answer;
};

template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<Result<T>> op, std::shared_ptr<std::promise<Result<T>>> p) {
  try {
    p->set_value(co_await std::move(op));
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}

template <class T>
Started<T> start(shell::Runtime& rt, boost::asio::awaitable<Result<T>> op) {
  auto p = std::make_shared<std::promise<Result<T>>>();
  auto f = p->get_future();
  return Started<T>{shell::spawn_task(rt, deliver(std::move(op), p)), std::move(f)};
}

// The answer, waiting at most `bound` (a test failure afterwards).
template <class T>
Result<T> answer(Started<T>& s, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  if (s.answer.wait_for(bound) != std::future_status::ready) return std::unexpected(AppError::other("still running"));
  return s.answer.get();
}

}  // namespace lumenarch::codex::testing
