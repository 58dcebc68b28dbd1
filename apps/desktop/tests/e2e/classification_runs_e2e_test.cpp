// Classification runs through the bridge: installing the pack with the test
// run's pins, Vexo runs against the loopback fake (progress per image,
// stored tags, failures, a stop mid-image, a deleted asset, a blank key),
// the refusals of a start, reclassify_all, and the start-up task with its
// period shortened.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/fake_vexo.hpp"
#include "support/images.hpp"
#include "support/library_app.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"
#include "workers/classification/fake_llama_server.hpp"

namespace lumenarch::e2e {
namespace {

namespace fs = std::filesystem;
using namespace lumenarch::testing;
using namespace std::chrono_literals;

constexpr std::string_view kProgress = "local-classification://progress";
constexpr std::string_view kChanged = "library://assets-changed";

// The Secret Service is reached over the session bus. Tests that need a stored Vexo key skip
// themselves without it.
bool has_session() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// Text that does not parse is reported and becomes a null value, so the caller can go on with its
// other checks.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// What a run sent, up to its final progress event and the change notice
// after it.
struct RunSeen {
  std::vector<json::Value> progress;
  // Counts the notices during the run as well as the one that closes it.
  std::size_t changed = 0;
  // Needs at least one entry. run_to_end() keeps to that by adding a null value when it gives up
  // without any progress.
  const json::Value& last() const { return progress.back(); }
};

// Collects events in two stages: progress until one says `busy` is false, then the change notice
// that follows it. A test that returned at the last progress event would leave that notice to be
// counted with the next run.
RunSeen run_to_end(LibraryApp& app) {
  RunSeen seen;
  bool ended = false, closed = false;
  while (!closed) {
    // The 60 s hold for each wait, not for the run as a whole. What it waits for changes once the
    // run has ended.
    if (!app.wait_events(ended ? kChanged : kProgress, 1, 60s)) {
      ADD_FAILURE() << (ended ? "no change notice after the run" : "the run did not end");
      if (seen.progress.empty()) seen.progress.push_back(json::Value());
      return seen;
    }
    // One batch can hold both the last progress event and the notice after it, so the events are
    // looked at one by one in their order.
    for (const Event& e : app.take_events()) {
      if (e.name == kChanged) {
        ++seen.changed;
        // The run's last change notice follows its last progress event.
        closed = closed || ended;
      }
      // Progress after the end is skipped, which keeps last() on the event that closed the run.
      if (e.name != kProgress || ended) continue;
      seen.progress.push_back(parsed(e.payload));
      ended = seen.progress.back()["busy"] == json::Value(false);
    }
  }
  return seen;
}

// A launch that trusts the test CA and knows the Vexo fake's origin.
struct VexoApp {
  // The order matters: the fake needs the CA, and the program needs the address of the fake. Going
  // away in reverse, the program ends before the service it talks to.
  TestCa ca;
  FakeVexo vexo{ca};
  LibraryApp app;
  // The lambda runs while `app` is being built, when `ca` and `vexo` already exist, and adds their
  // settings to the caller's own.
  explicit VexoApp(std::vector<std::string> env = {})
      : app([&] {
          env.push_back("LUMENARCH_VEXO_BASE_URL=" + vexo.base_url());
          env.push_back("LUMENARCH_TEST_CA_FILE=" + ca.ca_file().string());
          env.push_back("PATH=/usr/bin:/bin");
          return env;
        }()) {}

  // An image asset with a real thumbnail; created_at orders the runs.
  void image(const std::string& id, std::int64_t created_at) {
    const fs::path thumb = app.app_data() / "thumbnails" / (id + ".png");
    // The file is written before the row that names it, so a run cannot find the asset without its
    // thumbnail.
    images::write_png(images::flat(48, 24, 90, 140, 200), thumb);
    app.sql("INSERT INTO assets (id, name, ext, thumb_path, created_at) VALUES (" + sql_text(id) + ", " +
            sql_text("image " + id) + ", 'png', " + sql_text(thumb.string()) + ", " + std::to_string(created_at) +
            ")");
  }
  // Inserted straight into the table, so the test picks the id and can name it in its
  // expectations.
  void label(const std::string& id, const std::string& name, bool enabled = true) {
    app.sql("INSERT INTO tags (id, name, classification_enabled) VALUES (" + sql_text(id) + ", " + sql_text(name) +
            ", " + (enabled ? "1" : "0") + ")");
  }
  // The key is pasted into the JSON as it is, so it must not hold quotes or backslashes. The
  // answer is checked only where there is a session bus, because the blank-key test also runs
  // without one.
  void vexo_on(const std::string& key) {
    const Answer saved = app.call("update_settings", R"({"settings":{"vexo_image_classification_enabled":true,)"
                                                     R"("vexo_api_key":")" + key + R"("}})");
    if (has_session()) {
      EXPECT_TRUE(saved.ok) << saved.error;
    }
  }
  Answer start(std::string_view args = R"({"install":false,"pendingOnly":true})") {
    return app.call("local_classification_start", args);
  }
  // "asset:tag" of the links the classifier made, sorted.
  std::string local_links() {
    // group_concat over no rows gives NULL; COALESCE turns that into "", so a test can compare
    // with an empty list.
    return app.scalar("SELECT COALESCE(group_concat(x, ' '), '') FROM (SELECT asset_id || ':' || tag_id AS x FROM "
                      "asset_tags WHERE origin = 'local' ORDER BY x)");
  }
};

TEST(ClassificationRunsE2E, AVexoRunJudgesEveryImageAndCountsItsFailures) {
  if (!has_session()) GTEST_SKIP() << "needs the test session's Secret Service";
  VexoApp r;
  ASSERT_TRUE(r.app.started()) << r.app.output();
  r.app.sql("DELETE FROM tags");
  r.label("t-cat", "猫");
  for (int i = 1; i <= 5; ++i) r.image("a" + std::to_string(i), i);
  r.vexo_on(" vexo-e2e ");
  // The second and fourth image fail at the service.
  std::mutex m;
  int calls = 0;
  // The lock guards `calls`, since answers may be prepared on other threads. There is one label
  // and so one request per image: calls 2 and 4 belong to a2 and a4.
  r.vexo.on_judge([&](const VexoCall& c) {
    std::lock_guard lock(m);
    ++calls;
    if (calls == 2 || calls == 4) return HttpResponse{.status = 500, .body = "{}"};
    return FakeVexo::matching(c, {"猫"});
  });
  // Clears the events of the set-up, so the positions and counts below start with the run.
  r.app.take_events();
  const Answer started = r.start();
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.json, "null");
  const RunSeen seen = run_to_end(r.app);

