/*
 * Runs real shell scripts through run_child and ChildStream and checks their output, exit status,
 * time limit, cancellation and what is left of their processes. A test spawns a coroutine on a
 * Runtime; the coroutine stores its result in a shared Outcome, and the test thread waits on that
 * and then reads it under its lock. Scripts write process ids into files of a Scratch folder,
 * which tells the test both that a process has started and which one to look for afterwards.
 */
#include "shell/child_wait.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <boost/system/system_error.hpp>

#include "shell/asio_runtime.hpp"
#include "support/processes.hpp"
#include "support/test_support.hpp"

namespace lumenarch::shell {
namespace {

namespace asio = boost::asio;
namespace process = base::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lumenarch::testing::eventually;
using lumenarch::testing::gone_or_zombie;
using lumenarch::testing::reaped;

// Tells whether a child's group is still in the list base keeps. The child's pid is looked up
// there directly, so it also stands for its group.
bool recorded(pid_t pid) {
  const auto groups = process::live_groups();
  return std::find(groups.begin(), groups.end(), pid) != groups.end();
}

// A folder the fake children write their process ids into.
struct Scratch {
  lumenarch::testing::TempDir dir;

  // The script runs inside dir, so a relative name such as gc lands where pid_in looks for it.
  process::Command sh(const std::string& script) const {
    return process::Command("/bin/sh", {"-c", script}).in_dir(dir.path());
  }
  // The number a child wrote into `name`, once it is there.
  pid_t pid_in(const std::string& name) const { return lumenarch::testing::pid_in(dir / name); }
};

// The one answer of an awaited run, however it ended.
template <class T>
struct Outcome {
  // Guards everything below: the coroutine writes from a runtime thread while the test thread
  // reads. It is not recursive, so no method here may be called with it held.
  std::mutex m;
  std::condition_variable cv;
  // A count and not a flag, so that a run answering twice shows up as 2.
  int completions = 0;
  // A run that returned fills value, even when the Result in it is an error; a run that ended by
  // an exception fills thrown instead.
  std::optional<T> value;
  std::optional<boost::system::error_code> thrown;
  std::vector<std::string> lines;

  void finish(std::optional<T> v, std::optional<boost::system::error_code> ec) {
    std::lock_guard lock(m);
    ++completions;
    value = std::move(v);
    thrown = ec;
    cv.notify_all();
  }
  void line(std::string l) {
    std::lock_guard lock(m);
    lines.push_back(std::move(l));
    cv.notify_all();
  }
  // False means the limit passed without an answer. The lock is released on return, so callers
  // take m again before they read the fields.
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return completions > 0; });
  }
  // Waits for at least n lines, for tests that must act while the child is still running.
  bool wait_lines(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return lines.size() >= n; });
  }
};

using RunOutcome = Outcome<Result<process::Output>>;

// The command and the shared pointer are parameters by value and so live in the coroutine's frame:
// the Outcome stays valid even if the test has already returned. The Runtime is only referenced
// and must outlive the task.
asio::awaitable<void> run_into(Runtime& rt, process::Command cmd, std::chrono::milliseconds limit,
                               std::shared_ptr<RunOutcome> out) {
  try {
    auto r = co_await run_child(rt, std::move(cmd), limit);
    out->finish(std::move(r), std::nullopt);
  } catch (const boost::system::system_error& e) {
    // Kept apart from a returned error, so a test can tell a run that threw from one that reported
    // its failure as a value.
    out->finish(std::nullopt, e.code());
  }
}

// A cancelled run_child still returns: value is filled and holds an error, and nothing is thrown.
// This takes the Outcome's lock itself, so the caller must not hold it.
void expect_cancelled(RunOutcome& o) {
  std::lock_guard lock(o.m);
  EXPECT_EQ(o.completions, 1);
  EXPECT_FALSE(o.thrown);
  ASSERT_TRUE(o.value);
  ASSERT_FALSE(*o.value);
  EXPECT_EQ(o.value->error().display(), child_run_cancelled().display());
  EXPECT_EQ(o.value->error().display(), "the child process run was cancelled");
}

