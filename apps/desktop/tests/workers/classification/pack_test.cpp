// Bringing the model pack onto disk against a loopback HTTPS server with the
// test's own pins: one pinned file, tar unpacking, the NVIDIA probe, and the
// whole installation with a fake server program.
#include "base/sha256.hpp"
#include "workers/classification/pack.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <future>
#include <mutex>
#include <thread>

#include "support/fake_tool.hpp"
#include "core/visual_profile/capsule.hpp"
#include "shell/asio_runtime.hpp"
#include "support/http_server.hpp"
#include "support/processes.hpp"
#include "json/parse.hpp"
#include "support/results.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"

namespace lumenarch::workers::classification {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::classification::PinnedFile;
using base::sha256_hex;
using lumenarch::testing::error_text;
using lumenarch::testing::executable_script;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::LoopbackServer;
using lumenarch::testing::RefusedPort;
using lumenarch::testing::read_file;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestCa;
using lumenarch::testing::write_file;

// Both parameters are taken by value because the coroutine runs after start has returned. Its
// frame then holds the last reference to the promise, so a task destroyed before set_value makes
// the future ready with a broken_promise error instead of leaving the test waiting.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) {
  T v = co_await std::move(a);
  p->set_value(std::move(v));
}

// Runs `a` on the runtime; the future is ready when it ends.
template <class T>
std::future<T> start(shell::Runtime& rt, asio::awaitable<T> a, std::vector<shell::TaskHandle>& tasks) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  // The handle goes into the caller's vector so that a test can still reach the task later, while
  // the future carries only its result.
  tasks.push_back(shell::spawn_task(rt, deliver(std::move(a), p)));
  return f;
}

// One call of a progress sink and the moment it arrived. Equality leaves `at` out, so tests can
// compare against a literal whose time is {}; only the pacing test reads the time.
struct Report {
  std::string name;
  std::uint64_t done, total;
  std::chrono::steady_clock::time_point at;
  bool operator==(const Report& o) const { return name == o.name && done == o.done && total == o.total; }
};

// A classifier in a run, a pack folder, a loopback HTTPS server trusted
// through the test CA, and the reports a download makes.
struct Rig {
  // Members are built in this order and destroyed in reverse. The server needs the CA, the two
  // variables are set before the runtime and the classifier exist, `folder` needs `dir`, and
  // `signal` comes from the classifier. `tasks` follows `rt`, so the handles go before the runtime
  // does.
  TestCa ca;
  LoopbackServer server{ca};
  ScopedEnv test{"LUMENARCH_TEST", "1"};
  ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  TempDir dir;
  fs::path folder = dir / "pack";
  shell::Runtime rt{2, 1};
  LocalClassifier classifier{folder};
  shell::async::StopReceiver signal = classifier.begin_run();
  std::vector<shell::TaskHandle> tasks;
  std::mutex m;
  std::vector<Report> reports;

  Rig() { fs::create_directories(folder); }

