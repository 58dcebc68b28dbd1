// Fetched picture bytes and generated results entering the library.
#include <gtest/gtest.h>

#include "core/ingest/ingest.hpp"
#include "support/images.hpp"
#include "support/test_library.hpp"

namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;
using namespace lumenarch;
namespace lt = lumenarch::testing;
using core::ingest::import_fetched_media;

namespace {

// Sends fetched picture bytes and a rendered file into a test library, then compares the returned
// record with the stored rows and files. Fetched bytes are checked for size, kind, decoding and
// dimensions, and a refusal must leave no row, stored file or upload folder behind. The same bytes
// fetched again lead to the existing asset, which takes the new address, whereas a generated file
// becomes a new asset each time it is ingested. The helper below copies a string byte for byte,
// zero bytes included.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The fixed last argument becomes the source of the record. The address has a default, so a test
// that wants none has to pass an empty string.
Result<records::AssetRecord> fetch(lt::TestLibrary& lib, const std::string& data, std::string_view url = "https://img.example.com/a",
                                   std::optional<std::string> hint = std::nullopt,
                                   std::optional<std::string> type = std::nullopt) {
  auto b = bytes(data);
  return import_fetched_media(lib.paths(), lib.db(), b, url, hint, type, "extension");
}

// Points TMPDIR at a folder of this test's own while it lives, so upload
// folders of other tests running at the same time are not counted.
struct PrivateTmpdir {
  lt::TempDir dir;
  // Must stay below dir: members are built in the order of their declaration, and this one reads
  // the path of dir.
  lt::ScopedEnv tmpdir{"TMPDIR", dir.path().c_str()};
};

// On POSIX systems temp_directory_path consults TMPDIR, so under a PrivateTmpdir only folders made
// inside it are counted.
std::size_t upload_folders() {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("lumenarch-upload-")) ++n;
  }
  return n;
}

}  // namespace