TEST(ChildWait, CancellingTheTaskKillsTheChildAndItsGrandchild) {
  Runtime rt(2, 2);
  Scratch s;
  auto out = std::make_shared<RunOutcome>();
  // The ignored TERM is inherited by the sleep, so only SIGKILL ends the two. $! is the sleep's
  // pid and $$ the shell's, and wait keeps the shell alive. The 60 second limit is far off, which
  // leaves the cancel as the cause of an early end.
  TaskHandle task = spawn_task(rt, run_into(rt, s.sh("trap '' TERM; sleep 300 & echo $! > gc; echo $$ > me; wait"), 60s, out));
  const pid_t me = s.pid_in("me"), gc = s.pid_in("gc");
  ASSERT_GT(me, 0);
  ASSERT_GT(gc, 0);
  // Gives the later check its meaning: the group was listed before the cancel and is gone after
  // it.
  EXPECT_TRUE(recorded(me));

  const auto start = Clock::now();
  task.cancel();
  ASSERT_TRUE(out->wait());
  EXPECT_LT(Clock::now() - start, 5s);
  expect_cancelled(*out);
  EXPECT_TRUE(eventually([&] { return task.done(); }));
  // Asked once, without polling: when the answer arrives the child must already have been
  // collected.
  EXPECT_TRUE(reaped(me));
  EXPECT_FALSE(recorded(me));
  // Polled, because the grandchild is not a child of this process and whoever inherits it collects
  // it in its own time.
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(gc); })) << "grandchild " << gc << " survived";
  // Leaves time for a second, wrong completion to show in the count.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(out->m);
  EXPECT_EQ(out->completions, 1);
}

TEST(ChildWait, RunsCollectEverythingAndTheLimitKillsTheGroup) {
  Runtime rt(2, 2);
  Scratch s;
  std::string input(1500000, 'x');
  // Every seventh byte gets a changing letter, a at 0, h at 7, o at 14, so that a lost or swapped
  // block alters the text and not just its length.
  for (std::size_t i = 0; i < input.size(); i += 7) input[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    process::Command cmd;
    std::chrono::milliseconds limit;
    // One of the two is set in each case: a code for a child that exited, a signal for one that
    // was killed.
    std::optional<int> code, signal;
    bool timed_out;
    std::optional<std::string> out, err;  // exact, when given
    std::optional<std::size_t> out_size, err_size;  // else the size, when given
  };
  const std::vector<Case> cases = {
      {"streams and status", s.sh("echo out; echo err >&2; exit 3"), 10s, 3, {}, false, "out\n", "err\n", 4, 4},
      // Far more than a pipe holds, stderr first.
      {"chatty", s.sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero"), 30s, 0, {}, false, {}, {},
       2000000, 3000000},
      {"input echoed", process::Command("/bin/cat").input(input), 30s, 0, {}, false, input, "", input.size(), 0},
      {"input never read", s.sh("exit 0").input(std::string(1 << 20, 'y')), 10s, 0, {}, false, "", "", 0, 0},
      {"time-out", s.sh("trap '' TERM; sleep 300 & echo $!; wait"), 300ms, {}, SIGKILL, true, {}, "", {}, 0},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<RunOutcome>();
    const auto start = Clock::now();
    // The returned handle is dropped here, and the run still goes on to its end.
    spawn_task(rt, run_into(rt, c.cmd, c.limit, out));
    ASSERT_TRUE(out->wait(40s)) << c.name;
    EXPECT_LT(Clock::now() - start, c.limit + 5s) << c.name;
    std::lock_guard lock(out->m);
    ASSERT_TRUE(out->value && *out->value) << c.name;
    // The first star opens the optional, the second the Result in it; the ASSERT above has checked
    // both.
    const process::Output& o = **out->value;
    EXPECT_EQ(o.status.code, c.code) << c.name;
    EXPECT_EQ(o.status.signal, c.signal) << c.name;
    EXPECT_EQ(o.timed_out, c.timed_out) << c.name;
    if (c.out) {
      EXPECT_EQ(o.stdout_data, *c.out) << c.name;
    } else if (c.out_size) {
      EXPECT_EQ(o.stdout_data.size(), *c.out_size) << c.name;
    }
    if (c.err) {
      EXPECT_EQ(o.stderr_data, *c.err) << c.name;
    } else if (c.err_size) {
      EXPECT_EQ(o.stderr_data.size(), *c.err_size) << c.name;
    }
    if (c.timed_out) {
      // The script printed the sleep's pid before the limit struck, so this also shows that output
      // read before the kill is kept. atoi gives 0 for an empty text, which the next line catches.
      const pid_t gc = std::atoi(o.stdout_data.c_str());
      ASSERT_GT(gc, 0) << o.stdout_data;
      EXPECT_TRUE(eventually([&] { return gone_or_zombie(gc); })) << "grandchild " << gc << " survived";
    }
  }
  EXPECT_TRUE(process::live_groups().empty());
}