  // Pairs the classifier with whatever `signal` holds at the time of the call. After a stop, a
  // test has to store a new begin_run() in `signal` before it downloads again.
  RunStop stop() { return RunStop{classifier, signal}; }
  ProgressSink sink() {
    // The lock is needed because downloads run on the runtime while the test thread reads the
    // reports. The name arrives as a view and is copied into a string, since the report outlives
    // the call. The lambda captures `this`, so the rig must outlive every download it starts.
    return [this](std::string_view name, std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(m);
      reports.push_back({std::string(name), done, total, std::chrono::steady_clock::now()});
    };
  }
  // Returns a copy made under the lock, so a test can walk it while more reports may still arrive.
  std::vector<Report> seen() {
    std::lock_guard lock(m);
    return reports;
  }
  // Derives digest and size from `content`, so the pin matches exactly those bytes whatever the
  // server sends. `path` changes only the URL; the local name stays f.bin.
  PinnedFile pin(const std::string& content, const std::string& path = "/f.bin") {
    return PinnedFile{server.url(path), "f.bin", sha256_hex(content), content.size()};
  }
  std::future<Status> download(PinnedFile p) {
    return start(rt, download_component(rt, folder, std::move(p), stop(), sink()), tasks);
  }
  Status download_now(PinnedFile p) {
    auto f = download(std::move(p));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns a Status.
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
};

// 23 bytes long. The tests below mostly cut it after "the pinned ", which is 11 bytes, and leave
// "file's bytes", the other 12.
const std::string kBody = "the pinned file's bytes";

// No route is set up, so the file on disk is the only possible source. The single report has done
// equal to total, 23 of 23, which lets a progress display finish even though nothing was
// transferred.
TEST(PackDownload, APresentMatchingFileCostsNoRequestAndOneFullReport) {
  Rig r;
  write_file(r.folder / "f.bin", kBody);
  EXPECT_EQ(error_text(r.download_now(r.pin(kBody))), "<ok>");
  EXPECT_TRUE(r.server.requests().empty());
  EXPECT_EQ(r.seen(), (std::vector<Report>{{"f.bin", kBody.size(), kBody.size(), {}}}));
}

// Each case must end with one request, the right bytes, no .part and a last report of 23 of 23.
// The oversized .part holds 32 bytes against a pin of 23, so it cannot be a beginning of the file.
// The shorter one holds 10 bytes, and the host answers with the whole body, which must replace
// those bytes rather than be appended to them.
TEST(PackDownload, FetchesFromScratchWhenAbsentWrongOrLeftPartial) {
  struct Case {
    const char* what;
    std::optional<std::string> present, part;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"present with other bytes", "stale bytes of an old file", std::nullopt},
      {"an old .part the host does not continue is started over", std::nullopt, "the pinned"},
      {"a .part longer than the pin", std::nullopt, kBody + " and more"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.server.route("GET", "/f.bin", HttpResponse{.body = kBody});
    if (c.present) write_file(r.folder / "f.bin", *c.present);
    if (c.part) write_file(r.folder / "f.bin.part", *c.part);
    EXPECT_EQ(error_text(r.download_now(r.pin(kBody))), "<ok>") << c.what;
    EXPECT_EQ(read_file(r.folder / "f.bin"), kBody) << c.what;
    EXPECT_FALSE(fs::exists(r.folder / "f.bin.part")) << c.what;
    EXPECT_EQ(r.server.requests().size(), 1u) << c.what;
    ASSERT_FALSE(r.seen().empty()) << c.what;
    EXPECT_EQ(r.seen().back(), (Report{"f.bin", kBody.size(), kBody.size(), {}})) << c.what;
  }
}

// Two different checks are told apart by their texts. Pieces of 11, 12 and 9 bytes reach 23 and
// then 32, so the third crosses the pinned size and gives the size error. A body of 17 bytes, or
// 23 bytes with other content, never crosses it and is caught by the digest instead.
TEST(PackDownload, AWrongTransferLeavesTheTargetAloneAndRemovesThePart) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"more than the pinned size stops at the crossing piece",
       {"the pinned ", "file's bytes", " and more"},
       "下载文件大小与固定版本不符"},
      {"short", {"the pinned ", "file's"}, "下载文件校验失败，请重试安装"},
      {"right size, other bytes", {"THE PINNED FILE'S BYTES"}, "下载文件校验失败，请重试安装"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.server.route("GET", "/f.bin", HttpResponse{.chunks = c.chunks, .chunk_delay = 20ms});
    auto p = r.pin(kBody);
    EXPECT_EQ(error_text(r.download_now(p)), c.text) << c.what;
    EXPECT_FALSE(fs::exists(r.folder / "f.bin")) << c.what;
    // Bytes that are not the pinned file's are not continued from.
    EXPECT_FALSE(fs::exists(r.folder / "f.bin.part")) << c.what;
  }
}

