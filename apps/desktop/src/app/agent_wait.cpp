#include "app/agent_wait.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/build_kind.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::app {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kUsage = "用法：--agent-wait-generation 请求目录 生图调用UUID";
constexpr std::string_view kBadUuid = "生图调用 UUID 无效";
constexpr std::string_view kBadDir = "请求目录无效";
constexpr std::string_view kEnded = "Agent 请求已结束或停止";
constexpr std::string_view kNoRequest = "生图请求不存在；请先提交请求文件";
constexpr std::string_view kIdentityChanged = "生图调用身份已改变，停止等待";
constexpr std::string_view kMismatch = "生图响应与请求不一致";
constexpr std::string_view kTimedOut = "等待生图响应超时；保留原调用 id，不要重复生图";
constexpr std::string_view kTooLarge = "生图桥文件过大";
constexpr std::string_view kInvalid = "生图桥文件无效：";

struct Timing {
  std::chrono::milliseconds limit{1800 * 1000};
  std::chrono::milliseconds period{250};
};

// The product waits 1800 s and polls every 250 ms; test programs (which run
// with LUMENARCH_TEST=1) may shorten both.
Timing timing() {
  Timing t;
  if (!base::build_kind::test_run()) return t;
  auto read_ms = [](const char* name, std::chrono::milliseconds& out) {
    if (const char* v = std::getenv(name)) {
      char* end = nullptr;
      long long ms = std::strtoll(v, &end, 10);
      if (end != v && *end == '\0' && ms >= 0) out = std::chrono::milliseconds(ms);
    }
  };
  read_ms("LUMENARCH_AGENT_WAIT_LIMIT_MS", t.limit);
  read_ms("LUMENARCH_AGENT_WAIT_PERIOD_MS", t.period);
  return t;
}

// The last component of the request folder, ignoring trailing "/" and "."
// components; none for the root, "." alone or a final "..".
std::optional<std::string> request_name(std::string_view dir) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < dir.size()) {
    std::size_t j = dir.find('/', i);
    if (j == std::string_view::npos) j = dir.size();
    std::string_view part = dir.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  if (!base::utf8::is_valid(parts.back())) return std::nullopt;
  return std::string(parts.back());
}

int fail(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

bool path_exists(const stdfs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The keys the answer must repeat from the request.
constexpr std::string_view kMatchedKeys[] = {"id", "prompt", "images", "ratio"};

}  // namespace

std::expected<std::optional<json::Value>, std::string> read_bridge_json(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<json::Value>();
    return std::unexpected(IoError::from_errno(err).display());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno).display());
  if (st.st_size > static_cast<off_t>(kBridgeFileLimit)) return std::unexpected(std::string(kTooLarge));
  std::string bytes;
  bytes.resize(kBridgeFileLimit);
  std::size_t got = 0;
  while (got < kBridgeFileLimit) {
    ssize_t n = ::read(fd, bytes.data() + got, kBridgeFileLimit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno).display());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(std::string(kInvalid) + v.error().display());
  return std::optional<json::Value>(std::move(*v));
}

int run_agent_wait(int argc, char** argv) {
  if (argc != 2) return fail(kUsage);
  const std::string_view dir_arg = argv[0];
  const std::string_view call_id = argv[1];
  if (!base::parse_uuid(call_id)) return fail(kBadUuid);
  auto name = request_name(dir_arg);
  if (!name) return fail(kBadDir);

  const stdfs::path dir(dir_arg);
  const stdfs::path request_path = dir / "generation-requests" / (*name + ".json");
  const stdfs::path response_path = dir / "generation-responses" / (*name + ".json");
  const stdfs::path completion_path = dir / "completion.json";
  const Timing t = timing();
  const auto start = std::chrono::steady_clock::now();

  for (;;) {
    if (path_exists(completion_path)) return fail(kEnded);

    auto request = read_bridge_json(request_path);
    if (!request) return fail(request.error());
    if (!*request) return fail(kNoRequest);
    const json::Value& req = **request;
    const json::Value* req_id = req.find("id");
    if (req_id == nullptr || !req_id->is_string() || req_id->as_string() != call_id) return fail(kIdentityChanged);

    auto response = read_bridge_json(response_path);
    if (!response) return fail(response.error());
    if (*response) {
      const json::Value& doc = **response;
      const json::Value* generation = doc.find("generation");
      const json::Value* gen_id = generation && generation->is_object() ? generation->find("id") : nullptr;
      if (gen_id != nullptr && gen_id->is_string() && gen_id->as_string() == call_id) {
        for (std::string_view key : kMatchedKeys) {
          if ((*generation)[key] != req[key]) return fail(kMismatch);
        }
        const json::Value* answer = doc.find("response");
        if (answer == nullptr || !answer->is_object()) return fail(kMismatch);
        std::string out = json::to_string(doc);
        out.push_back('\n');
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        return 0;
      }
      // The answer of another call: wait on.
    }

    if (std::chrono::steady_clock::now() - start >= t.limit) return fail(kTimedOut);
    std::this_thread::sleep_for(t.period);
  }
}

}  // namespace lumenarch::app
