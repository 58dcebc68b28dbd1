/*
 * Runs a child process on the asio runtime and hands its output and its exit to coroutines. The
 * public object is a handle on a shared core: starting spawns the child, gives its pipes to the
 * core and posts the first step to a strand, and later requests are posted there too. On the
 * strand, reads, the exit watch and the time limits each end in one common finishing step, which
 * reaps the child once it has exited and both outputs are closed. Getters called from other
 * threads use atomics or a mutex instead. Dropping the handle, or cancelling a waiting coroutine,
 * kills the child.
 */
#include "shell/child_wait.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/utf8.hpp"
#include "shell/asio_runtime.hpp"

namespace lumenarch::shell {
namespace asio = boost::asio;
namespace process = base::process;
using boost::system::error_code;
using Descriptor = asio::posix::stream_descriptor;

namespace {

// 64 MiB, or 67,108,864 bytes. It is compared with what is buffered while no line feed has been
// found, so it bounds an unfinished line.
constexpr std::size_t kMaxLine = 64u << 20;
// After the kill at a limit, output held open by a process that left the
// group is read this much longer before it is given up.
constexpr auto kAfterKillGrace = std::chrono::seconds(2);

using LineDone = std::move_only_function<void(error_code, std::optional<std::string>)>;
using ExitDone = std::move_only_function<void(Result<process::ExitStatus>)>;

// A completion handler that, called from the child's strand, runs on the
// awaiting coroutine's own executor and keeps that executor busy meanwhile.
template <class Handler>
auto on_own_executor(Handler handler, const TaskStrand& fallback) {
  // The guard counts as work on the coroutine's executor while the child runs, so an io_context
  // behind it does not run out of work and return before the answer comes.
  auto work = asio::make_work_guard(asio::get_associated_executor(handler, fallback));
  return [handler = std::move(handler), work = std::move(work)](auto... args) mutable {
    asio::post(work.get_executor(), [handler = std::move(handler), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
    // Released only after the post, so the queued handler takes over as outstanding work with no
    // gap between the two.
    work.reset();
  };
}

// Closing also aborts a pending read or wait, whose handler still runs later with
// operation_aborted. An output that is not open counts as ended everywhere below, and closing it
// twice does nothing.
void close(Descriptor& d) {
  error_code ignored;
  if (d.is_open()) d.close(ignored);
}

}  // namespace

AppError child_run_cancelled() { return AppError::other("the child process run was cancelled"); }

// Everything below runs on `strand` except where a member says otherwise.
struct ChildStream::Core : std::enable_shared_from_this<Core> {
  Core(Runtime& r, process::Child c, OutputCap output_cap = {})
      : cap(output_cap),
        rt(r),
        strand(asio::make_strand(runtime_io(r))),
        child(std::move(c)),
        pid(child.pid()),
        in(strand),
        out(strand),
        err(strand),
        exit_watch(strand),
        run_deadline(strand),
        wait_deadline(strand),
        grace(strand) {}

  // Any thread, before the strand sees the core.
  Status adopt(process::Child::Pipes p) {
    input = std::move(p.input);
    // Ownership passes to the descriptor only when assign succeeds; until then the UniqueFd still
    // owns the number and closes it on failure. A pipe that does not exist leaves the descriptor
    // closed, which later reads as an output already ended.
    auto take = [](Descriptor& d, base::fs::UniqueFd& fd) -> Status {
      if (!fd) return {};
      error_code ec;
      d.assign(fd.get(), ec);
      if (ec) return fail(AppError::io_errno(ec.value()));
      (void)fd.release();
      return {};
    };
    TRY(take(in, p.in));
    TRY(take(out, p.out));
    TRY(take(err, p.err));
    if (const int fd = child.exit_fd(); fd >= 0) {
      // Our own copy: the handle keeps and closes its descriptor.
      base::fs::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      (void)take(exit_watch, copy);  // without it the exit is waited for on the pool
    }
    return {};
  }

  // Standard error is drained from the start so that a child writing much to it cannot block on a
  // full pipe. Standard output waits until a reader or an exit wait asks for it.
  void begin(std::chrono::milliseconds limit) {
    feed_input();
    if (err.is_open()) read_err();
    watch_exit();
    run_deadline.expires_after(limit);
    run_deadline.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->time_out();
    });
  }

