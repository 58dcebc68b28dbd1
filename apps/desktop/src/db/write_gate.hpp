#pragma once
// The library write gate. A relocation copies the library's files and then
// its database; a write that lands in between would reach only one of the
// two copies and be lost at the restart that follows. Every write of the
// library takes a pass for the duration of its write; a relocation closes
// the gate, waits for the passes in flight, and from then on new writes are
// refused with a clear message until the relocation has failed (the gate
// opens again) or the program restarts on the new library.
//
// One gate per library: the program makes it in setup, shares it through the
// state registry and attaches it to the library's DbState, so every write
// that reaches the database reaches the gate too.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::db {

// Refusal while a relocation copies the library.
inline constexpr std::string_view kRelocatingMessage = "素材库正在迁移，暂时不能修改素材库，请在迁移完成后重试";
// Refusal after a relocation finished, until the program restarts.
inline constexpr std::string_view kRelocatedMessage = "素材库已迁移到新位置，请重启应用后继续";
// A second relocation while one runs.
inline constexpr std::string_view kBusyMessage = "素材库正在迁移，请等待当前迁移完成";

class WriteGate;

// Held by a write while it changes the library (files or database). A pass
// must end before its gate does; passes are not reentrant, so a write that
// calls another write hands its pass on instead of taking a second one.
class WritePass {
 public:
  WritePass(WritePass&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
  WritePass& operator=(WritePass&&) = delete;
  WritePass(const WritePass&) = delete;
  WritePass& operator=(const WritePass&) = delete;
  ~WritePass();

 private:
  friend class WriteGate;
  explicit WritePass(WriteGate* gate) : gate_(gate) {}
  WriteGate* gate_;
};

// Held by a relocation. Dropped without finish(), it opens the gate again.
class Closure {
 public:
  Closure(Closure&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
  Closure& operator=(Closure&&) = delete;
  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;
  ~Closure();

  // The relocation succeeded: the gate stays closed for the rest of the
  // process, refusing with kRelocatedMessage.
  void finish();

 private:
  friend class WriteGate;
  explicit Closure(WriteGate* gate) : gate_(gate) {}
  WriteGate* gate_;
};

class WriteGate {
 public:
  WriteGate() = default;
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // A pass for one write; AppError::Other with the gate's message while it
  // is closed. Passes do not wait for each other.
  Result<WritePass> enter();

  // Closes the gate and waits until every pass in flight has ended; fails
  // with kBusyMessage (or kRelocatedMessage) when it is closed already.
  Result<Closure> close_for_relocation();

  // The refusal a write would get now, without taking a pass: for callers
  // that turn a write away before starting it.
  Status check() const;

  bool is_closed() const;

 private:
  friend class WritePass;
  friend class Closure;
  void leave();
  void reopen();
  void seal();

  mutable std::mutex mutex_;
  std::condition_variable drained_;
  int passes_ = 0;
  std::optional<std::string> refusal_;  // set while closed
};

}  // namespace lumenarch::db
