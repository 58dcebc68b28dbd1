#pragma once
// The frame every task command runs in:
//
//   void create_collection(shell::CommandCall call) {
//     Frame f(std::move(call));
//     FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
//     FRAME_TRY(f, auto a, f.args<NameArgs>());
//     std::string id = base::ids::new_ulid_string();
//     std::move(f).run([db, id, a = std::move(a)]() -> Result<std::string> {
//       TRY(core::library::create_collection(*db, id, a.name));
//       return id;
//     }, write_json, emit_after(events::kAssetsChanged));
//   }
//
// The body takes its parameters in the order it declares them (states and
// the argument struct) and the first failure is the answer. The work runs on
// the blocking pool; its outcome is answered back on the runtime: a value is
// written as compact JSON (after the success hook, which emits the change
// events), an AppError answers its display text, and work that threw or was
// dropped unrun answers the join-error text. How an outcome is answered
// (Answering) is kept apart from where the work runs, so a coroutine form
// can answer through the same steps.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "json/command_args.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/runtime.hpp"
#include "shell/state.hpp"

namespace lumenarch::commands {

// Takes `expr` (an expected with a text error); on failure answers the text
// through the frame and returns from the command body.
#define FRAME_TRY(frame, decl, expr)                                  \
  FRAME_TRY_IMPL_(frame, decl, expr, FRAME_TRY_CAT_(frame_try_, __LINE__))
#define FRAME_TRY_CAT2_(a, b) a##b
#define FRAME_TRY_CAT_(a, b) FRAME_TRY_CAT2_(a, b)
#define FRAME_TRY_IMPL_(frame, decl, expr, tmp)                         \
  auto tmp = (expr);                                                    \
  if (!tmp) return (frame).fail(std::move(tmp).error());               \
  decl = std::move(*tmp)

// The join-error texts of work that did not return.
std::string join_panicked_text(std::uint64_t task_id, std::optional<std::string_view> message);
std::string join_cancelled_text(std::uint64_t task_id);
// The panicked text of the exception being handled (call inside a catch).
std::string join_panicked_text_of_current(std::uint64_t task_id);
// A fresh id for a piece of work (the ids the join-error texts name).
std::uint64_t next_task_id();

// Writers for run(): the compact JSON of the value.
struct WriteJson {
  template <class T>
  std::string operator()(const T& v) const {
    return json::to_json_string(v);
  }
};
inline constexpr WriteJson write_json{};

// A success hook that emits one event with the given payload.
struct EmitAfter {
  std::string event;
  json::Value payload;
  template <class T>
  void operator()(shell::App& app, const T&) const {
    app.emit(event, payload);
  }
};
inline EmitAfter emit_after(std::string_view event, json::Value payload = nullptr) {
  return EmitAfter{std::string(event), std::move(payload)};
}

struct NoHook {
  template <class T>
  void operator()(shell::App&, const T&) const {}
};

// Answers the outcome of a command's work: the success hook, then the
// writer, on success; the error's display text on failure; the join-error
// text when the work threw or never ran. Dropped unanswered, it answers the
// cancelled text.
template <class Write, class After>
class Answering {
 public:
  Answering(shell::Reply reply, shell::App& app, Write write, After after, std::string join_prefix = {})
      : reply_(std::move(reply)), app_(&app), task_id_(next_task_id()), write_(std::move(write)),
        after_(std::move(after)), join_prefix_(std::move(join_prefix)) {}
  Answering(Answering&&) noexcept = default;
  Answering& operator=(Answering&&) = delete;
  ~Answering() {
    if (reply_.pending()) reply_.err(join_text(join_cancelled_text(task_id_)));
  }

  std::uint64_t task_id() const { return task_id_; }
  shell::App& app() const { return *app_; }

  // `r` is a Result<T> or a Status.
  template <class R>
  void settle(R& r) {
    if (!r) return reply_.err(r.error().display());
    try {
      if constexpr (std::is_void_v<typename R::value_type>) {
        after_(*app_, nullptr);
        reply_.ok_null();
      } else {
        after_(*app_, *r);
        std::string text = write_(*r);
        reply_.ok_json(text);
      }
    } catch (...) {
      reply_.err(join_panicked_text_of_current(task_id_));
    }
  }
  void settle_join_error(std::string_view text) { reply_.err(join_text(text)); }

 private:
  std::string join_text(std::string_view text) const {
    if (join_prefix_.empty()) return std::string(text);
    return join_prefix_ + ": " + std::string(text);
  }

