/*
 * Supplies the task ids and the texts answered when work throws or is dropped.
 */
#include "commands/frame.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace lumenarch::commands {

namespace {
std::atomic<std::uint64_t> g_task_ids{0};
}

// Ids start at 1. Relaxed order is enough because only uniqueness matters.
std::uint64_t next_task_id() { return g_task_ids.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string join_panicked_text(std::uint64_t task_id, std::optional<std::string_view> message) {
  if (!message) return fmt::format("task {} panicked", task_id);
  return fmt::format("task {} panicked with message {}", task_id, debug_quote(*message));
}

std::string join_cancelled_text(std::uint64_t task_id) { return fmt::format("task {} was cancelled", task_id); }

std::string join_panicked_text_of_current(std::uint64_t task_id) {
  try {
    // Rethrows the exception in flight to learn its type; with none active, this would terminate
    // the process.
    throw;
  } catch (const std::exception& e) {
    return join_panicked_text(task_id, std::string_view(e.what()));
  } catch (...) {
    return join_panicked_text(task_id, std::nullopt);
  }
}

}  // namespace lumenarch::commands
