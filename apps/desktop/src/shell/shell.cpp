#include "shell/shell.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <initializer_list>
#include <set>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/build_kind.hpp"
#include "base/large_buffer.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/vocabulary.hpp"
#include "json/write.hpp"
#include "shell/bridge_wire.hpp"
#include "shell/desktop.hpp"
#include "shell/single_instance.hpp"

namespace lumenarch::shell {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// A line longer than this (a raw payload of several hundred megabytes) is
// refused; the connection goes on with the next line.
constexpr size_t kMaxLine = 512u << 20;
// A client that stops reading is dropped once this much of its events waits
// for it (its answers are held by the budget).
constexpr size_t kMaxPending = 256u << 20;
// A call holds its line's bytes this many times over from its first byte
// until it is answered: the line, then its arguments, and the answer made of
// them.
constexpr size_t kHold = 2;
// A line this short so far, or an answer this short, is taken whatever the
// budget holds: a small call is never held up behind large ones, and all
// such at once stay within a read buffer per client.
constexpr size_t kFreeLine = 64u << 10;
constexpr size_t kFreeAnswer = 64u << 10;
// How much of a refused line's start is kept to find its id.
constexpr size_t kIdLookahead = 4096;
// A line at least this long is parsed on the blocking pool, so the loop goes
// on serving the other clients meanwhile.
constexpr size_t kParseAside = 1u << 20;
// Input buffers keep at most this much room once their line is gone.
constexpr size_t kKeptCapacity = 1u << 20;
// How long accepting rests when descriptors ran out, unless a client leaves
// first.
constexpr auto kAcceptRest = std::chrono::milliseconds(250);

constexpr std::string_view kTarget = log_targets::kShell;

// How long the ordered end after a lost display may take.
constexpr std::chrono::milliseconds kDisplayLostBound{1500};

void log_info(const std::string& msg) { log::info(kTarget, "{}", msg); }
void log_warn(const std::string& msg) { log::warn(kTarget, "{}", msg); }

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

// The request bytes the bridge holds. Input is what partial lines hold; owed
// is what calls in flight and unwritten answers hold, which goes away
// without any more input.
class RequestBudget {
 public:
  explicit RequestBudget(size_t limit) : limit_(limit) {}

  enum class Take { Taken, Wait, Never };
  // Room for `n` more input bytes: taken, room once what is owed is paid,
  // or none even then. `free` bytes are taken in any case.
  Take take_input(size_t n, bool free) {
    std::lock_guard lock(m_);
    if (free || input_ + owed_ + n <= limit_) {
      input_ += n;
      return Take::Taken;
    }
    return input_ + n <= limit_ ? Take::Wait : Take::Never;
  }
  void give_input(size_t n) {
    std::lock_guard lock(m_);
    input_ -= n;
  }
  // A whole line becomes a call.
  void input_to_owed(size_t n) {
    std::lock_guard lock(m_);
    input_ -= n;
    owed_ += n;
  }
  // Answers are made already: they never wait.
  void take_owed(size_t n) {
    std::lock_guard lock(m_);
    owed_ += n;
  }
  void give_owed(size_t n) {
    std::lock_guard lock(m_);
    owed_ -= n;
  }
  // An answer of `n` bytes takes the place of its call's `hold`: taken when
  // the hold covers it, when it is small or when there is room; otherwise
  // only the hold is given back.
  bool take_answer(size_t hold, size_t n) {
    std::lock_guard lock(m_);
    owed_ -= hold;
    if (n <= hold || n <= kFreeAnswer || input_ + owed_ + n <= limit_) {
      owed_ += n;
      return true;
    }
    return false;
  }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::mutex m_;
  size_t input_ = 0;
  size_t owed_ = 0;
};

}  // namespace

class Connection;

struct Shell::Impl {
  ShellConfig config;
  ShellHandlers handlers;
  fs::path socket_path;
  int listen_fd = -1;
  ino_t socket_ino = 0;
  dev_t socket_dev = 0;

  asio::io_context main_io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::unique_ptr<local::acceptor> acceptor;
  std::unique_ptr<asio::signal_set> signals;
  // Read and accepted on the main thread; written from any thread.
  std::mutex connections_mutex;
  std::set<std::shared_ptr<Connection>> connections;

