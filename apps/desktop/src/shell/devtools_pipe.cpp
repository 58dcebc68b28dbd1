/*
 * Runs a headless browser as a child process and exchanges NUL-ended JSON with it over two pipes.
 * launch wires the descriptors and starts a chain of asynchronous reads in State; take_messages
 * hands an answer to the call waiting under its id and posts events to a strand. A caller writes
 * on its own thread, then sleeps until its answer, the browser's end or the limit. State is shared
 * by the DevtoolsPipe and the queued handlers, so it can outlive the object. The child has to be
 * stored before reading begins, because the read path asks for its exit status.
 */
#include "shell/devtools_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/vocabulary.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/asio_runtime.hpp"

namespace lumenarch::shell {

namespace asio = boost::asio;
namespace process = base::process;

namespace {

// Whole seconds are shown as such: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// A descriptor moved above the numbers the child is given.
Result<base::fs::UniqueFd> above_child_numbers(base::fs::UniqueFd fd) {
  if (fd.get() > 4) return fd;
  // Takes the lowest free number from 10 up, so descriptor 3 may become 10. Left at 3 or 4, it
  // could collide with the numbers the child's ends are put on.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10);
  if (moved < 0) return fail(AppError::io_errno());
  return base::fs::UniqueFd(moved);
}

Result<std::pair<base::fs::UniqueFd, base::fs::UniqueFd>> pipe_pair() {
  int fds[2];
  // Close-on-exec keeps both ends out of other children; a stray copy of a write end would hold
  // back the end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(AppError::io_errno());
  base::fs::UniqueFd r(fds[0]), w(fds[1]);
  TRY_ASSIGN(r, above_child_numbers(std::move(r)));
  TRY_ASSIGN(w, above_child_numbers(std::move(w)));
  return std::pair{std::move(r), std::move(w)};
}

}  // namespace

// Lives in a shared_ptr because each queued read or event captures a reference to it.
struct DevtoolsPipe::State : std::enable_shared_from_this<DevtoolsPipe::State> {
  State(Runtime& rt, std::chrono::milliseconds limit, DevtoolsEvent on_event)
      : input(runtime_io(rt)), events(asio::make_strand(runtime_io(rt))), limit(limit), on_event(std::move(on_event)) {}

  asio::posix::stream_descriptor input;  // the browser's descriptor 4
  base::fs::UniqueFd output;             // the browser's descriptor 3
  asio::strand<asio::io_context::executor_type> events;
  std::chrono::milliseconds limit;
  DevtoolsEvent on_event;
  std::mutex child_mutex;
  std::optional<process::Child> child;  // guarded by child_mutex once reading began

  std::mutex mutex;  // guards what follows
  std::condition_variable answered;
  // An entry without a value is a call still waiting; one with a value is answered. An id with no
  // entry has nobody waiting for it.
  std::map<std::uint64_t, std::optional<Result<json::Value>>> pending;
  std::uint64_t next_id = 1;
  std::optional<std::string> ended;  // why the browser is gone
  // Held for a whole message so that two writers cannot interleave their bytes. It is apart from
  // mutex, so answers can still be recorded while a writer waits for room.
  std::mutex write_mutex;

  // Bytes of a message whose NUL has not arrived yet. One read is outstanding at a time, so buffer
  // and chunk need no lock.
  std::string buffer;
  std::array<char, 65536> chunk{};

  void read_next() {
    input.async_read_some(asio::buffer(chunk), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      // End of file is passed on as an empty text, which makes end() ask for the exit status.
      // Returning here also stops the chain of reads.
      if (ec) return self->end(ec == asio::error::eof ? std::string() : ec.message());
      self->buffer.append(self->chunk.data(), n);
      self->take_messages();
      self->read_next();
    });
  }

  void take_messages() {
    std::size_t start = 0;
    // With "{A}" NUL "{B" in the buffer, the first pass parses bytes 0 to 2 and sets start to 4;
    // no further NUL is found, and the erase below leaves "{B" for the next read.
    for (std::size_t nul; (nul = buffer.find('\0', start)) != std::string::npos; start = nul + 1) {
      auto message = json::parse(std::string_view(buffer).substr(start, nul - start));
      if (!message || !message->is_object()) continue;
      const json::Value* id = message->find("id");
      // An unsigned id marks an answer; a message without one is taken as an event if it names a
      // method.
      if (id && id->is_unsigned()) {
        answer(id->as_unsigned(), *message);
        continue;
      }
      const json::Value* method = message->find("method");
      if (!method || !method->is_string()) continue;
      const json::Value* params = message->find("params");
      const json::Value* session = message->find("sessionId");
      // The values are copied because the parsed message ends with this pass of the loop. Posting
      // lets the reader go on without waiting for the handler.
      asio::post(events, [self = shared_from_this(), m = method->as_string(),
                          p = params ? *params : json::Value::object(),
                          s = session && session->is_string() ? session->as_string() : std::string()] {
        if (self->on_event) self->on_event(m, p, s);
      });
    }
    buffer.erase(0, start);
  }