  void feed_input() {
    while (in.is_open()) {
      // With all input written, or none given, the pipe is closed so the child sees end of file
      // rather than waiting for more.
      if (input_off >= input.size()) return close(in);
      const ssize_t n = process::write_to_pipe(in.native_handle(), input.data() + input_off, input.size() - input_off);
      if (n > 0) {
        input_off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        in.async_wait(Descriptor::wait_write, [self = shared_from_this()](error_code ec) {
          if (!ec) self->feed_input();
        });
        return;
      }
      // The child closed its input, or the pipe failed: it takes no more.
      if (n < 0) input_errno = errno;
      close(in);
    }
  }

  // Keeps the newest bytes only. With a tail of 100, 80 bytes held and 50 arriving, the buffer
  // grows to 130 and its first 30 are erased. The next read starts after this one is handled, so
  // err_chunk never serves two reads.
  void read_err() {
    err.async_read_some(asio::buffer(err_chunk), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (n != 0) {
        std::lock_guard lock(self->buffers);
        self->err_buf.append(self->err_chunk.data(), n);
        if (self->err_buf.size() > self->cap.stderr_tail)
          self->err_buf.erase(0, self->err_buf.size() - self->cap.stderr_tail);
      }
      if (ec) {
        close(self->err);
        self->check_finish();
        return;
      }
      self->read_err();
    });
  }

  // Standard output is read while someone wants it, so a slow line reader
  // holds the child back instead of filling memory.
  bool wants_output() {
    if (collect_out) return true;
    if (!line_waiter) return false;
    std::lock_guard lock(buffers);
    return out_buf.find('\n', out_scanned) == std::string::npos;
  }

