// The local model server against the fake llama-server: its command line,
// key and log, readiness, the ways a launch ends, leaving no process behind,
// and the CUDA device listing.
#include "workers/classification/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "base/process.hpp"

#include "support/processes.hpp"
#include "support/results.hpp"
#include "support/test_support.hpp"
#include "workers/classification/fake_llama_server.hpp"

namespace lumenarch::workers::classification {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::classification::GpuDevice;
using lumenarch::testing::error_text;
using lumenarch::testing::eventually;
using lumenarch::testing::read_file;
using lumenarch::testing::reaped;
using lumenarch::testing::ScopedEnv;
using testing::FakeLlamaServer;
using testing::start;

struct Rig : testing::ServerRig {
  Rig() : ServerRig(true) {}
  // The pid that the fake program logged for its launch number `launch`, counted from 0. Before
  // that launch is logged the result is 0, so callers can poll until it is greater.
  pid_t pid_of(std::size_t launch) const {
    const auto calls = fake.calls();
    return launch < calls.size() ? static_cast<pid_t>(calls[launch]["pid"].as_unsigned()) : 0;
  }
  std::size_t health_checks() const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r["path"].as_string() == "/health";
    return n;
  }
};

// Every child started here and not reaped yet was already there `before`.
bool no_new_groups(const std::vector<pid_t>& before) {
  // Only additions count. With {10} before, {10, 12} now gives false, while an empty list gives
  // true, because groups that ended meanwhile do no harm.
  for (pid_t g : base::process::live_groups())
    if (std::find(before.begin(), before.end(), g) == before.end()) return false;
  return true;
}

std::vector<std::string> argv_of(const json::Value& call) {
  std::vector<std::string> out;
  for (const auto& a : call["argv"].as_array()) out.push_back(a.as_string());
  return out;
}

// `head` holds the arguments that depend on the device, and the fixed tail follows it. The vectors
// are compared whole, so a changed order fails as well as a missing argument.
TEST(LocalModelServer, CommandLineWithAndWithoutADevice) {
  struct Case {
    const char* what;
    std::optional<GpuDevice> device;
    std::string program;
    std::vector<std::string> head;
    std::string acceleration;
  };
  const std::vector<Case> cases = {
      {"CUDA1",
       GpuDevice{"CUDA1", "RTX A"},
       "runtime-cuda/llama-server.exe",
       {"--device", "CUDA1", "--split-mode", "none", "--n-gpu-layers", "99", "--mmproj-offload", "--mmproj-device",
        "CUDA1"},
       "GPU · RTX A（CUDA）"},
      {"no device", std::nullopt, "runtime-linux/llama-server", {"--n-gpu-layers", "0", "--no-mmproj-offload"}, "CPU"},
  };
  for (const auto& c : cases) {
    Rig r;
    auto server = r.launch(c.device);
    ASSERT_TRUE(server) << c.what << ": " << error_text(server);
    // The port and the key differ from launch to launch, so both are read from the server object
    // and then expected on the command line. Putting the prefix back in the next line confirms
    // that the cut was made at the right place.
    const std::string port = server->base_url.substr(std::string("http://127.0.0.1:").size());
    EXPECT_EQ(server->base_url, "http://127.0.0.1:" + port) << c.what;
    EXPECT_EQ(server->acceleration, c.acceleration) << c.what;
    std::vector<std::string> expected = c.head;
    const std::vector<std::string> tail = {"-m", (r.pack / "model.gguf").string(), "--mmproj",
                                           (r.pack / "mmproj.gguf").string(), "--host", "127.0.0.1", "--port", port,
                                           "--api-key", server->api_key, "--ctx-size", "8192", "--parallel", "1",
                                           "--no-webui", "--jinja", "--reasoning", "off"};
    expected.insert(expected.end(), tail.begin(), tail.end());
    ASSERT_EQ(r.fake.calls().size(), 1u) << c.what;
    EXPECT_EQ(argv_of(r.fake.calls()[0]), expected) << c.what;
    EXPECT_EQ(r.fake.calls()[0]["program"].as_string(), (r.pack / c.program).string()) << c.what;
    // The health check goes without the key.
    EXPECT_EQ(r.fake.requests().at(0)["authorization"].as_string(), "") << c.what;
  }
}