  void answer(std::uint64_t id, const json::Value& message) {
    // An answer with neither "error" nor "result" counts as a success with an empty object.
    Result<json::Value> outcome = json::Value::object();
    if (const json::Value* error = message.find("error")) {
      const json::Value* text = error->find("message");
      outcome = fail(AppError::other(text && text->is_string() ? text->as_string() : json::to_string(*error)));
    } else if (const json::Value* result = message.find("result")) {
      outcome = *result;
    }
    std::lock_guard lock(mutex);
    auto it = pending.find(id);
    // The id came from send(), or its call has already given up, so the answer is dropped.
    if (it == pending.end()) return;
    it->second = std::move(outcome);
    // The callers share one condition variable, so they are all woken and each checks its own id.
    answered.notify_all();
  }

  // Why the browser is gone, with its exit status once it has one.
  std::string gone_text() {
    // The pipe can close shortly before the process exits, hence the wait of up to 500 ms.
    // child_mutex stays held meanwhile, which is why ended() only tries to take it.
    std::lock_guard lock(child_mutex);
    if (child) {
      if (auto status = child->wait_for(std::chrono::milliseconds(500)); status && *status)
        return fmt::format("the browser ended ({})", (*status)->describe());
    }
    return "the browser ended";
  }

  void end(const std::string& failure) {
    // Worked out before mutex is taken: gone_text may block, and callers and answers need that
    // mutex.
    std::string why = failure.empty() ? gone_text() : fmt::format("the browser's pipe failed: {}", failure);
    std::lock_guard lock(mutex);
    // The first reason is kept if the end is reported again.
    if (!ended) ended = why;
    answered.notify_all();
  }

