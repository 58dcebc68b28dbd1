// Images through the OpenAI images interface, its address given by
// OPENAI_BASE_URL and answered by a loopback HTTP fake: the requests as the
// fake read them, the error messages, the imported assets and the cleanup
// of the temporary images.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/http_server.hpp"
#include "support/images.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
using namespace lumenarch::testing::images;
namespace fs = std::filesystem;

// OpenAiApp bundles the HTTP fake, a private temporary folder and the program pointed at both.
// Where a request is expected, a test sets a canned answer on the fake, calls
// openai_spike_generate_image, and compares the result with the requests received, the asset rows
// and the events. parse_multipart turns an edit request back into Part values, whose file name and
// content type are optional because plain text fields have no file name. The fake keeps requests
// across calls, so later checks pick them by index or compare counts.
struct Part {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

// The parts of a multipart/form-data body, in order.
std::vector<Part> parse_multipart(const HttpRequest& req) {
  const std::string type = req.header("content-type").value_or("");
  // Skips the 9 characters of "boundary=" and takes the rest of the header, so the boundary must
  // come last and unquoted. In the body each delimiter has two more dashes in front: abc is
  // searched for as --abc.
  const std::string boundary = "--" + type.substr(type.find("boundary=") + 9);
  std::vector<Part> parts;
  std::size_t at = req.body.find(boundary);
  while (at != std::string::npos) {
    const std::size_t head = at + boundary.size();
    // Only the closing delimiter is followed by two dashes; after the others comes a line break.
    if (req.body.compare(head, 2, "--") == 0) break;
    const std::size_t head_end = req.body.find("\r\n\r\n", head);
    // The line break before a delimiter belongs to the delimiter, so it is part of the search and
    // stays out of the data.
    const std::size_t next = req.body.find("\r\n" + boundary, head_end);
    const std::string headers = req.body.substr(head, head_end - head);
    Part p;
    // The blank line takes 4 bytes. With head_end 100 and next 110, the data starts at 104 and is
    // 6 bytes long.
    p.data = req.body.substr(head_end + 4, next - head_end - 4);
    // The search for name=" would also match inside filename=", so the name is read correctly
    // because it stands before the file name. The 2 added below skips the equals sign and the
    // opening quote.
    auto value_after = [&](const std::string& key) -> std::optional<std::string> {
      const auto k = headers.find(key + "=\"");
      if (k == std::string::npos) return std::nullopt;
      const auto start = k + key.size() + 2;
      return headers.substr(start, headers.find('"', start) - start);
    };
    p.name = value_after("name").value_or("");
    p.file_name = value_after("filename");
    // If this is the last header, no line break follows it in headers; find then gives npos, and
    // substr cuts the oversized length at the end of the text.
    if (auto ct = headers.find("Content-Type: "); ct != std::string::npos)
      p.content_type = headers.substr(ct + 14, headers.find("\r\n", ct) - ct - 14);
    parts.push_back(std::move(p));
    // Steps over the line break so that at points to the dashes again, as after the first search;
    // npos ends the loop.
    at = next == std::string::npos ? next : next + 2;
  }
  return parts;
}

std::vector<std::string> lm_oai_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("lm-oai-")) out.push_back(e.path().filename().string());
  return out;
}

// The order of the members matters: the app's environment is built from server and tmp, so both
// must exist first, and they are destroyed after it. The address is padded with spaces and ends in
// extra slashes, yet the tests expect clean /v1/images paths.
struct OpenAiApp {
  LoopbackServer server;
  TempDir tmp;
  LibraryApp app;
  explicit OpenAiApp(std::string key)
      : app({"OPENAI_API_KEY=" + key, "OPENAI_BASE_URL= " + server.url("/v1") + "// ", "TMPDIR=" + tmp.path().string()}) {}
};

