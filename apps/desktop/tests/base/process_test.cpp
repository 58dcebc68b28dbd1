/*
 * Runs real child processes, mostly small shell scripts, to test how they are started, fed, read,
 * timed out, killed and reaped. proc::run does all of it in one call, while proc::Child is a
 * handle for callers that poll or take over the pipes. Both record the child's process group,
 * which kill_all_groups and end_spawning act on. Many tests end with expect_no_children, so a
 * child left over from an earlier test would show up in a later one.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/processes.hpp"
#include "support/test_support.hpp"

namespace proc = lumenarch::base::process;
using lumenarch::testing::eventually;
using lumenarch::testing::gone_or_zombie;
using namespace std::chrono_literals;

namespace {
proc::Command sh(std::string script) { return proc::Command("/bin/sh", {"-c", std::move(script)}); }

// No child of this process may be left unreaped.
void expect_no_children() {
  int ws = 0;
  // With no children at all waitpid answers -1 and ECHILD. A finished but unreaped child would
  // give its pid and a running one 0, so both are caught.
  EXPECT_EQ(::waitpid(-1, &ws, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace

TEST(Process, ExitStatusAndStreams) {
  // A child ends either with an exit code or by a signal, so one of the two optionals stays empty.
  // The output is a std::string so that a zero byte can be part of it.
  struct Case { std::string script; std::optional<int> code; std::optional<int> signal; std::string out, err; };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, "", ""},
      {"echo out; echo err >&2; exit 3", 3, std::nullopt, "out\n", "err\n"},
      {"printf 'a\\0b'", 0, std::nullopt, std::string("a\0b", 3), ""},
      {"kill -9 $$", std::nullopt, SIGKILL, "", ""},
  };
  for (const auto& c : cases) {
    auto r = proc::run(sh(c.script));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    EXPECT_EQ(r->stdout_data, c.out) << c.script;
    EXPECT_EQ(r->stderr_data, c.err) << c.script;
    EXPECT_FALSE(r->timed_out);
  }
  EXPECT_EQ((proc::ExitStatus{3, {}}.describe()), "exit status: 3");
  EXPECT_EQ((proc::ExitStatus{{}, SIGKILL}.describe()), "signal: 9 (SIGKILL)");
  expect_no_children();
}

TEST(Process, LargeOutputOnBothStreamsAndInput) {
  // Far more than a pipe holds, on stderr first, so a reader that waits on
  // stdout alone would deadlock.
  auto r = proc::run(sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero"), 60s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stderr_data.size(), 3000000u);
  EXPECT_EQ(r->stdout_data.size(), 2000000u);

  std::string input(1500000, 'x');
  // Letters at every seventh place break up the run of x, so a block that is lost, doubled or
  // moved is likely to show in the comparison.
  for (std::size_t i = 0; i < input.size(); i += 7) input[i] = static_cast<char>('a' + i % 26);
  // cat writes while it still reads. Sending all the input before reading any output would block
  // both sides as soon as both pipes are full.
  auto echo = proc::run(proc::Command("/bin/cat").input(input), 60s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->stdout_data, input);

  // A child that never reads its input does not hang the run.
  auto ignore = proc::run(sh("exit 0").input(std::string(1 << 20, 'y')), 60s);
  // The shell exits without reading the megabyte it is sent. The broken pipe must neither make the
  // run fail nor end this process with SIGPIPE.
  ASSERT_TRUE(ignore);
  EXPECT_TRUE(ignore->status.success());
  expect_no_children();
}

TEST(Process, TimeOutKillsTheWholeGroup) {
  // The child ignores SIGTERM and leaves a grandchild that holds stdout open.
  const auto start = std::chrono::steady_clock::now();
  // The script prints the pid of its background sleep, which is how the test learns whom to look
  // for afterwards.
  auto r = proc::run(sh("trap '' TERM; sleep 60 & echo $!; wait"), 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  // The sleep holds stdout open for 60 seconds, so a run that killed just the shell and then read
  // to the end of the stream would go past this limit.
  EXPECT_LT(took, 10s);
  // Output that arrived before the time ran out is still handed back.
  const pid_t grandchild = std::atoi(r->stdout_data.c_str());
  ASSERT_GT(grandchild, 0) << r->stdout_data;
  bool gone = false;
  // The grandchild is not a child of this process and cannot be waited for, so it is looked up for
  // up to 100 times 20 ms. A zombie counts as gone, since it is dead and waits for its new parent
  // to reap it.
  for (int i = 0; i < 100 && !(gone = gone_or_zombie(grandchild)); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived";
  expect_no_children();
}

TEST(Process, EnvironmentAndWorkingFolder) {
  setenv("LUMENARCH_TEST_REMOVED", "present", 1);
  setenv("LUMENARCH_TEST_KEPT", "kept", 1);
  // "${NAME-unset}" gives the word unset when the variable does not exist, but nothing when it is
  // merely empty, so this tells removal from blanking.
  auto cmd = sh("echo \"$LUMENARCH_TEST_KEPT|${LUMENARCH_TEST_REMOVED-unset}|$LUMENARCH_TEST_SET\"");
  cmd.remove_env("LUMENARCH_TEST_REMOVED").set_env("LUMENARCH_TEST_SET", "a b");
  auto r = proc::run(cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "kept|unset|a b\n");

  auto bare = proc::Command("/usr/bin/env");
  // Clearing comes first and the variable after it. Nothing is inherited, not even PATH, which is
  // why env is named by its full path.
  bare.env_clear();
  bare.set_env("ONLY", "1");
  auto e = proc::run(bare);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->stdout_data, "ONLY=1\n");
  unsetenv("LUMENARCH_TEST_REMOVED");
  unsetenv("LUMENARCH_TEST_KEPT");

  lumenarch::testing::TempDir dir;
  auto pwd = proc::run(proc::Command("pwd").in_dir(dir.path()));
  ASSERT_TRUE(pwd);
  // Compared with the resolved path, because the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(pwd->stdout_data, std::filesystem::canonical(dir.path()).string() + "\n");
  auto nowhere = proc::run(proc::Command("/bin/pwd").in_dir(dir / "missing"));
  // A working folder that cannot be entered is an error of the start itself, not an exit status of
  // the child.
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().io_error()->code, ENOENT);
}

TEST(Process, ProgramLookup) {
  lumenarch::testing::TempDir dir;
  lumenarch::testing::write_file(dir / "tool", "#!/bin/sh\necho from-tool \"$@\"\n");
  ::chmod((dir / "tool").c_str(), 0755);
  // Written without the right to execute, so the search passes over it and ends in ENOENT like a
  // name that does not exist.
  lumenarch::testing::write_file(dir / "not-exec", "x");

  // The child's own PATH decides when the command sets one.
  auto r = proc::run(proc::Command("tool", {"x y"}).set_env("PATH", dir.path().string()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_data, "from-tool x y\n");

  for (const char* missing : {"no-such-program-here", "not-exec", ""}) {
    auto m = proc::run(proc::Command(missing).set_env("PATH", dir.path().string()));
    ASSERT_FALSE(m) << missing;
    ASSERT_TRUE(m.error().io_error());
    EXPECT_EQ(m.error().io_error()->code, ENOENT);
  }
  auto abs_missing = proc::run(proc::Command((dir / "gone").string()));
  ASSERT_FALSE(abs_missing);
  EXPECT_EQ(abs_missing.error().io_error()->code, ENOENT);
  // A folder on the path that does not exist is skipped and the search goes on.
  EXPECT_EQ(proc::resolve_program("sh", "/nonexistent:/bin"), "/bin/sh");
}

TEST(Process, EmptyPathEntryIsTheWorkingFolder) {
  lumenarch::testing::TempDir dir;
  lumenarch::testing::write_file(dir / "tool", "#!/bin/sh\necho here\n");
  ::chmod((dir / "tool").c_str(), 0755);
  // The working folder belongs to the whole process, so it is put back before the checks, where a
  // failed ASSERT would leave the test early.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Here the empty entry lies between two colons, and in the next line it follows the last colon.
  // Both mean the current folder.
  const auto found = proc::resolve_program("tool", "/nonexistent::/bin");
  auto r = proc::run(proc::Command("tool").set_env("PATH", "/nonexistent:"));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(found, "./tool");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_data, "here\n");
}

TEST(Process, AChildHasOnlyItsStreamsAndTheDescriptorsGivenIt) {
  // Descriptors of this process without close-on-exec: a listening socket
  // and both ends of a pipe, one end given to the child as 4 (3 left free).
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so the system picks a free one.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto child = proc::Child::spawn(proc::Command("/bin/sleep", {"60"}).pass_fd(p[1], 4));
  ASSERT_TRUE(child) << child.error().display();
  // The spawn returns once the program runs, so nothing more is inherited.
  // The program may still hold a file of its own for a moment as it starts
  // (the loader's libraries, its locale): what counts is that no socket or
  // pipe of this process reached it but the one given.
  auto target = [](const std::filesystem::path& link) {
    // With the error_code form a descriptor closed in the meantime gives an empty text instead of
    // an exception.
    std::error_code ec;
    return std::filesystem::read_symlink(link, ec).string();
  };
  // For a pipe the link text holds its inode number, which is the same in both processes, so equal
  // text means the same pipe.
  const std::string given = target("/proc/self/fd/" + std::to_string(p[1]));
  std::map<int, std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd"))
    fds[std::stoi(e.path().filename().string())] = target(e.path());
  for (int fd : {0, 1, 2}) EXPECT_TRUE(fds.contains(fd)) << fd;
  EXPECT_EQ(fds[4], given);
  for (const auto& [fd, what] : fds) {
    // An empty target: the program closed that file between the listing and
    // the look at it.
    if (fd > 2 && fd != 4 && !what.empty()) {
      // Ordinary files show an absolute path, while sockets and pipes read "socket:[...]" and
      // "pipe:[...]". This lets the program's own files pass and catches an inherited listener or
      // pipe.
      EXPECT_TRUE(what.starts_with("/")) << fd << " -> " << what;
    }
  }
  (void)child->kill();
  (void)child->wait();
  for (int fd : {listener, p[0], p[1]}) ::close(fd);
}

TEST(Process, ChildHandleForPollingCallers) {
  // The short sleep after the output keeps the child alive for a while, so the loop below meets
  // both output from a running child and the exit.
  auto child = proc::Child::spawn(sh("read line; echo got $line; echo warn >&2; sleep 0.2; exit 7").input("hello\n"));
  ASSERT_TRUE(child);
  EXPECT_GT(child->pid(), 0);
  // The child leads a group of its own, so its pid is also the group's number, and killing the
  // group does not touch the tests.
  EXPECT_EQ(::getpgid(child->pid()), child->pid()) << "own process group";
  std::optional<proc::ExitStatus> status;
  std::string out;
  for (int i = 0; i < 500 && !status; ++i) {
    auto st = child->try_wait();
    ASSERT_TRUE(st);
    // The outer result says whether asking worked; the optional inside stays empty while the child
    // runs.
    status = *st;
    // Each call hands over what has arrived since the last one, so the pieces are joined here and
    // once more after the exit for whatever came last.
    out += child->take_stdout();
    if (!status) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  out += child->take_stdout();
  EXPECT_EQ(out, "got hello\n");
  EXPECT_EQ(child->take_stderr(), "warn\n");

  auto sleeper = proc::Child::spawn(sh("trap '' TERM; sleep 30"));
  ASSERT_TRUE(sleeper);
  auto early = sleeper->wait_for(50ms);
  ASSERT_TRUE(early);
  // Running out of time is not an error and does not end the child: the answer is an empty status,
  // and kill still has a child to act on.
  EXPECT_FALSE(*early);
  ASSERT_TRUE(sleeper->kill());
  auto killed = sleeper->wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);

  {
    // Dropping a running child kills and reaps it.
    auto dropped = proc::Child::spawn(sh("sleep 30"));
    // The handle goes out of scope right after this, with about 30 seconds of sleep left in the
    // child.
    ASSERT_TRUE(dropped);
  }
  expect_no_children();
}

TEST(Process, ReapedElsewhereDoesNotHang) {
  // With SIGCHLD ignored the kernel reaps children itself; the run must end
  // and say so instead of waiting for an exit it can never see.
  struct sigaction old {};
  struct sigaction ign {};
  // Signal handling belongs to the whole process, so the old one is put back straight after the
  // run, before an ASSERT can return.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ign, &old);
  auto r = proc::run(sh("echo hi"), 10s);
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().io_error());
  EXPECT_EQ(r.error().io_error()->code, ECHILD);
}

namespace {
// The list holds process group numbers, which can be compared with a pid because a child started
// here leads its own group.
bool recorded(pid_t pid) {
  const auto groups = proc::live_groups();
  return std::find(groups.begin(), groups.end(), pid) != groups.end();
}

// The first number a file holds once the child has written it, or 0.
pid_t pid_from(const std::filesystem::path& file) {
  // The file may not exist yet or still be empty, so it is opened afresh on each try. If no number
  // turns up in time the result stays 0, which the callers check for.
  pid_t pid = 0;
  eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}
}  // namespace

TEST(Process, GroupsAreRecordedUntilReaped) {
  struct Case {
    const char* how;
    std::function<void(proc::Child&)> end;
  };
  // Three ways for a child to end. The ASSERTs inside leave just the lambda, so the check after it
  // still runs. The last one moves the child into a local handle whose destructor kills and reaps
  // it, and the emptied handle in the loop must then do nothing.
  const Case cases[] = {
      {"waited", [](proc::Child& c) { ASSERT_TRUE(c.kill()); ASSERT_TRUE(c.wait()); }},
      {"polled", [](proc::Child& c) {
         ASSERT_TRUE(c.kill());
         std::optional<proc::ExitStatus> st;
         // kill returns before the child is reaped, so it is polled until try_wait both works and
         // holds a status.
         ASSERT_TRUE(eventually([&] { auto r = c.try_wait(); return r && (st = *r).has_value(); }));
       }},
      {"dropped", [](proc::Child& c) { proc::Child gone(std::move(c)); }},
  };
  for (const auto& k : cases) {
    auto child = proc::Child::spawn(sh("sleep 30"));
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    EXPECT_TRUE(recorded(pid)) << k.how;
    k.end(*child);
    EXPECT_FALSE(recorded(pid)) << k.how;
  }
  EXPECT_TRUE(proc::live_groups().empty());
  expect_no_children();
}

TEST(Process, KillAllGroupsEndsEveryChildAndWhatItStarted) {
  lumenarch::testing::TempDir dir;
  // The grandchildren's pids travel through files, because run() gives back its output only when
  // it has ended.
  const std::string polled_gc = (dir / "polled").string(), run_gc = (dir / "run").string();
  // A child behind a handle and one inside run() on another thread, each
  // with a grandchild and ignoring SIGTERM.
  auto held = proc::Child::spawn(sh("trap '' TERM; sleep 300 & echo $! > " + polled_gc + "; wait"));
  ASSERT_TRUE(held);
  std::optional<lumenarch::Result<proc::Output>> ran;
  // The runner thread fills the result, and it is read only after join, so it needs no lock.
  std::thread runner([&] { ran = proc::run(sh("trap '' TERM; sleep 300 & echo $! > " + run_gc + "; wait"), 60s); });
  // Each script sets its trap before it writes the pid, so once both numbers are there both shells
  // are running and ignore SIGTERM.
  const pid_t gc1 = pid_from(polled_gc), gc2 = pid_from(run_gc);
  ASSERT_GT(gc1, 0);
  ASSERT_GT(gc2, 0);
  EXPECT_EQ(proc::live_groups().size(), 2u);

  const auto start = std::chrono::steady_clock::now();
  proc::kill_all_groups();
  runner.join();
  // The run's own limit is 60 seconds and the sleeps last 300, so an end within 10 can only come
  // from the kill.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(ran && *ran) << (ran ? ran->error().display() : "no result");
  EXPECT_EQ((**ran).status.signal, SIGKILL);
  // A run ended from outside reports the signal but does not claim that its time ran out.
  EXPECT_FALSE((**ran).timed_out);
  // kill_all_groups does not take the status away from the handle: its owner still waits for the
  // child, and after that the list is empty.
  auto st = held->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(gc1) && gone_or_zombie(gc2); }));
  EXPECT_TRUE(proc::live_groups().empty());
  expect_no_children();
}

namespace {
// Children started from four threads while spawning ends: every child that
// started is killed, and no spawn succeeds afterwards. Run in a process of
// its own, where spawning stays ended.
[[noreturn]] void spawn_while_spawning_ends() {
  // Guards the list of children, which four threads add to; the counters are atomic and need no
  // lock.
  std::mutex m;
  std::vector<proc::Child> children;
  std::atomic<int> started{0};
  std::atomic<int> other_failures{0};
  std::vector<std::thread> spawners;
  for (int t = 0; t < 4; ++t)
    spawners.emplace_back([&] {
      for (;;) {
        auto c = proc::Child::spawn(sh("sleep 300"));
        if (!c) {
          // Being refused because of the shutdown is the expected way out of the loop. Another
          // failure, such as too many processes, would end a thread early and weaken the test, so
          // it is counted.
          if (c.error().display().find("shutting down") == std::string::npos) ++other_failures;
          return;
        }
        std::lock_guard lock(m);
        children.push_back(std::move(*c));
        ++started;
      }
    });
  // Waits until spawning is well under way, so that its end falls among starts in progress. The
  // exit codes name the failure: 1 a child survived, 2 a spawn worked afterwards, 3 too few
  // children started, 4 a spawn failed for another reason.
  if (!eventually([&] { return started >= 16; })) std::_Exit(3);
  proc::end_spawning();
  // After the joins nothing adds to the list any more, so the loop below reads it without the
  // lock.
  for (auto& t : spawners) t.join();
  if (other_failures != 0) std::_Exit(4);
  for (auto& c : children) {
    // This includes children whose start crossed with the end of spawning. They sleep for 300
    // seconds, so SIGKILL within 10 shows that they were found.
    auto st = c.wait_for(10s);
    if (!st || !*st || (*st)->signal != SIGKILL) {
      std::fprintf(stderr, "child %d outlived the end of spawning\n", static_cast<int>(c.pid()));
      std::_Exit(1);
    }
  }
  if (proc::Child::spawn(sh("true"))) std::_Exit(2);
  std::_Exit(0);
}
}  // namespace

TEST(Process, NoChildStartsOrOutlivesTheEndOfSpawning) {
  // In this style the death test starts the test program anew instead of just forking, which suits
  // code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(spawn_while_spawning_ends(), ::testing::ExitedWithCode(0), "");
}

TEST(Process, PipesAndExitCanBeWaitedOnElsewhere) {
  // More input than a pipe takes at once, so some is left to the caller.
  std::string input(1 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 5) input[i] = static_cast<char>('a' + i % 26);
  auto child = proc::Child::spawn(proc::Command("/bin/cat").input(input));
  ASSERT_TRUE(child);
  ASSERT_GE(child->exit_fd(), 0);
  // The caller now owns the three descriptors and the input that is still unwritten. The handle
  // keeps the child itself, so exit_fd, exited and wait go on working.
  proc::Child::Pipes p = child->take_pipes();
  ASSERT_TRUE(p.in && p.out && p.err);
  // Part of the input was already written by the handle, so less than the whole is left.
  ASSERT_LT(p.input.size(), input.size());
  const std::size_t written = input.size() - p.input.size();
  EXPECT_FALSE(child->outputs_open());

  std::string out;
  std::size_t off = 0;
  for (int round = 0; round < 10000 && (p.out || p.err); ++round) {
    // Built anew each round, because a stream that has been closed must no longer be polled.
    pollfd fds[3];
    nfds_t n = 0;
    if (p.in) fds[n++] = {p.in.get(), POLLOUT, 0};
    if (p.out) fds[n++] = {p.out.get(), POLLIN, 0};
    if (p.err) fds[n++] = {p.err.get(), POLLIN, 0};
    ASSERT_GT(::poll(fds, n, 5000), 0);
    if (p.in) {
      const ssize_t w = proc::write_to_pipe(p.in.get(), p.input.data() + off, p.input.size() - off);
      if (w > 0) off += static_cast<std::size_t>(w);
      // Closing the input is what tells cat that it has ended. Left open, cat would go on waiting,
      // its outputs would stay open and the loop would not finish.
      if (off == p.input.size()) p.in.reset();
    }
    // Both outputs are read each round, whichever one poll reported, so the descriptors must not
    // block: cat writes nothing to stderr. A read that gives -1 is simply tried again in the next
    // round, and 0 means the end of the stream.
    for (auto* fd : {&p.out, &p.err}) {
      if (!*fd) continue;
      char buf[65536];
      const ssize_t r = ::read(fd->get(), buf, sizeof buf);
      if (r == 0) fd->reset();
      else if (r > 0 && fd == &p.out) out.append(buf, static_cast<std::size_t>(r));
    }
  }
  EXPECT_EQ(out.size(), input.size());
  EXPECT_EQ(out, input) << "written by the handle: " << written;

  pollfd exit_fd{child->exit_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&exit_fd, 1, 5000), 1);
  // Seeing the exit does not reap the child, so its group is still recorded in the next line; wait
  // then reaps it and the record goes.
  EXPECT_TRUE(child->exited());
  EXPECT_TRUE(recorded(child->pid())) << "not reaped yet";
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_FALSE(recorded(child->pid()));

  // A reader that has gone answers EPIPE instead of a signal.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Cleared so that the EPIPE below can only come from this write.
  errno = 0;
  EXPECT_EQ(proc::write_to_pipe(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
  expect_no_children();
}