TEST(ChildWait, ShutdownEndsChildrenOfTasksAndJobsWithinItsBound) {
  Scratch s;
  auto rt = std::make_unique<Runtime>(2, 2);
  auto out = std::make_shared<RunOutcome>();
  TaskHandle task = spawn_task(*rt, run_into(*rt, s.sh("sleep 300 & echo $! > gc1; echo $$ > me1; wait"), 60s, out));
  // A blocking job in the synchronous run of base, with no time-out of its own.
  std::promise<Result<process::Output>> job;
  // The command is built on this thread, in the capture, before the job starts.
  rt->spawn_blocking([&job, cmd = s.sh("sleep 300 & echo $! > gc2; echo $$ > me2; wait")] { job.set_value(process::run(cmd)); });
  // All four files have to be there first, so that shutdown meets two running children and not two
  // that are about to start.
  const pid_t me1 = s.pid_in("me1"), gc1 = s.pid_in("gc1"), me2 = s.pid_in("me2"), gc2 = s.pid_in("gc2");
  ASSERT_TRUE(me1 > 0 && gc1 > 0 && me2 > 0 && gc2 > 0);

  const auto start = Clock::now();
  EXPECT_TRUE(rt->shutdown(3s));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(task.done());
  // A wait of zero: the task's answer must be in by the time shutdown returns. The same goes for
  // the job's future below.
  ASSERT_TRUE(out->wait(0ms));
  expect_cancelled(*out);
  auto ran = job.get_future();
  ASSERT_EQ(ran.wait_for(0ms), std::future_status::ready);
  auto r = ran.get();
  // The two ways to run differ here. The awaited run reports a cancelled error, while the
  // synchronous one returns an ordinary output whose status names SIGKILL.
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status.signal, SIGKILL);
  for (pid_t p : {me1, me2}) EXPECT_TRUE(reaped(p)) << p;
  for (pid_t p : {gc1, gc2}) EXPECT_TRUE(eventually([&] { return gone_or_zombie(p); })) << p;
  EXPECT_TRUE(process::live_groups().empty());

  // Nothing starts afterwards.
  auto late = ChildStream::start(*rt, s.sh("exit 0"), 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), child_run_cancelled().display());
}

using StreamOutcome = Outcome<Result<process::ExitStatus>>;

// Takes the stream by value, so the coroutine owns the child and a cancel that unwinds it drops
// the stream too. After the last line it waits for the exit, then adds two lines of its own, the
// stderr text and whether the limit struck; both come before finish, so a test woken by wait sees
// them.
asio::awaitable<void> read_lines(ChildStream stream, std::chrono::milliseconds wait_limit,
                                 std::shared_ptr<StreamOutcome> out) {
  try {
    while (auto line = co_await stream.next_line()) out->line(std::move(*line));
    auto status = co_await stream.wait(wait_limit);
    out->line("stderr:" + stream.take_stderr());
    out->line(stream.timed_out() ? "timed out" : "in time");
    out->finish(std::move(status), std::nullopt);
  } catch (const boost::system::system_error& e) {
    // A cancelled next_line ends up here, unlike a cancelled run_child, which returns an error.
    out->finish(std::nullopt, e.code());
  }
}