TEST(OpenAiImagesE2E, GenerationAndEditRequestsAssetsAndEvent) {
  // The spaces around the key must be gone in the Authorization header checked below.
  OpenAiApp f(" sk-test ");
  ASSERT_TRUE(f.app.started());
  // The two pictures differ in size, so the 8x6 check below shows that the first id belongs to the
  // first image.
  const std::string png1 = png(pattern(8, 6, PixelLayout::Rgb));
  const std::string png2 = png(flat(5, 5, 10, 200, 30));
  const std::string reply = R"({"created":1,"data":[{"b64_json":")" + base::base64::encode(png1) + R"("},{"b64_json":")" +
                            base::base64::encode(png2) + R"(","revised_prompt":"x"}]})";
  f.server.route("POST", "/v1/images/generations", HttpResponse{.body = reply});
  f.server.route("POST", "/v1/images/edits", HttpResponse{.body = reply});

  auto r = f.app.call("openai_spike_generate_image", R"({"prompt":"a cat","referenceImages":[],"n":2})");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.value.is_array());
  ASSERT_EQ(r.value.as_array().size(), 2u);
  auto events = f.app.take_events();
  // Two new assets are announced by a single event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "library://assets-changed");
  for (const auto& id : r.value.as_array()) {
    EXPECT_EQ(f.app.scalar("SELECT source FROM assets WHERE id = " + sql_text(id.as_string())), "openai");
  }
  EXPECT_EQ(f.app.scalar("SELECT width || 'x' || height FROM assets WHERE id = " +
                         sql_text(r.value.as_array()[0].as_string())),
            "8x6");
  auto reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path(), "/v1/images/generations");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // Compared as text, so key order counts. The call gave neither size nor quality, so these are
  // the defaults.
  EXPECT_EQ(reqs[0].body, R"({"model":"gpt-image-1","prompt":"a cat","n":2,"size":"1024x1024","quality":"auto"})");
  EXPECT_TRUE(lm_oai_files(f.tmp.path()).empty());

  // 17 references: the first 16 go as "image" parts, named and typed.
  TempDir refs;
  std::vector<std::string> paths;
  // The contents are not real images, so the types expected below can come only from the names: an
  // upper-case extension, none at all, webp, and png for the rest.
  for (int i = 0; i < 17; ++i) {
    const std::string name = i == 0 ? "photo.JPG" : i == 1 ? "noext" : i == 2 ? "w.webp" : "r" + std::to_string(i) + ".png";
    write_file(refs.path() / name, "bytes-" + std::to_string(i));
    paths.push_back((refs.path() / name).string());
  }
  json::Array list;
  for (const auto& p : paths) list.emplace_back(p);
  const std::string args = R"({"prompt":"edit it","referenceImages":)" + json::to_string(json::Value(list)) +
                           R"(,"size":"512x512","quality":"high"})";
  auto e = f.app.call("openai_spike_generate_image", args);
  ASSERT_TRUE(e.ok) << e.error;
  // The call left out n, which is sent as 1, but the reply holds two images and both are returned.
  EXPECT_EQ(e.value.as_array().size(), 2u);
  reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path(), "/v1/images/edits");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer sk-test");
  const auto parts = parse_multipart(reqs[1]);
  // Five text fields come first, then the 16 images, so image i is part 5 + i.
  ASSERT_EQ(parts.size(), 5u + 16u);
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"model", "gpt-image-1"}, {"prompt", "edit it"}, {"n", "1"}, {"size", "512x512"}, {"quality", "high"}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(parts[i].name, texts[i].first);
    EXPECT_EQ(parts[i].data, texts[i].second);
    EXPECT_FALSE(parts[i].file_name);
  }
  for (std::size_t i = 0; i < 16; ++i) {
    const Part& p = parts[5 + i];
    EXPECT_EQ(p.name, "image");
    EXPECT_EQ(p.data, "bytes-" + std::to_string(i));
    EXPECT_EQ(p.file_name, fs::path(paths[i]).filename().string());
  }
  EXPECT_EQ(parts[5].content_type, "image/jpeg");
  EXPECT_EQ(parts[6].content_type, "image/png");
  EXPECT_EQ(parts[7].content_type, "image/webp");
  EXPECT_EQ(parts[8].content_type, "image/png");
  // The cut is reported in the program's output, not in the answer.
  EXPECT_NE(f.app.output().find("OpenAI edits 参考图 17 张超过上限 16，已截断"), std::string::npos);
  EXPECT_TRUE(lm_oai_files(f.tmp.path()).empty());
}

