// Image data URLs through the bridge: every answer and refusal of the gate,
// links in and out of the library folder, registered external files, and a
// large file of another kind that must be refused without being read.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

namespace fs = std::filesystem;

// Checks which paths the image command answers with a data URL and which it refuses, and with what
// exact text. The first table covers the library folder: extensions, links, odd paths and a huge
// file. The second covers external files, whose assets are seeded by SQL with a SHA-256
// fingerprint in lower-case hex, which is what this helper computes from the bytes. The last step
// moves the library folder away and back, so it has to stay at the end.
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

// The path goes into the JSON text unescaped, so it must hold no quote or backslash.
std::string args_of(const fs::path& p) { return R"({"path":")" + p.string() + "\"}"; }

TEST(ImageDataUrlE2E, GateAnswersAndRefusals) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  const fs::path root = app.app_data();
  const fs::path home = root.parent_path();  // outside the library folder
  const fs::path in = root / "images" / "in";
  write_file(in / "a.png", "hello");
  write_file(in / "b.JPG", "jpg!");
  write_file(in / "c.Jpeg", "j");
  write_file(in / "d.gif", "g");
  write_file(in / "e.webp", "w");
  write_file(in / "f.BMP", "b");
  write_file(in / "empty.png", "");
  write_file(in / "scan.tiff", "t");
  write_file(in / "noext", "n");
  write_file(in / ".png", "hidden");
  // These are the opening bytes of a JPEG under a PNG name: the expected answer says image/png,
  // since the type follows the extension and not the content.
  write_file(in / "jpeg-data.png", "\xFF\xD8\xFF");
  fs::create_directories(in / "folder.png");
  write_file(home / "outside.png", "outside");
  // This folder's name begins with the full text of the root path, so a plain string prefix test
  // would wrongly take it for part of the library.
  write_file(fs::path(root.string() + "-other") / "sibling.png", "sibling");
  fs::create_symlink(home / "outside.png", in / "to-outside.png");
  fs::create_symlink(in / "a.png", home / "into-library.png");
  // Far larger than memory, sparse on disk: refused by its extension alone.
  {
    write_file(in / "huge.bin", "");
    // 64 GiB; the ull suffix matters, as 64 << 30 does not fit in a 32-bit int.
    fs::resize_file(in / "huge.bin", 64ull << 30);
  }

  struct Case {
    std::string path;  // as sent
    bool ok;
    std::string answer;  // the data URL, or the error text
  };
  // Links are judged by their target: to-outside.png lies in the library but is refused,
  // into-library.png lies outside but is answered. Refusals repeat the path as sent, not as
  // resolved. folder.png passes the extension check and fails when it is read.
  const std::vector<Case> cases = {
      {(in / "a.png").string(), true, "data:image/png;base64,aGVsbG8="},
      {(in / "b.JPG").string(), true, "data:image/jpeg;base64,anBnIQ=="},
      {(in / "c.Jpeg").string(), true, "data:image/jpeg;base64,ag=="},
      {(in / "d.gif").string(), true, "data:image/gif;base64,Zw=="},
      {(in / "e.webp").string(), true, "data:image/webp;base64,dw=="},
      {(in / "f.BMP").string(), true, "data:image/bmp;base64,Yg=="},
      {(in / "empty.png").string(), true, "data:image/png;base64,"},
      {(in / "jpeg-data.png").string(), true, "data:image/png;base64,/9j/"},
      {(in / "." / ".." / "in" / "a.png").string(), true, "data:image/png;base64,aGVsbG8="},
      {(home / "into-library.png").string(), true, "data:image/png;base64,aGVsbG8="},
      {(in / "scan.tiff").string(), false, "不支持的图片格式: tiff"},
      {(in / "noext").string(), false, "不支持的图片格式: "},
      {(in / ".png").string(), false, "不支持的图片格式: "},
      {(in / "huge.bin").string(), false, "不支持的图片格式: bin"},
      {(in / "folder.png").string(), false, "io: Is a directory (os error 21)"},
      {(in / "missing.png").string(), false, "文件不存在: " + (in / "missing.png").string()},
      {(in / "to-outside.png").string(), false, "只允许读取库内图片或已登记的外部引用: " + (in / "to-outside.png").string()},
      {(root / ".." / "outside.png").string(), false, "只允许读取库内图片或已登记的外部引用: " + (root / ".." / "outside.png").string()},
      {(fs::path(root.string() + "-other") / "sibling.png").string(), false,
       "只允许读取库内图片或已登记的外部引用: " + (fs::path(root.string() + "-other") / "sibling.png").string()},
      // The program's standard output: its status reads, its canonical form cannot be made.
      {"/proc/self/fd/1", false, "读取路径失败: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto a = app.call("read_image_data_url", args_of(c.path));
    EXPECT_EQ(a.ok, c.ok) << c.path << ": " << (a.ok ? a.json : a.error);
    EXPECT_EQ(a.ok ? a.value.as_string() : a.error, c.answer) << c.path;
  }
  EXPECT_EQ(app.call("read_image_data_url", R"({"path":null})").error,
            "invalid args `path` for command `read_image_data_url`: invalid type: null, expected a string");

  // External files: a registered store path passes its check; changed bytes,
  // a store path that is not canonical, and an unlisted file are refused.
  const fs::path ext_dir = home / "pictures";
  write_file(ext_dir / "kept.png", "kept bytes");
  write_file(ext_dir / "changed.png", "old bytes");
  write_file(ext_dir / "plain.webp", "unregistered path row");
  write_file(ext_dir / "linked.png", "linked");
  fs::create_symlink(ext_dir, home / "pictures-link");
  const std::string kept = fs::canonical(ext_dir / "kept.png").string();
  const std::string changed = fs::canonical(ext_dir / "changed.png").string();
  const std::string plain = fs::canonical(ext_dir / "plain.webp").string();
  // Left unresolved on purpose. The request resolves to pictures/linked.png, which matches no
  // stored path, so E4 is refused although its row holds exactly the text that is sent.
  const std::string via_link = (home / "pictures-link" / "linked.png").string();
  for (auto [id, path, print] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"E1", kept, sha256_hex("kept bytes")},
           {"E2", changed, sha256_hex("old bytes")},
           {"E3", plain, sha256_hex("unregistered path row")},
           {"E4", via_link, sha256_hex("linked")}}) {
    // The assets are hidden, which does not stop their files from being read.
    app.add_asset({.id = id, .name = id, .created_at = 1, .hidden = true});
    app.sql("UPDATE assets SET store_path = '" + path + "', origin_path = '" + path + "', source = 'external' WHERE id = '" +
            id + "'; INSERT INTO external_assets (asset_id, fingerprint) VALUES ('" + id + "', '" + print + "');");
    // E3 gets no path row and is still answered below: its store path and matching fingerprint are
    // enough.
    if (id != "E3") app.sql("INSERT INTO external_asset_paths (asset_id, path) VALUES ('" + id + "', '" + path + "');");
  }
  // Written after the fingerprint was stored. Old and new content are both 9 bytes long, so the
  // size alone could not show the change.
  write_file(ext_dir / "changed.png", "new bytes");
  const std::vector<Case> external = {
      {kept, true, "data:image/png;base64,a2VwdCBieXRlcw=="},
      {via_link, false, "只允许读取库内图片或已登记的外部引用: " + via_link},
      {changed, false, "外部参考图已修改，请先在本机文件浏览器的「外部引用」中确认更新"},
      {plain, true, "data:image/webp;base64,dW5yZWdpc3RlcmVkIHBhdGggcm93"},
      {(home / "outside.png").string(), false, "只允许读取库内图片或已登记的外部引用: " + (home / "outside.png").string()},
  };
  for (const auto& c : external) {
    auto a = app.call("read_image_data_url", args_of(c.path));
    EXPECT_EQ(a.ok, c.ok) << c.path << ": " << (a.ok ? a.json : a.error);
    EXPECT_EQ(a.ok ? a.value.as_string() : a.error, c.answer) << c.path;
  }

  // A library folder that has gone away: the root cannot be resolved.
  const fs::path moved = root.string() + ".moved";
  fs::rename(root, moved);
  // outside.png exists and has a supported extension, so the failure can only come from resolving
  // the root.
  auto gone = app.call("read_image_data_url", args_of(home / "outside.png"));
  // The folder returns before the answer is checked, because the app is still running on it.
  fs::rename(moved, root);
  EXPECT_EQ(gone.error, "素材库根不可用: No such file or directory (os error 2)");
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