TEST(ChildStream, LinesComeInOrderUntilTheOutputEnds) {
  Runtime rt(2, 2);
  Scratch s;
  const std::string big(1000000, 'x');
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds limit;
    std::vector<std::string> lines;  // then the stderr and limit lines
    std::optional<int> code, signal;
  };
  // An empty line is kept as an empty text, and a last line without a newline is still delivered.
  // The limit of 300 ms belongs to the stream and strikes although wait is given 5 seconds. Octal
  // 351 and 377 are the bytes E9 and FF, neither of them valid UTF-8 where they stand.
  const std::vector<Case> cases = {
      {"lines",
       // stderr first and larger than a pipe: it is drained while lines wait
       "head -c 200000 /dev/zero | tr '\\0' e >&2; printf 'one\\n\\ntwo\\n'; "
       "head -c 1000000 /dev/zero | tr '\\0' x; echo; printf 'last'; exit 4",
       10s, {"one", "", "two", big, "last", "stderr:" + std::string(200000, 'e'), "in time"}, 4, {}},
      {"limit", "echo a; sleep 300", 300ms, {"a", "stderr:", "timed out"}, {}, SIGKILL},
      // Invalid UTF-8 reads with replacement characters.
      {"lossy", "printf 'caf\\351\\n\\377ok'", 10s, {"caf\uFFFD", "\uFFFDok", "stderr:", "in time"}, 0, {}},
  };
  for (const auto& c : cases) {
    auto stream = ChildStream::start(rt, s.sh(c.script), c.limit);
    ASSERT_TRUE(stream) << stream.error().display();
    // Read before the stream is moved into the task.
    const pid_t pid = stream->pid();
    auto out = std::make_shared<StreamOutcome>();
    spawn_task(rt, read_lines(std::move(*stream), 5s, out));
    ASSERT_TRUE(out->wait(20s)) << c.name;
    std::lock_guard lock(out->m);
    EXPECT_FALSE(out->thrown) << c.name;
    ASSERT_TRUE(out->value && *out->value) << c.name;
    EXPECT_EQ((*out->value)->code, c.code) << c.name;
    EXPECT_EQ((*out->value)->signal, c.signal) << c.name;
    ASSERT_EQ(out->lines.size(), c.lines.size()) << c.name;
    // Compared through EXPECT_TRUE with the text cut to 40 characters, since a plain EXPECT_EQ
    // would print a line of a million characters on failure.
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_TRUE(out->lines[i] == c.lines[i]) << c.name << " line " << i << ": " << out->lines[i].substr(0, 40);
    EXPECT_TRUE(reaped(pid)) << c.name;
  }
}

TEST(ChildStream, StderrHeldOutsideTheGroupIsGivenUpAfterTheGrace) {
  Runtime rt(2, 2);
  Scratch s;
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds limit;
    bool timed_out, cut;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"ends by itself", "echo e >&2; exit 0", 5s, false, false, "e\n"},
      {"killed, stream ends with the group", "echo e >&2; sleep 300", 300ms, true, false, "e\n"},
      // setsid leaves the group, so the kill misses the holder.
      {"killed, stream held", "echo e >&2; setsid sleep 300 >/dev/null </dev/null & echo $! > gc; sleep 300", 300ms,
       true, true, "e\n"},
  };
  for (const auto& c : cases) {
    auto stream = ChildStream::start(rt, s.sh(c.script), c.limit);
    ASSERT_TRUE(stream) << c.name;
    auto out = std::make_shared<StreamOutcome>();
    const auto t0 = Clock::now();
    // Everything comes in as a parameter because parameters are copied into the coroutine's frame,
    // while captures would stay in the lambda object. cut and err point at the test's locals; they
    // are written before finish, so they may be read once out->wait has returned.
    auto body = [](ChildStream st, std::shared_ptr<StreamOutcome> o, bool* cut, std::string* err) -> asio::awaitable<void> {
      // No line is read first: wait alone has to see the child to its end. Its 60 seconds lie
      // beyond the 10 the test allows, so the stream's own limit has to end the sleeping scripts.
      auto status = co_await st.wait(60s);
      *cut = st.stderr_cut_off();
      *err = st.take_stderr();
      o->line(st.timed_out() ? "timed out" : "in time");
      o->finish(std::move(status), std::nullopt);
    };
    bool cut = false;
    std::string err;
    spawn_task(rt, body(std::move(*stream), out, &cut, &err));
    ASSERT_TRUE(out->wait(10s)) << c.name;
    // The limit, two seconds of grace for the held stream, and 1.5 seconds of slack: 3.8 seconds
    // for a limit of 300 ms.
    EXPECT_LT(Clock::now() - t0, c.limit + 2s + 1500ms) << c.name;
    std::lock_guard lock(out->m);
    EXPECT_EQ(out->lines, std::vector<std::string>{c.timed_out ? "timed out" : "in time"}) << c.name;
    EXPECT_EQ(cut, c.cut) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    // The holder was out of reach of the group's kill, so the test ends it instead of leaving it
    // asleep.
    if (c.cut) ::kill(s.pid_in("gc"), SIGKILL);
  }
}