TEST(OpenAiImagesE2E, EveryFailureLeavesNoTemporaryImage) {
  OpenAiApp f("sk");
  ASSERT_TRUE(f.app.started());
  // The error quotes at most 500 characters, counted after the two leading spaces are trimmed.
  const std::string long_body(700, 'e');
  // 6 + 400 characters, more than the 300 that a parse error quotes from the body.
  const std::string not_json = "<html>" + std::string(400, 'h');
  // The expected details come from the same parser and decoder, so the cases test how messages are
  // put together, not the wording of those parts.
  const auto parse_error = json::parse(not_json).error().display();
  const auto b64_error = base::base64::decode("@@@@").error();
  const std::string ok_png = base::base64::encode(png(flat(4, 4, 1, 2, 3)));
  struct Case {
    HttpResponse answer;
    std::string error;
  };
  // In the last case a good image precedes the broken one, where a half-handled reply could leave
  // a file behind.
  const std::vector<Case> cases = {
      {{.status = 500, .body = "  " + long_body}, "codex: OpenAI 返回 HTTP 500 | " + long_body.substr(0, 500)},
      {{.body = not_json}, "codex: 解析 OpenAI 响应 JSON 失败: " + parse_error + " | body: " + not_json.substr(0, 300)},
      {{.body = R"({"x":1})"}, R"(codex: OpenAI 响应无 data 数组 | body: {"x":1})"},
      {{.body = R"({"data":[{"url":"http://x"}]})"}, "codex: OpenAI 响应 data 项无 b64_json（gpt-image-1 应返回 base64）"},
      {{.body = R"({"data":[{"b64_json":")" + ok_png + R"("},{"b64_json":"@@@@"}]})"}, "codex: base64 解码失败: " + b64_error},
  };
  for (const Case& c : cases) {
    // The same path is routed anew in each round, so the latest answer has to replace the one
    // before.
    f.server.route("POST", "/v1/images/generations", c.answer);
    auto r = f.app.call("openai_spike_generate_image", R"({"prompt":"p","referenceImages":[]})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(lm_oai_files(f.tmp.path()).empty()) << c.error;
  }
  // An unreadable reference fails before anything is sent.
  const std::size_t sent = f.server.requests().size();
  auto missing = f.app.call("openai_spike_generate_image", R"({"prompt":"p","referenceImages":["/nonexistent/a.png"]})");
  EXPECT_EQ(missing.error, "codex: 读取参考图 /nonexistent/a.png 失败: No such file or directory (os error 2)");
  EXPECT_EQ(f.server.requests().size(), sent);
  // Nothing was drained earlier in this test, so this covers every failed call above.
  EXPECT_TRUE(f.app.take_events().empty());
  // Missing required arguments.
  auto bad = f.app.call("openai_spike_generate_image", R"({"prompt":"p"})");
  EXPECT_EQ(bad.error,
            "invalid args `referenceImages` for command `openai_spike_generate_image`: command "
            "openai_spike_generate_image missing required key referenceImages");
}

TEST(OpenAiImagesE2E, AKeyOfSpacesCountsAsMissing) {
  // Trimmed like the padded key in the first test, this one leaves nothing, and the call is
  // refused before a request is sent.
  OpenAiApp f("   ");
  ASSERT_TRUE(f.app.started());
  auto r = f.app.call("openai_spike_generate_image", R"({"prompt":"p","referenceImages":[]})");
  EXPECT_EQ(r.error, "codex: 未设置 OPENAI_API_KEY 环境变量");
  EXPECT_TRUE(f.server.requests().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