  // Main thread: accepting rests while descriptors are short.
  std::unique_ptr<asio::steady_timer> accept_rest;
  bool accept_resting = false;
  bool short_of_descriptors = false;  // one log line per episode

  std::unique_ptr<RequestBudget> budget;
  // Main thread: connections waiting for room in the budget.
  std::vector<std::weak_ptr<Connection>> budget_waiters;
  std::atomic<bool> budget_waited{false};

  StateRegistry registry;
  AssetScope scope;
  std::optional<Platform> platform;
  std::unique_ptr<Runtime> runtime;
  // The desktop form's windows and pages; null in the headless form.
  std::unique_ptr<Desktop> desktop;
  std::atomic<bool> restart_requested{false};
  std::thread::id main_thread;
  Shell* self = nullptr;

  void accept_next();
  void rest_accepting();
  void resume_accepting();
  // Closes the listening socket and removes its file, unless another
  // instance has replaced it meanwhile.
  void release_socket();
  void on_line(const std::shared_ptr<Connection>& conn, std::string_view line, size_t charge);
  void on_message(const std::shared_ptr<Connection>& conn, wire::Message msg, size_t charge);
  void remove(const std::shared_ptr<Connection>& conn);
  // Any thread: owed bytes paid; a waiting reader may go on.
  void pay_owed(size_t n);
  void give_input(size_t n);
  void budget_freed();
  void wake_budget_waiters();
};