  void read_out() {
    if (reading_out || !out.is_open()) return;
    reading_out = true;
    out.async_read_some(asio::buffer(out_chunk), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->reading_out = false;
      if (n != 0) {
        std::lock_guard lock(self->buffers);
        // The inner min keeps the unsigned subtraction from wrapping. With a cap of 100, 90 bytes
        // held and 30 read, room is 10: ten bytes are kept, the rest dropped and out_cut set.
        // Reading goes on past the cap, so the child is not blocked by it.
        const std::size_t room = self->cap.stdout_keep - std::min(self->cap.stdout_keep, self->out_buf.size());
        if (n > room) self->out_cut = true;
        self->out_buf.append(self->out_chunk.data(), std::min(n, room));
      }
      if (ec) close(self->out);
      self->deliver_line();
      self->check_finish();
      if (self->wants_output()) self->read_out();
    });
  }

  void watch_exit() {
    if (exit_watch.is_open()) {
      exit_watch.async_wait(Descriptor::wait_read, [self = shared_from_this()](error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        // An error here that is not the exit itself closes the descriptor and calls this method
        // again, which then takes the pool path below.
        if (ec && !self->child.exited()) {
          close(self->exit_watch);
          return self->watch_exit();
        }
        self->exited = true;
        self->check_finish();
      });
      return;
    }
    // No process descriptor: a pool thread sleeps in waitid until the exit,
    // which a kill brings about as well.
    asio::post(blocking_pool(rt), [self = shared_from_this()] {
      // WNOWAIT leaves the ended child unreaped, so its pid stays reserved and child.wait() in
      // check_finish can still collect the status.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(self->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      asio::post(self->strand, [self] {
        self->exited = true;
        self->check_finish();
      });
    });
  }

  void kill_group() { (void)child.kill(); }

  void time_out() {
    // Both deadlines lead here, and the first one counts. A timer handler already queued when
    // check_finish cancels the timers still arrives without an error, so finished must be tested
    // before killing.
    if (finished || timed_out) return;
    timed_out = true;
    kill_group();
    grace.expires_after(kAfterKillGrace);
    grace.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      close(self->out);
      if (self->err.is_open()) self->err_cut = true;
      close(self->err);
      self->deliver_line();
      self->check_finish();
    });
  }

  // Unlike time_out, this gives no grace: both outputs are closed at once, so only the exit of the
  // child is still awaited before the reap.
  void cancel() {
    if (finished || cancelled) return;
    cancelled = true;
    kill_group();
    close(in);
    close(out);
    if (err.is_open()) err_cut = true;
    close(err);
    check_finish();
  }

  // Reaps once the leader has ended and both outputs are closed; then
  // answers whoever waits.
  void check_finish() {
    // Standard output is read on demand, so a child that has exited stays unreaped until a reader
    // or waiter drains that pipe, or a limit or cancel closes it.
    if (finished || !exited || out.is_open() || err.is_open()) return;
    finished = true;
    close(in);
    close(exit_watch);
    run_deadline.cancel();
    wait_deadline.cancel();
    grace.cancel();
    auto status = child.wait();  // the exit is known, so this reaps at once
    if (cancelled) outcome = fail(child_run_cancelled());
    else outcome = std::move(status);
    {
      // The outcome belongs to the strand; this copy under the mutex is what exit_status() may
      // read from other threads.
      std::lock_guard lock(buffers);
      seen_exit = *outcome;
    }
    if (exit_waiter) complete_exit();
    if (line_waiter) {
      if (cancelled) complete_line(asio::error::operation_aborted, std::nullopt);
      else deliver_line();
    }
  }

  // Answers the parked reader if it can, else leaves it parked. For output "a\nb" followed by end
  // of file, successive calls give "a", then "b" although it has no line feed, then none.
  void deliver_line() {
    if (!line_waiter || cancelled) return;  // a cancelled reader is answered at the reap
    if (overflow) return complete_line(asio::error::message_size, std::nullopt);
    std::optional<std::string> line;
    bool too_long = false;
    {
      std::lock_guard lock(buffers);
      const auto nl = out_buf.find('\n', out_scanned);
      if (nl != std::string::npos) {
        line = out_buf.substr(0, nl);
        out_buf.erase(0, nl + 1);
        out_scanned = 0;
      } else if (!out.is_open()) {
        if (!out_buf.empty()) line = std::exchange(out_buf, std::string());
        out_scanned = 0;
      } else {
        // Remembers how far the search got, so a long line arriving in many chunks is not searched
        // again from its start each time.
        out_scanned = out_buf.size();
        if (out_buf.size() <= kMaxLine) return;  // wait for more
        too_long = true;
      }
    }
    if (too_long) {
      // This stays set, so later line requests fail the same way instead of returning the rest of
      // a broken line.
      overflow = true;
      kill_group();
      return complete_line(asio::error::message_size, std::nullopt);
    }
    if (line) line = base::utf8::from_lossy(*line);
    complete_line({}, std::move(line));
  }

  void complete_line(error_code ec, std::optional<std::string> line) {
    // The slot is emptied before the handler is called, so a following next_line() is not refused
    // as already started.
    LineDone done = std::move(*line_waiter);
    line_waiter.reset();
    done(ec, std::move(line));
  }

  void complete_exit() {
    ExitDone done = std::move(*exit_waiter);
    exit_waiter.reset();
    done(*outcome);
  }

  void on_line_wait(LineDone done) {
    if (line_waiter) return done(asio::error::already_started, std::nullopt);
    line_waiter = std::move(done);
    // After a cancel the reader stays parked until check_finish has reaped the child; if that has
    // already happened, nothing else would answer it, so it is answered here.
    if (cancelled) {
      if (finished) complete_line(asio::error::operation_aborted, std::nullopt);
      return;
    }
    deliver_line();
    if (wants_output()) read_out();
  }

  void on_exit_wait(ExitDone done, std::chrono::milliseconds limit) {
    if (exit_waiter) return done(fail(AppError::other("the child process is already being waited for")));
    exit_waiter = std::move(done);
    if (finished) return complete_exit();
    // From here standard output is read to its end whether or not a line reader wants it. Without
    // that, a child filling the pipe would never exit and the wait would last until the limit.
    collect_out = true;
    read_out();
    wait_deadline.expires_after(limit);
    wait_deadline.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->time_out();
    });
  }

  // In the initiating coroutine's context: its cancellation ends the run.
  template <class Handler>
  void watch_cancellation(Handler& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    // The slot may fire on another thread, hence the post to the strand, and it holds a weak
    // pointer so that it does not keep the core alive.
    slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto self = weak.lock()) asio::post(self->strand, [self] { self->cancel(); });
    });
  }

  const OutputCap cap;
  bool out_cut = false;  // guarded by `buffers`
  std::atomic<int> input_errno{0};
  Runtime& rt;
  // Declaration order matters from here: the descriptors and timers are built on strand, and pid
  // is read from child.
  TaskStrand strand;
  process::Child child;
  const pid_t pid;
  Descriptor in, out, err, exit_watch;
  asio::steady_timer run_deadline, wait_deadline, grace;
  std::string input;
  std::size_t input_off = 0;
  std::array<char, 65536> out_chunk{}, err_chunk{};
  bool reading_out = false;
  bool collect_out = false;
  bool exited = false;
  bool finished = false;  // reaped
  bool cancelled = false;
  bool overflow = false;
  std::atomic<bool> timed_out{false};
  std::atomic<bool> err_cut{false};
  std::optional<Result<process::ExitStatus>> outcome;
  std::optional<LineDone> line_waiter;
  std::optional<ExitDone> exit_waiter;

  // Also taken from outside the strand.
  std::mutex buffers;
  std::string out_buf, err_buf;
  std::size_t out_scanned = 0;  // out_buf holds no line feed before this
  std::optional<Result<process::ExitStatus>> seen_exit;  // a copy of outcome
};