TEST(ChildStream, CancelledNextLineKillsTheGroup) {
  Runtime rt(2, 2);
  Scratch s;
  // One sleep in the background and one in the foreground, so the group has members besides the
  // shell when the cancel comes.
  auto stream = ChildStream::start(rt, s.sh("echo ready; sleep 300 & echo $! > gc; sleep 300"), 60s);
  ASSERT_TRUE(stream);
  const pid_t pid = stream->pid();
  auto out = std::make_shared<StreamOutcome>();
  TaskHandle task = spawn_task(rt, read_lines(std::move(*stream), 60s, out));
  // Once "ready" has arrived the script prints nothing more, so the task is left waiting in
  // next_line when it is cancelled.
  ASSERT_TRUE(out->wait_lines(1));
  const pid_t gc = s.pid_in("gc");
  ASSERT_GT(gc, 0);
  EXPECT_TRUE(recorded(pid));

  const auto start = Clock::now();
  task.cancel();
  ASSERT_TRUE(out->wait());
  EXPECT_LT(Clock::now() - start, 5s);
  {
    std::lock_guard lock(out->m);
    // Neither of the lines read_lines adds after its wait is here, so the cancel ended the
    // coroutine before that point.
    EXPECT_EQ(out->lines, std::vector<std::string>{"ready"});
    ASSERT_TRUE(out->thrown);
    EXPECT_EQ(*out->thrown, asio::error::operation_aborted);
    EXPECT_EQ(out->completions, 1);
  }
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(recorded(pid));
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(gc); })) << "grandchild " << gc << " survived";
  EXPECT_TRUE(eventually([&] { return task.done(); }));
}

TEST(ChildStream, DroppingAStreamEndsItsChild) {
  Runtime rt(1, 1);
  Scratch s;
  pid_t pid = 0, gc = 0;
  {
    auto stream = ChildStream::start(rt, s.sh("sleep 300 & echo $! > gc; sleep 300"), 60s);
    ASSERT_TRUE(stream);
    pid = stream->pid();
    // The grandchild must exist before the block ends, or the drop would have only the shell to
    // end.
    gc = s.pid_in("gc");
    ASSERT_GT(gc, 0);
  }
  // Polled, since nothing awaits the end of a dropped stream; the awaited runs above check this at
  // once.
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(gc); }));
  EXPECT_TRUE(process::live_groups().empty());
}

TEST(ChildStream, LinesArriveWhileTheChildStillRuns) {
  Runtime rt(1, 1);
  Scratch s;
  // The loop holds back the second line until the file go exists, so "first" can only have come
  // from a child that is still running.
  auto stream = ChildStream::start(rt, s.sh("echo first; while [ ! -e go ]; do sleep 0.02; done; echo second"), 20s);
  ASSERT_TRUE(stream);
  const pid_t pid = stream->pid();
  auto out = std::make_shared<StreamOutcome>();
  spawn_task(rt, read_lines(std::move(*stream), 20s, out));
  ASSERT_TRUE(out->wait_lines(1));
  EXPECT_FALSE(reaped(pid));
  // Signal 0 sends nothing; it only asks whether the pid exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  {
    std::lock_guard lock(out->m);
    EXPECT_EQ(out->completions, 0);
  }
  // Lets the script leave its loop and print the second line.
  lumenarch::testing::write_file(s.dir / "go", "");
  ASSERT_TRUE(out->wait());
  std::lock_guard lock(out->m);
  EXPECT_EQ(out->lines, (std::vector<std::string>{"first", "second", "stderr:", "in time"}));
  ASSERT_TRUE(out->value && *out->value);
  EXPECT_EQ((*out->value)->describe(), "exit status: 0");
}

