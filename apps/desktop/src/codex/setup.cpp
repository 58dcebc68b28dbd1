/*
 * Keeps the running setup's cancel sender in a slot guarded by a mutex, and adjusts setup waits
 * for test runs. Senders are moved out under the lock but dropped or signalled after its release,
 * so a receiver woken by that can use the slot without deadlock.
 */
#include "codex/setup.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/build_kind.hpp"

namespace lumenarch::codex::setup {

void CancelSlot::replace(shell::async::StopSender sender) {
  std::optional<shell::async::StopSender> old;
  {
    std::lock_guard lock(m_);
    old = std::exchange(sender_, std::move(sender));
  }
}

std::optional<shell::async::StopSender> CancelSlot::take() {
  std::lock_guard lock(m_);
  return std::exchange(sender_, std::nullopt);
}

void CancelSlot::clear() { (void)take(); }

void CancelSlot::cancel() {
  if (auto sender = take()) sender->stop("cancelled");
}

bool CancelSlot::Locked::running() const { return slot_.sender_ && slot_.sender_->receiver_alive(); }

CancelSlot& codex_setup_cancel() {
  static CancelSlot slot;
  return slot;
}

std::chrono::milliseconds setup_wait(std::chrono::milliseconds d) {
  if (!base::build_kind::test_run()) return d;
  const char* v = std::getenv("LUMENARCH_TEST_SETUP_WAIT_MS");
  if (!v) return d;
  const std::string_view text(v);
  long long ms = 0;
  // The whole text must be a positive number: "250" gives 250 ms, while "250ms", "0" or an
  // overflowing value keeps d.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) return d;
  return std::chrono::milliseconds(ms);
}

}  // namespace lumenarch::codex::setup