  // The start's event, the preparation's, two per image (image k at 2k
  // and 2k + 1), then the end.
  ASSERT_EQ(seen.progress.size(), 2u + 2 * 5 + 1);
  EXPECT_EQ(seen.progress[0]["phase"], json::Value("loading"));
  EXPECT_EQ(seen.progress[0]["model"], json::Value("vexo-first/cloud-discovery-v2"));
  EXPECT_EQ(seen.progress[1]["total"], json::Value(5));
  EXPECT_EQ(seen.progress[1]["message"], json::Value("正在准备 Vexo 图片判断"));
  // Index 6 is 2 * 3, the first of the two events of the third image.
  const json::Value& judging = seen.progress[6];
  EXPECT_EQ(judging["current_asset"]["id"], json::Value("a3"));
  EXPECT_EQ(judging["current_asset"]["position"], json::Value(3));
  EXPECT_EQ(judging["vexo_progress"]["message"], json::Value("正在等待 Vexo 返回结果…"));
  // Index 3 is 2 * 1 + 1, the second event of the first image; index 5 below is the same for the
  // second image, which failed.
  EXPECT_EQ(seen.progress[3]["vexo_progress"]["message"], json::Value("此图处理完成"));
  EXPECT_EQ(seen.progress[3]["vexo_progress"]["batches"][0]["labels"][0]["probability"], json::Value(0.9));
  EXPECT_EQ(seen.progress[3]["done"], json::Value(1));
  EXPECT_EQ(seen.progress[5]["vexo_progress"]["message"],
            json::Value("此图未写入结果：Vexo 图片判断返回 500 Internal Server Error，此图未写入标签"));