// One bridge client. Input is read and dispatched on the main thread.
// Output (answers, events) is written by whichever thread produces it: the
// line goes straight to the socket when nothing is queued, so an answer
// costs no trip through the main loop; what the socket does not take at
// once is queued and written by the main loop in order. An answer is queued
// as the string it was made in, never copied.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Shell::Impl& shell, local::socket sock) : shell_(shell), sock_(std::move(sock)) {}

  void start() { read_more(); }

  // Any thread.
  void send(std::string_view line) { send_parts({line}); }

  // Any thread: the pieces of one line, written with one system call where
  // the socket takes them, without joining them first.
  void send_parts(std::initializer_list<std::string_view> parts) {
    size_t total = 0;
    for (auto p : parts) total += p.size();
    std::unique_lock lock(out_mutex_);
    if (closed_) return;
    if (!writing_) {
      const std::optional<size_t> off = write_now(parts);
      if (!off) {
        lock.unlock();
        close_later();
        return;
      }
      if (*off == total) return;
      shell_.budget->take_owed(total - *off);
      queue(parts, *off, nullptr);
      start_flush();
      return;
    }
    if (pending_bytes_ + total > kMaxPending) {
      lock.unlock();
      log_warn("bridge client stopped reading; dropping it");
      close_later();
      return;
    }
    shell_.budget->take_owed(total);
    queue(parts, 0, nullptr);
  }

  // Any thread: the answer `{"id":…,` + body + `}`, in place of the call's
  // hold in the budget. One that does not fit is answered with the bridge's
  // error instead.
  void answer(std::string_view head, std::string body, size_t hold) {
    size_t total = head.size() + body.size() + 2;
    const bool fits = shell_.budget->take_answer(hold, total);
    if (!fits) {
      log_warn(fmt::format("refused a bridge answer of {} bytes: the requests and answers held at once would pass {} bytes",
                           total, shell_.budget->limit()));
      body = wire::err_body(fmt::format(
          "bridge answer refused: {} bytes would pass the {} bytes of requests and answers the bridge holds at once",
          total, shell_.budget->limit()));
      total = head.size() + body.size() + 2;
      shell_.budget->take_owed(total);
    }
    // The hold came free either way.
    shell_.budget_freed();
    std::unique_lock lock(out_mutex_);
    if (closed_) {
      lock.unlock();
      return shell_.pay_owed(total);
    }
    size_t off = 0;
    if (!writing_) {
      const std::optional<size_t> written = write_now({head, body, "}\n"});
      if (!written) {
        lock.unlock();
        shell_.pay_owed(total);
        close_later();
        return;
      }
      off = *written;
    }
    if (off < total) {
      queue({head, body, "}\n"}, off, &body);
      if (!writing_) start_flush();
    }
    lock.unlock();
    if (off != 0) shell_.pay_owed(off);
  }

  // Any thread.
  void request_started() { in_flight_.fetch_add(1); }
  void request_finished() {
    if (in_flight_.fetch_sub(1) == 1 && eof_.load())
      asio::post(shell_.main_io, [self = shared_from_this()] { self->maybe_close_after_eof(); });
  }

  // Main thread.
  void close() {
    size_t owed = 0;
    {
      std::lock_guard lock(out_mutex_);
      if (closed_) return;
      closed_ = true;
      boost::system::error_code ec;
      sock_.close(ec);
      owed = std::exchange(output_owed_, 0);
      pending_.clear();
      pending_bytes_ = 0;
    }
    if (input_charge_ != 0) shell_.give_input(std::exchange(input_charge_, 0));
    std::string().swap(in_);
    if (owed != 0) shell_.pay_owed(owed);
    shell_.remove(shared_from_this());
  }

  // Main thread: room in the budget may have come.
  void retry_budget() {
    if (held_chunk_ != 0) take_chunk(held_from_, std::exchange(held_chunk_, 0));
  }

 private:
  // A piece of output: `text` from byte `from` on.
  struct Piece {
    std::string text;
    size_t from = 0;
  };

  void close_later() {
    asio::post(shell_.main_io, [self = shared_from_this()] { self->close(); });
  }

  // Under out_mutex_: writes what the socket takes at once; none when the
  // connection failed.
  std::optional<size_t> write_now(std::initializer_list<std::string_view> parts) {
    size_t total = 0;
    for (auto p : parts) total += p.size();
    size_t off = 0;
    while (off < total) {
      iovec iov[4];
      size_t count = 0, skip = off;
      for (auto p : parts) {
        if (skip >= p.size()) {
          skip -= p.size();
          continue;
        }
        if (count == 4) break;
        iov[count++] = iovec{const_cast<char*>(p.data()) + skip, p.size() - skip};
        skip = 0;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        return std::nullopt;
      }
    }
    return off;
  }

  // Under out_mutex_: what the socket did not take, from byte `skip` on, its
  // bytes already in the budget. The part that is `*owned` is moved in
  // whole; the others are copied.
  void queue(std::initializer_list<std::string_view> parts, size_t skip, std::string* owned) {
    size_t queued = 0;
    for (auto p : parts) {
      if (skip >= p.size()) {
        skip -= p.size();
        continue;
      }
      const size_t n = p.size() - skip;
      if (owned != nullptr && p.data() == owned->data() && n >= kFreeAnswer) {
        pending_.push_back(Piece{std::move(*owned), skip});
      } else if (!pending_.empty() && pending_.back().text.size() < kFreeAnswer) {
        pending_.back().text.append(p.substr(skip));
      } else {
        pending_.push_back(Piece{std::string(p.substr(skip)), 0});
      }
      queued += n;
      skip = 0;
    }
    output_owed_ += queued;
    // Answers are bounded by the budget; what a reader is let fall behind
    // by is the events.
    if (owned == nullptr) pending_bytes_ += queued;
  }

  // Under out_mutex_.
  void start_flush() {
    writing_ = true;
    asio::post(shell_.main_io, [self = shared_from_this()] { self->flush(); });
  }

  void read_more() {
    auto self = shared_from_this();
    sock_.async_read_some(asio::buffer(chunk_), [this, self](boost::system::error_code ec, size_t n) {
      if (ec) {
        eof_ = true;
        maybe_close_after_eof();
        return;
      }
      take_chunk(0, n);
    });
  }

  // Main thread: chunk_[from, from + n) joins the input when the budget has
  // room for it; otherwise reading waits, or the line that cannot fit is
  // refused and the rest of it read past.
  void take_chunk(size_t from, size_t n) {
    if (closed_now()) return;
    if (skipping_) {
      const void* nl = n == 0 ? nullptr : std::memchr(chunk_.data() + from, '\n', n);
      if (nl == nullptr) return read_more();
      const size_t used = static_cast<size_t>(static_cast<const char*>(nl) - (chunk_.data() + from)) + 1;
      skipping_ = false;
      send(wire::reply_line(skipped_id_, wire::err_body(skipped_why_)));
      std::string().swap(skipped_id_);
      from += used;
      n -= used;
      if (n == 0) return read_more();
    }
    const bool free = in_.size() + n <= kFreeLine;
    auto taken = shell_.budget->take_input(kHold * n, free);
    if (taken == RequestBudget::Take::Wait) {
      shell_.budget_waiters.push_back(weak_from_this());
      shell_.budget_waited = true;
      // Room that came before the flag was set wakes no one: look again.
      taken = shell_.budget->take_input(kHold * n, free);
      if (taken == RequestBudget::Take::Wait) {
        held_from_ = from;
        held_chunk_ = n;
        return;
      }
    }
    if (taken == RequestBudget::Take::Never) {
      log_warn(fmt::format("refused a bridge request: the requests held at once would pass {} bytes",
                           shell_.budget->limit()));
      return skip_line(from, n,
                       fmt::format("invalid bridge message: the bridge holds at most {} bytes of requests at once",
                                   shell_.budget->limit()));
    }
    input_charge_ += kHold * n;
    if (in_.size() + n > in_.capacity() && in_.size() >= kParseAside) make_room_for_long_line(n);
    in_.append(chunk_.data() + from, n);
    take_lines();
  }

  // Main thread: a long line's buffer gets at once the room of the longest
  // line the budget lets in. Room not yet written costs no memory, while
  // memory written for the first time is what a long line costs most: the
  // line is then never copied into a bigger buffer on its way in.
  void make_room_for_long_line(size_t n) {
    const size_t longest = std::min(kMaxLine, shell_.budget->limit() / kHold) + chunk_.size() + 1;
    try {
      base::reserve_large(in_, std::max(longest, in_.size() + n));
    } catch (const std::exception&) {
      // Too much address space at once: fourfold growth copies about a
      // third of the line in all.
      base::reserve_large(in_, 4 * (in_.size() + n));
    }
  }

  // Main thread: the line being read is refused. What it holds is let go,
  // the rest of it is read past, and its answer names the id its start gave.
  void skip_line(size_t from, size_t n, std::string why) {
    std::string head = in_.substr(0, kIdLookahead);
    if (head.find('\n') == std::string::npos && head.size() < kIdLookahead) {
      std::string_view more(chunk_.data() + from, n);
      more = more.substr(0, std::min(more.find('\n'), kIdLookahead - head.size()));
      head.append(more);
    }
    skipped_id_ = wire::leading_id(head);
    skipped_why_ = std::move(why);
    if (input_charge_ != 0) shell_.give_input(std::exchange(input_charge_, 0));
    std::string().swap(in_);
    scan_ = 0;
    skipping_ = true;
    take_chunk(from, n);
  }

  // Main thread: dispatches the complete lines in order; a long one is
  // parsed aside and reading goes on once it is dispatched.
  void take_lines() {
    auto self = shared_from_this();
    size_t start = 0;
    for (;;) {
      size_t nl = in_.find('\n', scan_);
      if (nl == std::string::npos) break;
      const size_t len = nl - start;
      const size_t hold = kHold * (len + 1);
      if (len >= kParseAside) {
        std::string line;
        if (start == 0) {
          line = std::move(in_);
          in_.assign(line, nl + 1);
          line.resize(len);
        } else {
          line.assign(in_, start, len);
          in_.erase(0, nl + 1);
        }
        scan_ = 0;
        input_charge_ -= hold;
        shell_.budget->input_to_owed(hold);
        parse_aside(std::move(line), hold);
        return;
      }
      scan_ = nl + 1;
      input_charge_ -= hold;
      shell_.budget->input_to_owed(hold);
      shell_.on_line(self, std::string_view(in_.data() + start, len), hold);
      start = nl + 1;
      if (closed_now()) return;
    }
    in_.erase(0, start);
    // A long line still coming keeps the room it was given.
    if (in_.capacity() > kKeptCapacity && in_.size() < std::min(in_.capacity() / 4, kParseAside)) in_.shrink_to_fit();
    scan_ = in_.size();
    if (in_.size() > kMaxLine) {
      log_warn("refused a bridge request: line too long");
      return skip_line(0, 0, "invalid bridge message: line too long");
    }
    read_more();
  }

  void parse_aside(std::string line, size_t hold) {
    auto self = shared_from_this();
    shell_.runtime->spawn_blocking([self, line = std::move(line), hold]() mutable {
      wire::Message msg = wire::parse_owned_line(std::move(line));
      std::string().swap(line);
      asio::post(self->shell_.main_io, [self, msg = std::move(msg), hold]() mutable {
        if (self->closed_now()) return self->shell_.pay_owed(hold);
        self->shell_.on_message(self, std::move(msg), hold);
        if (!self->closed_now()) self->take_lines();
      });
    });
  }

  bool closed_now() {
    std::lock_guard lock(out_mutex_);
    return closed_;
  }

  // Main thread: writes what the socket did not take at once.
  void flush() {
    {
      std::lock_guard lock(out_mutex_);
      if (closed_) return;
      inflight_.swap(pending_);
      pending_.clear();
      pending_bytes_ = 0;
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(inflight_.size());
    for (const Piece& p : inflight_) buffers.emplace_back(p.text.data() + p.from, p.text.size() - p.from);
    auto self = shared_from_this();
    asio::async_write(sock_, buffers, [this, self](boost::system::error_code ec, size_t) {
      size_t written = 0;
      for (const Piece& p : inflight_) written += p.text.size() - p.from;
      inflight_.clear();
      bool more;
      {
        std::lock_guard lock(out_mutex_);
        if (closed_) return;
        output_owed_ -= written;
        more = !pending_.empty();
        if (!more) writing_ = false;
      }
      shell_.pay_owed(written);
      if (ec) {
        close();
        return;
      }
      if (more) flush();
      else maybe_close_after_eof();
    });
  }

  // A client that has finished sending keeps its connection until every
  // answer it is owed has been written.
  void maybe_close_after_eof() {
    if (!eof_ || in_flight_.load() != 0) return;
    {
      std::lock_guard lock(out_mutex_);
      if (writing_) return;
    }
    close();
  }

  Shell::Impl& shell_;
  local::socket sock_;
  std::array<char, 65536> chunk_{};
  size_t held_from_ = 0;   // chunk_[held_from_, held_from_ + held_chunk_) waits
  size_t held_chunk_ = 0;  // for room in the budget
  std::string in_;
  size_t scan_ = 0;
  size_t input_charge_ = 0;  // main thread: what in_ holds of the budget
  bool skipping_ = false;    // main thread: reading past a refused line
  std::string skipped_id_;
  std::string skipped_why_;
  std::atomic<bool> eof_{false};
  std::atomic<size_t> in_flight_{0};

  std::mutex out_mutex_;
  std::deque<Piece> pending_;
  size_t pending_bytes_ = 0;  // of events in pending_
  std::deque<Piece> inflight_;  // main thread, while writing_
  size_t output_owed_ = 0;  // pending_ and inflight_ in the budget
  bool writing_ = false;
  bool closed_ = false;
};

