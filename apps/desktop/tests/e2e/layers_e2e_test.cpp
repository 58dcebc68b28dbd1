// The layer editor's commands through the bridge: the workspace store, the
// PSD export, and the three small answers of the exports and fonts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/images.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;

// Gives a complete JSON string, surrounding quotes and escapes included, so callers add no quotes
// of their own.
std::string quoted(const std::string& s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// One background layer; the editor's own keys ride along unchanged.
std::string workspace_json() {
  // The picture is 2 by 2, the same size as the layer and the document that name it below.
  const std::string png = "data:image/png;base64," + base::base64::encode(fx::png(fx::flat(2, 2, 1, 2, 3)));
  return R"({"document":{"width":2,"height":2,"schemaVersion":1,"layers":[{"id":"bg","background":true,)"
         R"("visible":true,"x":0,"y":0,"width":2,"height":2,"opacity":1,"dataUrl":)" +
         quoted(png) + R"(}]},"pending":null,"zoom":1.5})";
}

TEST(LayerCommandsE2E, WorkspacesAreSavedLoadedAndListed) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_asset({.id = "a1", .name = "one", .created_at = 10});
  app.add_asset({.id = "a2", .name = "two", .created_at = 20});
  const std::string ws = workspace_json();

  // Saving twice makes the second save replace the first, which the file count further down
  // depends on.
  for (int round = 0; round < 2; ++round) {
    auto saved = app.call("layer_workspace_save", R"({"assetId":"a1","workspace":)" + ws + "}");
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.json, "null");
  }
  auto loaded = app.call("layer_workspace_load", R"({"assetId":"a1"})");
  ASSERT_TRUE(loaded.ok) << loaded.error;
  // The sent text goes through the same parser and writer before comparing, so only the content
  // has to match and not the spacing.
  EXPECT_EQ(loaded.json, json::to_string(*json::parse(ws)));
  // An asset that exists but has no workspace answers null without an error.
  EXPECT_EQ(app.call("layer_workspace_load", R"({"assetId":"a2"})").json, "null");
  EXPECT_EQ(app.call("layer_workspace_asset_ids").json, R"(["a1"])");
  std::size_t files = 0;
  // Each regular file adds one, as true counts as 1; folders add nothing.
  for (const auto& e : fs::directory_iterator(app.app_data() / "layers")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // the first save's file went with its row

  // An unknown asset is named as the reason even with a null workspace. A document without layers
  // is refused for a known asset, and a key left out is an argument error, unlike a null.
  const std::vector<Refusal> refusals = {
      {R"({"assetId":"ghost","workspace":null})", "原素材已不存在"},
      {R"({"assetId":"a2","workspace":{"document":{"width":2,"height":2,"schemaVersion":1,"layers":[]}}})",
       "分层工程数据无效或超出大小限制"},
      {R"({"assetId":"a2"})",
       "invalid args `workspace` for command `layer_workspace_save`: command layer_workspace_save missing "
       "required key workspace"},
  };
  expect_refusals(app, "layer_workspace_save", refusals);
  // The refused saves for a2 must not have left it in the list.
  EXPECT_EQ(app.call("layer_workspace_asset_ids").json, R"(["a1"])");
}

TEST(LayerCommandsE2E, ExportsAndFonts) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  TempDir out;

  EXPECT_EQ(app.call("layer_fonts").json,
            R"(["Arial","Helvetica","PingFang SC","Songti SC","Times New Roman","monospace"])");

  // The refusal must also leave no file behind at the chosen path, which the check after it looks
  // for.
  auto ai = app.call("layer_export_ai", R"({"path":")" + (out / "a.ai").string() + R"(","document":{}})");
  EXPECT_FALSE(ai.ok);
  EXPECT_EQ(ai.error, "AI 导出目前需要 Windows 本机安装 Adobe Illustrator；也可导出 PSD 后在 Illustrator 中打开");
  EXPECT_FALSE(fs::exists(out / "a.ai"));

  // Builds count names: one empty, then count - 1 names of the given length. names(2, 257) is an
  // empty name and one of 257 letters.
  auto names = [](std::size_t count, std::size_t length) {
    std::string list = "[\"\"";  // an empty name is allowed
    for (std::size_t i = 1; i < count; ++i) list += ",\"" + std::string(length, 'f') + "\"";
    return R"({"fonts":)" + list + "]}";
  };
  // Both limits are met at once: 17 names, sixteen of them 256 long. The refusals below go one
  // past each limit, with 18 names or with 257 letters. Names that lead to nothing give an empty
  // object.
  EXPECT_EQ(app.call("layer_export_font_names", names(17, 256)).json, "{}");
  const std::vector<Refusal> font_refusals = {
      {names(18, 1), "导出字体参数无效"},
      {names(2, 257), "导出字体参数无效"},
  };
  expect_refusals(app, "layer_export_font_names", font_refusals);

  // The length 6 is needed because the literal holds a zero byte, at which a plain C string would
  // end after "8BPS". With the filler the file is 46 bytes.
  const std::string psd = std::string("8BPS\x00\x01", 6) + std::string(40, '\x03');
  // The upper-case extension shows that .psd is accepted whatever its case.
  const fs::path target = out / "layers.PSD";
  auto written = app.call("layer_export_psd",
                          R"({"path":")" + target.string() + R"(","base64":")" + base::base64::encode(psd) + "\"}");
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_EQ(written.json, "null");
  EXPECT_EQ(read_file(target), psd);
  // A relative path is refused for the path although its data is empty too. "abc" is not whole
  // base64, as three characters without padding are no full group. "QUJD" decodes to "ABC", which
  // lacks the PSD signature.
  const std::vector<Refusal> psd_refusals = {
      {R"({"path":"layers.psd","base64":""})", "请选择有效的 .psd 文件保存路径"},
      {R"({"path":")" + target.string() + R"(","base64":"abc"})", "PSD 编码无效"},
      {R"({"path":")" + target.string() + R"(","base64":"QUJD"})", "PSD 数据无效或超出导出限制"},
  };
  expect_refusals(app, "layer_export_psd", psd_refusals);
  // The last two refusals name the file written above, and its bytes must still be the first
  // export's.
  EXPECT_EQ(read_file(target), psd);
}

}  // namespace
}  // namespace lumenarch::e2e