// The inner scope drops the first server before the second launch, so only the key survives. The
// log then holds "launch 2" alone, which shows it is emptied at each launch rather than appended
// to.
TEST(LocalModelServer, EachLaunchHasItsOwnKeyAndATruncatedLog) {
  Rig r;
  std::string first_key;
  {
    auto first = r.launch();
    ASSERT_TRUE(first) << error_text(first);
    first_key = first->api_key;
  }
  auto second = r.launch();
  ASSERT_TRUE(second) << error_text(second);
  // Matches a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first_key, v4)) << first_key;
  EXPECT_TRUE(std::regex_match(second->api_key, v4)) << second->api_key;
  EXPECT_NE(first_key, second->api_key);
  EXPECT_EQ(read_file(r.pack / "runtime-linux.log"), "launch 2\n");
}

// 503 and 500 are passed over and 200 ends the wait, so exactly three checks show that the launch
// neither gives up early nor keeps asking once it is ready.
TEST(LocalModelServer, ReadinessWaitsThroughNon2xxAnswers) {
  Rig r;
  r.fake.scenario("1", R"({"health":[503,500,200]})");
  auto server = r.launch();
  ASSERT_TRUE(server) << error_text(server);
  EXPECT_EQ(r.health_checks(), 3u);
}

TEST(LocalModelServer, ALaunchThatFailsLeavesNoProcess) {
  struct Case {
    const char* what;
    std::string scenario;
    const char* load_ms;
    bool stop_first;
    std::string text;
    std::size_t health_checks;  // at least
  };
  const std::vector<Case> cases = {
      {"exit while loading", R"({"exit":3})", nullptr, false,
       "本地模型进程退出（exit status: 3），请重新安装或检查可用内存", 0},
      {"never healthy within the load limit", R"({"health":[503]})", "400", false, "本地模型加载超时", 1},
      {"stopped before the first check", "{}", nullptr, true, "已停止分类", 0},
  };
  for (const auto& c : cases) {
    Rig r;
    // Taken after the rig is built, so process groups that already exist are not counted against
    // the launch.
    const auto before = base::process::live_groups();
    // A null load_ms leaves the variable unset, so only the second case runs with the short limit
    // of 400 ms.
    ScopedEnv limit("LUMENARCH_TEST_MODEL_LOAD_MS", c.load_ms);
    r.fake.scenario("1", c.scenario);
    if (c.stop_first) r.classifier.request_stop();
    EXPECT_EQ(error_text(r.launch()), c.text) << c.what;
    // A lower bound, because the number of checks that fit into 400 ms depends on the machine.
    EXPECT_GE(r.health_checks(), c.health_checks) << c.what;
    if (c.stop_first) {
      EXPECT_EQ(r.health_checks(), 0u) << c.what;
    }
    // A stopped launch may kill its child before the fake logs anything:
    // the child's group must leave the record of live children.
    EXPECT_TRUE(eventually([&] { return no_new_groups(before); })) << c.what;
  }
}

TEST(LocalModelServer, NothingStartsWithoutAProgramOrALogFile) {
  {
    Rig r;
    fs::remove(r.pack / "runtime-linux" / "llama-server");
    // The program is looked for on PATH too, so PATH must point to a folder that has none.
    ScopedEnv path("PATH", r.dir.path().c_str());
    EXPECT_EQ(error_text(r.launch()), "本地模型启动失败：No such file or directory (os error 2)");
  }
  {
    Rig r;
    // With the pack folder gone the log cannot be created. The error lacks the prefix of a failed
    // start and no call is logged, so the log is opened before the program is started.
    fs::remove_all(r.pack);
    EXPECT_EQ(error_text(r.launch()), "No such file or directory (os error 2)");
    EXPECT_TRUE(r.fake.calls().empty());
  }
}

