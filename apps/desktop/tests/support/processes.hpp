#pragma once
// Watching processes from a test: bounded waits, and whether a process a
// test started (or one of its children) has ended.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace lumenarch::testing {

// Polls `pred` until it holds or `limit` passes; whether it held. Every
// caller waits for something to happen, so the bound only matters when the
// test fails: it is sized for a loaded two-core machine, not an idle one.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// No such process at all: reaped by its parent (us, for our own children).
bool reaped(pid_t pid);

// Ended: a grandchild is reaped by whoever inherits it, which may take a
// while or never happen here, so a zombie counts as ended too.
bool gone_or_zombie(pid_t pid);

// The process id a child wrote into `file`, once it is there (0 if it never
// appears within a few seconds).
pid_t pid_in(const std::filesystem::path& file);

}  // namespace lumenarch::testing