// A host that honours "Range: bytes=N-" with 206 and the rest of `body`.
lumenarch::testing::HttpHandler ranged(std::string body) {
  // The handler keeps its own copy of the body, because the server calls it long after ranged()
  // has returned.
  return [body](const lumenarch::testing::HttpRequest& req) {
    const auto range = req.header("Range");
    // A request without a range, or with one of another form, gets the whole body, so the same
    // handler also serves a download from scratch.
    if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return HttpResponse{.body = body};
    // Dropping the six characters of "bytes=" turns "bytes=11-" into "11-", and stoul stops at the
    // dash and gives 11.
    const std::size_t from = std::stoul(range->substr(6));
    // A start at or past the end has no bytes to send. The check also keeps substr below from
    // throwing for a start beyond the body.
    if (from >= body.size()) return HttpResponse{.status = 416};
    // For a start of 11 and a body of 23 bytes the header reads "bytes 11-22/23", with the last
    // position inclusive, and the body is the remaining 12 bytes.
    return HttpResponse{
        .status = 206,
        .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size())}},
        .body = body.substr(from)};
  };
}

// `ranges` lists the Range header expected on each request: nullopt means a request without one,
// and an empty list means no request at all. A refused range or a 206 for another range (5-22 when
// 11- was asked) costs a second request without a range. A full answer to a ranged request is used
// as it comes, with no second request.
TEST(PackDownload, ALeftPartIsContinuedWhereTheHostAllowsAndStartedOverWhereNot) {
  const std::string left = kBody.substr(0, 11);  // "the pinned "
  struct Case {
    const char* what;
    lumenarch::testing::HttpHandler host;
    std::string part;
    std::vector<std::optional<std::string>> ranges;  // asked, request by request
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the range is answered", ranged(kBody), left, {"bytes=11-"}, "<ok>"},
      {"the host ignores the range and sends all", [](auto&) { return HttpResponse{.body = kBody}; }, left,
       {"bytes=11-"}, "<ok>"},
      {"the range is refused",
       [](const lumenarch::testing::HttpRequest& q) {
         return q.header("Range") ? HttpResponse{.status = 416} : HttpResponse{.body = kBody};
       },
       left, {"bytes=11-", std::nullopt}, "<ok>"},
      {"another range comes back",
       [](const lumenarch::testing::HttpRequest& q) {
         if (!q.header("Range")) return HttpResponse{.body = kBody};
         return HttpResponse{.status = 206, .headers = {{"Content-Range", "bytes 5-22/23"}}, .body = kBody.substr(5)};
       },
       left, {"bytes=11-", std::nullopt}, "<ok>"},
      {"a .part of the whole size only lacked its rename", ranged(kBody), kBody, {}, "<ok>"},
      {"a .part whose first bytes are wrong fails its digest", ranged(kBody), "THE PINNED ", {"bytes=11-"},
       "下载文件校验失败，请重试安装"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.server.route("GET", "/f.bin", c.host);
    write_file(r.folder / "f.bin.part", c.part);
    // The last case resumes 11 wrong bytes with 12 right ones. The size of 23 is then correct, so
    // only a digest over the whole file, including the part already on disk, can notice it.
    EXPECT_EQ(error_text(r.download_now(r.pin(kBody))), c.text) << c.what;
    std::vector<std::optional<std::string>> asked;
    for (const auto& q : r.server.requests()) asked.push_back(q.header("Range"));
    EXPECT_EQ(asked, c.ranges) << c.what;
    // The .part must be gone on success and on failure alike. Wrong leading bytes that stayed
    // would be continued again and fail every later attempt.
    EXPECT_FALSE(fs::exists(r.folder / "f.bin.part")) << c.what;
    if (c.text == "<ok>") {
      EXPECT_EQ(read_file(r.folder / "f.bin"), kBody) << c.what;
      ASSERT_FALSE(r.seen().empty()) << c.what;
      EXPECT_EQ(r.seen().back(), (Report{"f.bin", kBody.size(), kBody.size(), {}})) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(r.folder / "f.bin")) << c.what;
    }
  }
}

