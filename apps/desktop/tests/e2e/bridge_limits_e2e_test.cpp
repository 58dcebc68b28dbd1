// The bridge of the built program under pressure: descriptors running out,
// more clients than it serves, requests larger than it holds at once, and a
// slow inline command beside quick calls.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/processes.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
namespace fs = std::filesystem;

// Descriptor limits of this process or of the program.
void set_nofile(pid_t pid, rlim_t soft, rlim_t hard) {
  rlimit lim{soft, hard};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
}

rlimit nofile() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim;
}

std::string ping_line(int id, const std::string& name) {
  return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"ping\",\"args\":{\"name\":\"" + name + "\"}}";
}

std::string pong_line(int id, const std::string& name) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":\"pong, " + name + "\"}";
}

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

struct Launch {
  TempDir home;
  fs::path socket = home / "b.sock";
  std::unique_ptr<DesktopInstance> app;

  explicit Launch(std::vector<std::string> env = {}) {
    app = std::make_unique<DesktopInstance>(home.path(), socket, std::vector<std::string>{}, std::move(env));
  }
  bool started() { return app->wait_for_output("bridge listening on " + socket.string()); }
};

TEST(BridgeLimits, ManyClientsAreServedUnderALowSoftDescriptorLimit) {
  // Started with a low soft limit, which the program raises to the hard one.
  const rlimit own = nofile();
  set_nofile(0, 64, own.rlim_max);
  Launch run;
  set_nofile(0, own.rlim_cur, own.rlim_max);
  ASSERT_TRUE(run.started()) << run.app->output();
  std::vector<std::unique_ptr<BridgeClient>> clients;
  for (int i = 0; i < 150; ++i) clients.push_back(std::make_unique<BridgeClient>(run.socket));
  for (int i = 0; i < 150; ++i) {
    clients[i]->send_line(ping_line(i, "c" + std::to_string(i)));
    ASSERT_EQ(clients[i]->read_line(), pong_line(i, "c" + std::to_string(i))) << "client " << i;
  }
  EXPECT_EQ(run.app->count_output("bridge accept"), 0) << run.app->output();
}

TEST(BridgeLimits, OutOfDescriptorsAcceptingRestsAndTheConnectedAreServed) {
  Launch run;
  ASSERT_TRUE(run.started()) << run.app->output();
  // Twenty descriptors beyond those the program holds now.
  const auto held = std::distance(fs::directory_iterator("/proc/" + std::to_string(run.app->pid()) + "/fd"),
                                  fs::directory_iterator());
  set_nofile(run.app->pid(), held + 20, held + 20);
  BridgeClient first(run.socket);
  first.send_line(ping_line(1, "first"));
  ASSERT_EQ(first.read_line(), pong_line(1, "first"));

  // More connections than descriptors: those beyond wait in the backlog.
  std::vector<std::unique_ptr<BridgeClient>> more;
  for (int i = 0; i < 100; ++i) more.push_back(std::make_unique<BridgeClient>(run.socket));
  ASSERT_TRUE(run.app->wait_for_output("bridge accept paused: Too many open files")) << run.app->output();
  first.send_line(ping_line(2, "still"));
  EXPECT_EQ(first.read_line(), pong_line(2, "still"));

  // Descriptors come free: the last connection, still in the backlog, is
  // accepted and served.
  more.erase(more.begin(), more.begin() + 90);
  more.back()->send_line(ping_line(3, "last"));
  EXPECT_EQ(more.back()->read_line(), pong_line(3, "last"));
  EXPECT_TRUE(run.app->wait_for_output("bridge accepting again"));
  // One line as an episode starts and one as it ends, however often
  // accepting was tried meanwhile. Accepting the backlog of clients that
  // already left can run short once more on a busy machine: that is a new
  // episode, which ends in its turn.
  int paused = run.app->count_output("bridge accept paused");
  for (int round = 0; round < 10; ++round) {
    EXPECT_TRUE(run.app->wait_for_output("bridge accepting again", paused)) << run.app->output();
    const int now = run.app->count_output("bridge accept paused");
    if (now == paused) break;
    paused = now;
  }
  EXPECT_EQ(run.app->count_output("bridge accept paused"), run.app->count_output("bridge accepting again"));
  EXPECT_LE(paused, 8) << "a line per retry, not per episode:\n" << run.app->output();
  EXPECT_EQ(run.app->count_output("bridge accept failed"), 0);
}

