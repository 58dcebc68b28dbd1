#include "shell/asio_runtime.hpp"

#include <gtest/gtest.h>

#include <future>

namespace lumenarch::shell {
namespace {

// Parameters, not lambda captures: the frame must own what it refers to.
boost::asio::awaitable<void> probe(Runtime& rt, std::promise<std::vector<std::thread::id>>& done) {
  std::vector<std::thread::id> ids{std::this_thread::get_id()};
  int v = co_await on_blocking(rt, [&ids] {
    ids.push_back(std::this_thread::get_id());
    return 41;
  });
  ids.push_back(std::this_thread::get_id());
  ids.push_back(v == 41 ? std::this_thread::get_id() : std::thread::id());
  done.set_value(ids);
}

TEST(Runtime, CoroutinesAwaitBlockingWorkOnThePoolAndResumeOnTheRuntime) {
  Runtime rt(2, 2);
  std::promise<std::vector<std::thread::id>> done;
  co_spawn_detached(rt, probe(rt, done));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto ids = f.get();
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_NE(ids[0], std::this_thread::get_id());
  EXPECT_NE(ids[1], ids[0]);  // the blocking pool is not the runtime
  EXPECT_EQ(ids[3], ids[2]);  // the value came back
  const auto& workers = rt.impl().workers;
  auto on_worker = [&](std::thread::id id) {
    return std::any_of(workers.begin(), workers.end(), [&](const std::thread& t) { return t.get_id() == id; });
  };
  EXPECT_TRUE(on_worker(ids[0]));
  EXPECT_FALSE(on_worker(ids[1]));
  EXPECT_TRUE(on_worker(ids[2]));
}

TEST(Runtime, SpawnedTasksAndJobsRun) {
  Runtime rt(2, 2);
  std::promise<void> a, b;
  rt.spawn([&] { a.set_value(); });
  rt.spawn_blocking([&] { b.set_value(); });
  EXPECT_EQ(a.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(b.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace lumenarch::shell
