// The parts of a local task that need neither cloud nor tool: the expiry
// at its boundary, the error codes, and the check of a tool's output.
#include "core/agent_runs/local_task.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::agent_runs {
namespace {

namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;
using lumenarch::testing::write_file;

// 08:00:00.5 at offset +08:00 is midnight UTC plus half a second, hence 1893456000 seconds and
// 500,000,000 nanoseconds. At exactly that instant the task is still valid; one nanosecond later
// it has expired.
TEST(LocalTaskRead, TheTaskExpiresOnlyOnceTheTimeIsStrictlyLater) {
  auto task = read_local_task(*json::parse(
      R"({"callId":"c","provider":"codex","prompt":"p","expiresAt":"2030-01-01T08:00:00.5+08:00"})"));
  ASSERT_TRUE(task);
  const base::time::Instant at{1893456000, 500'000'000};
  EXPECT_FALSE(task->expired(at));
  EXPECT_TRUE(task->expired(base::time::Instant{at.seconds, at.nanos + 1}));
  // One second earlier but with more nanoseconds: the seconds must decide first, since comparing
  // the nanoseconds on their own would call this later.
  EXPECT_FALSE(task->expired(base::time::Instant{at.seconds - 1, 999'999'999}));

  // An expiresAt that is not text does not stop the task from being read; the task then counts as
  // not expired, even at 2^40 seconds.
  auto unreadable = read_local_task(*json::parse(R"({"callId":"c","provider":"codex","prompt":"p","expiresAt":5})"));
  ASSERT_TRUE(unreadable);
  EXPECT_FALSE(unreadable->expired(base::time::Instant{std::int64_t{1} << 40, 0}));
}

// The provider "jimeng" appears as "dreamina" in its codes. The two codex time-outs differ both in
// the kind of error and in the added duration, so the table fixes their codes but not which
// difference decides.
TEST(LocalTaskRead, TheErrorCodeNamesTheToolAndAPlainTimeOut) {
  struct Case {
    const char* name;
    const char* provider;
    AppError error;
    const char* code;
  } cases[] = {
      {"the command's own time-out", "codex", AppError::other("codex 生成超时"), "codex_local_timeout"},
      {"the Codex run's time-out", "codex", AppError::codex("codex 生成超时（600s）"), "codex_local_failed"},
      {"a plain failure", "jimeng", AppError::other("jimeng 结果超出产物大小上限"), "dreamina_local_failed"},
      {"a Dreamina time-out", "jimeng", AppError::other("jimeng 生成超时"), "dreamina_local_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalTask task;
    task.provider = c.provider;
    EXPECT_EQ(local_error_code(task, c.error), c.code);
  }
}

TEST(LocalTaskOutput, OneImageWithinTheLimitIsTheResult) {
  lumenarch::testing::TempDir dir;
  const fs::path folder = dir.path() / "tool";
  const std::string webp = fx::webp(fx::flat(4, 4, 9, 9, 9));
  std::string large_png = fx::png(fx::flat(4, 4, 1, 1, 1));
  // One byte over the limit of 20 * 1024 * 1024 = 20,971,520. The zeros are added at the end, so
  // the PNG signature stays in front and only the size is at fault.
  large_png.resize(20'971'521, '\0');
  // The same size without an image signature. Its expected error is the one about the image, so
  // the type is judged before the size.
  std::string large_text(20'971'521, 'x');
  write_file(folder / "a.webp", webp);
  write_file(folder / "b.png", large_png);
  write_file(folder / "c.png", large_text);
  write_file(folder / "d.png", large_png.substr(0, 20'971'520));

  auto ok = read_tool_output("jimeng", {folder / "a.webp"}, folder);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mime, "image/webp");
  EXPECT_EQ(ok->bytes, webp);
  // Exactly at the limit is accepted, and the tool's folder may be absent.
  auto at_limit = read_tool_output("codex", {folder / "d.png"}, std::nullopt);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->bytes.size(), 20'971'520u);

  struct Case {
    const char* name;
    std::vector<fs::path> images;
    std::string error;
  } cases[] = {
      {"too large", {folder / "b.png"}, "codex 结果超出产物大小上限"},
      {"too large and no image", {folder / "c.png"}, "codex 结果不是有效的图片文件"},
      {"unreadable", {folder / "none.png"}, "读取 codex 结果失败: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_tool_output("codex", c.images, folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  // Failures over a single image leave the folder in place. The empty list has to come last,
  // because it removes the files the cases above read.
  EXPECT_TRUE(fs::exists(folder));

  // A wrong count takes the tool's folder with it.
  auto none = read_tool_output("codex", {}, folder);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "codex 必须返回且只能返回一张图片，实际为 0 张");
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace lumenarch::core::agent_runs