  const json::Value& end = seen.last();
  EXPECT_EQ(end["phase"], json::Value("complete"));
  EXPECT_EQ(end["message"], json::Value("处理完成，2 张未完成；可重试未识别素材"));
  // Failed images count as done too: 5 done with 2 failed means 3 stored.
  EXPECT_EQ(end["done"], json::Value(5));
  EXPECT_EQ(end["failed"], json::Value(2));
  EXPECT_EQ(end["last_error"], json::Value("Vexo 图片判断返回 500 Internal Server Error，此图未写入标签"));
  EXPECT_EQ(end["current_asset"], json::Value());
  // One notice per stored image and one at the end.
  EXPECT_EQ(seen.changed, 3u + 1);
  EXPECT_EQ(r.local_links(), "a1:t-cat a3:t-cat a5:t-cat");
  // Failed images leave no observation, so a pending-only run can take them up again. The
  // description is empty for Vexo, hence nothing after the last colon.
  EXPECT_EQ(r.app.scalar("SELECT group_concat(asset_id || ':' || model || ':' || description, ' ') FROM "
                         "(SELECT * FROM local_visual_observations ORDER BY asset_id)"),
            "a1:vexo-first/cloud-discovery-v2: a3:vexo-first/cloud-discovery-v2: a5:vexo-first/cloud-discovery-v2:");
  // Five requests for five images: the two that were answered with 500 were not sent again.
  ASSERT_EQ(r.vexo.calls().size(), 5u);
  // The key was saved as " vexo-e2e " and is sent without its spaces.
  EXPECT_EQ(r.vexo.calls()[0].request.header("authorization"), "Bearer vexo-e2e");
}

TEST(ClassificationRunsE2E, AStopMidImageKeepsWhatWasDoneAndADeletedAssetFails) {
  if (!has_session()) GTEST_SKIP() << "needs the test session's Secret Service";
  VexoApp r;
  ASSERT_TRUE(r.app.started()) << r.app.output();
  r.app.sql("DELETE FROM tags");
  r.label("t-cat", "猫");
  for (int i = 1; i <= 3; ++i) r.image("a" + std::to_string(i), i);
  r.vexo_on("k");
  // The first answer waits until the second image is deleted; the third
  // is not answered before the stop.
  std::promise<void> deleted;
  // A shared future is captured by value in the handler, so each call of it can wait on the same
  // promise.
  std::shared_future<void> deleted_now = deleted.get_future().share();
  std::mutex m;
  int calls = 0;
  r.vexo.on_judge([&, deleted_now](const VexoCall& c) {
    int n;
    {
      // The number is copied out under the lock and the wait happens outside it. Waiting with the
      // lock held would block any other call.
      std::lock_guard lock(m);
      n = ++calls;
    }
    auto reply = FakeVexo::matching(c, {"猫"});
    // Limited to 10 s, so a test that fails before the deletion does not leave the handler waiting
    // for good.
    if (n == 1) deleted_now.wait_for(10s);
    if (n >= 2) reply.delay = 30s;
    return reply;
  });
  r.app.take_events();
  ASSERT_TRUE(r.start().ok);
  // Once a1's request is in, the run has started and its list of images is set. The deletion of a2
  // then hits an image that is already due, which is the case under test.
  ASSERT_TRUE(r.vexo.server().wait_for_requests(1));
  r.app.sql("DELETE FROM assets WHERE id = 'a2'");
  // Released only after the deletion; the other way round the run could reach a2 while it still
  // exists.
  deleted.set_value();
  // a2 fails without a request; a3's request is the second.
  ASSERT_TRUE(r.vexo.server().wait_for_requests(2));
  // The second request is a3's and its answer is held for 30 s, so the stop falls in the middle of
  // that image.
  ASSERT_TRUE(r.app.call("local_classification_stop").ok);
  const RunSeen seen = run_to_end(r.app);

  auto removed = std::find_if(seen.progress.begin(), seen.progress.end(), [](const json::Value& s) {
    return s["current_asset"]["id"] == json::Value("a2");
  });
  ASSERT_NE(removed, seen.progress.end());
  // The row is gone, so the progress shows a substitute name and no thumbnail, while the id is
  // still the one from the run's list.
  EXPECT_EQ((*removed)["current_asset"]["name"], json::Value("素材已移除"));
  EXPECT_EQ((*removed)["current_asset"]["thumb_path"], json::Value());
  const json::Value& end = seen.last();
  EXPECT_EQ(end["phase"], json::Value("stopped"));
  EXPECT_EQ(end["message"], json::Value("已停止，已完成的结果已保留"));
  // Done are a1, stored, and a2, failed. The interrupted a3 counts as neither, though the last
  // progress still names it.
  EXPECT_EQ(end["done"], json::Value(2));
  EXPECT_EQ(end["failed"], json::Value(1));
  EXPECT_EQ(end["last_error"], json::Value("图片已删除或缺少缩略图"));
  EXPECT_EQ(end["vexo_progress"]["message"], json::Value("已停止；此图未完成的结果未写入"));
  EXPECT_EQ(end["vexo_progress"]["asset"]["id"], json::Value("a3"));
  EXPECT_EQ(r.local_links(), "a1:t-cat");
}

TEST(ClassificationRunsE2E, ABlankVexoKeyEndsTheRunBeforeAnyImageAlsoFromReclassifyAll) {
  // Both commands get a program of their own, so the second is not helped by anything the first
  // left.
  for (const char* cmd : {"local_classification_start", "reclassify_all"}) {
    VexoApp r;
    ASSERT_TRUE(r.app.started()) << r.app.output();
    r.image("a1", 1);
    r.vexo_on("   ");
    r.app.take_events();
    const Answer started =
        r.app.call(cmd, std::string(cmd) == "reclassify_all" ? "{}" : R"({"install":false,"pendingOnly":false})");
    ASSERT_TRUE(started.ok) << cmd << ": " << started.error;
    const RunSeen seen = run_to_end(r.app);
    // The start's event and the error; with no event for an image in between and a total of 0, the
    // run ended before it listed any.
    ASSERT_EQ(seen.progress.size(), 2u) << cmd;
    EXPECT_EQ(seen.last()["phase"], json::Value("error")) << cmd;
    EXPECT_EQ(seen.last()["message"], json::Value("请先保存 Vexo API Key")) << cmd;
    EXPECT_EQ(seen.last()["model"], json::Value("vexo-first/cloud-discovery-v2")) << cmd;
    EXPECT_EQ(seen.last()["total"], json::Value(0)) << cmd;
    EXPECT_TRUE(r.vexo.calls().empty()) << cmd;
  }
}

// A pack server of the test run's pins, and the server program in the pack.
struct PackHost {
  TestCa ca;
  // Built from `ca`, so it has to be declared after it.
  LoopbackServer server{ca};
  const std::string model = "model bytes";
  const std::string mmproj = "projector bytes";
  PackHost() {
    const std::string base = "/unsloth/Qwen3.5-0.8B-GGUF/resolve/6ab461498e2023f6e3c1baea90a8f0fe38ab64d0/";
    server.route("GET", base + "Qwen3.5-0.8B-Q4_K_M.gguf", HttpResponse{.body = model});
    server.route("GET", base + "mmproj-F16.gguf", HttpResponse{.body = mmproj});
  }
  // Only the digests depend on `pinned`; the host and the sizes are given in both cases, so the
  // difference in outcome comes from the digests.
  std::vector<std::string> env(bool pinned) const {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin", "LUMENARCH_TEST_CA_FILE=" + ca.ca_file().string(),
                                  "LUMENARCH_PACK_MODEL_HOST=" + server.url("/"),
                                  "LUMENARCH_PACK_MODEL_SIZE=" + std::to_string(model.size()),
                                  "LUMENARCH_PACK_MMPROJ_SIZE=" + std::to_string(mmproj.size())};
    e.push_back("LUMENARCH_PACK_MODEL_SHA256=" + (pinned ? base::sha256_hex(model) : std::string()));
    e.push_back("LUMENARCH_PACK_MMPROJ_SHA256=" + (pinned ? base::sha256_hex(mmproj) : std::string()));
    return e;
  }
};