// A stop keeps the .part, unlike a failed digest, because the bytes received so far may still be
// the beginning of the right file.
TEST(PackDownload, AnInterruptedTransferIsContinuedByTheNextAttempt) {
  Rig r;
  // The first attempt gets half, then the host stalls and the run is stopped.
  r.server.route("GET", "/f.bin", HttpResponse{.chunks = {"the pinned ", "file's bytes"}, .chunk_delay = 20s});
  auto first = r.download(r.pin(kBody));
  // The .part is created with the first piece: the transfer is under way.
  ASSERT_TRUE(lumenarch::testing::eventually([&] { return fs::exists(r.folder / "f.bin.part"); }, 10s));
  r.classifier.request_stop();
  // The limit of 10 s is shorter than the 20 s pause before the second piece, so the future can be
  // ready in time only if the stop interrupts the wait.
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(error_text(first.get()), "已停止下载");
  EXPECT_EQ(read_file(r.folder / "f.bin.part"), "the pinned ");

  // The same path now answers ranges, so the second attempt can ask for the missing 12 bytes.
  r.server.route("GET", "/f.bin", ranged(kBody));
  // The old signal belongs to the stopped run; a new run is needed before the download can go
  // ahead.
  r.signal = r.classifier.begin_run();
  EXPECT_EQ(error_text(r.download_now(r.pin(kBody))), "<ok>");
  // The server counts requests over both attempts, so index 1 is the resumed one. It starts at 11,
  // the size of the .part left behind.
  ASSERT_EQ(r.server.requests().size(), 2u);
  EXPECT_EQ(r.server.requests()[1].header("Range"), "bytes=11-");
  EXPECT_EQ(read_file(r.folder / "f.bin"), kBody);
  EXPECT_FALSE(fs::exists(r.folder / "f.bin.part"));
}