TEST(LocalModelServer, DroppingALaunchOrAServerEndsTheProcess) {
  {
    Rig r;
    // The fake stays unhealthy, so the launch is still pending when it is cancelled. Waiting for a
    // health check first makes sure the pid has been logged.
    r.fake.scenario("1", R"({"health":[503]})");
    auto pending = r.launching();
    ASSERT_TRUE(eventually([&] { return r.health_checks() > 0; }, 10s));
    const pid_t pid = r.pid_of(0);
    r.tasks.back().cancel();
    EXPECT_TRUE(eventually([&] { return reaped(pid); })) << "an unfinished launch";
  }
  {
    Rig r;
    pid_t pid = 0;
    {
      auto server = r.launch();
      ASSERT_TRUE(server) << error_text(server);
      pid = server->child.pid();
      EXPECT_EQ(pid, r.pid_of(0));
    }
    // Dropping the server does not promise that the child is already reaped, hence the polling.
    // kill_and_wait() below does, so its check is made once, directly.
    EXPECT_TRUE(eventually([&] { return reaped(pid); })) << "a dropped server";
  }
  {
    Rig r;
    auto server = r.launch();
    ASSERT_TRUE(server) << error_text(server);
    auto ended = start(r.rt, server->kill_and_wait(), r.tasks);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(error_text(ended.get()), "<ok>");
    EXPECT_TRUE(reaped(server->child.pid())) << "killed and waited for";
  }
}

// Flattens a listing into one string so the cases can compare a single value. `device` is
// dereferenced only for the outcome that has one, and `error` appears only for a failed start.
std::string listing_text(const DeviceListing& l) {
  switch (l.outcome) {
    case DeviceListing::Outcome::device: return "device " + l.device->name + " " + l.device->description;
    case DeviceListing::Outcome::stopped: return "stopped";
    case DeviceListing::Outcome::start_failed: return "start failed: " + l.error;
    case DeviceListing::Outcome::timed_out: return "timed out";
    case DeviceListing::Outcome::failed: return "failed";
    case DeviceListing::Outcome::no_cuda: return "no CUDA";
  }
  return "?";
}

// The exit status outranks the output: the third case prints a CUDA0 line but exits with 1, and
// the listing counts as failed. A good exit that lists only other devices is a separate outcome.
TEST(CudaDeviceListing, OutcomesOfTheListing) {
  struct Case {
    const char* what;
    std::optional<std::string> scenario;
    bool installed;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a CUDA device", std::nullopt, true, "device CUDA0 Fake GPU"},
      {"only other devices", R"({"stdout":"Vulkan0: V (1 MiB)\n"})", true, "no CUDA"},
      {"an unsuccessful exit", R"({"stdout":"CUDA0: X (1 MiB)\n","exit":1})", true, "failed"},
      {"no program", std::nullopt, false, "start failed: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Rig r;
    if (!c.installed) fs::remove(r.pack / "runtime-cuda" / "llama-server.exe");
    if (c.scenario) r.fake.scenario("1", *c.scenario);
    auto f = start(r.rt, list_cuda_devices(r.rt, r.pack, r.stop()), r.tasks);
    ASSERT_EQ(f.wait_for(25s), std::future_status::ready) << c.what;
    EXPECT_EQ(listing_text(f.get()), c.outcome) << c.what;
    // Without the program no call was logged, and at(0) would throw.
    if (c.installed) {
      EXPECT_EQ(argv_of(r.fake.calls().at(0)), std::vector<std::string>{"--list-devices"}) << c.what;
    }
  }
}

TEST(CudaDeviceListing, AStopEndsAHangingListingAtOnce) {
  Rig r;
  r.fake.scenario("1", R"({"hang":true})");
  auto f = start(r.rt, list_cuda_devices(r.rt, r.pack, r.stop()), r.tasks);
  // A logged pid means the child is running and hanging, so the stop meets a live process and not
  // a listing that has yet to start.
  ASSERT_TRUE(eventually([&] { return r.pid_of(0) > 0; }, 10s));
  const auto asked = std::chrono::steady_clock::now();
  r.classifier.request_stop();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_EQ(listing_text(f.get()), "stopped");
  const pid_t pid = r.pid_of(0);
  // The listing may return before the killed child has been reaped, so this polls.
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));
}

}  // namespace
}  // namespace lumenarch::workers::classification
