#pragma once
// The frame every library command runs in:
//
//   void list_assets(shell::CommandCall call) {
//     LibraryFrame f(std::move(call));
//     FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
//     FRAME_TRY(f, auto settings, f.state<core::settings::SettingsState>("settings"));
//     FRAME_TRY(f, auto folder_id, f.args().optional<std::string>("folderId"));
//     ...
//     bool hide = hide_flag(*settings, project_id);
//     std::move(f).run([=] { return core::library::list_assets(*db, ...); },
//                      write_asset_page);
//   }
//
// Parameters are decoded one at a time in declared order and the first
// failure is the answer (state first, then the camelCase arguments). The
// work runs on the blocking pool; its outcome is mapped back on the runtime:
// a value is written as compact JSON (after the success hook, which emits the
// change events), an AppError answers its display text, and a job that threw
// or was dropped unrun answers the join-error text.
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
#include <vector>

#include "base/error.hpp"
#include "json/command_args.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "records/library_rows_json.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/state.hpp"

namespace lumenarch::core::settings {
class SettingsState;
}

namespace lumenarch::commands {

// Decodes `expr` (an expected with a text error); on failure answers the
// text through the frame and returns from the command body.
#define FRAME_TRY(frame, decl, expr)                                  \
  FRAME_TRY_IMPL_(frame, decl, expr, FRAME_TRY_CAT_(frame_try_, __LINE__))
#define FRAME_TRY_CAT2_(a, b) a##b
#define FRAME_TRY_CAT_(a, b) FRAME_TRY_CAT2_(a, b)
#define FRAME_TRY_IMPL_(frame, decl, expr, tmp)                         \
  auto tmp = (expr);                                                    \
  if (!tmp) return (frame).fail(std::move(tmp).error());               \
  decl = std::move(*tmp)

// The join-error texts of a blocking job that did not return.
std::string join_panicked_text(std::uint64_t task_id, std::optional<std::string_view> message);
std::string join_cancelled_text(std::uint64_t task_id);
// A fresh id for a blocking job (the ids the join-error texts name).
std::uint64_t next_task_id();

// The hide flag: on exactly when hide_project_assets is on and the call
// names no project. Takes one settings snapshot.
bool hide_flag(const core::settings::SettingsState& settings, const std::optional<std::string>& project_id);

// An optional argument as the queries take it.
inline std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The page size of the listing commands when the call names none.
inline constexpr std::int64_t kDefaultPageLimit = 500;

// Keeps, in order, the assets without a generation session and the first
// asset of each session; the later ones of a session are dropped.
void drop_repeated_sessions(std::vector<records::AssetRecord>& page);

// Writers for run(): compact JSON of a value.
std::string write_asset_list(const std::vector<records::AssetRecord>& assets);
// The listing answer: repeated generation results removed, then written.
std::string write_asset_page(std::vector<records::AssetRecord>& assets);

template <class T>
std::string write_compact(const T& value) {
  return json::to_json_string(value);
}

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

class LibraryFrame {
 public:
  explicit LibraryFrame(shell::CommandCall call)
      : call_(std::move(call)),
        args_(call_.bytes ? json::CommandArgs::bytes_payload(call_.cmd) : json::CommandArgs(call_.cmd, call_.args)) {}
  LibraryFrame(const LibraryFrame&) = delete;
  LibraryFrame& operator=(const LibraryFrame&) = delete;

  const std::string& command() const { return call_.cmd; }
  const json::CommandArgs& args() const { return args_; }
  shell::App& app() const { return *call_.app; }

  // A registered state object, as parameter `param` of this command.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view param) const {
    auto r = shell::require_state<T>(call_, param);
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
  }

  // Answers a failure text.
  void fail(std::string_view text) { call_.reply.err(text); }

  // Answers at once without blocking work.
  void answer_json(std::string_view compact) { call_.reply.ok_json(compact); }

  // Runs `work` (returning Result<T> or Status) on the blocking pool; on
  // success runs `after(app, value)` and answers `write(value)` (for a
  // Status: null). Returns at once.
  template <class Work, class Write, class After = NoHook>
  void run(Work work, Write write, After after = {}) && {
    using R = std::invoke_result_t<Work&>;
    shell::App* app = call_.app;
    auto job = std::make_unique<Job<Work, Write, After, R>>(std::move(call_.reply), app, next_task_id(),
                                                            std::move(work), std::move(write),
                                                            std::move(after));
    app->runtime().spawn_blocking(JobRunner<Job<Work, Write, After, R>>{std::move(job)});
  }

  // For work whose value is written by json::to_json_string.
  template <class Work, class After = NoHook>
  void run_default(Work work, After after = {}) && {
    std::move(*this).run(std::move(work), DefaultWrite{}, std::move(after));
  }

  // Starts `job` on the blocking pool without waiting for it and answers
  // null at once. Nothing reports back through this call.
  void spawn_detached_and_answer_null(std::move_only_function<void()> job) &&;

 private:
  struct DefaultWrite {
    template <class T>
    std::string operator()(T& v) const {
      return json::to_json_string(v);
    }
  };

  template <class Work, class Write, class After, class R>
  struct Job {
    Job(shell::Reply r, shell::App* a, std::uint64_t id, Work w, Write wr, After af)
        : reply(std::move(r)), app(a), task_id(id), work(std::move(w)), write(std::move(wr)), after(std::move(af)) {}
    shell::Reply reply;
    shell::App* app;
    std::uint64_t task_id;
    Work work;
    Write write;
    After after;
    std::optional<R> outcome;
    std::optional<std::string> join_error;

    void execute() {
      try {
        outcome.emplace(work());
      } catch (const std::exception& e) {
        join_error = join_panicked_text(task_id, std::string_view(e.what()));
      } catch (...) {
        join_error = join_panicked_text(task_id, std::nullopt);
      }
    }

    // Back on the runtime: map the outcome and answer.
    void settle() {
      if (join_error) return reply.err(*join_error);
      R& r = *outcome;
      if (!r) return reply.err(r.error().display());
      try {
        if constexpr (std::is_void_v<typename R::value_type>) {
          after(*app, nullptr);
          reply.ok_null();
        } else {
          after(*app, *r);
          std::string text = write(*r);
          reply.ok_json(text);
        }
      } catch (const std::exception& e) {
        reply.err(join_panicked_text(task_id, std::string_view(e.what())));
      }
    }
  };

  // Owns the job while it waits on the pool; a job dropped unrun (the pool
  // stopped) answers the cancelled text.
  template <class J>
  struct JobRunner {
    std::unique_ptr<J> job;
    JobRunner(std::unique_ptr<J> j) : job(std::move(j)) {}
    JobRunner(JobRunner&&) noexcept = default;
    JobRunner& operator=(JobRunner&&) noexcept = default;
    ~JobRunner() {
      if (job && job->reply.pending()) job->reply.err(join_cancelled_text(job->task_id));
    }
    void operator()() {
      job->execute();
      shell::App* app = job->app;
      app->runtime().spawn(Settler<J>{std::move(job)});
    }
  };

  template <class J>
  struct Settler {
    std::unique_ptr<J> job;
    Settler(std::unique_ptr<J> j) : job(std::move(j)) {}
    Settler(Settler&&) noexcept = default;
    Settler& operator=(Settler&&) noexcept = default;
    ~Settler() {
      if (job && job->reply.pending()) job->reply.err(join_cancelled_text(job->task_id));
    }
    void operator()() { job->settle(); }
  };

  shell::CommandCall call_;
  json::CommandArgs args_;
};

}  // namespace lumenarch::commands