TEST(BridgeLimits, ClientsBeyondTheBoundAreClosedAtOnce) {
  Launch run({"LUMENARCH_TEST_BRIDGE_MAX_CLIENTS=3"});
  ASSERT_TRUE(run.started()) << run.app->output();
  std::vector<std::unique_ptr<BridgeClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<BridgeClient>(run.socket));
    clients[i]->send_line(ping_line(i, "in"));
    ASSERT_EQ(clients[i]->read_line(), pong_line(i, "in"));
  }
  BridgeClient fourth(run.socket);
  fourth.send_line(ping_line(4, "over"));
  EXPECT_EQ(fourth.read_line(), std::nullopt) << "closed without an answer";
  EXPECT_TRUE(run.app->wait_for_output("refused a bridge client: 3 clients are connected already"));
  clients[0]->send_line(ping_line(5, "kept"));
  EXPECT_EQ(clients[0]->read_line(), pong_line(5, "kept"));

  clients.erase(clients.begin());
  // The place is free once the program has seen the close.
  std::optional<std::string> reply;
  ASSERT_TRUE(eventually([&] {
    BridgeClient next(run.socket);
    next.send_line(ping_line(6, "next"));
    reply = next.read_line();
    return reply.has_value();
  }));
  EXPECT_EQ(reply, pong_line(6, "next"));
}

std::string refused_line(const std::string& id, size_t budget) {
  return "{\"id\":" + id + ",\"err\":\"invalid bridge message: the bridge holds at most " + std::to_string(budget) +
         " bytes of requests at once\"}";
}

// Eight large calls at once, with a budget that holds only a few of them,
// while a ninth client pings: every large call gets its answer or the
// bridge's error under its own id, what the program holds stays within the
// budget and a read buffer per client, and the pings are not held up.
TEST(BridgeLimits, LargeCallsAtOnceStayWithinTheBudgetAndSmallCallsGoOn) {
  constexpr size_t kBudget = 48u << 20;
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> setup;
    std::function<std::string(int id)> call;
    std::function<bool(int id, const std::string& reply)> answered;
    std::function<bool(int id, const std::string& reply)> refused;
  };
  const std::string name(16u << 20, 'n');
  // Two stored templates of 5 MB: each list answers 10 MB.
  const size_t document = std::string(R"({"description":"","id":"big-1"})").size() + 5000000;
  const std::string list_prefix = R"(,"ok":[{"description":"000)";
  const Case cases[] = {
      {"pings of 16 MB", [](const fs::path&) {}, [&](int id) { return ping_line(id, name); },
       [&](int id, const std::string& r) { return r == pong_line(id, name); },
       [&](int id, const std::string& r) { return r == refused_line(std::to_string(id), kBudget); }},
      {"template lists of 10 MB",
       [](const fs::path& home) {
         auto db = db::open_state(app_data(home) / "library.db");
         ASSERT_TRUE(db) << db.error().display();
         for (const char* id : {"big-1", "big-2"})
           exec_sql(**db, std::string("INSERT INTO workflow_templates (id, revision, document_json, updated_at) "
                                      "VALUES ('") +
                              id + "', 1, json_object('id', '" + id + "', 'description', hex(zeroblob(2500000))), 1)");
       },
       [](int id) { return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"workflow_templates_list\"}"; },
       [&](int id, const std::string& r) {
         return r.starts_with("{\"id\":" + std::to_string(id) + list_prefix) &&
                r.size() == std::string(R"({"id":,"ok":[,]})").size() + std::to_string(id).size() + 2 * document;
       },
       [](int id, const std::string& r) {
         return r.starts_with("{\"id\":" + std::to_string(id) + ",\"err\":\"bridge answer refused: ") &&
                r.ends_with(" bytes of requests and answers the bridge holds at once\"}");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Launch run({"LUMENARCH_TEST_BRIDGE_BUDGET=" + std::to_string(kBudget)});
    ASSERT_TRUE(run.started()) << run.app->output();
    k.setup(run.home.path());
    const pid_t pid = run.app->pid();
    const long base_kb = status_kb(pid, "VmHWM");
    ASSERT_GT(base_kb, 0);

    std::vector<std::optional<std::string>> replies(8);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < 8; ++c)
      threads.emplace_back([&, c] {
        BridgeClient client(run.socket);
        client.send_line(k.call(c));
        replies[c] = client.read_line(120s);
        ++done;
      });
    BridgeClient ninth(run.socket);
    int pings = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    while (done.load() < 8) {
      const auto sent = std::chrono::steady_clock::now();
      ninth.send_line(ping_line(100 + pings, "small"));
      const auto pong = ninth.read_line(30s);
      if (pong != pong_line(100 + pings, "small")) {
        ADD_FAILURE() << "ping " << pings << ": " << pong.value_or("<none>");
        break;
      }
      slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
      ++pings;
    }
    for (auto& t : threads) t.join();

    int answered = 0;
    for (int c = 0; c < 8; ++c) {
      ASSERT_TRUE(replies[c]) << "client " << c << " got nothing";
      if (k.answered(c, *replies[c])) ++answered;
      else EXPECT_TRUE(k.refused(c, *replies[c])) << "client " << c << ": " << replies[c]->substr(0, 200);
    }
    EXPECT_GE(answered, 1);
    const long grown_mb = (status_kb(pid, "VmHWM") - base_kb) / 1024;
    EXPECT_LE(grown_mb, static_cast<long>(kBudget >> 20) + 64) << "peak memory grew by " << grown_mb << " MB";
    EXPECT_GE(pings, 1);
    EXPECT_LT(slowest, 1s) << pings << " pings meanwhile";
  }
}