fs::path pack_of(LibraryApp& app) { return app.app_data() / "local-classification" / "qwen35-08b-b10809-v1"; }

TEST(ClassificationRunsE2E, AnInstallRunInstallsThePackOnlyWithItsPins) {
  struct Case {
    const char* what;
    bool pinned;
    std::string phase, message;
    // Requests the host must have seen: two for the model and its projector, none where the
    // installation is refused before any download.
    std::size_t fetched;
  };
  const std::vector<Case> cases = {
      {"pinned", true, "complete", "本地模型已安装", 2},
      {"no digests", false, "error", "缺少 model.gguf 的固定校验值，已拒绝下载或使用未经校验的文件", 0},
  };
  for (const Case& c : cases) {
    PackHost host;
    LibraryApp app(host.env(c.pinned));
    ASSERT_TRUE(app.started()) << app.output();
    // The host serves just the two model files, so the server program has to be in the pack
    // beforehand.
    executable_script(pack_of(app) / "runtime-linux" / "llama-server", "exit 0");
    app.take_events();
    const Answer started = app.call("local_classification_start", R"({"install":true,"pendingOnly":false})");
    ASSERT_TRUE(started.ok) << c.what << ": " << started.error;
    const RunSeen seen = run_to_end(app);
    // The refused installation reports the downloading phase first too; the refusal comes as an
    // event of the run and not as the command's answer.
    EXPECT_EQ(seen.progress.front()["phase"], json::Value("downloading")) << c.what;
    EXPECT_EQ(seen.last()["phase"], json::Value(c.phase)) << c.what;
    EXPECT_EQ(seen.last()["message"], json::Value(c.message)) << c.what;
    EXPECT_EQ(host.server.requests().size(), c.fetched) << c.what;
    // ready.json marks a finished installation, so it must be missing after the refused one.
    EXPECT_EQ(fs::exists(pack_of(app) / "ready.json"), c.pinned) << c.what;
  }
}

TEST(ClassificationRunsE2E, ALocalRunLaunchesOneServerOnTheCpuAndLeavesNoProcess) {
  workers::classification::testing::FakeLlamaServer fake;
  fake.scenario("each", workers::classification::testing::FakeLlamaServer::chat_contents(
                            {R"({"description":"一只猫","tags":["猫","新标签"]})"}));
  PackHost host;
  LibraryApp app(host.env(true));
  ASSERT_TRUE(app.started()) << app.output();
  const fs::path pack = pack_of(app);
  // The pack is put together by hand: the fake as the server program, and model files with the
  // very bytes whose size and digest the environment names. No download is needed.
  fake.install(pack);
  write_file(pack / "model.gguf", host.model);
  write_file(pack / "mmproj.gguf", host.mmproj);
  write_file(pack / "ready.json", R"({"pack":"qwen35-08b-b10809-v1"})");
  // The library knows just 猫, while the fake's answer also names 新标签. The run has to create that
  // second tag itself.
  app.sql("DELETE FROM tags; INSERT INTO tags (id, name) VALUES ('t-cat', '猫')");
  for (const char* id : {"a1", "a2"}) {
    const fs::path thumb = app.app_data() / "thumbnails" / (std::string(id) + ".png");
    images::write_png(images::flat(48, 24, 90, 140, 200), thumb);
    app.sql("INSERT INTO assets (id, name, ext, thumb_path, created_at) VALUES (" + sql_text(id) + ", 'n', 'png', " +
            sql_text(thumb.string()) + ", 1)");
  }
  app.take_events();
  ASSERT_TRUE(app.call("local_classification_start", R"({"install":false,"pendingOnly":true})").ok);
  const RunSeen seen = run_to_end(app);

  const json::Value& end = seen.last();
  EXPECT_EQ(end["phase"], json::Value("complete"));
  EXPECT_EQ(end["message"], json::Value("处理完成"));
  EXPECT_EQ(end["done"], json::Value(2));
  EXPECT_EQ(end["acceleration"], json::Value("CPU · 未安装 NVIDIA CUDA 组件，已回退 CPU"));
  EXPECT_EQ(end["model"], json::Value("qwen3.5-0.8b-q4km-f16/b10809/v1"));
  // A local run sends one event with a current asset per image, where a Vexo run sends two.
  const auto per_image = std::count_if(seen.progress.begin(), seen.progress.end(), [](const json::Value& s) {
    return s["current_asset"].is_object();
  });
  EXPECT_EQ(per_image, 2);
  // One notice for each stored image and one at the end.
  EXPECT_EQ(seen.changed, 2u + 1);
  EXPECT_EQ(app.scalar("SELECT group_concat(x, ' ') FROM (SELECT a.asset_id || ':' || t.name AS x FROM asset_tags a "
                       "JOIN tags t ON t.id = a.tag_id ORDER BY x)"),
            "a1:新标签 a1:猫 a2:新标签 a2:猫");
  EXPECT_EQ(app.scalar("SELECT group_concat(asset_id || ':' || description, ' ') FROM (SELECT * FROM "
                       "local_visual_observations WHERE model = 'qwen3.5-0.8b-q4km-f16/b10809/v1' ORDER BY asset_id)"),
            "a1:一只猫 a2:一只猫");

  // One launch on the CPU, and its process is gone.
  const auto launches = fake.calls();
  // Fatal because launches[0] is read next. Two images with one launch also show that the server
  // is kept for the whole run.
  ASSERT_EQ(launches.size(), 1u);
  std::vector<std::string> argv;
  for (const auto& a : launches[0]["argv"].as_array()) argv.push_back(a.as_string());
  // 7 arguments in the head, 6 for host, port and key with their values, and 8 in the tail make
  // 21. Fixing the count keeps the indices below valid.
  ASSERT_EQ(argv.size(), 21u);
  const std::vector<std::string> head(argv.begin(), argv.begin() + 7);
  EXPECT_EQ(head, (std::vector<std::string>{"--n-gpu-layers", "0", "--no-mmproj-offload", "-m",
                                            (pack / "model.gguf").string(), "--mmproj",
                                            (pack / "mmproj.gguf").string()}));
  EXPECT_EQ(argv[7], "--host");
  EXPECT_EQ(argv[8], "127.0.0.1");
  EXPECT_EQ(argv[9], "--port");
  EXPECT_EQ(argv[11], "--api-key");
  // The key is compared by length alone, and the port's value at index 10 not at all, as neither
  // is known to the test beforehand.
  EXPECT_EQ(argv[12].size(), 36u);
  const std::vector<std::string> tail(argv.begin() + 13, argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--ctx-size", "8192", "--parallel", "1", "--no-webui", "--jinja",
                                            "--reasoning", "off"}));
  const auto pid = static_cast<pid_t>(launches[0]["pid"].as_unsigned());
  // Signal 0 sends nothing and only asks whether the process exists. An exited child that was not
  // waited for would still be found, so ESRCH also shows that it was reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Every image the server answered is done and stored, none failed: the