// Two kinds of failure have different texts. An HTTP status gives a short message with the code,
// while a connection that cannot be made is wrapped with the file name and a hint about proxy and
// network. Both are searched for "://" so that no URL reaches the user.
TEST(PackDownload, FailedRequestsNameTheFileAndNeverTheAddress) {
  Rig r;
  // A port nothing listens on.
  const RefusedPort nobody;
  const std::string refused_url = nobody.url("/f.bin");
  const std::string wrapped_prefix = "下载 f.bin 失败：";
  const std::string wrapped_suffix = "。请检查系统代理是否可用，以及当前网络能否访问 Hugging Face / GitHub。";

  // No route exists for this path, so the server answers 404. The pin itself is valid, which keeps
  // the digest refusal out of the way.
  Status missing = r.download_now(r.pin(kBody, "/missing"));
  const std::string t404 = error_text(missing);
  EXPECT_TRUE(t404.starts_with("下载失败：")) << t404;
  EXPECT_NE(t404.find("404"), std::string::npos) << t404;
  EXPECT_EQ(t404.find("://"), std::string::npos) << t404;
  EXPECT_EQ(t404.find("127.0.0.1"), std::string::npos) << t404;

  PinnedFile p = r.pin(kBody);
  p.url = refused_url;
  const std::string refused = error_text(r.download_now(p));
  EXPECT_TRUE(refused.starts_with(wrapped_prefix)) << refused;
  EXPECT_TRUE(refused.ends_with(wrapped_suffix)) << refused;
  EXPECT_NE(refused.find("请检查网络及系统代理设置后重试"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("://"), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(r.folder / "f.bin.part"));
}

// The right file already lies in the folder, yet it must not be accepted, because without a usable
// digest nothing can confirm it. The second digest has the right length of 64 but uses upper-case
// letters. The refusal comes before any report, so no progress is shown either.
TEST(PackDownload, AMissingOrUnusableDigestIsRefusedBeforeAnyRequest) {
  for (const std::string& digest : {std::string(), std::string(64, 'A')}) {
    Rig r;
    r.server.route("GET", "/f.bin", HttpResponse{.body = kBody});
    write_file(r.folder / "f.bin", kBody);
    PinnedFile p = r.pin(kBody);
    p.sha256 = digest;
    EXPECT_EQ(error_text(r.download_now(p)), "缺少 f.bin 的固定校验值，已拒绝下载或使用未经校验的文件") << digest;
    EXPECT_TRUE(r.server.requests().empty());
    EXPECT_TRUE(r.seen().empty());
  }
}

// The text depends on where the stop lands: before the answer it comes wrapped as a failed request
// for the file, and during the body it is the plain stop message. Both responses pause for 20 s,
// so a download that ignored the stop would miss the 10 s limit.
TEST(PackDownload, AStopEndsTheWaitForTheAnswerAndTheTransferAtOnce) {
  struct Case {
    const char* what;
    HttpResponse response;
    bool wait_for_body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"while waiting for the answer", HttpResponse{.body = kBody, .delay = 20s}, false,
       "下载 f.bin 失败：已停止本地分类任务。请检查系统代理是否可用，以及当前网络能否访问 Hugging Face / GitHub。"},
      {"during the body", HttpResponse{.chunks = {"the pinned ", "file's bytes"}, .chunk_delay = 20s}, true,
       "已停止下载"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.server.route("GET", "/f.bin", c.response);
    auto f = r.download(r.pin(kBody));
    // The stop must not come before the request has reached the host, or the case would test a
    // download that never started.
    ASSERT_TRUE(r.server.wait_for_requests(1)) << c.what;
    if (c.wait_for_body) {
      // The .part is created with the first piece: the transfer is under way.
      for (int i = 0; i < 2000 && !fs::exists(r.folder / "f.bin.part"); ++i) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(fs::exists(r.folder / "f.bin.part")) << c.what;
    }
    // Taken before the stop is asked for, so the measured time covers the whole path from the
    // request to the finished future.
    const auto asked = std::chrono::steady_clock::now();
    r.classifier.request_stop();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << c.what;
    const auto latency = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(error_text(f.get()), c.text) << c.what;
    // Bounds are 100 ms and 250 ms; a loaded machine gets some slack.
    EXPECT_LT(latency, c.wait_for_body ? 500ms : 350ms) << c.what;
    EXPECT_FALSE(fs::exists(r.folder / "f.bin")) << c.what;
  }
}

// Twelve pieces of 10 bytes with 60 ms between them take roughly 700 ms, long enough for several
// quarter seconds to pass and far more pieces than allowed reports.
TEST(PackDownload, ReportsComeAtMostEveryQuarterSecondAndOnceAtTheEnd) {
  Rig r;
  std::vector<std::string> chunks(12, "0123456789");
  const std::string body(120, 'x');
  for (auto& ch : chunks) ch = std::string(10, 'x');
  r.server.route("GET", "/f.bin", HttpResponse{.chunks = chunks, .chunk_delay = 60ms});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(r.download_now(r.pin(body))), "<ok>");
  const auto took = std::chrono::steady_clock::now() - began;
  const auto seen = r.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), (Report{"f.bin", 120, 120, {}}));
  // The loop leaves out the last report, because the closing 120 of 120 may follow the previous
  // one at any distance.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_GT(seen[i].at - seen[i - 1].at, 250ms) << i;
    EXPECT_GT(seen[i].done, seen[i - 1].done) << i;
  }
  // Dividing the durations gives whole quarter seconds: 700 ms / 250 ms is 2, so at most 3 reports
  // are allowed, the extra one being the report at the end.
  EXPECT_LE(seen.size(), static_cast<std::size_t>(took / 250ms) + 1);
}

// The message follows from the file name, and a name that is neither the projector nor the model
// falls back to the runtime text. The CUDA sink ignores the name, which is why its case passes
// model.gguf and still expects the supplement text.
TEST(PackProgress, SinksWriteTheCurrentFileIntoTheStatusAndEmitIt) {
  struct Case {
    const char* what;
    bool cuda;
    std::string name, phase, message;
  };
  const std::vector<Case> cases = {
      {"projector", false, "mmproj.gguf", "downloading", "正在下载视觉组件"},
      {"model", false, "model.gguf", "downloading", "正在下载图像识别模型"},
      {"anything else", false, "runtime-cuda.zip", "downloading", "正在下载运行组件"},
      {"CUDA supplement", true, "model.gguf", "downloading", "正在补充 NVIDIA GPU 加速组件（约 645 MB）"},
  };
  for (const auto& c : cases) {
    lumenarch::testing::TestApp app;
    LocalClassifier classifier("/m");
    // An installation run sets the phase itself; the supplement sets it.
    classifier.update_status([&](LocalClassificationStatus& s) { s.phase = c.cuda ? "loading" : "downloading"; });
    ProgressSink sink = c.cuda ? cuda_progress(app, classifier) : component_progress(app, classifier);
    sink(c.name, 5, 9);
    const LocalClassificationStatus s = classifier.status();
    EXPECT_EQ(s.phase, c.phase) << c.what;
    EXPECT_EQ(s.message, c.message) << c.what;
    EXPECT_EQ(s.download_done, 5u) << c.what;
    EXPECT_EQ(s.download_total, 9u) << c.what;
    // Comparing the whole list proves that one sink call emits exactly one event, and that the
    // event carries the same status the classifier holds.
    EXPECT_EQ(app.events_snapshot(),
              std::vector<std::string>{"local-classification://progress " + json::to_json_string(s)})
        << c.what;
  }
}