TEST(ChildWait, AMebibyteOnEachStreamWithInputAndTheExitTexts) {
  Runtime rt(2, 2);
  Scratch s;
  std::string input(1 << 20, 'i');
  // i is a multiple of 13, so i % 26 is 0 or 13 and the marks alternate between A and N.
  for (std::size_t i = 0; i < input.size(); i += 13) input[i] = static_cast<char>('A' + i % 26);
  struct Case {
    std::string name;
    process::Command cmd;
    std::string status;
    std::string out, err;
  };
  // tee copies its input to both outputs, a mebibyte each. All three pipes must be served side by
  // side: were the input written out first, tee would block on a full output pipe and stop
  // reading.
  const std::vector<Case> cases = {
      {"input to both outputs", s.sh("tee /dev/fd/2; exit 7").input(input), "exit status: 7", input, input},
      {"killed by a signal", s.sh("echo before; kill -TERM $$"), "signal: 15 (SIGTERM)", "before\n", ""},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<RunOutcome>();
    spawn_task(rt, run_into(rt, c.cmd, 30s, out));
    ASSERT_TRUE(out->wait(40s)) << c.name;
    std::lock_guard lock(out->m);
    ASSERT_TRUE(out->value && *out->value) << c.name;
    const process::Output& o = **out->value;
    EXPECT_EQ(o.status.describe(), c.status) << c.name;
    EXPECT_FALSE(o.timed_out) << c.name;
    // Only the sizes are printed on failure, not a mebibyte of text.
    EXPECT_TRUE(o.stdout_data == c.out) << c.name << ": " << o.stdout_data.size() << " bytes";
    EXPECT_TRUE(o.stderr_data == c.err) << c.name << ": " << o.stderr_data.size() << " bytes";
  }
}

using CappedOutcome = Outcome<Result<CappedOutput>>;

// Records only a returned value, as none of the capped runs is cancelled.
asio::awaitable<void> run_capped_into(Runtime& rt, process::Command cmd, OutputCap cap,
                                      std::shared_ptr<CappedOutcome> out) {
  auto r = co_await run_child(rt, std::move(cmd), 30s, cap);
  out->finish(std::move(r), std::nullopt);
}

// The cap keeps the head of standard output and the tail of standard error
// while the child is read to its end; a child that closes its input early
// shows in input_errno.
TEST(ChildWait, CappedRunsKeepTheHeadOfStdoutAndTheTailOfStderr) {
  Runtime rt(2, 2);
  Scratch s;
  const std::string big(1 << 20, 'x');
  struct Case {
    std::string name;
    process::Command cmd;
    OutputCap cap;
    std::string out, err;
    bool cut;
    int input_errno;
  };
  // In the first case stderr receives abcdef and then done with its newline, 11 bytes, of which
  // the last 5 are kept. Ten bytes against a cap of ten lose nothing and do not count as cut. In
  // the last case the shell closes its input, so writing to that pipe fails with EPIPE, and the
  // run still returns a normal output.
  const std::vector<Case> cases = {
      {"a mebibyte past a small cap, the child runs to its end",
       s.sh("head -c 1048576 /dev/zero | tr '\\0' x; printf 'abcdef' >&2; echo done >&2; exit 3"),
       {.stdout_keep = 10, .stderr_tail = 5}, std::string(10, 'x'), "done\n", true, 0},
      {"exactly the cap is not cut", s.sh("printf 0123456789"), {.stdout_keep = 10, .stderr_tail = 5},
       "0123456789", "", false, 0},
      {"no cap keeps everything", s.sh("cat; printf e >&2").input(big), {}, big, "e", false, 0},
      {"input the child never reads", s.sh("exec 0<&-; sleep 0.2").input(big), {}, "", "", false, EPIPE},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<CappedOutcome>();
    spawn_task(rt, run_capped_into(rt, c.cmd, c.cap, out));
    ASSERT_TRUE(out->wait(40s)) << c.name;
    std::lock_guard lock(out->m);
    ASSERT_TRUE(out->value && *out->value) << c.name;
    const CappedOutput& o = **out->value;
    EXPECT_TRUE(o.output.stdout_data == c.out) << c.name << ": " << o.output.stdout_data.size() << " bytes";
    EXPECT_EQ(o.output.stderr_data, c.err) << c.name;
    EXPECT_EQ(o.stdout_cut, c.cut) << c.name;
    EXPECT_EQ(o.input_errno, c.input_errno) << c.name;
  }
}

