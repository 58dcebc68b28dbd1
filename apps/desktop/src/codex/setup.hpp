#pragma once
// What the Codex sign-in and installer share: the one cancel slot through
// which a newer setup, a cancel or a sign-out reaches the running one, and
// the waits that bound their children.
#include <chrono>
#include <mutex>
#include <optional>

#include "shell/async.hpp"

namespace lumenarch::codex::setup {

// Holds the sender of the running setup's one-shot cancel, or nothing.
// Dropping a sender counts as a cancel for its receiver.
class CancelSlot {
 public:
  // Puts `sender` in; the one it replaces is dropped (cancelling its setup).
  void replace(shell::async::StopSender sender);
  // Empties the slot, whatever it holds.
  void clear();
  // Takes the sender out and signals through it. Nothing when empty.
  void cancel();

  // The slot locked, for a step that must not overlap a starting setup.
  class Locked {
   public:
    explicit Locked(CancelSlot& slot) : slot_(slot), lock_(slot.m_) {}
    // A sender whose receiver still exists.
    bool running() const;

   private:
    CancelSlot& slot_;
    std::lock_guard<std::mutex> lock_;
  };

 private:
  // Dropped outside the lock: a dropped sender wakes its receiver.
  std::optional<shell::async::StopSender> take();

  std::mutex m_;
  std::optional<shell::async::StopSender> sender_;
};

// The process-wide slot of Codex setups.
CancelSlot& codex_setup_cancel();

// The wait to use for a setup limit of `d`: `d` itself, unless a test run
// (LUMENARCH_TEST=1) sets LUMENARCH_TEST_SETUP_WAIT_MS, which then replaces
// every setup limit.
std::chrono::milliseconds setup_wait(std::chrono::milliseconds d);

inline constexpr std::chrono::milliseconds kVersionLimit = std::chrono::seconds(30);

}  // namespace lumenarch::codex::setup