namespace {

Result<std::shared_ptr<ChildStream::Core>> start_core(Runtime& rt, const process::Command& cmd,
                                                     std::chrono::milliseconds limit, OutputCap cap) {
  // Nothing new starts once shutdown has begun.
  if (!rt.impl().accepting) return fail(child_run_cancelled());
  TRY_ASSIGN(process::Child child, process::Child::spawn(cmd));
  process::Child::Pipes pipes = child.take_pipes();
  auto core = std::make_shared<ChildStream::Core>(rt, std::move(child), cap);
  // Must come before the post below: adopt touches the core without a lock, which holds only while
  // the strand has no work for it.
  TRY(core->adopt(std::move(pipes)));
  asio::post(core->strand, [core, limit] { core->begin(limit); });
  return core;
}

}  // namespace

Result<ChildStream> ChildStream::start(Runtime& rt, process::Command cmd, std::chrono::milliseconds limit) {
  return start(rt, std::move(cmd), limit, OutputCap{});
}

Result<ChildStream> ChildStream::start(Runtime& rt, process::Command cmd, std::chrono::milliseconds limit,
                                       OutputCap cap) {
  TRY_ASSIGN(auto core, start_core(rt, cmd, limit, cap));
  return ChildStream(std::move(core));
}

ChildStream::ChildStream(ChildStream&&) noexcept = default;