// counts of the status are what the library holds afterwards.
TEST(ClassificationRunsE2E, ARunsCountsMatchWhatItStored) {
  constexpr int kImages = 50;
  workers::classification::testing::FakeLlamaServer fake;
  fake.scenario("each", workers::classification::testing::FakeLlamaServer::chat_contents(
                            {R"({"description":"一只猫","tags":["猫"]})"}));
  PackHost host;
  LibraryApp app(host.env(true));
  ASSERT_TRUE(app.started()) << app.output();
  const fs::path pack = pack_of(app);
  fake.install(pack);
  write_file(pack / "model.gguf", host.model);
  write_file(pack / "mmproj.gguf", host.mmproj);
  write_file(pack / "ready.json", R"({"pack":"qwen35-08b-b10809-v1"})");
  app.sql("DELETE FROM tags; INSERT INTO tags (id, name) VALUES ('t-cat', '猫')");
  for (int i = 0; i < kImages; ++i) {
    // Two digits, a00 to a49, keep the order of the ids as text the same as the order of creation;
    // without the zero a10 would sort before a2.
    const std::string id = fmt::format("a{:02}", i);
    const fs::path thumb = app.app_data() / "thumbnails" / (id + ".png");
    images::write_png(images::flat(48, 24, 90, 140, 200), thumb);
    app.sql("INSERT INTO assets (id, name, ext, thumb_path, created_at) VALUES (" + sql_text(id) + ", 'n', 'png', " +
            sql_text(thumb.string()) + ", " + std::to_string(i + 1) + ")");
  }
  app.take_events();
  ASSERT_TRUE(app.call("local_classification_start", R"({"install":false,"pendingOnly":true})").ok);
  const RunSeen seen = run_to_end(app);

  const Answer status = app.call("local_classification_status");
  ASSERT_TRUE(status.ok) << status.error;
  // The last event and the later status query must agree, so both go through the same checks.
  for (const json::Value& end : {seen.last(), status.value}) {
    EXPECT_EQ(end["phase"], json::Value("complete")) << json::to_string(end);
    EXPECT_EQ(end["total"], json::Value(kImages));
    EXPECT_EQ(end["done"], json::Value(kImages));
    EXPECT_EQ(end["failed"], json::Value(0)) << json::to_string(end);
    EXPECT_EQ(end["last_error"], json::Value(""));
    EXPECT_EQ(end["message"], json::Value("处理完成"));
  }
  // Rows are counted in both tables, since an image could be counted as done with its observation
  // stored but its tag lost.
  EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM local_visual_observations"), std::to_string(kImages));
  EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM asset_tags WHERE tag_id = 't-cat' AND origin = 'local'"),
            std::to_string(kImages));
}

// A local pack with the fake server and pictures that already hold an
// older run's results; the server of the first launch is killed once the
// run has judged two pictures.
struct LostServerRun {
  static constexpr int kImages = 8;
  static constexpr std::string_view kModel = "qwen3.5-0.8b-q4km-f16/b10809/v1";
  workers::classification::testing::FakeLlamaServer fake;
  PackHost host;
  // Declared after `host`, whose address and pins it needs when it is launched.
  LibraryApp app{host.env(true)};