// A grandchild that left the process group survives the kill and keeps the
// output open: the wait gives it up after the grace instead of hanging.
TEST(ChildWait, TimeOutAndCancelEndWithinTheGraceWhileAGrandchildHoldsTheOutput) {
  Runtime rt(2, 2);
  Scratch s;
  // The grandchild writes its own pid: setsid may fork, and then $! names a
  // parent that is already gone.
  const std::string script = "setsid sh -c 'echo $$ > gc; exec sleep 60' & echo $$ > me; sleep 300";
  // Pids of the grandchildren outside the group; no kill of the code under test reaches them, so
  // the test ends them itself.
  std::vector<pid_t> strays;
  struct Case {
    std::string name;
    bool cancel;
    bool lines;  // through ChildStream's wait, else run_child
  };
  for (const Case& c : {Case{"run time-out", false, false}, Case{"stream time-out", false, true},
                       Case{"run cancelled", true, false}, Case{"stream cancelled", true, true}}) {
    // Left in place, the files would give pid_in the pids of the previous case.
    std::filesystem::remove(s.dir / "gc");
    std::filesystem::remove(s.dir / "me");
    // A cancelled case gets a limit it cannot reach, so that only the cancel can end it.
    const auto limit = c.cancel ? 60s : 300ms;
    // Both are made for each case, but only the one matching c.lines is ever finished.
    auto run = std::make_shared<RunOutcome>();
    auto streamed = std::make_shared<StreamOutcome>();
    TaskHandle task;
    if (c.lines) {
      auto stream = ChildStream::start(rt, s.sh(script), limit);
      ASSERT_TRUE(stream) << c.name;
      task = spawn_task(rt, read_lines(std::move(*stream), 60s, streamed));
    } else {
      task = spawn_task(rt, run_into(rt, s.sh(script), limit, run));
    }
    // Waiting for both files makes sure that the grandchild has left the group and holds the
    // output before the clock starts.
    const pid_t me = s.pid_in("me"), gc = s.pid_in("gc");
    ASSERT_TRUE(me > 0 && gc > 0) << c.name;
    strays.push_back(gc);
    const auto t0 = Clock::now();
    if (c.cancel) task.cancel();
    ASSERT_TRUE(c.lines ? streamed->wait(10s) : run->wait(10s)) << c.name;
    // The limit, the two seconds of grace after the kill, and some slack.
    EXPECT_LT(Clock::now() - t0, c.cancel ? 1500ms : 300ms + 2s + 1500ms) << c.name;
    EXPECT_TRUE(reaped(me)) << c.name;
    // Shows that the output was really still held: the run ended although the holder is alive.
    EXPECT_EQ(::kill(gc, 0), 0) << c.name << ": the grandchild outside the group still runs";
    if (c.cancel && c.lines) {
      std::lock_guard lock(streamed->m);
      EXPECT_EQ(streamed->thrown, asio::error::operation_aborted) << c.name;
    } else if (c.cancel) {
      expect_cancelled(*run);
    } else if (c.lines) {
      std::lock_guard lock(streamed->m);
      ASSERT_TRUE(streamed->value && *streamed->value) << c.name;
      EXPECT_EQ((*streamed->value)->describe(), "signal: 9 (SIGKILL)");
      // read_lines adds this line last, after the stderr text.
      EXPECT_EQ(streamed->lines.back(), "timed out");
    } else {
      std::lock_guard lock(run->m);
      ASSERT_TRUE(run->value && *run->value) << c.name;
      EXPECT_TRUE((*run->value)->timed_out);
      EXPECT_EQ((*run->value)->status.describe(), "signal: 9 (SIGKILL)");
    }
  }
  for (pid_t p : strays) ::kill(p, SIGKILL);
  EXPECT_TRUE(process::live_groups().empty());
}

}  // namespace
}  // namespace lumenarch::shell