// A fake nvidia-smi under a temporary SystemRoot.
struct FakeGpu : lumenarch::testing::FakeToolState {
  TempDir root;
  // The FakeToolState base is built before these members, so its `state` folder exists when
  // `state_env` passes the path on. ProgramFiles is unset so that the copy under System32 is the
  // one to be found.
  ScopedEnv system_root{"SystemRoot", root.path().c_str()};
  ScopedEnv program_files{"ProgramFiles", nullptr};
  ScopedEnv state_env{"FAKE_NVIDIA_SMI_STATE", state.path().c_str()};
  FakeGpu() {
    fs::create_directories(root / "System32");
    fs::copy_file(fs::path(LUMENARCH_FIXTURES_DIR) / "bin" / "nvidia-smi.exe", root / "System32" / "nvidia-smi.exe");
  }
};

// Output and exit status both count: blank output with a good exit is no GPU, and neither is a
// name printed by a program that exits with 9. With a stop already asked, the program is not even
// started, hence 0 calls.
TEST(PackGpu, AnNvidiaGpuAnswersOnlyWithANameAndASuccessfulExit) {
  struct Case {
    const char* what;
    std::optional<std::string> scenario;
    bool stop_first;
    bool gpu;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"a name", std::nullopt, false, true, 1},
      {"blank output", "echo '   '", false, false, 1},
      {"failing", "echo 'NVIDIA X'; exit 9", false, false, 1},
      {"stop already asked", std::nullopt, true, false, 0},
  };
  for (const auto& c : cases) {
    Rig r;
    FakeGpu gpu;
    if (c.scenario) gpu.scenario("each", *c.scenario);
    if (c.stop_first) r.classifier.request_stop();
    auto f = start(r.rt, detect_nvidia_gpu(r.rt, r.stop()), r.tasks);
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << c.what;
    EXPECT_EQ(f.get(), c.gpu) << c.what;
    ASSERT_EQ(gpu.calls().size(), c.calls) << c.what;
    if (c.calls) {
      EXPECT_EQ(json::to_string(gpu.calls()[0]["argv"]), R"(["--query-gpu=name","--format=csv,noheader"])")
          << c.what;
    }
  }
  // Without the variables there is nothing to ask.
  Rig r;
  // The fake GPU of the last case is gone with its scope, and these two unset the real variables,
  // so detection has no folder to look in.
  ScopedEnv no_root("SystemRoot", nullptr);
  ScopedEnv no_pf("ProgramFiles", nullptr);
  auto f = start(r.rt, detect_nvidia_gpu(r.rt, r.stop()), r.tasks);
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

// All cases unpack into the same folder "runtime", and the good archive comes first. The second
// case uses that same archive, so tar succeeds and only the check for the named program can fail
// it.
TEST(PackExtract, UnpacksWithTarAndChecksTheProgram) {
  Rig r;
  TempDir src;
  executable_script(src / "bin" / "server", "exit 0");
  write_file(src / "lib" / "notes.txt", "n");
  // With -C the entries are stored as bin/... and lib/..., so the program is found at
  // runtime/bin/server after unpacking.
  ASSERT_EQ(std::system(("tar -cf " + (r.folder / "rt.tar").string() + " -C " + src.path().string() + " bin lib")
                            .c_str()),
            0);
  write_file(r.folder / "junk.tar", "not an archive");
  struct Case {
    const char* what;
    std::string archive, program, text;
  };
  const std::vector<Case> cases = {
      {"good archive", "rt.tar", "bin/server", "<ok>"},
      {"program not in it", "rt.tar", "bin/other", "运行时解压失败，请检查磁盘空间后重试"},
      {"not an archive", "junk.tar", "bin/server", "运行时解压失败，请检查磁盘空间后重试"},
  };
  for (const auto& c : cases) {
    auto f = start(r.rt, extract_archive(r.rt, r.folder, c.archive, "runtime", c.program, r.stop()), r.tasks);
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << c.what;
    EXPECT_EQ(error_text(f.get()), c.text) << c.what;
  }
  // Checked after the two failing cases, so it also shows that they leave the earlier unpacked
  // files in place.
  EXPECT_EQ(read_file(r.folder / "runtime" / "lib" / "notes.txt"), "n");
}

