// agent_qv_workflow_ingest_images through the bridge on real folders: the
// folder and path checks, the size limits, the formats, and that checks
// come before any import while a failed import keeps the ones before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "support/images.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

namespace fs = std::filesystem;
using namespace lumenarch::testing;

constexpr std::size_t kMiB = 1048576;
// One id names the results file, the artifacts folder and the request sent, which is how the call
// finds the files each test has laid out.
const std::string kId = "1718000000000-0f8fad5b-d9cb-469f-a165-70867728950e";
// Size refusals and refusals of a name that leads elsewhere share this text, so a test has to vary
// one thing at a time to tell them apart.
const std::string kPathOrSize = "Agent QV 图片路径或大小无效（单张20 MiB、总计64 MiB）";

// A picture padded to `size` bytes (the decoder stops at its end).
std::string padded_png(std::size_t size, std::uint8_t shade) {
  // The size is a lower limit: the picture is never cut, so padded_png(0, 1) is the bare PNG.
  // Different shades give files with different bytes.
  std::string bytes = images::png(images::flat(4, 4, shade, 0, 0));
  bytes.resize(std::max(size, bytes.size()), '\0');
  return bytes;
}

// The app is declared last and so destroyed first, before the checkout it was pointed at.
struct Results {
  TempDir checkout;
  fs::path src = checkout / "apps/desktop/src";
  std::unique_ptr<LibraryApp> app;
  Results() {
    fs::create_directories(src);
    app = std::make_unique<LibraryApp>(std::vector<std::string>{"LUMENARCH_BACKEND_SOURCE_DIR=" + src.string()});
  }
  // Three levels above src is the checkout's root, and the inbox lies there.
  fs::path inbox() const { return checkout / ".agent-z/qv-inbox"; }
  fs::path artifacts() const { return inbox() / "artifacts" / kId; }
  void result(const std::vector<std::string>& names) {
    std::string list;
    // The first name gets no comma, so a.png and b.png become "a.png","b.png". Names go in
    // unescaped and must hold no quote or backslash.
    for (const auto& n : names) list += (list.empty() ? "\"" : ",\"") + n + "\"";
    write_file(inbox() / "results" / (kId + ".json"),
               R"({"schemaVersion":1,"requestId":")" + kId + R"(","images":[)" + list + "]}");
  }
  void image(const std::string& name, const std::string& bytes) { write_file(artifacts() / name, bytes); }
  // Only the request id is sent; the picture names come from the results file.
  Answer ingest() { return app->call("agent_qv_workflow_ingest_images", R"({"requestId":")" + kId + R"("})"); }
  std::size_t assets() { return column_values(*app, "SELECT id FROM assets").size(); }
};