  // The content is itself JSON inside a JSON string, hence the escaped quotes. At 60 ms an answer,
  // the six pictures left after the second take about 360 ms, which gives the kill time to land in
  // mid-run.
  static std::string slow_answers() {
    return R"({"chat":[{"content":"{\"description\":\"一只猫\",\"tags\":[\"猫\"]}","delay_ms":60}]})";
  }
  // A void function because ASSERT macros return from it. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE, or the test would go on after a failed set-up.
  void prepare() {
    ASSERT_TRUE(app.started()) << app.output();
    const fs::path pack = pack_of(app);
    fake.install(pack);
    write_file(pack / "model.gguf", host.model);
    write_file(pack / "mmproj.gguf", host.mmproj);
    write_file(pack / "ready.json", R"({"pack":"qwen35-08b-b10809-v1"})");
    app.sql("DELETE FROM tags; INSERT INTO tags (id, name) VALUES ('t-cat', '猫')");
    for (int i = 0; i < kImages; ++i) {
      const std::string id = fmt::format("a{}", i);
      const fs::path thumb = app.app_data() / "thumbnails" / (id + ".png");
      images::write_png(images::flat(48, 24, 90, 140, 200), thumb);
      app.sql("INSERT INTO assets (id, name, ext, thumb_path, created_at) VALUES (" + sql_text(id) + ", 'n', 'png', " +
              sql_text(thumb.string()) + ", " + std::to_string(i + 1) + ")");
      // The older results are stored under the model the run itself uses and carry the text 旧的, so
      // older() can count the pictures that this run has not judged again.
      app.sql("INSERT INTO local_visual_observations (asset_id, model, description, created_at) VALUES (" +
              sql_text(id) + ", " + sql_text(std::string(kModel)) + ", '旧的', 1)");
    }
    app.take_events();
  }
  // Runs to the end, killing the first launch's server after two pictures.
  RunSeen run_killing_the_server(std::string_view args) {
    // Follows the same two stages as run_to_end(), with the kill added where the progress shows
    // two pictures done.
    EXPECT_TRUE(app.call("local_classification_start", args).ok);
    RunSeen seen;
    bool killed = false, ended = false, closed = false;
    while (!closed) {
      if (!app.wait_events(ended ? kChanged : kProgress, 1, 60s)) {
        ADD_FAILURE() << "the run did not end";
        // Adds a null value even after other progress, so last() does not pass off a middle event
        // as the end of the run.
        seen.progress.push_back(json::Value());
        return seen;
      }
      for (const Event& e : app.take_events()) {
        if (e.name == kChanged) closed = closed || ended;
        if (e.name != kProgress || ended) continue;
        seen.progress.push_back(parsed(e.payload));
        const json::Value& p = seen.progress.back();
        ended = p["busy"] == json::Value(false);
        // The type is checked first, because as_unsigned() is meant for a number and a payload
        // that failed to parse has none.
        if (!killed && p["done"].is_unsigned() && p["done"].as_unsigned() >= 2) {
          const auto launches = fake.calls();
          EXPECT_EQ(launches.size(), 1u);
          // Signals the process itself by the pid the fake recorded, so the program learns of the
          // loss as it would of a crash.
          if (!launches.empty()) ::kill(static_cast<pid_t>(launches[0]["pid"].as_unsigned()), SIGKILL);
          // Set even when no launch was recorded; the kill is tried once, and a restarted server
          // is left in peace.
          killed = true;
        }
      }
    }
    EXPECT_TRUE(killed);
    return seen;
  }
  std::string older() { return app.scalar("SELECT COUNT(*) FROM local_visual_observations WHERE description = '旧的'"); }
};

TEST(ClassificationRunsE2E, AServerKilledMidRunIsStartedAgainAndThePictureInFlightJudgedOnceMore) {
  LostServerRun r;
  r.fake.scenario("each", LostServerRun::slow_answers());
  ASSERT_NO_FATAL_FAILURE(r.prepare());
  // With `pendingOnly` false the pictures are judged although they already have results from this
  // model.
  const RunSeen seen = r.run_killing_the_server(R"({"install":false,"pendingOnly":false})");
  const json::Value& end = seen.last();
  EXPECT_EQ(end["phase"], json::Value("complete")) << json::to_string(end);
  EXPECT_EQ(end["message"], json::Value("处理完成"));
  // All eight are done and none failed: the picture in flight when the server died was judged
  // again and counted once.
  EXPECT_EQ(end["done"], json::Value(LostServerRun::kImages));
  EXPECT_EQ(end["failed"], json::Value(0));
  EXPECT_EQ(r.fake.calls().size(), 2u) << "launched once more";
  EXPECT_EQ(r.older(), "0") << "every picture judged by this run";
  const bool restarting = std::any_of(seen.progress.begin(), seen.progress.end(), [](const json::Value& p) {
    return p["message"] == json::Value("本地模型已停止，正在重新启动");
  });
  EXPECT_TRUE(restarting);
}

