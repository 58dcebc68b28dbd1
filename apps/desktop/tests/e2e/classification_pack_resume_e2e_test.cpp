// A model pack download cut off by killing the program: the next launch's
// installation asks the host for the rest only.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/http_server.hpp"
#include "support/processes.hpp"
#include "support/test_ca.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

namespace fs = std::filesystem;
using namespace lumenarch::testing;
using namespace std::chrono_literals;

// A model file of 1 MiB whose first asking gets half and then nothing; a
// range is answered with the rest, any later whole asking with all.
struct ResumingPackHost {
  static constexpr const char* kBase = "/unsloth/Qwen3.5-0.8B-GGUF/resolve/6ab461498e2023f6e3c1baea90a8f0fe38ab64d0/";
  // Declared before `server`, which is built from it; members are built in the order of
  // declaration.
  TestCa ca;
  std::string model;
  const std::string mmproj = "projector bytes";
  // Atomic because the handler that counts may run on another thread than the test.
  std::atomic<int> whole_asks{0};
  // Last: it stops before what its handler reads goes away.
  LoopbackServer server{ca};

  ResumingPackHost() {
    // The pattern repeats after 251 bytes, which does not divide a power of two. Half a file
    // appended at a wrong offset of, say, 4096 bytes would therefore differ from the model instead
    // of matching by luck.
    for (int i = 0; i < (1 << 20); ++i) model += static_cast<char>((i * 31) % 251);
    server.route("GET", std::string(kBase) + "Qwen3.5-0.8B-Q4_K_M.gguf", [this](const HttpRequest& req) {
      if (auto range = req.header("Range")) {
        // "bytes=524288-" loses its first six characters, and stoul stops at the dash, giving
        // 524288.
        const std::size_t from = std::stoul(range->substr(std::string_view("bytes=").size()));
        // The last position in Content-Range is inclusive, hence size - 1: from 524288 it reads
        // "bytes 524288-1048575/1048576".
        return HttpResponse{
            .status = 206,
            .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", from, model.size() - 1, model.size())}},
            .body = model.substr(from)};
      }
      // fetch_add returns the count before adding, so the first whole request sees 0 and goes on
      // to the stalled answer below.
      if (whole_asks.fetch_add(1) > 0) return HttpResponse{.body = model};
      // The gap of 120 s between the halves is far longer than the 30 s the test waits for bytes
      // on disk, so the kill falls while the second half is still held back.
      return HttpResponse{.chunks = {model.substr(0, model.size() / 2), model.substr(model.size() / 2)},
                          .chunk_delay = 120s};
    });
    server.route("GET", std::string(kBase) + "mmproj-F16.gguf", HttpResponse{.body = mmproj});
  }
  // Sizes and digests are computed from the bytes this host serves, so a correctly joined file
  // passes the check and a badly joined one does not.
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "LUMENARCH_TEST_CA_FILE=" + ca.ca_file().string(),
            "LUMENARCH_PACK_MODEL_HOST=" + server.url("/"),
            "LUMENARCH_PACK_MODEL_SIZE=" + std::to_string(model.size()),
            "LUMENARCH_PACK_MMPROJ_SIZE=" + std::to_string(mmproj.size()),
            "LUMENARCH_PACK_MODEL_SHA256=" + base::sha256_hex(model),
            "LUMENARCH_PACK_MMPROJ_SHA256=" + base::sha256_hex(mmproj)};
  }
  // A request without a Range header gives an empty optional, so the result tells whole requests
  // from resumed ones, in order. Requests for the projector are left out.
  std::vector<std::optional<std::string>> model_ranges() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : server.requests())
      if (r.path().ends_with(".gguf") && r.path().find("Q4_K_M") != std::string::npos) out.push_back(r.header("Range"));
    return out;
  }
};

// The error_code overload does not throw, which matters because the file is polled before the
// download has created it. A missing file counts as 0.
std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

TEST(ClassificationPackResumeE2E, ADownloadKilledWithTheProgramIsContinuedWithARange) {
  ResumingPackHost host;
  TempDir home;
  const fs::path socket = home / "b.sock";
  // Both launches use the same home, so the second finds the partial file the first one left.
  const fs::path pack = app_data(home.path()) / "local-classification" / "qwen35-08b-b10809-v1";
  executable_script(pack / "runtime-linux" / "llama-server", "exit 0");
  const fs::path part = pack / "model.gguf.part";
  {
    DesktopInstance first(home.path(), socket, {}, host.env());
    ASSERT_TRUE(first.wait_for_output("bridge listening on")) << first.output();
    BridgeClient c(socket);
    const Answer started = c.request("local_classification_start", R"({"install":true,"pendingOnly":false})");
    ASSERT_TRUE(started.ok) << started.error;
    // Half the file is on its way: some of it has reached the disk.
    ASSERT_TRUE(eventually([&] { return size_or_zero(part) > 0; }, 30s)) << first.output();
    // SIGKILL cannot be caught, so the program has no chance to tidy up or to record how far it
    // got.
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    ASSERT_EQ(first.wait_exit(), 128 + SIGKILL);
  }
  // Read after the process has exited, so the size can no longer grow. It is the offset the next
  // launch has to ask from.
  const std::uint64_t left = size_or_zero(part);
  ASSERT_GT(left, 0u);
  ASSERT_LT(left, host.model.size());

  DesktopInstance second(home.path(), socket, {}, host.env());
  ASSERT_TRUE(second.wait_for_output("bridge listening on")) << second.output();
  BridgeClient c(socket);
  const Answer started = c.request("local_classification_start", R"({"install":true,"pendingOnly":false})");
  ASSERT_TRUE(started.ok) << started.error;
  std::string phase;
  ASSERT_TRUE(eventually(
      [&] {
        const Answer s = c.request("local_classification_status");
        phase = s.ok && s.value["phase"].is_string() ? s.value["phase"].as_string() : std::string();
        // An error ends the wait too, so a failed installation is reported at once with its status
        // and not after the 60 s.
        return phase == "complete" || phase == "error";
      },
      60s));
  EXPECT_EQ(phase, "complete") << c.request("local_classification_status").json;
  // Exactly two requests for the model: the whole file first, then the rest. With 524288 bytes
  // left on disk the second carries "bytes=524288-".
  EXPECT_EQ(host.model_ranges(),
            (std::vector<std::optional<std::string>>{std::nullopt, "bytes=" + std::to_string(left) + "-"}));
  EXPECT_EQ(read_file(pack / "model.gguf"), host.model);
  EXPECT_FALSE(fs::exists(part));
}

}  // namespace
}  // namespace lumenarch::e2e