namespace {

// The call holds its bytes of the budget until it is answered; its answer
// takes their place.
class BridgeReply final : public ReplyTarget {
 public:
  BridgeReply(Shell::Impl& shell, std::shared_ptr<Connection> conn, std::string_view id, size_t hold)
      : shell_(shell), conn_(std::move(conn)), head_("{\"id\":"), hold_(hold) {
    head_ += id;
    head_ += ',';
  }

  ~BridgeReply() override {
    if (answered_) return;
    shell_.pay_owed(hold_);
    conn_->request_finished();
  }

  void deliver(std::string body) override {
    answered_ = true;
    // The line of wire::reply_line, in pieces.
    conn_->answer(head_, std::move(body), hold_);
    conn_->request_finished();
  }

 private:
  Shell::Impl& shell_;
  std::shared_ptr<Connection> conn_;
  std::string head_;  // {"id":<id>,
  size_t hold_;
  bool answered_ = false;
};

}  // namespace

void Shell::Impl::release_socket() {
  if (acceptor) {
    boost::system::error_code ec;
    acceptor->close(ec);
  } else if (listen_fd >= 0) {
    ::close(listen_fd);
  }
  listen_fd = -1;
  struct stat st{};
  if (::stat(socket_path.c_str(), &st) == 0 && st.st_ino == socket_ino && st.st_dev == socket_dev)
    ::unlink(socket_path.c_str());
}