TEST(BridgeLimits, ALineThatCanNeverFitIsAnsweredUnderItsIdAndTheConnectionGoesOn) {
  constexpr size_t kBudget = 8u << 20;
  Launch run({"LUMENARCH_TEST_BRIDGE_BUDGET=" + std::to_string(kBudget)});
  ASSERT_TRUE(run.started()) << run.app->output();
  BridgeClient big(run.socket);
  big.send_line(ping_line(9, std::string(kBudget + 1024, 'b')));
  EXPECT_EQ(big.read_line(60s), refused_line("9", kBudget));
  big.send_line(ping_line(10, "after"));
  EXPECT_EQ(big.read_line(), pong_line(10, "after"));
}

TEST(BridgeLimits, ASlowInlineCommandDoesNotHoldUpQuickCalls) {
  Launch run;
  ASSERT_TRUE(run.started()) << run.app->output();
  auto db = db::open_state(app_data(run.home.path()) / "library.db");
  ASSERT_TRUE(db) << db.error().display();
  // Two stored templates of 30 MB each: listing them takes a while.
  for (const char* id : {"big-1", "big-2"})
    exec_sql(**db, std::string("INSERT INTO workflow_templates (id, revision, document_json, updated_at) VALUES ('") +
                       id + "', 1, json_object('id', '" + id + "', 'description', hex(zeroblob(15000000))), 1)");
  BridgeClient c(run.socket);
  c.send_line(R"({"id":1,"cmd":"workflow_templates_list"})");
  c.send_line(ping_line(2, "quick"));
  // On one connection the quick answer comes first: the list is read and
  // written off the main thread, which goes on to the next call.
  auto first = c.read_line(60s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, pong_line(2, "quick"));
  auto second = c.read_line(60s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->starts_with(R"({"id":1,"ok":[{"description":"000)")) << second->substr(0, 80);
  const size_t document = std::string(R"({"description":"","id":"big-1"})").size() + 30000000;
  EXPECT_EQ(second->size(), std::string(R"({"id":1,"ok":[,]})").size() + 2 * document) << "both documents whole";
}

}  // namespace
}  // namespace lumenarch::e2e