ChildStream& ChildStream::operator=(ChildStream&& other) noexcept {
  if (this != &other) {
    // Takes the old run into a temporary whose destructor cancels it, so assigning over a running
    // child ends that child.
    ChildStream dropped(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

ChildStream::~ChildStream() {
  if (!core_) return;
  // Copied first because core_ is moved into the posted function. That function keeps the core
  // alive until the cancel has run; a run already finished is left as it is.
  TaskStrand strand = core_->strand;
  asio::post(strand, [core = std::move(core_)] { core->cancel(); });
}

pid_t ChildStream::pid() const { return core_->pid; }

bool ChildStream::timed_out() const { return core_->timed_out; }

std::optional<Result<process::ExitStatus>> ChildStream::exit_status() const {
  std::lock_guard lock(core_->buffers);
  return core_->seen_exit;
}

void ChildStream::kill() {
  asio::post(core_->strand, [core = core_] {
    // Once reaped, the pid may belong to another process, so no signal is sent then. The run is
    // not marked cancelled, and waiters get the real exit status.
    if (!core->finished) core->kill_group();
  });
}

// Tells that standard error was still open when the grace ended or the run was cancelled. Trimming
// to the kept tail does not set it.
bool ChildStream::stderr_cut_off() const { return core_->err_cut; }

bool ChildStream::stdout_cut() const {
  std::lock_guard lock(core_->buffers);
  return core_->out_cut;
}

int ChildStream::input_errno() const { return core_->input_errno; }

std::string ChildStream::take_stdout() {
  std::lock_guard lock(core_->buffers);
  // A stale offset would hide line feeds: with 500 left here and "x\n" arriving next, the search
  // would start past the end and miss it.
  core_->out_scanned = 0;
  return std::exchange(core_->out_buf, std::string());
}

std::string ChildStream::take_stderr() {
  std::lock_guard lock(core_->buffers);
  return std::exchange(core_->err_buf, std::string());
}

// Gives none at the end of the output. A cancel, an overlong line or a second reader at the same
// time surfaces as a thrown system error.
asio::awaitable<std::optional<std::string>> ChildStream::next_line() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, std::optional<std::string>)>(
      [core = core_](auto handler) {
        core->watch_cancellation(handler);
        LineDone done = on_own_executor(std::move(handler), core->strand);
        asio::post(core->strand, [core, done = std::move(done)]() mutable { core->on_line_wait(std::move(done)); });
      },
      asio::use_awaitable);
}

asio::awaitable<Result<process::ExitStatus>> ChildStream::wait(std::chrono::milliseconds limit) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<process::ExitStatus>)>(
      [core = core_, limit](auto handler) {
        core->watch_cancellation(handler);
        ExitDone done = on_own_executor(std::move(handler), core->strand);
        asio::post(core->strand,
                   [core, limit, done = std::move(done)]() mutable { core->on_exit_wait(std::move(done), limit); });
      },
      asio::use_awaitable);
}

asio::awaitable<Result<process::Output>> run_child(Runtime& rt, process::Command cmd,
                                                   std::chrono::milliseconds limit) {
  auto r = co_await run_child(rt, std::move(cmd), limit, OutputCap{});
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return std::move(r->output);
}

asio::awaitable<Result<CappedOutput>> run_child(Runtime& rt, process::Command cmd, std::chrono::milliseconds limit,
                                                OutputCap cap) {
  auto started = ChildStream::start(rt, std::move(cmd), limit, cap);
  if (!started) co_return std::unexpected(std::move(started).error());
  ChildStream child = std::move(*started);
  // Returns after the reap, when both outputs are closed, so the buffers taken below are complete
  // up to their caps. A timeout is no error here: it comes back as a status with timed_out set.
  auto status = co_await child.wait(limit);
  if (!status) co_return std::unexpected(std::move(status).error());
  CappedOutput out;
  out.output.status = *status;
  out.output.timed_out = child.timed_out();
  out.output.stdout_data = child.take_stdout();
  out.output.stderr_data = child.take_stderr();
  out.stdout_cut = child.stdout_cut();
  out.input_errno = child.input_errno();
  co_return out;
}

}  // namespace lumenarch::shell