TEST(FetchedMediaTest, RefusalsCarryTheirMessagesAndLeaveNoTrace) {
  // Declared first so that TMPDIR is already set when the library is built, and the folder
  // outlives the objects below.
  PrivateTmpdir private_tmp;
  lt::TestLibrary lib;
  lt::TempDir tmp;
  const std::string png = fx::png(fx::scene(40, 30));
  // Forty bytes hold the 8-byte signature and the 25-byte header chunk of a PNG and break off in
  // the next chunk. The data is still recognised as PNG and fails only when decoded.
  std::string corrupt_png = png.substr(0, 40);
  const std::string tiff = fx::tiff(fx::scene(8, 8), tmp.path() / "t.tif");
  // One pixel high, so the side length alone causes the refusal and not the number of pixels.
  const std::string wide = fx::png(fx::flat(32769, 1, 10, 20, 30));
  struct Case {
    std::string data;
    // The declared type matters for SVG: it is matched without regard to case, outer blanks or
    // parameters, and selects the SVG messages. SVG markup without that type is refused as
    // unsupported, and declaring "image/png" does not help plain text.
    std::optional<std::string> type;
    std::string message;
  } cases[] = {
      {"", std::nullopt, "extension uploaded an empty image"},
      {std::string(52428801, 'x'), std::nullopt, "extension upload exceeds 50 MiB limit"},
      {std::string("<svg \xff\xfe>"), "image/svg+xml", "browser returned invalid SVG bytes"},
      {"<html>no picture</html>", " Image/SVG+XML ; charset=utf-8", "browser response says SVG but contains no SVG"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt, "browser returned content that is not a supported image"},
      {"hello world, plain text", "image/png", "browser returned content that is not a supported image"},
      {tiff, "image/tiff", "browser returned unsupported image format: Tiff"},
      {std::string("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0", 14) + std::string(64, '\0'), std::nullopt,
       "browser returned unsupported image format: Ico"},
      {corrupt_png, std::nullopt, ""},  // message of the decoder, checked by prefix below
      {wide, std::nullopt, "browser image dimensions too large: 32769x1"},
  };
  const std::size_t folders_before = upload_folders();
  for (const auto& c : cases) {
    // Every case gets the hint "x.png", so a picture name cannot rescue the content; the TIFF is
    // still reported as Tiff.
    auto r = fetch(lib, c.data, "https://img.example.com/a", "x.png", c.type);
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(r.error().is(AppError::Kind::Media));
    if (c.message.empty()) {
      EXPECT_TRUE(r.error().display().starts_with("media: browser returned undecodable image: ")) << r.error().display();
    } else {
      EXPECT_EQ(r.error().display(), "media: " + c.message);
    }
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(lib.files_under("images"), 0u);
  EXPECT_EQ(upload_folders(), folders_before);
}

TEST(FetchedMediaTest, FiftyMebibytesExactlyPassTheSizeCheck) {
  lt::TestLibrary lib;
  // 50 * 1024 * 1024 is 52428800. The bytes are no picture, so the complaint about their content
  // shows that the size check let them pass; one byte more gives the size message in the table
  // above.
  auto r = fetch(lib, std::string(52428800, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "media: browser returned content that is not a supported image");
}

TEST(FetchedMediaTest, PixelCountAboveTheLimitIsRefused) {
  lt::TestLibrary lib;
  // 10001 x 10000 grey pixels compress to almost nothing.
  lumenarch::media::Image img(10001, 10000, lumenarch::media::PixelLayout::Gray);
  auto r = fetch(lib, fx::png(img));
  ASSERT_FALSE(r);
  // 10001 * 10000 is 100010000 pixels. Both sides are far shorter than the 32769 refused for its
  // width, so it is the area that counts here.
  EXPECT_EQ(r.error().display(), "media: browser image dimensions too large: 10001x10000");
}

// The extension follows the content, so "photo.bin" holding WebP is stored as webp. The stem comes
// from the hint once forbidden characters and blanks are removed; when nothing is left, or there
// is no hint, it becomes "extension-image".
TEST(FetchedMediaTest, StemsAndExtensionsComeFromHintAndContent) {
  lt::TestLibrary lib;
  struct Case {
    std::string data;
    std::optional<std::string> hint;
    std::optional<std::string> type;
    std::string name;
    std::string ext;
  } cases[] = {
      {fx::webp(fx::scene(30, 20, 1)), "photo.bin", "image/webp; q=0.9", "photo", "webp"},
      {fx::png(fx::scene(30, 20, 2)), "a:b*c.png", std::nullopt, "abc", "png"},
      {fx::jpeg(fx::scene(30, 20, 3), 90), "<>:\"|?*.jpg", std::nullopt, "extension-image", "jpg"},
      {fx::bmp(fx::scene(30, 20, 4)), "   .bmp", std::nullopt, "extension-image", "bmp"},
      {fx::png(fx::scene(30, 20, 5)), std::nullopt, std::nullopt, "extension-image", "png"},
      // The hint is read as a path: its last real component counts.
      {fx::png(fx::scene(30, 20, 6)), ".", std::nullopt, "extension-image", "png"},
      {fx::png(fx::scene(30, 20, 7)), "shots/..", std::nullopt, "extension-image", "png"},
      {fx::png(fx::scene(30, 20, 8)), "shots/cat.png/./", std::nullopt, "cat", "png"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"><circle r=\"4\"/></svg>", "icon", "IMAGE/SVG+XML", "icon", "svg"},
  };
  for (const auto& c : cases) {
    auto r = fetch(lib, c.data, "", c.hint, c.type);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->ext, c.ext);
    EXPECT_EQ(r->source, "extension");
    EXPECT_FALSE(r->origin_path);  // the temporary file is not an origin
    EXPECT_EQ(lib.scalar("SELECT origin_path FROM assets WHERE id = '" + r->id + "'"), "NULL");
  }
}

TEST(FetchedMediaTest, SameFetchTwiceReusesTheAssetAndTakesTheNewAddress) {
  lt::TestLibrary lib;
  const std::string data = fx::png(fx::scene(120, 90));
  auto first = fetch(lib, data, "https://a.example/1.png", "one.png");
  ASSERT_TRUE(first) << first.error().display();
  // Address and hint both differ from the first fetch, so only the picture itself can lead back to
  // the asset.
  auto second = fetch(lib, data, "https://b.example/2.png", "two.png");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->source_url, "https://b.example/2.png");
  EXPECT_EQ(lib.scalar("SELECT source_url FROM assets WHERE id = '" + first->id + "'"), "https://b.example/2.png");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);

  // Without an address the exact check decides, and the address stays empty text.
  auto third = fetch(lib, data, "", "three.png");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, first->id);
  // The address of the second fetch is overwritten, not kept, when the third brings none.
  EXPECT_EQ(lib.scalar("SELECT source_url FROM assets WHERE id = '" + first->id + "'"), "");
}