TEST(ClassificationRunsE2E, AServerThatCannotComeBackEndsTheRunAndLeavesItsPicturesToAPendingRun) {
  LostServerRun r;
  // The scenarios are set per launch: the first answers until it is killed, the second exits at
  // once with code 3, and the third serves the pending run further down.
  r.fake.scenario("1", LostServerRun::slow_answers());
  r.fake.scenario("2", R"({"exit":3})");
  r.fake.scenario("3", LostServerRun::slow_answers());
  ASSERT_NO_FATAL_FAILURE(r.prepare());
  const RunSeen seen = r.run_killing_the_server(R"({"install":false,"pendingOnly":false})");
  const json::Value& end = seen.last();
  EXPECT_EQ(end["phase"], json::Value("error")) << json::to_string(end);
  const std::string message = end["message"].is_string() ? end["message"].as_string() : "";
  // Compares the beginning only, since the text goes on with details of the exit.
  EXPECT_TRUE(message.starts_with("本地模型已停止运行：本地模型进程退出")) << message;
  // The messages are shown to the user, so none of them, in the middle of the run or at its end,
  // may carry the local address of the server.
  for (const json::Value& p : seen.progress) {
    for (const char* key : {"message", "last_error"}) {
      if (p[key].is_string()) {
        EXPECT_EQ(p[key].as_string().find("127.0.0.1"), std::string::npos) << p[key].as_string();
      }
    }
  }
  // The failed restart is not followed by a third launch.
  EXPECT_EQ(r.fake.calls().size(), 2u);
  const std::string left = r.older();
  // At least one picture must be left, or the pending run below would prove nothing.
  EXPECT_NE(left, "0");

  // The pictures this run did not judge still hold older results, and the
  // pending-only run takes them up, and only them.
  r.app.take_events();
  ASSERT_TRUE(r.app.call("local_classification_start", R"({"install":false,"pendingOnly":true})").ok);
  const RunSeen again = run_to_end(r.app);
  EXPECT_EQ(again.last()["phase"], json::Value("complete")) << json::to_string(again.last());
  // The total equals the number of older results left, so the pictures judged before the kill are
  // not taken up a second time.
  EXPECT_EQ(again.last()["total"], json::Value(std::stoi(left)));
  EXPECT_EQ(r.older(), "0");

  // Once judged, nothing is left for the next pending-only run.
  r.app.take_events();
  ASSERT_TRUE(r.app.call("local_classification_start", R"({"install":false,"pendingOnly":true})").ok);
  EXPECT_EQ(run_to_end(r.app).last()["total"], json::Value(0));
}

TEST(ClassificationRunsE2E, AStartIsRefusedWithoutTheModelALabelOrAFreePermit) {
  PackHost host;
  // The model host answers slowly, so the install run holds the permit.
  const std::string base = "/unsloth/Qwen3.5-0.8B-GGUF/resolve/6ab461498e2023f6e3c1baea90a8f0fe38ab64d0/";
  host.server.route("GET", base + "Qwen3.5-0.8B-Q4_K_M.gguf", HttpResponse{.body = host.model, .delay = 30s});
  LibraryApp app(host.env(true));
  ASSERT_TRUE(app.started()) << app.output();
  app.sql("INSERT INTO tags (id, name, classification_enabled) VALUES ('t-on', 'on', 1), ('t-off', 'off', 0)");
  app.take_events();
  expect_refusals(app, "local_classification_start",
                  std::vector<Refusal>{{R"({"install":false,"pendingOnly":true})", "请先安装本地分类模型"}});
  expect_errors(app, std::vector<ErrorCase>{{"reclassify_all", "{}", "请先安装本地分类模型"}});

  const fs::path pack = pack_of(app);
  executable_script(pack / "runtime-linux" / "llama-server", "exit 0");
  for (auto name : {"model.gguf", "mmproj.gguf", "ready.json"}) write_file(pack / name, "x");
  // A disabled label and an unknown one get the same message.
  expect_refusals(app, "local_classification_start",
                  std::vector<Refusal>{
                      {R"({"install":false,"tagId":"t-off","pendingOnly":false})", "标签不存在或已停用"},
                      {R"({"install":false,"tagId":"t-gone","pendingOnly":false})", "标签不存在或已停用"},
                  });
  // Refusals touch neither the status nor the events.
  EXPECT_TRUE(app.take_events().empty());
  EXPECT_EQ(app.call("local_classification_status").value["phase"], json::Value(""));

  // With the model file gone the installation has to ask the host for it, and that answer takes 30
  // s.
  fs::remove(pack / "model.gguf");
  ASSERT_TRUE(app.call("local_classification_start", R"({"install":true,"pendingOnly":false})").ok);
  // Waiting for the request makes sure the run holds the permit before the next start is tried.
  ASSERT_TRUE(host.server.wait_for_requests(1));
  // t-on is enabled, so the label is no reason to refuse. The model is missing at this point, yet
  // the answer names the running task, so that check comes first.
  expect_refusals(app, "local_classification_start",
                  std::vector<Refusal>{{R"({"install":false,"tagId":"t-on","pendingOnly":false})",
                                        "已有本地分类或下载任务在运行"}});
  expect_errors(app, std::vector<ErrorCase>{{"reclassify_all", "{}", "已有本地分类或下载任务在运行"}});
  // The stop must end the run while the host is still holding back its answer.
  ASSERT_TRUE(app.call("local_classification_stop").ok);
  const RunSeen seen = run_to_end(app);
  EXPECT_EQ(seen.last()["phase"], json::Value("stopped"));
  EXPECT_EQ(seen.last()["message"], json::Value("已停止，已完成的结果已保留"));
}