TEST(AgentQvImagesE2E, RefusalsImportNothing) {
  Results t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  // No results file exists yet, which is answered differently from one that is there but lists no
  // images.
  EXPECT_EQ(t.ingest().error, "Agent QV 结果尚未就绪");
  write_file(t.inbox() / "results" / (kId + ".json"), R"({"schemaVersion":1,"requestId":")" + kId + R"(","text":"t"})");
  EXPECT_EQ(t.ingest().error, "Agent QV 没有返回图片");

  const std::string ok = padded_png(0, 1);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // written into the artifacts folder
    std::vector<std::string> names;
    // Compared as a prefix, so the decoding message can end at its colon and leave the decoder's
    // own detail open.
    std::string error;
  };
  // The total case adds 20 + 20 + 20 + 4 MiB and one byte, with no single file over its limit.
  // Where a later file is the bad one, a good a.png comes first, so an import begun before all
  // checks were done would leave a row.
  const Case cases[] = {
      {"over 20 MiB", {{"a.png", padded_png(20 * kMiB + 1, 1)}}, {"a.png"}, kPathOrSize},
      {"one byte over 64 MiB in total",
       {{"a.png", padded_png(20 * kMiB, 1)}, {"b.png", padded_png(20 * kMiB, 2)}, {"c.png", padded_png(20 * kMiB, 3)},
        {"d.png", padded_png(4 * kMiB + 1, 4)}},
       {"a.png", "b.png", "c.png", "d.png"},
       kPathOrSize},
      {"not an image format", {{"a.png", ok}, {"b.bmp", std::string(64, 'x')}}, {"a.png", "b.bmp"},
       "Agent QV 图片只支持 PNG/JPEG/WebP/GIF"},
      {"unknown content named .png", {{"a.png", std::string(64, 'x')}}, {"a.png"}, "Agent QV 图片无法解码："},
      {"a missing third of four", {{"a.png", ok}, {"b.png", padded_png(0, 2)}, {"d.png", padded_png(0, 4)}},
       {"a.png", "b.png", "c.png", "d.png"},
       "io: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of earlier cases must go: the total case writes a c.png, and the last case needs that
    // name to be missing.
    fs::remove_all(t.artifacts());
    for (const auto& [name, bytes] : c.files) t.image(name, bytes);
    t.result(c.names);
    const std::string error = t.ingest().error;
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(t.assets(), 0u);
  }

  // Links: a name leading out of the folder, a folder of that name, and the
  // artifacts folder itself leading elsewhere.
  fs::remove_all(t.artifacts());
  // A real picture, so only its place outside the folder can be the reason for the refusal.
  write_file(t.checkout / "outside.png", ok);
  fs::create_directories(t.artifacts() / "dir.png");
  fs::create_symlink(t.checkout / "outside.png", t.artifacts() / "out.png");
  for (const char* name : {"out.png", "dir.png"}) {
    SCOPED_TRACE(name);
    t.result({name});
    EXPECT_EQ(t.ingest().error, kPathOrSize);
  }
  // This removes the links and not what they point at, and frees the path for the link made below.
  fs::remove_all(t.artifacts());
  fs::create_directories(t.checkout / "elsewhere");
  write_file(t.checkout / "elsewhere/a.png", ok);
  fs::create_symlink(t.checkout / "elsewhere", t.artifacts());
  // The name is plain and the picture good; the folder itself is refused, with a message of its
  // own.
  t.result({"a.png"});
  EXPECT_EQ(t.ingest().error, "Agent QV 图片目录越界");
  EXPECT_EQ(t.assets(), 0u);
}

TEST(AgentQvImagesE2E, ImportsInOrderUpToTheLimits) {
  Results t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  // Three of 20 MiB and one of 4 MiB: 64 MiB exactly. A PNG named .jpg is
  // a PNG.
  t.image("a.png", padded_png(20 * kMiB, 1));
  t.image("b.jpg", padded_png(20 * kMiB, 2));
  t.image("c.png", padded_png(20 * kMiB, 3));
  // The padding stops 200 bytes short of 4 MiB to leave room for the encoded picture; the
  // assertion below fails if that is not enough.
  t.image("d.webp", images::webp(images::flat(4, 4, 0, 9, 0)) + std::string(4 * kMiB - 200, '\0'));
  ASSERT_LE(fs::file_size(t.artifacts() / "d.webp"), 4 * kMiB);
  // Neither alphabetical nor the order of writing, so "c" first and "b" third can only come from
  // this list.
  t.result({"c.png", "a.png", "b.jpg", "d.webp"});
  const auto r = t.ingest();
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value.as_array().size(), 4u);
  EXPECT_EQ(r.value[0]["name"].as_string(), "c");
  EXPECT_EQ(r.value[2]["name"].as_string(), "b");
  EXPECT_EQ(r.value[2]["width"].as_unsigned(), 4u) << "decoded from its bytes";
  EXPECT_EQ(t.assets(), 4u);
}

TEST(AgentQvImagesE2E, AFailedImportKeepsTheOnesBefore) {
  Results t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  // The third passes the header check and fails to decode while imported.
  std::string truncated = images::png(images::photo(64, 64, 3));
  // A PNG's signature and IHDR chunk take 8 + 25 = 33 bytes, so 60 keep the dimensions readable
  // and lose pixel data.
  truncated.resize(60);
  t.image("a.png", padded_png(0, 1));
  t.image("b.png", padded_png(0, 2));
  t.image("c.png", truncated);
  t.image("d.png", padded_png(0, 4));
  t.result({"a.png", "b.png", "c.png", "d.png"});
  const auto r = t.ingest();
  EXPECT_FALSE(r.ok);
  // a.png and b.png stay, c.png fails, and the good d.png after it is not imported.
  EXPECT_EQ(t.assets(), 2u) << r.error;
}

}  // namespace
}  // namespace lumenarch::e2e