void Shell::Impl::remove(const std::shared_ptr<Connection>& conn) {
  {
    std::lock_guard lock(connections_mutex);
    connections.erase(conn);
  }
  // A descriptor came free.
  resume_accepting();
}

void Shell::Impl::pay_owed(size_t n) {
  budget->give_owed(n);
  budget_freed();
}

void Shell::Impl::give_input(size_t n) {
  budget->give_input(n);
  budget_freed();
}

void Shell::Impl::budget_freed() {
  if (budget_waited.exchange(false)) asio::post(main_io, [this] { wake_budget_waiters(); });
}

void Shell::Impl::wake_budget_waiters() {
  std::vector<std::weak_ptr<Connection>> waiting;
  waiting.swap(budget_waiters);
  for (auto& w : waiting)
    if (auto conn = w.lock()) conn->retry_budget();
}

void Shell::Impl::rest_accepting() {
  accept_resting = true;
  if (!accept_rest) accept_rest = std::make_unique<asio::steady_timer>(main_io);
  accept_rest->expires_after(kAcceptRest);
  accept_rest->async_wait([this](boost::system::error_code ec) {
    if (!ec) resume_accepting();
  });
}

void Shell::Impl::resume_accepting() {
  if (!accept_resting || !acceptor || !acceptor->is_open()) return;
  accept_resting = false;
  accept_rest->cancel();
  accept_next();
}

