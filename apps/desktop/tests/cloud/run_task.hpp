#pragma once
// Runs one coroutine of the cloud code to its end on a real runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "shell/asio_runtime.hpp"

namespace lumenarch::cloud::testing {

template <class T>
boost::asio::awaitable<void> into(boost::asio::awaitable<T> work, std::shared_ptr<std::promise<T>> out) {
  out->set_value(co_await std::move(work));
}

// Starts the work at once; get() waits for its value.
template <class T>
struct Started {
  shell::TaskHandle handle;
  std::future<T> end;
  T get() {
    EXPECT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the task did not end";
    return end.get();
  }
};

template <class T>
Started<T> start(shell::Runtime& rt, boost::asio::awaitable<T> work) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  return Started<T>{shell::spawn_task(rt, into(std::move(work), p)), std::move(f)};
}

template <class T>
T run(shell::Runtime& rt, boost::asio::awaitable<T> work) {
  return start(rt, std::move(work)).get();
}

}  // namespace lumenarch::cloud::testing
