/*
 * Holds a process-wide gate made of a pass count and an optional refusal text, both guarded by one
 * mutex. Writers raise the count through enter() and lower it when their WritePass dies. A
 * relocation sets the text first and then waits for the count to reach zero.
 */
#include "core/relocation/write_gate.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace lumenarch::core::relocation {

namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable drained;
  int passes = 0;
  std::optional<std::string> refusal;  // set while closed
};

Gate& gate() {
  static Gate g;
  return g;
}

}  // namespace

WritePass::~WritePass() {
  if (!held_) return;
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  // Only the last pass to end can satisfy the wait in close_for_relocation(), so earlier ones wake
  // nobody.
  if (--g.passes == 0) g.drained.notify_all();
}

Result<WritePass> enter() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.refusal) return fail(AppError::other(*g.refusal));
  ++g.passes;
  return WritePass();
}

Closure::~Closure() {
  if (!held_) return;
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  g.refusal.reset();
}

void Closure::finish() {
  if (!held_) return;
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  // The text is replaced, not cleared, and dropping held_ keeps the destructor from reopening the
  // gate.
  g.refusal = std::string(kRelocatedMessage);
  held_ = false;
}

Result<Closure> close_for_relocation() {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  if (g.refusal) {
    return fail(AppError::other(*g.refusal == kRelocatedMessage ? std::string(kRelocatedMessage)
                                                                : std::string(kBusyMessage)));
  }
  g.refusal = std::string(kRelocatingMessage);
  // Since the refusal is already set, the count can only fall here. The calling thread must hold
  // no WritePass itself, or this wait never ends.
  g.drained.wait(lock, [&] { return g.passes == 0; });
  return Closure();
}

bool is_closed() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.refusal.has_value();
}

}  // namespace lumenarch::core::relocation
