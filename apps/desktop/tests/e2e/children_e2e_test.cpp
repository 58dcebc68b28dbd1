// The program's children end with it, however it ends: a kill -9 of the
// program takes the local model server and the source browser with it, and
// a model server an earlier run left behind is ended before the next starts.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/process.hpp"
#include "base/process_supervisor.hpp"
#include "base/sha256.hpp"
#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/http_server.hpp"
#include "support/images.hpp"
#include "support/library_app.hpp"
#include "support/process_tree.hpp"
#include "support/processes.hpp"
#include "support/test_ca.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"
#include "workers/classification/fake_llama_server.hpp"

namespace lumenarch::e2e {
namespace {

namespace fs = std::filesystem;
using namespace lumenarch::testing;
using namespace std::chrono_literals;
using workers::classification::testing::FakeLlamaServer;

// The model pack of the test run's pins, served from loopback, and a
// launch whose local classification finds it installed with the fake server.
struct InstalledPack {
  TestCa ca;
  LoopbackServer host{ca};
  const std::string model = "model bytes";
  const std::string mmproj = "projector bytes";
  FakeLlamaServer fake;
  std::unique_ptr<LibraryApp> app;

  explicit InstalledPack(const std::string& scenario) {
    fake.scenario("each", scenario);
    app = std::make_unique<LibraryApp>(std::vector<std::string>{
        "PATH=/usr/bin:/bin", "LUMENARCH_TEST_CA_FILE=" + ca.ca_file().string(),
        "LUMENARCH_PACK_MODEL_HOST=" + host.url("/"), "LUMENARCH_PACK_MODEL_SIZE=" + std::to_string(model.size()),
        "LUMENARCH_PACK_MMPROJ_SIZE=" + std::to_string(mmproj.size()),
        "LUMENARCH_PACK_MODEL_SHA256=" + base::sha256_hex(model),
        "LUMENARCH_PACK_MMPROJ_SHA256=" + base::sha256_hex(mmproj)});
    const fs::path p = pack();
    fake.install(p);
    write_file(p / "model.gguf", model);
    write_file(p / "mmproj.gguf", mmproj);
    write_file(p / "ready.json", R"({"pack":"qwen35-08b-b10809-v1"})");
    app->sql("DELETE FROM tags; INSERT INTO tags (id, name) VALUES ('t-cat', '猫')");
    const fs::path thumb = app->app_data() / "thumbnails" / "a1.png";
    images::write_png(images::flat(48, 24, 90, 140, 200), thumb);
    app->sql("INSERT INTO assets (id, name, ext, thumb_path, created_at) VALUES ('a1', 'n', 'png', " +
             sql_text(thumb.string()) + ", 1)");
  }
  fs::path pack() const { return app->app_data() / "local-classification" / "qwen35-08b-b10809-v1"; }
  // Starts a run and waits for its server's launch; the server's pid.
  pid_t launch_server() {
    const Answer started = app->call("local_classification_start", R"({"install":false,"pendingOnly":true})");
    EXPECT_TRUE(started.ok) << started.error;
    if (!eventually([&] { return !fake.calls().empty(); }, 30s)) return -1;
    return static_cast<pid_t>(fake.calls()[0]["pid"].as_unsigned());
  }
};

// The launched program: the one child of this test process by its name.
pid_t program_pid() {
  const auto found = children_named(::getpid(), "lumenarch-deskt");
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? -1 : found[0];
}

bool group_gone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

TEST(ChildrenE2E, AKillOfTheProgramEndsTheModelServerAndTheBrowser) {
  // A server that never becomes ready: the run keeps waiting on it.
  InstalledPack r(R"({"hang":true})");
  ASSERT_TRUE(r.app->started()) << r.app->output();
  LoopbackServer pages;
  pages.route("GET", "/one", HttpResponse{.headers = {{"Content-Type", "text/html"}}, .body = "<title>one</title>"});
  const Answer opened = r.app->call("open_source_browser", R"({"url":")" + pages.url("/one") +
                                                             R"(","bounds":{"x":0,"y":40,"width":900,"height":700}})");
  ASSERT_TRUE(opened.ok) << opened.error;
  const pid_t server = r.launch_server();
  ASSERT_GT(server, 0);
  const pid_t program = program_pid();
  const auto browsers = children_named(program, "chromium");
  ASSERT_EQ(browsers.size(), 1u);

  // The kill is immediate when the machine is idle; the bound leaves room for
  // a loaded one.
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(server) && group_gone(server); }, 20s));
  EXPECT_TRUE(eventually([&] { return group_gone(browsers[0]); }, 20s));
}

TEST(ChildrenE2E, AServerLeftByAnEarlierRunIsEndedBeforeTheNextStarts) {
  InstalledPack r(R"({"hang":true})");
  ASSERT_TRUE(r.app->started()) << r.app->output();
  // What a run that died with its supervisor leaves: a server of its own
  // group, and the record that names it.
  auto left = base::process::Child::spawn(base::process::Command("/bin/sleep", {"600"}));
  ASSERT_TRUE(left) << left.error().display();
  const auto identity = base::process::process_identity(left->pid());
  ASSERT_TRUE(identity);
  write_file(r.pack() / "runtime-linux.server", std::to_string(left->pid()) + "\n" + *identity + "\n");
  // A record naming a live process that started at another time is not ours.
  auto stranger = base::process::Child::spawn(base::process::Command("/bin/sleep", {"600"}));
  ASSERT_TRUE(stranger);

  const pid_t server = r.launch_server();
  ASSERT_GT(server, 0);
  EXPECT_TRUE(eventually([&] {
    auto st = left->try_wait();
    return st && *st;
  }, 10s));
  // The new server is recorded in its place (the record is written once the
  // server runs, so it may come a moment after the old one ended).
  std::string record;
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(r.pack() / "runtime-linux.server");
    record.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return record.starts_with(std::to_string(server) + "\n");
  }, 30s)) << record;

  r.app->call("local_classification_stop");
  write_file(r.pack() / "runtime-linux.server", std::to_string(stranger->pid()) + "\nnot its start\n");
  r.fake.scenario("each", R"({"hang":true})");
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(server); }, 20s));
  const Answer again = r.app->call("local_classification_start", R"({"install":false,"pendingOnly":true})");
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(eventually([&] { return r.fake.calls().size() == 2; }, 30s));
  auto st = stranger->try_wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st) << "a process the record does not truly name was ended";
}

}  // namespace
}  // namespace lumenarch::e2e
