#pragma once
// The library write gate. A relocation copies the library's files and then
// its database; a write that lands in between would reach only one of the
// two copies and be lost at the restart that follows. Every write path of
// the library takes a pass for the duration of its write; a relocation
// closes the gate, waits for the passes in flight, and from then on new
// writes are refused with a clear message until the relocation has failed
// (the gate opens again) or the program restarts on the new library.
//
// One gate per process: the program serves one library at a time.
#include <string>

#include "base/error.hpp"

namespace lumenarch::core::relocation {

// Refusal while a relocation copies the library.
inline constexpr std::string_view kRelocatingMessage = "素材库正在迁移，暂时不能修改素材库，请在迁移完成后重试";
// Refusal after a relocation finished, until the program restarts.
inline constexpr std::string_view kRelocatedMessage = "素材库已迁移到新位置，请重启应用后继续";
// A second relocation while one runs.
inline constexpr std::string_view kBusyMessage = "素材库正在迁移，请等待当前迁移完成";

// Held by a write while it changes the library (files or database).
class WritePass {
 public:
  WritePass(WritePass&& o) noexcept : held_(o.held_) { o.held_ = false; }
  WritePass& operator=(WritePass&&) = delete;
  WritePass(const WritePass&) = delete;
  WritePass& operator=(const WritePass&) = delete;
  ~WritePass();

 private:
  friend Result<WritePass> enter();
  WritePass() : held_(true) {}
  bool held_;
};

// A pass for one write; AppError::Other with the gate's message while it is
// closed. Passes do not wait for each other.
Result<WritePass> enter();

// Held by a relocation. Closing waits until every pass in flight has ended.
// Dropped without finish(), it opens the gate again.
class Closure {
 public:
  Closure(Closure&& o) noexcept : held_(o.held_) { o.held_ = false; }
  Closure& operator=(Closure&&) = delete;
  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;
  ~Closure();

  // The relocation succeeded: the gate stays closed for the rest of the
  // process, refusing with kRelocatedMessage.
  void finish();

 private:
  friend Result<Closure> close_for_relocation();
  Closure() : held_(true) {}
  bool held_;
};

// Closes the gate; fails with kBusyMessage (or kRelocatedMessage) when it is
// closed already.
Result<Closure> close_for_relocation();

// Whether writes are refused now, for tests and status texts.
bool is_closed();

}  // namespace lumenarch::core::relocation