void Shell::Impl::accept_next() {
  acceptor->async_accept([this](boost::system::error_code ec, local::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (out_of_descriptors(ec)) {
      // Nothing to accept with: rest until a client leaves or a while has
      // passed, instead of trying again at once.
      if (!short_of_descriptors) {
        short_of_descriptors = true;
        log_warn(fmt::format("bridge accept paused: {}; the clients connected are still served", ec.message()));
      }
      rest_accepting();
      return;
    }
    if (!ec) {
      if (short_of_descriptors) {
        short_of_descriptors = false;
        log_info("bridge accepting again");
      }
      // Not for the children we start, nor for the image a restart becomes.
      ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
      // Mode 0600 keeps other users out; the peer check is the second lock.
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          cred.uid != ::geteuid()) {
        log_warn(fmt::format("refused a bridge client of another user (uid {})", cred.uid));
      } else {
        std::shared_ptr<Connection> conn;
        {
          std::lock_guard lock(connections_mutex);
          if (connections.size() < config.max_clients) {
            conn = std::make_shared<Connection>(*this, std::move(sock));
            connections.insert(conn);
          }
        }
        if (conn) conn->start();
        else log_warn(fmt::format("refused a bridge client: {} clients are connected already", config.max_clients));
      }
    } else {
      log_warn(fmt::format("bridge accept failed: {}", ec.message()));
    }
    accept_next();
  });
}

void Shell::Impl::on_line(const std::shared_ptr<Connection>& conn, std::string_view line, size_t charge) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return pay_owed(charge);
  on_message(conn, wire::parse_line(line), charge);
}

void Shell::Impl::on_message(const std::shared_ptr<Connection>& conn, wire::Message msg, size_t charge) {
  if (auto* bad = std::get_if<wire::Invalid>(&msg)) {
    conn->send(wire::reply_line(bad->id, wire::err_body(bad->message)));
    return pay_owed(charge);
  }
  if (auto* second = std::get_if<wire::SecondInstance>(&msg)) {
    pay_owed(charge);
    if (handlers.second_instance) handlers.second_instance(*self, std::move(second->args), std::move(second->cwd));
    return;
  }
  auto& c = std::get<wire::Call>(msg);
  conn->request_started();
  CommandCall call;
  call.cmd = std::move(c.cmd);
  call.args = std::move(c.args);
  call.bytes = std::move(c.bytes);
  call.window = std::move(c.window);
  call.webview = std::move(c.webview);
  call.reply = Reply(std::make_shared<BridgeReply>(*this, conn, c.id, charge));
  call.app = self;
  bool handled = handlers.invoke && handlers.invoke(std::move(call));
  if (!handled) call.reply.err(fmt::format("Command {} not found", call.cmd));
}

Result<fs::path> app_data_dir_for(const std::string& identifier) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail(AppError::other("应用数据目录不可用: HOME is not set"));
  return fs::path(home) / "Library" / "Application Support" / identifier;
}