TEST(PackExtract, AStopWhileTarWaitsOnItsArchiveEndsWithStoppedDownload) {
  Rig r;
  const fs::path fifo = r.folder / "rt.tar";
  // A named pipe stands in for the archive, because tar blocks on it for as long as nobody writes.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = start(r.rt, extract_archive(r.rt, r.folder, "rt.tar", "runtime", "bin/server", r.stop()), r.tasks);
  // Opening the writing end returns once tar has opened the archive.
  const int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  // The writing end stays open and unused until the future is ready. Tar therefore sees neither
  // data nor end of file, and only the stop can end it.
  r.classifier.request_stop();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(error_text(f.get()), "已停止下载");
  ::close(w);
}

// A pack server with both model files at their pinned paths, the pins and
// hosts of the test run, and a server program for the pack.
struct InstallRig : Rig {
  // These contents come first because the variables below take their digests and sizes from them.
  const std::string model = "model bytes";
  const std::string mmproj = "projector bytes";
  TempDir bin;
  // PATH holds only an empty folder, so a llama-server installed on the machine cannot be picked
  // up; the pack has one only after give_server().
  ScopedEnv path{"PATH", bin.path().c_str()};
  ScopedEnv model_host{"LUMENARCH_PACK_MODEL_HOST", server.url("/").c_str()};
  ScopedEnv model_sha{"LUMENARCH_PACK_MODEL_SHA256", sha256_hex(model).c_str()};
  ScopedEnv model_size{"LUMENARCH_PACK_MODEL_SIZE", std::to_string(model.size()).c_str()};
  ScopedEnv mmproj_sha{"LUMENARCH_PACK_MMPROJ_SHA256", sha256_hex(mmproj).c_str()};
  ScopedEnv mmproj_size{"LUMENARCH_PACK_MMPROJ_SIZE", std::to_string(mmproj.size()).c_str()};
  // Without this pin the CUDA runtime cannot be downloaded, and with the two variables below unset
  // no GPU is found, so a plain install stops at the model files.
  ScopedEnv cuda_sha{"LUMENARCH_PACK_CUDA_SHA256", nullptr};
  ScopedEnv no_root{"SystemRoot", nullptr};
  ScopedEnv no_pf{"ProgramFiles", nullptr};

  InstallRig() {
    // These paths must equal the ones the installer appends to the model host; any other path has
    // no route and would give 404.
    const std::string base = "/unsloth/Qwen3.5-0.8B-GGUF/resolve/6ab461498e2023f6e3c1baea90a8f0fe38ab64d0/";
    server.route("GET", base + "Qwen3.5-0.8B-Q4_K_M.gguf", HttpResponse{.body = model});
    server.route("GET", base + "mmproj-F16.gguf", HttpResponse{.body = mmproj});
  }
  void give_server() { executable_script(folder / "runtime-linux" / "llama-server", "exit 0"); }
  Status install() {
    auto f = start(rt, install_pack(rt, folder, stop(), sink()), tasks);
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }
};