TEST(ClassificationRunsE2E, TheStartUpTaskTakesLabelJobsFirstAndPausesAfterAFailure) {
  if (!has_session()) GTEST_SKIP() << "needs the test session's Secret Service";
  // Shortens the period to 100 ms so that the test does not have to wait for the task's usual
  // pace.
  VexoApp r({"LUMENARCH_TEST_CLASSIFIER_PERIOD_MS=100"});
  ASSERT_TRUE(r.app.started()) << r.app.output();
  r.app.sql("DELETE FROM tags");
  r.label("t-off", "停用", false);
  r.label("t-cat", "猫");
  r.label("t-ink", "水墨");
  r.image("a1", 1);
  r.image("a2", 2);
  // Queued: the disabled label first, then one enabled label.
  r.app.sql("DELETE FROM local_label_jobs; INSERT INTO local_label_jobs (tag_id) VALUES ('t-off'), ('t-cat')");
  r.vexo_on("k");
  std::mutex m;
  int calls = 0;
  r.vexo.on_judge([&](const VexoCall& c) {
    std::lock_guard lock(m);
    // The label job judges both images; then the pending pass fails its first.
    if (++calls == 3) return HttpResponse{.status = 500, .body = "{}"};
    return FakeVexo::matching(c, {"猫"});
  });
  r.app.take_events();
  // The switch comes last, once labels, images, queue and key are in place, so the task starts
  // from the complete set-up.
  ASSERT_TRUE(r.app.call("local_classification_enable", R"({"enabled":true})").ok);

  const RunSeen job = run_to_end(r.app);
  EXPECT_EQ(job.last()["phase"], json::Value("complete"));
  EXPECT_EQ(job.last()["done"], json::Value(2));
  // The second run was not asked for by any command: the task goes on by itself to the pending
  // images after the label job.
  const RunSeen pending = run_to_end(r.app);
  EXPECT_EQ(pending.last()["failed"], json::Value(1));
  // The disabled label was first in the queue and did not hold up the one behind it. Its job
  // stays, while the finished one is gone.
  EXPECT_EQ(r.app.scalar("SELECT group_concat(tag_id) FROM local_label_jobs"), "t-off");
  const auto asked = r.vexo.calls();
  ASSERT_EQ(asked.size(), 4u);
  // The label job asks about its own label alone; the pending pass asks about both enabled labels
  // and leaves the disabled one out.
  for (int i : {0, 1}) EXPECT_EQ(asked[i].label_names(), std::vector<std::string>{"猫"});
  for (int i : {2, 3}) EXPECT_EQ(asked[i].label_names(), (std::vector<std::string>{"猫", "水墨"}));
  // The pause: the stored status, then the status query's answer.
  ASSERT_TRUE(r.app.wait_events(kProgress, 2));
  std::vector<json::Value> after;
  for (const Event& e : r.app.take_events())
    if (e.name == kProgress) after.push_back(parsed(e.payload));
  ASSERT_EQ(after.size(), 2u);
  // The run's own closing message with the notice of the pause added, so the count of failures
  // stays visible.
  EXPECT_EQ(after[0]["message"], json::Value("处理完成，1 张未完成；可重试未识别素材；自动处理已暂停"));
  EXPECT_EQ(after[0]["enabled"], json::Value(false));
  EXPECT_EQ(after[1]["message"], after[0]["message"]);
  EXPECT_EQ(after[1]["supported"], json::Value(true));
  EXPECT_EQ(after[1]["enabled"], json::Value(false));
  // The pause is stored in the library as well, so it is more than a field of the status.
  EXPECT_EQ(r.app.count("SELECT enabled FROM local_classification_state"), 0);
}

TEST(ClassificationRunsE2E, TheStartUpTaskLeavesARunACommandStartedAlone) {
  if (!has_session()) GTEST_SKIP() << "needs the test session's Secret Service";
  VexoApp r({"LUMENARCH_TEST_CLASSIFIER_PERIOD_MS=50"});
  ASSERT_TRUE(r.app.started()) << r.app.output();
  r.app.sql("DELETE FROM tags");
  r.label("t-cat", "猫");
  r.image("a1", 1);
  r.vexo_on("k");
  // The answer takes many periods of the start-up task.
  r.vexo.on_judge([](const VexoCall& c) {
    auto reply = FakeVexo::matching(c, {"猫"});
    // 1500 ms are 30 periods of 50 ms, so the task comes round many times while the command's run
    // is still waiting.
    reply.delay = 1500ms;
    return reply;
  });
  r.app.take_events();
  ASSERT_TRUE(r.start(R"({"install":false,"pendingOnly":false})").ok);
  ASSERT_TRUE(r.vexo.server().wait_for_requests(1));
  // Switched on only after the run's first request, so the task meets a run that is already under
  // way and was not started by it.
  ASSERT_TRUE(r.app.call("local_classification_enable", R"({"enabled":true})").ok);
  const RunSeen seen = run_to_end(r.app);
  // One start only, and the run ends as the command's.
  const auto starts = std::count_if(seen.progress.begin(), seen.progress.end(), [](const json::Value& s) {
    // These three fields together mark the event of a start: the preparation that follows already
    // carries the number of images as its total.
    return s["busy"] == json::Value(true) && s["phase"] == json::Value("loading") && s["total"] == json::Value(0);
  });
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(seen.last()["message"], json::Value("处理完成"));
  EXPECT_EQ(r.vexo.calls().size(), 1u);
  // The task found the permit taken, and that does not count as a failure: the switch stays on.
  EXPECT_EQ(r.app.count("SELECT enabled FROM local_classification_state"), 1);
}

}  // namespace
}  // namespace lumenarch::e2e