// A picture too plain for a usable hash is still one asset: the same bytes
// fetched again are found by their content.
TEST(FetchedMediaTest, PlainPictureFetchedAgainIsFoundByItsBytes) {
  PrivateTmpdir tmp;
  lt::TestLibrary lib;
  const std::string data = fx::png(fx::flat(64, 64, 200, 200, 200));
  auto first = fetch(lib, data, "https://a.example/plain.png");
  ASSERT_TRUE(first) << first.error().display();
  for (const char* again : {"https://b.example/plain.png", "https://c.example/plain.png"}) {
    auto next = fetch(lib, data, again);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(next->id, first->id) << again;
    EXPECT_EQ(next->source_url, again);
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
  // The copies made while deciding are gone from the store.
  std::size_t stored = 0;
  // Counts only .png files, the format of the fetched data, so files of other formats under the
  // same folder do not disturb the number.
  for (auto& e : fs::recursive_directory_iterator(lib.paths().images))
    if (e.is_regular_file() && e.path().extension() == ".png") ++stored;
  EXPECT_EQ(stored, 1u);
}

TEST(FetchedMediaTest, SanitizedStemDropsForbiddenCharactersAndKeepsEightyCharacters) {
  using core::ingest::sanitize_file_stem;
  EXPECT_EQ(sanitize_file_stem("a:b*c"), "abc");
  EXPECT_EQ(sanitize_file_stem("\"*/:<>?\\|"), "");
  const std::string long_cn = [] { std::string s; for (int i = 0; i < 100; ++i) s += "图"; return s; }();
  // The limit counts characters, not bytes: 图 takes three bytes in UTF-8, so 80 of them are 240
  // bytes. The leading "?" is dropped before counting and does not use up one of the 80.
  EXPECT_EQ(sanitize_file_stem("?" + long_cn), long_cn.substr(0, 80 * 3));
}

TEST(GeneratedMediaTest, EveryResultIsItsOwnAssetWithoutHash) {
  lt::TestLibrary lib;
  auto file = lib.src("render.png");
  lt::write_file(file, fx::png(fx::scene(200, 100)));
  std::optional<std::string> session = "sess-1";
  auto a = core::ingest::ingest_generated_image(lib.paths(), lib.db(), file, session, "openai");
  // Same file, different source and no session: nothing is matched against the first result, so a
  // second asset must appear.
  auto b = core::ingest::ingest_generated_image(lib.paths(), lib.db(), file, std::nullopt, "layer-edit");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->name, "render");
  EXPECT_EQ(a->source, "openai");
  EXPECT_EQ(a->generation_session_id, "sess-1");
  EXPECT_FALSE(b->generation_session_id);
  // Only the hash is left out; colours and thumbnail are still made.
  EXPECT_FALSE(a->phash);
  EXPECT_TRUE(a->colors);
  EXPECT_TRUE(a->thumb_path && fs::is_regular_file(*a->thumb_path));
  // The recorded file time equals the creation time of the asset.
  EXPECT_EQ(a->file_mtime, a->created_at);
  // Unlike fetched bytes, a generated result keeps its source path as origin, and the source file
  // stays where it was.
  EXPECT_EQ(a->origin_path, file.string());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE phash IS NULL"), 2);
  EXPECT_GT(lib.count("SELECT COUNT(*) FROM asset_colors WHERE asset_id = '" + a->id + "'"), 0);
}