// The first install makes two requests, one for each model file. The second makes none, because
// both files still match their digests, but it writes the missing marker and the edited notices
// again.
TEST(PackInstall, InstallsTheModelFilesNoticesAndMarkerAndARepeatFetchesNothing) {
  InstallRig r;
  r.give_server();
  EXPECT_EQ(error_text(r.install()), "<ok>");
  EXPECT_EQ(r.server.requests().size(), 2u);
  EXPECT_EQ(read_file(r.folder / "model.gguf"), r.model);
  EXPECT_EQ(read_file(r.folder / "mmproj.gguf"), r.mmproj);
  EXPECT_EQ(read_file(r.folder / "ready.json"), R"({"pack":"qwen35-08b-b10809-v1"})");
  EXPECT_EQ(read_file(r.folder / "THIRD-PARTY-NOTICES.txt"), core::classification::third_party_notices());
  EXPECT_TRUE(core::classification::model_files_ready(r.folder));
  // The progress counts both files against their sum, and never goes back.
  const auto seen = r.seen();
  ASSERT_FALSE(seen.empty());
  // 11 + 15 = 26 bytes. Each report counts against this sum rather than against its own file, so
  // the projector and the model share one progress bar.
  const std::uint64_t whole = r.model.size() + r.mmproj.size();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].total, whole) << i;
    if (i > 0) {
      EXPECT_GE(seen[i].done, seen[i - 1].done) << i;
    }
  }
  EXPECT_EQ(seen.back().done, whole);

  fs::remove(r.folder / "ready.json");
  write_file(r.folder / "THIRD-PARTY-NOTICES.txt", "edited");
  EXPECT_EQ(error_text(r.install()), "<ok>");
  EXPECT_EQ(r.server.requests().size(), 2u);
  EXPECT_EQ(read_file(r.folder / "ready.json"), R"({"pack":"qwen35-08b-b10809-v1"})");
  EXPECT_EQ(read_file(r.folder / "THIRD-PARTY-NOTICES.txt"), core::classification::third_party_notices());
}

// Both refusals come before the first transfer. The projector case shows that every needed pin is
// looked at up front, since the model file, whose pin is fine, is not fetched either.
TEST(PackInstall, NothingIsTransferredWithoutAServerProgramOrAPin) {
  struct Case {
    const char* what;
    bool server;
    std::optional<std::string> mmproj_pin;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no server program", false, std::nullopt, "未找到本地模型运行组件 llama-server：请将兼容的 llama-server 放入 PATH 或 {} 后重试"},
      {"no pin for the projector", true, "", "缺少 mmproj.gguf 的固定校验值，已拒绝下载或使用未经校验的文件"},
  };
  for (const auto& c : cases) {
    InstallRig r;
    if (c.server) r.give_server();
    // Built after the rig, so it overrides the rig's pin and is undone first when the scope ends.
    // In the other case it stays empty and the rig's pin holds.
    std::optional<ScopedEnv> pin;
    if (c.mmproj_pin) pin.emplace("LUMENARCH_PACK_MMPROJ_SHA256", c.mmproj_pin->c_str());
    // The first text has a {} for the folder, and fmt ignores the argument for the text without
    // one. fmt::runtime is needed because the format string is not known at compile time.
    const std::string want = fmt::format(fmt::runtime(c.text), (r.folder / "runtime-linux").string());
    EXPECT_EQ(error_text(r.install()), want) << c.what;
    EXPECT_TRUE(r.server.requests().empty()) << c.what;
    EXPECT_FALSE(fs::exists(r.folder / "model.gguf")) << c.what;
    EXPECT_FALSE(fs::exists(r.folder / "ready.json")) << c.what;
  }
}

// The fake GPU is built after the rig, so its SystemRoot replaces the unset one. The install then
// returns an error for the CUDA pin, yet both model files are already in place and the pack counts
// as ready.
TEST(PackInstall, WithAGpuTheCudaRuntimeNeedsItsPinsAfterThePackIsReady) {
  InstallRig r;
  r.give_server();
  FakeGpu gpu;
  EXPECT_EQ(error_text(r.install()), "缺少 runtime-cuda.zip 的固定校验值，已拒绝下载或使用未经校验的文件");
  EXPECT_EQ(gpu.calls().size(), 1u);
  EXPECT_EQ(r.server.requests().size(), 2u);
  // Runs without CUDA may use the pack already.
  EXPECT_TRUE(core::classification::model_files_ready(r.folder));
}

}  // namespace
}  // namespace lumenarch::workers::classification