  shell::Reply reply_;
  shell::App* app_;
  std::uint64_t task_id_;
  Write write_;
  After after_;
  std::string join_prefix_;
};

class Frame {
 public:
  explicit Frame(shell::CommandCall call)
      : call_(std::move(call)),
        args_(call_.bytes ? json::CommandArgs::bytes_payload(call_.cmd) : json::CommandArgs(call_.cmd, call_.args)) {}
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  const std::string& command() const { return call_.cmd; }
  shell::App& app() const { return *call_.app; }

  // The registered state object of type T, as parameter `param` of this
  // command (the name the missing-state text gives).
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view param) const {
    auto r = shell::require_state<T>(call_, param);
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
  }

  // The call's arguments read into the command's argument struct.
  template <DeclaredArgs A>
  json::ArgResult<A> args() const {
    return decode_args<A>(args_);
  }

  // Answers a failure text.
  void fail(std::string_view text) { call_.reply.err(text); }

  // Work that throws or is dropped unrun answers `fixed`, ": " and the
  // join-error text instead of the bare join-error text.
  void prefix_join_errors(std::string_view fixed) { join_prefix_ = fixed; }

  // Answers a value at once, without blocking work.
  template <class T>
  void answer(const T& value) && {
    call_.reply.ok_json(json::to_json_string(value));
  }

  // Runs `work` (returning Result<T> or Status) on the blocking pool; on
  // success runs `after(app, value)` and answers `write(value)` (for a
  // Status: null). Returns at once.
  template <class Work, class Write = WriteJson, class After = NoHook>
  void run(Work work, Write write = {}, After after = {}) && {
    using Job = BlockingJob<Work, Answering<Write, After>>;
    shell::App& app = *call_.app;
    auto job = std::make_unique<Job>(std::move(work),
                                     Answering<Write, After>(std::move(call_.reply), app, std::move(write),
                                                             std::move(after), std::move(join_prefix_)));
    app.runtime().spawn_blocking(OnPool<Job>{std::move(job)});
  }

  // run() for the work of a command that runs inline: off the main thread,
  // yet one at a time and in the order the calls came, as on the main thread.
  template <class Work, class Write = WriteJson, class After = NoHook>
  void run_in_order(Work work, Write write = {}, After after = {}) && {
    using Job = BlockingJob<Work, Answering<Write, After>>;
    shell::App& app = *call_.app;
    auto job = std::make_unique<Job>(std::move(work),
                                     Answering<Write, After>(std::move(call_.reply), app, std::move(write),
                                                             std::move(after), std::move(join_prefix_)));
    app.runtime().spawn_in_order(OnPool<Job>{std::move(job)});
  }

  // Runs the coroutine that `make()` returns (an awaitable of Result<T> or
  // Status) as a task on the runtime and answers its outcome like run();
  // for work that waits on children, transfers or timers. Cancelling the
  // returned handle stops what the coroutine awaits (a child's whole process
  // group is killed); the call is answered once, whatever ends it. Defined
  // in commands/frame_async.hpp, which brings in Asio.
  template <class MakeWork, class Write = WriteJson, class After = NoHook>
  shell::TaskHandle run_async(MakeWork make, Write write = {}, After after = {}) &&;

 private:
  template <class Work, class A>
  struct BlockingJob {
    using R = std::invoke_result_t<Work&>;
    BlockingJob(Work w, A a) : work(std::move(w)), answering(std::move(a)) {}
    Work work;
    A answering;
    std::optional<R> outcome;
    std::optional<std::string> join_error;

    void execute() {
      try {
        outcome.emplace(work());
      } catch (...) {
        join_error = join_panicked_text_of_current(answering.task_id());
      }
    }
    // Back on the runtime.
    void settle() {
      if (join_error) return answering.settle_join_error(*join_error);
      answering.settle(*outcome);
    }
  };

  // Owns the job while it waits on the pool, then hands it to the runtime.
  // A job dropped unrun (a pool stopped) answers the cancelled text through
  // its Answering.
  template <class J>
  struct OnPool {
    std::unique_ptr<J> job;
    void operator()() {
      job->execute();
      shell::App& app = job->answering.app();
      app.runtime().spawn([job = std::move(job)]() mutable { job->settle(); });
    }
  };

  shell::CommandCall call_;
  json::CommandArgs args_;
  std::string join_prefix_;
};

}  // namespace lumenarch::commands