Result<fs::path> default_socket_path(const std::string& identifier) {
  const char* env = std::getenv("LUMENARCH_BRIDGE_SOCKET");
  if (env && *env) return fs::path(env);
  TRY_ASSIGN(fs::path dir, app_data_dir_for(identifier));
  return dir / "bridge.sock";
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

Shell::~Shell() {
  // The platform's webviews read their browsers on the runtime: they end
  // while it still exists, once its threads are stopped.
  if (impl_->runtime) impl_->runtime->shutdown(std::chrono::seconds(5));
  impl_->platform.reset();
  impl_->runtime.reset();
  if (impl_->listen_fd >= 0 && !impl_->acceptor) ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
}

Result<std::unique_ptr<Shell>> Shell::build(ShellConfig config, ShellHandlers handlers) {
  auto impl = std::make_unique<Impl>();
  for (const std::string& pattern : config.asset_scope) {
    // Only the app data folder's form is known; anything else is a fault of
    // the built-in configuration, not of the user.
    // The folder itself is not admitted: it holds the database, settings,
    // cookies and page storage. Setup admits the library's media folders.
    if (pattern != "$APPDATA/**") return fail(AppError::other("unsupported asset scope pattern: " + pattern));
  }
  impl->socket_path = config.socket_path;
  if (impl->socket_path.empty()) {
    TRY_ASSIGN(impl->socket_path, default_socket_path(config.identity.identifier));
  }
  std::string handover = wire::second_instance_line(config.args, config.cwd);
  TRY_ASSIGN(SocketClaim claim, claim_bridge_socket(impl->socket_path, handover));
  if (claim.handed_over()) return std::unique_ptr<Shell>{};
  impl->listen_fd = claim.listen_fd;
  struct stat st{};
  if (::stat(impl->socket_path.c_str(), &st) == 0) {
    impl->socket_ino = st.st_ino;
    impl->socket_dev = st.st_dev;
  }

  fs::path data;
  if (config.desktop || !config.platform) {
    TRY_ASSIGN(data, app_data_dir_for(config.identity.identifier));
  }
  if (config.desktop) {
    TRY_ASSIGN(impl->desktop, Desktop::start({.pages = config.pages, .dev_server = config.dev_server,
                                              .data_dir = data / "webview"}));
  }
  impl->platform = std::move(config.platform);
  if (!impl->platform) {
    impl->platform = Platform::system(config.identity.identifier, data,
                                      impl->desktop ? impl->desktop->make_windows() : nullptr);
  }
  for (const WindowConfig& w : config.windows)
    if (w.create) TRY(impl->platform->windows().create(w));
  unsigned blocking = config.blocking_threads;
  if (blocking == 0) blocking = std::max(4u, std::thread::hardware_concurrency());
  impl->runtime = std::make_unique<Runtime>(config.worker_threads, blocking);
  impl->budget = std::make_unique<RequestBudget>(config.request_budget);
  impl->config = std::move(config);
  impl->handlers = std::move(handlers);
  impl->main_thread = std::this_thread::get_id();
  auto shell = std::unique_ptr<Shell>(new Shell(std::move(impl)));
  if (shell->impl_->desktop) shell->start_desktop();
  return shell;
}

void Shell::start_desktop() {
  Impl& s = *impl_;
  s.desktop->attach({
      .invoke =
          [&s](CommandCall&& call) {
            bool handled = s.handlers.invoke && s.handlers.invoke(std::move(call));
            if (!handled) call.reply.err(fmt::format("Command {} not found", call.cmd));
          },
      .runtime = s.runtime.get(),
      .scope = &s.scope,
      .app = this,
      .display_lost = [this](std::string why) { on_display_lost(std::move(why)); },
  });
  // A test run reaches the pages through the bridge: its calls evaluate a
  // script in a window's page.
  if (base::build_kind::test_run()) {
    s.handlers.invoke = [inner = std::move(s.handlers.invoke), desktop = s.desktop.get()](CommandCall&& call) {
      if (call.cmd == Desktop::kEvaluateCommand) {
        desktop->evaluate(std::move(call));
        return true;
      }
      if (call.cmd == Desktop::kStrayReleasesCommand) {
        call.reply.ok_json(std::to_string(Desktop::stray_releases()));
        return true;
      }
      return inner && inner(std::move(call));
    };
  }
}

const fs::path& Shell::socket_path() const { return impl_->socket_path; }
StateRegistry& Shell::state() { return impl_->registry; }
AssetScope& Shell::asset_scope() { return impl_->scope; }
Platform& Shell::platform() { return *impl_->platform; }
Runtime& Shell::runtime() { return *impl_->runtime; }
Result<fs::path> Shell::app_data_dir() const { return app_data_dir_for(impl_->config.identity.identifier); }
const AppIdentity& Shell::identity() const { return impl_->config.identity; }
const std::vector<WindowConfig>& Shell::windows() const { return impl_->config.windows; }
const std::vector<std::string>& Shell::launch_args() const { return impl_->config.args; }

void Shell::emit(std::string_view event, const json::Value& payload) {
  emit_json(event, json::to_string(payload));
}

void Shell::emit_json(std::string_view event, std::string_view payload_json) {
  if (impl_->desktop) impl_->desktop->emit(event, payload_json, std::nullopt);
  broadcast(wire::event_line_json(event, payload_json));
}

void Shell::emit_to_json(std::string_view window, std::string_view event, std::string_view payload_json) {
  if (impl_->desktop) impl_->desktop->emit(event, payload_json, window);
  broadcast(wire::event_line_json(event, payload_json, window));
}

void Shell::broadcast(std::string_view line) {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(impl_->connections_mutex);
    conns.assign(impl_->connections.begin(), impl_->connections.end());
  }
  for (auto& c : conns) c->send(line);
}

