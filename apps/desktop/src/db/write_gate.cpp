/*
 * Counts running writes and holds one optional refusal text, both under one mutex; the text being
 * set is what closes the gate.
 */
#include "db/write_gate.hpp"

namespace lumenarch::db {

WritePass::~WritePass() {
  if (gate_) gate_->leave();
}

Closure::~Closure() {
  if (gate_) gate_->reopen();
}

void Closure::finish() {
  if (!gate_) return;
  gate_->seal();
  // Forgetting the gate keeps the destructor from reopening it.
  gate_ = nullptr;
}

Result<WritePass> WriteGate::enter() {
  std::lock_guard lock(mutex_);
  if (refusal_) return fail(AppError::other(*refusal_));
  ++passes_;
  return WritePass(this);
}

Result<Closure> WriteGate::close_for_relocation() {
  std::unique_lock lock(mutex_);
  if (refusal_) {
    return fail(AppError::other(*refusal_ == kRelocatedMessage ? std::string(kRelocatedMessage)
                                                               : std::string(kBusyMessage)));
  }
  // Set before the wait, so no new pass can enter and the count can only fall. The wait releases
  // the mutex, which leave() needs to count down.
  refusal_ = std::string(kRelocatingMessage);
  drained_.wait(lock, [&] { return passes_ == 0; });
  return Closure(this);
}

Status WriteGate::check() const {
  std::lock_guard lock(mutex_);
  if (refusal_) return fail(AppError::other(*refusal_));
  return {};
}

bool WriteGate::is_closed() const {
  std::lock_guard lock(mutex_);
  return refusal_.has_value();
}

void WriteGate::leave() {
  std::lock_guard lock(mutex_);
  if (--passes_ == 0) drained_.notify_all();
}

void WriteGate::reopen() {
  std::lock_guard lock(mutex_);
  refusal_.reset();
}

void WriteGate::seal() {
  std::lock_guard lock(mutex_);
  refusal_ = std::string(kRelocatedMessage);
}

}  // namespace lumenarch::db