  Status write(const std::string& text) {
    std::lock_guard lock(write_mutex);
    // One deadline covers the whole message, however many partial writes it takes. Time spent
    // waiting for write_mutex is not counted.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = process::write_to_pipe(output.get(), text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      // EAGAIN means the pipe is full and EINTR that a signal came in between; both lead to
      // another try. Other errors are reported as the browser's end.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(AppError::other(gone_text()));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(AppError::other(fmt::format("the browser took no message within {}", limit_text(limit))));
      // The result of poll is not needed: the loop tries the write again and then checks the
      // deadline.
      pollfd p{output.get(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return {};
  }

  std::string message(std::uint64_t id, std::string_view method, json::Object params, std::string_view session) {
    json::Object m{{"id", json::Value(static_cast<std::uint64_t>(id))},
                   {"method", json::Value(std::string(method))},
                   {"params", json::Value(std::move(params))}};
    // Without a session the field is left out, and the message is meant for the browser itself.
    if (!session.empty()) m.insert_or_assign("sessionId", json::Value(std::string(session)));
    std::string text = json::to_string(json::Value(std::move(m)));
    text.push_back('\0');
    return text;
  }
};

std::vector<std::string> browser_arguments(const BrowserLaunch& launch) {
  std::vector<std::string> args{
      "--headless=new",
      "--remote-debugging-pipe",
      "--user-data-dir=" + launch.data_dir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--password-store=basic",
      "about:blank",
  };
  // The browser's sandbox cannot start as root.
  if (::geteuid() == 0) args.insert(args.begin() + 2, "--no-sandbox");
  return args;
}

Result<std::shared_ptr<DevtoolsPipe>> DevtoolsPipe::launch(Runtime& rt, const BrowserLaunch& launch, DevtoolsEvent on_event) {
  auto state = std::make_shared<State>(rt, launch.limit, std::move(on_event));
  TRY_ASSIGN(auto to_browser, pipe_pair());
  TRY_ASSIGN(auto from_browser, pipe_pair());
  process::Command cmd(launch.program, browser_arguments(launch));
  cmd.stdout_mode = process::Stdio::Null;
  cmd.stderr_mode = process::Stdio::Null;
  // The child reads commands from the first pipe at 3 and writes answers and events to the second
  // at 4; the opposite ends stay in this process.
  cmd.pass_fd(to_browser.first.get(), 3).pass_fd(from_browser.second.get(), 4);
  if (::geteuid() == 0) log::warn(log_targets::kShell, "running as root: the browser starts with --no-sandbox");
  auto child = process::Child::spawn(cmd);
  if (!child) return fail(AppError::other(fmt::format("cannot start {}: {}", launch.program, child.error().display())));
  // No lock is needed yet, as no read has been posted that could reach the child.
  state->child.emplace(std::move(*child));
  state->output = std::move(to_browser.second);
  // write() relies on this: a full pipe must give EAGAIN, since a blocking write could sleep past
  // the limit.
  if (::fcntl(state->output.get(), F_SETFL, ::fcntl(state->output.get(), F_GETFL) | O_NONBLOCK) != 0)
    return fail(AppError::io_errno());
  boost::system::error_code ec;
  // release() gives the descriptor over to input, which closes it from now on.
  state->input.assign(from_browser.first.release(), ec);
  if (ec) return fail(AppError::other(ec.message()));
  // The child ends close here, so the browser's end reads as end of file.
  to_browser.first.reset();
  from_browser.second.reset();
  // Posted so that the reading starts on the runtime and not on the caller's thread.
  asio::post(state->input.get_executor(), [state] { state->read_next(); });
  return std::shared_ptr<DevtoolsPipe>(new DevtoolsPipe(std::move(state)));
}

// Kills the browser first and then waits up to 2 s for it to be reaped. The input is closed on its
// own executor, where the reads are handled; closing cancels the pending read, whose handler then
// lets go of State.
DevtoolsPipe::~DevtoolsPipe() {
  std::lock_guard lock(s_->child_mutex);
  if (s_->child) {
    (void)s_->child->kill();
    (void)s_->child->wait_for(std::chrono::seconds(2));
  }
  asio::post(s_->input.get_executor(), [s = s_] {
    boost::system::error_code ignored;
    s->input.close(ignored);
  });
}

bool DevtoolsPipe::ended() const {
  {
    std::lock_guard lock(s_->mutex);
    if (s_->ended) return true;
  }
  // The pipe may not have told of the end yet. Whoever holds the child is
  // reaping it: the browser is ending.
  std::unique_lock lock(s_->child_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  return s_->child && s_->child->exited();
}

int DevtoolsPipe::group() const { return s_->child ? s_->child->pid() : -1; }

// Takes an id but adds no pending entry, so answer() drops the reply. Success means that the
// message was written, not that the browser accepted it.
Status DevtoolsPipe::send(std::string_view method, json::Object params, std::string_view session) {
  std::uint64_t id;
  {
    std::lock_guard lock(s_->mutex);
    if (s_->ended) return fail(AppError::other(*s_->ended));
    id = s_->next_id++;
  }
  return s_->write(s_->message(id, method, std::move(params), session));
}

Result<json::Value> DevtoolsPipe::call(std::string_view method, json::Object params, std::string_view session) {
  std::uint64_t id;
  {
    std::lock_guard lock(s_->mutex);
    if (s_->ended) return fail(AppError::other(*s_->ended));
    id = s_->next_id++;
    // Entered before the write, because the answer may be read before write() returns and would be
    // dropped without an entry.
    s_->pending.emplace(id, std::nullopt);
  }
  auto forget = [&] {
    std::lock_guard lock(s_->mutex);
    s_->pending.erase(id);
  };
  if (Status sent = s_->write(s_->message(id, method, std::move(params), session)); !sent) {
    forget();
    return fail(std::move(sent).error());
  }
  std::unique_lock lock(s_->mutex);
  bool done = s_->answered.wait_for(lock, s_->limit, [&] { return s_->pending[id].has_value() || s_->ended; });
  // Removes the entry whatever the outcome, so a late answer finds nothing to fill.
  auto node = s_->pending.extract(id);
  // Looked at before ended, so an answer that arrived just ahead of the browser's end is still
  // delivered.
  if (node && node.mapped()) return std::move(*node.mapped());
  if (s_->ended) return fail(AppError::other(*s_->ended));
  (void)done;
  return fail(AppError::other(fmt::format("the browser did not answer {} within {}", method, limit_text(s_->limit))));
}

}  // namespace lumenarch::shell