void Shell::post_main(std::move_only_function<void()> task) {
  asio::post(impl_->main_io, std::move(task));
}

void Shell::on_display_lost(std::string why) {
  log::error(kTarget, "display lost: {}", why);
  // This runs inside the toolkit's call that met the loss. Back there, the
  // toolkit goes on with the dead display (it frees what a failed pointer
  // query never filled in and aborts), so on the main thread the end a quit
  // would reach is made here, without going back.
  if (impl_->handlers.end && std::this_thread::get_id() == impl_->main_thread) {
    impl_->release_socket();
    impl_->handlers.end(*this, 0);
  }
  quit();
  // Should the ordered end stall on what the display took with it, the
  // socket still goes, the children end, and so does the process.
  std::thread([path = impl_->socket_path, ino = impl_->socket_ino, dev = impl_->socket_dev] {
    std::this_thread::sleep_for(kDisplayLostBound);
    log::error(kTarget, "display lost: the program did not end within {} ms; ending it now", kDisplayLostBound.count());
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && st.st_ino == ino && st.st_dev == dev) ::unlink(path.c_str());
    base::process::end_spawning();
    ::_exit(1);
  }).detach();
}

void Shell::quit() {
  asio::post(impl_->main_io, [impl = impl_.get()] {
    impl->guard.reset();
    impl->main_io.stop();
  });
}

void Shell::restart() {
  impl_->restart_requested = true;
  quit();
  if (std::this_thread::get_id() == impl_->main_thread) return;
  // The process image is replaced by the main thread; this thread never
  // resumes.
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  cv.wait(lock, [] { return false; });
}

namespace {

[[noreturn]] void relaunch(const std::vector<std::string>& args) {
  // Children would outlive the image that started them.
  base::process::end_spawning();
  std::fflush(nullptr);
  ::close_range(3, ~0u, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  int err = errno;
  std::fprintf(stderr, "failed to restart the application: %s (os error %d)\n", std::strerror(err), err);
  std::_Exit(0);
}

}  // namespace

int Shell::run() {
  Impl& s = *impl_;
  s.guard.emplace(asio::make_work_guard(s.main_io));
  // Installed before setup, so a termination request during setup still
  // ends the program the ordered way once the loop runs.
  s.signals = std::make_unique<asio::signal_set>(s.main_io, SIGINT, SIGTERM);
  s.signals->async_wait([this](boost::system::error_code ec, int) {
    if (!ec) quit();
  });

  if (s.handlers.setup) {
    Status st = s.handlers.setup(*this);
    if (!st) {
      std::string msg = "Failed to setup app: " + st.error().display();
      log::error(kTarget, "{}", msg);
      std::fprintf(stderr, "%s\n", msg.c_str());
      s.release_socket();
      return 1;
    }
  }

  s.acceptor = std::make_unique<local::acceptor>(s.main_io, local(), s.listen_fd);
  s.accept_next();
  log_info(fmt::format("bridge listening on {}", s.socket_path.string()));

  if (s.desktop) s.desktop->run(s.main_io);
  else s.main_io.run();

  if (s.restart_requested) relaunch(s.config.args);
  // The loop no longer reads calls; the listener and its file go before the
  // caller winds the runtime down.
  s.release_socket();
  return 0;
}

}  // namespace lumenarch::shell
