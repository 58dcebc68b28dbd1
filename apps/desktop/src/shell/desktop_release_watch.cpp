/*
 * Counts, in test runs, the watched objects that die on the wrong thread: start records its
 * caller's thread as the main one, watch hangs a weak notice on an object, and the notice compares
 * threads and raises the count that strays reads.
 */
#include "shell/desktop_release_watch.hpp"

#include <atomic>
#include <thread>

#include "base/build_kind.hpp"
#include "base/log.hpp"
#include "base/vocabulary.hpp"

namespace lumenarch::shell::release_watch {
namespace {

std::atomic<bool> g_on{false};
std::thread::id g_main;
std::atomic<std::uint64_t> g_strays{0};

void on_last_release(gpointer type_name, GObject*) {
  if (std::this_thread::get_id() == g_main) return;
  g_strays.fetch_add(1, std::memory_order_relaxed);
  log::error(log_targets::kShell, "a {} was released off the main thread", static_cast<const char*>(type_name));
}

}  // namespace

void start() {
  g_main = std::this_thread::get_id();
  g_on.store(base::build_kind::test_run());
}

// Each call adds a notice of its own, so an object watched twice is counted twice.
void watch(gpointer object) {
  if (!object || !g_on.load(std::memory_order_relaxed)) return;
  // The weak notice runs where the last reference is dropped.
  g_object_weak_ref(G_OBJECT(object), &on_last_release, const_cast<char*>(G_OBJECT_TYPE_NAME(object)));
}

std::uint64_t strays() { return g_strays.load(std::memory_order_relaxed); }

}  // namespace lumenarch::shell::release_watch
