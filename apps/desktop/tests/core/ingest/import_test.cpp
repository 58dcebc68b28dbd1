// File import with its two duplicate checks, on real files and a real
// migrated library.
#include "core/ingest/ingest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "core/external/files.hpp"
#include "core/ingest/import_journal.hpp"
#include "core/library/analyses.hpp"
#include "core/library/asset_edit.hpp"
#include "core/library/assets.hpp"
#include "core/library/sample_presets.hpp"
#include "json/write.hpp"
#include "media/codec.hpp"
#include "media/color.hpp"
#include "media/phash.hpp"
#include "media/thumb.hpp"
#include "support/images.hpp"
#include "support/test_library.hpp"

namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;
using namespace lumenarch;
using core::ingest::import_file;
namespace lt = lumenarch::testing;
using lt::TestLibrary;
using lt::write_file;

namespace {

// The check is an EXPECT because ASSERT macros need a void function. A failed import is therefore
// reported but hands back an empty record, and the calling test runs on with it.
records::AssetRecord import_ok(TestLibrary& lib, const fs::path& p, bool near = false) {
  auto r = import_file(lib.paths(), lib.db(), p, near);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : records::AssetRecord{};
}

}  // namespace

TEST(ImportFileTest, NewPictureIsStoredMeasuredThumbnailedHashedAndColoured) {
  TestLibrary lib;
  auto src = lib.src("Sunset Field.PNG");
  write_file(src, fx::png(fx::scene(320, 200)));
  auto a = import_ok(lib, src);
  EXPECT_EQ(a.name, "Sunset Field");
  // The source ends in ".PNG", so this also pins that the extension is kept in lower case, while
  // the name keeps its capitals and its space and loses the extension.
  EXPECT_EQ(a.ext, "png");
  EXPECT_EQ(a.origin_path, src.string());
  EXPECT_EQ(a.width, 320);
  EXPECT_EQ(a.height, 200);
  EXPECT_EQ(a.duration, 0.0);
  EXPECT_EQ(a.source, "imported");
  EXPECT_EQ(a.rating, 0);
  EXPECT_EQ(a.size, static_cast<std::int64_t>(fs::file_size(src)));
  ASSERT_TRUE(a.store_path);
  EXPECT_EQ(fs::path(*a.store_path).filename(), a.id + ".png");
  // Going up three times removes the file name and two folder levels, so the picture must lie
  // exactly two folders below the images folder, as in images/2026/12/<id>.png.
  EXPECT_EQ(fs::path(*a.store_path).parent_path().parent_path().parent_path(), lib.paths().images);
  EXPECT_EQ(lt::read_file(*a.store_path), lt::read_file(src));
  ASSERT_TRUE(a.thumb_path);
  EXPECT_EQ(fs::path(*a.thumb_path), core::library::thumbnail_path(lib.paths().thumbnails, a.id));
  EXPECT_TRUE(fs::is_regular_file(*a.thumb_path));
  ASSERT_TRUE(a.phash);
  EXPECT_EQ(a.phash->size(), 16u);
  ASSERT_TRUE(a.colors);
  EXPECT_EQ(a.colors->front(), '[');
  EXPECT_EQ(a.colors->find(' '), std::string::npos);
  // The colours are kept twice: as JSON text in the asset's own row and as rows of asset_colors. A
  // change to one must keep the other in step.
  EXPECT_GT(lib.count("SELECT COUNT(*) FROM asset_colors WHERE asset_id = '" + a.id + "'"), 0);

  // The record an import returns must equal what a fresh read of the row gives, field for field.
  // The read yields a result holding an optional, hence the two tests and the two dereferences.
  auto read = core::library::get_asset(lib.db(), a.id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, a);
}

// A JPEG's hash and colours are taken without holding the whole picture;
// they must still be those of the whole decoded picture.
TEST(ImportFileTest, AJpegsHashAndColoursAreThoseOfItsWholePicture) {
  TestLibrary lib;
  auto src = lib.src("photo.jpg");
  // Neither side is a multiple of 8, the side of a JPEG block: 1203 leaves 3 over and 797 leaves
  // 5. The picture thus ends in partly filled blocks at the right and bottom, where a piecewise
  // reading could go wrong.
  write_file(src, fx::jpeg(fx::photo(1203, 797, 7), 90));
  auto a = import_ok(lib, src);
  auto whole = media::decode_file(src);
  ASSERT_TRUE(whole);
  EXPECT_EQ(a.phash, media::phash::dhash(*whole));
  // The expected colours go through the JSON writer as well, because the column holds text and the
  // comparison is character by character.
  std::string colours;
  json::Writer w(colours);
  w.write(media::color::dominant_colors(*whole));
  EXPECT_EQ(a.colors, colours);
  EXPECT_TRUE(fs::is_regular_file(*a.thumb_path));
}

TEST(ImportFileTest, SameBytesTwiceReturnTheFirstAssetAndWriteNothing) {
  TestLibrary lib;
  auto src = lib.src("a.png");
  write_file(src, fx::png(fx::scene(200, 150)));
  auto first = import_ok(lib, src);
  // Counted after the first import, so that the counts below show what the second one added, which
  // must be nothing.
  const auto images = lib.files_under("images"), thumbs = lib.files_under("thumbnails");
  auto second = import_ok(lib, src);
  // The whole record is compared, not just the id: a plain repeat must not alter the name, origin
  // or any other field of the first asset.
  EXPECT_EQ(second, first);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(lib.files_under("images"), images);
  EXPECT_EQ(lib.files_under("thumbnails"), thumbs);

  // The same bytes under another name (and extension) are the same asset too.
  auto copy = lib.src("renamed copy.jpg");
  // PNG bytes under a .jpg name: the match rests on content, so neither the name nor the extension
  // may take part in it.
  fs::copy_file(src, copy);
  EXPECT_EQ(import_ok(lib, copy).id, first.id);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
}

TEST(ImportFileTest, ACopyNamedLikeASampleGivesTheExistingAssetTheSampleMetadata) {
  TestLibrary lib;
  auto src = lib.src("plain.png");
  write_file(src, fx::png(fx::scene(120, 90)));
  auto first = import_ok(lib, src);
  // The bytes are still those of the PNG. The name alone marks the file as a sample, and its
  // number counts from 1, so preset-03 is entry 2 of the presets.
  auto sample = lib.src("preset-03.webp");
  fs::copy_file(src, sample);
  auto again = import_ok(lib, sample);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.name, core::library::builtin_presets()[2].name);
  EXPECT_EQ(again.source, "extension");
  // The duplicate branch does more than return the old asset here: name, source and origin are
  // taken over from the sample, although no new row appears.
  EXPECT_EQ(again.origin_path, sample.string());
  // Read from the table, since the returned record could carry the new name without its ever
  // having been saved.
  EXPECT_EQ(lib.scalar("SELECT name FROM assets WHERE id = '" + first.id + "'"), again.name);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses WHERE kind = 'caption' AND asset_id = '" + first.id + "'"), 1);
}

TEST(ImportFileTest, ChangedStoredFileOrExternalAssetIsNoCandidate) {
  TestLibrary lib;
  auto src = lib.src("a.png");
  write_file(src, fx::png(fx::scene(100, 80)));
  auto first = import_ok(lib, src);

  // Same size, one byte different on disk: no longer the same file.
  std::string bytes = lt::read_file(*first.store_path);
  // Flipping one bit in the middle leaves the size as it was, so a check by size alone would still
  // take the stored file for a copy of the source.
  bytes[bytes.size() / 2] ^= 0x01;
  write_file(*first.store_path, bytes);
  auto second = import_ok(lib, src);
  EXPECT_NE(second.id, first.id);

  // A file indexed outside the library never counts as a stored copy.
  lib.exec("INSERT INTO external_assets (asset_id, fingerprint) VALUES ('" + second.id + "', 'fp')");
  // Neither asset can answer now: the first one's stored file still holds the flipped bit, and the
  // second counts as external. A third row is the right result.
  auto third = import_ok(lib, src);
  EXPECT_NE(third.id, second.id);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 3);
}

TEST(ImportFileTest, ReencodedCopyIsFoundOnlyInNearDuplicateMode) {
  TestLibrary lib;
  auto big = lib.src("big.png");
  write_file(big, fx::png(fx::scene(400, 300)));
  auto original = import_ok(lib, big, true);
  // A precondition of the test: a hash that is not usable takes no part in near matching, and the
  // import below would then fail to match for the wrong reason.
  ASSERT_TRUE(original.phash && media::phash::phash_is_usable(*original.phash)) << original.phash.value_or("none");

  auto small = lib.src("small.jpg");
  // Half the width and height and a lossy format: no byte comparison can link this to the
  // original, so a match has to come from the perceptual hash.
  write_file(small, fx::jpeg(media::resize_lanczos3(fx::scene(400, 300), 200, 150), 70));
  const auto images = lib.files_under("images"), thumbs = lib.files_under("thumbnails");
  auto near = import_ok(lib, small, true);
  EXPECT_EQ(near.id, original.id);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(lib.files_under("images"), images);  // the copy and its thumbnail were removed again
  EXPECT_EQ(lib.files_under("thumbnails"), thumbs);

  // The near import above kept nothing of this file, so there is no byte copy to find, and with
  // near matching off it becomes a second asset.
  auto exact = import_ok(lib, small, false);
  EXPECT_NE(exact.id, original.id);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 2);
}

// A difference hash records how neighbouring pixels compare, and in a flat picture there is no
// difference to record. Unrelated plain pictures would share a hash, so such hashes must be left
// out of the matching.
TEST(ImportFileTest, AlmostUniformPicturesNeverMatchInNearDuplicateMode) {
  TestLibrary lib;
  auto a = lib.src("grey1.png"), b = lib.src("grey2.png");
  write_file(a, fx::png(fx::flat(64, 64, 120, 120, 120)));
  // Another width and a red value of 121 instead of 120 keep the two files from being byte copies,
  // which the exact check would join.
  write_file(b, fx::png(fx::flat(80, 64, 121, 120, 120)));
  auto first = import_ok(lib, a, true);
  auto second = import_ok(lib, b, true);
  EXPECT_NE(first.id, second.id);
}

TEST(ImportFileTest, TextFileNamedPngFailsWithTheDecodeMessageAndLeavesNothing) {
  TestLibrary lib;
  auto src = lib.src("notes.png");
  write_file(src, "just some text, not a picture\n");
  // Both modes run against the same library, which works because a failed import leaves it empty
  // for the next round. The counts after the loop cover the two together.
  for (bool near : {false, true}) {
    auto r = import_file(lib.paths(), lib.db(), src, near);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(AppError::Kind::Media));
    EXPECT_EQ(r.error().display(),
              "media: 无法解码图片 " + src.string() + ": The image format could not be determined");
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(lib.files_under("images"), 0u);
  EXPECT_EQ(lib.files_under("thumbnails"), 0u);
}

// Its origin is recorded as text: a name that is not UTF-8 would be kept
// under another name, so the import is refused and writes nothing.
TEST(ImportFileTest, ASourceWhosePathIsNotTextIsRefused) {
  TestLibrary lib;
  // The byte 0xFF occurs nowhere in valid UTF-8. The picture itself is a good one, so the refusal
  // can come from the path alone.
  const auto src = lib.src("photo-\xff.png");
  write_file(src, fx::png(fx::scene(40, 30)));
  auto r = import_file(lib.paths(), lib.db(), src, false);
  ASSERT_FALSE(r);
  // The message has to be text itself, so the bad byte is shown as the replacement character
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(r.error().display(),
            "导入的文件的路径不是 UTF-8 文本，无法记录：" + lib.src("photo-\xef\xbf\xbd.png").string());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(lib.files_under("images"), 0u);
  EXPECT_EQ(lib.files_under("thumbnails"), 0u);
}

// An import leaves no journal entry behind, whether it lands or fails.
TEST(ImportFileTest, TheJournalIsEmptyAfterEveryImport) {
  TestLibrary lib;
  const auto good = lib.src("good.png");
  write_file(good, fx::png(fx::scene(40, 30)));
  const auto bad = lib.src("bad.png");
  write_file(bad, "text");
  EXPECT_TRUE(import_file(lib.paths(), lib.db(), good, false));
  EXPECT_FALSE(import_file(lib.paths(), lib.db(), bad, false));
  const fs::path journal = lib.paths().root / core::ingest::kImportJournalFolder;
  // The folder may be absent or present but empty. The order of the tests matters, as is_empty
  // throws for a path that does not exist.
  EXPECT_TRUE(!fs::exists(journal) || fs::is_empty(journal));
}

TEST(ImportFileTest, PsdIsStoredWithoutSizeThumbnailHashOrColours) {
  TestLibrary lib;
  auto src = lib.src("layers.psd");
  write_file(src, fx::psd(300, 200));
  auto a = import_ok(lib, src);
  EXPECT_EQ(a.ext, "psd");
  // Zero stands for "not measured": the file was made 300 by 200, yet the import still succeeds
  // without knowing its size.
  EXPECT_EQ(a.width, 0);
  EXPECT_EQ(a.height, 0);
  EXPECT_FALSE(a.thumb_path);
  EXPECT_FALSE(a.phash);
  EXPECT_FALSE(a.colors);
  EXPECT_TRUE(fs::is_regular_file(*a.store_path));
  EXPECT_EQ(lib.files_under("thumbnails"), 0u);
  EXPECT_EQ(import_ok(lib, src).id, a.id);  // exact duplicates work without a decode
}

TEST(ImportFileTest, SvgServesAsItsOwnThumbnail) {
  TestLibrary lib;
  auto src = lib.src("logo.svg");
  write_file(src, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><rect width=\"10\" height=\"10\"/></svg>");
  auto a = import_ok(lib, src);
  EXPECT_EQ(a.ext, "svg");
  // Both columns name one file, so whoever removes or moves the stored file of an SVG does the
  // same to its thumbnail.
  EXPECT_EQ(a.thumb_path, a.store_path);
  // The viewBox of 10 by 10 is not taken as a pixel size; the dimensions stay 0.
  EXPECT_EQ(a.width, 0);
  EXPECT_EQ(a.height, 0);
  EXPECT_FALSE(a.phash);
  EXPECT_FALSE(a.colors);
}

TEST(ImportFileTest, FileWithoutExtensionIsStoredUnderIdAndADot) {
  TestLibrary lib;
  auto src = lib.src("noext");
  write_file(src, fx::png(fx::scene(50, 40)));
  auto a = import_ok(lib, src);
  EXPECT_EQ(a.ext, "");
  EXPECT_EQ(a.name, "noext");
  // The file name is the id, a dot and the extension. With an empty extension the dot stays, and
  // code that rebuilds the path must keep it.
  EXPECT_EQ(fs::path(*a.store_path).filename().string(), a.id + ".");
  // A measured width shows that the format was recognised from the content, as there was no
  // extension to go by.
  EXPECT_EQ(a.width, 50);
}

TEST(ImportFileTest, ParallelImportsOfDistinctFilesAllLand) {
  TestLibrary lib;
  constexpr int kThreads = 4, kEach = 5;
  std::vector<fs::path> files;
  for (int i = 0; i < kThreads * kEach; ++i) {
    files.push_back(lib.src(fmt::format("p{}{}", i, i % 2 ? ".jpg" : ".png")));
    // The width grows with the index, from 96 to 115, so no two files are byte copies and each
    // must get its own row. Odd files are JPEG and even ones PNG, which puts both formats to work
    // at the same time.
    auto img = fx::scene(96 + i, 64, static_cast<float>(i));
    write_file(files.back(), i % 2 ? fx::jpeg(img, 90) : fx::png(img));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest may be
    // captured by reference, since the threads are joined before those variables go.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread has its own stretch of five files: thread 0 takes 0 to 4, thread 3 takes 15
        // to 19. Failures are counted and checked after the joins.
        if (!import_file(lib.paths(), lib.db(), files[t * kEach + i], false)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), kThreads * kEach);
  EXPECT_EQ(lib.files_under("images"), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ImportFileTest, EightConcurrentImportsOfOneNewFileGiveOneAsset) {
  TestLibrary lib;
  constexpr int kThreads = 8, kRounds = 12;
  // A race may not show in a single try, so it is repeated, each round with a new picture that the
  // library does not hold yet.
  for (int round = 0; round < kRounds; ++round) {
    const fs::path src = lib.src(fmt::format("same{}.png", round));
    write_file(src, fx::png(fx::scene(80, 60, static_cast<float>(round))));
    // Holds the threads back until the eighth has arrived, so that they look for duplicates at
    // about the same time. A latch cannot be reset, hence a new one each round.
    std::latch start(kThreads);
    // Sized before the threads start and written at one index per thread, so no lock is needed.
    std::vector<std::string> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto r = import_file(lib.paths(), lib.db(), src, false);
        // An error text can never equal an id, so a failed import shows up in the comparison below
        // together with its reason.
        ids[t] = r ? r->id : "failed: " + r.error().display();
      });
    }
    for (auto& th : threads) th.join();
    // The same answer a later import of the file gets.
    const std::string later = import_ok(lib, src).id;
    for (const std::string& id : ids) EXPECT_EQ(id, later) << "round " << round;
    // One asset per round: after round 3, the fourth, there are 4 rows, 4 pictures and 4
    // thumbnails. An import that lost the race must leave neither a row nor a file.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), round + 1) << "round " << round;
    EXPECT_EQ(lib.files_under("images"), static_cast<std::size_t>(round + 1)) << "round " << round;
    EXPECT_EQ(lib.files_under("thumbnails"), static_cast<std::size_t>(round + 1)) << "round " << round;
  }
}

TEST(ImportFileTest, SampleFilesGetTheirMetadataOnce) {
  TestLibrary lib;
  auto src = lib.src("preset-12.png");
  write_file(src, fx::png(fx::scene(160, 120)));
  auto a = import_ok(lib, src);
  // Sample numbers start at 1, so preset-12 is entry 11.
  const auto& row = core::library::builtin_presets()[11];
  EXPECT_EQ(a.name, "月下荔影");
  EXPECT_EQ(a.source, "lumenarch-cloud");
  EXPECT_EQ(a.generation_session_id, std::string(*row.session));
  // A caption put in by hand with an empty payload, to see that importing the sample again neither
  // adds to the captions nor repeats the generation_meta row.
  lib.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('c1', '" + a.id +
           "', 'caption', '{}', 1)");
  auto again = import_ok(lib, src);
  EXPECT_EQ(again.id, a.id);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses WHERE kind = 'generation_meta'"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses WHERE kind = 'caption'"), 1);  // captions untouched
  EXPECT_EQ(lib.scalar("SELECT provider FROM analyses WHERE kind = 'generation_meta'"), "lumenarch-cloud");
}

// The thumbnail of a JPEG comes from a reduced decode; the perceptual hash
// and the colours must still come from the whole picture, as they always did.
TEST(ImportFileTest, HashAndColoursComeFromTheWholePictureWhateverTheThumbnail) {
  TestLibrary lib;
  struct Fixture {
    const char* name;
    std::string bytes;
  };
  // A colour JPEG, a JPEG with a single channel and a PNG, so that the reduced decode is tried
  // with both kinds of JPEG and compared with a format of another kind.
  const Fixture fixtures[] = {
      {"photo.jpg", fx::jpeg(fx::photo(2400, 1800, 2), 90)},
      {"grey.jpg", fx::jpeg(media::to_luma8(fx::photo(1300, 900, 4)), 85)},
      {"scene.png", fx::png(fx::scene(1200, 700, 0.4f))},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    const fs::path src = lib.src(f.name);
    write_file(src, f.bytes);
    auto whole = media::decode_file(src);
    ASSERT_TRUE(whole);
    const auto a = import_ok(lib, src);
    EXPECT_EQ(a.phash, media::phash::dhash(*whole));
    std::string colours;
    json::Writer w(colours);
    w.write(media::color::dominant_colors(*whole));
    EXPECT_EQ(a.colors, colours);
    ASSERT_TRUE(a.thumb_path);
    auto t = media::decode_file(*a.thumb_path);
    ASSERT_TRUE(t);
    // The expected size is worked out from the full dimensions. A thumbnail sized from the reduced
    // picture could be off by a pixel through rounding twice.
    const auto size = media::thumb::thumbnail_size(whole->width, whole->height);
    EXPECT_EQ(t->width, size.width);
    EXPECT_EQ(t->height, size.height);
  }
}

namespace {

// Pictures of one size in bytes (uncompressed BMP), told apart by a seed.
std::string bmp_of(int seed) { return fx::bmp(fx::photo(64, 48, seed)); }

// The fields follow the course of a case: store one picture, perhaps drop the digest table or
// rewrite the stored file, then import another and see which asset answers.
struct DuplicateCase {
  const char* name;
  int stored;                 // seed of the picture stored first
  std::optional<int> rewrite; // the stored file is rewritten in place to this seed
  bool drop_digests;          // a database without the digest table
  int imported;               // seed of the picture imported next
  bool same;                  // answers the stored asset
};

void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << lt::case_label(c.name); }

class ExactDuplicate : public ::testing::TestWithParam<DuplicateCase> {};

// The answers of the byte comparison, whatever the digests say.
TEST_P(ExactDuplicate, AnswersAsTheByteComparisonDoes) {
  const DuplicateCase& c = GetParam();
  TestLibrary lib;
  write_file(lib.src("stored.bmp"), bmp_of(c.stored));
  const auto first = import_ok(lib, lib.src("stored.bmp"));
  ASSERT_TRUE(first.store_path);
  if (c.drop_digests) { ASSERT_TRUE(lib.db().lock()->execute_batch("DROP TABLE lumenarch_aux_file_digests")); }
  // The file is overwritten behind the library's back and, being an uncompressed BMP of the same
  // dimensions, keeps its size. A digest taken earlier is now out of date: with 1 rewritten to 3,
  // importing 1 must not match, and with 1 rewritten to 2, importing 2 must.
  if (c.rewrite) write_file(*first.store_path, bmp_of(*c.rewrite));

  write_file(lib.src("next.bmp"), bmp_of(c.imported));
  const auto next = import_ok(lib, lib.src("next.bmp"));
  EXPECT_EQ(next.id == first.id, c.same);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), c.same ? 1 : 2);
  // Without the table there are no digests to look up; these cases end with the answers above.
  if (c.drop_digests) return;
  // Every kept digest is the digest of its file as it is now.
  for (const auto& a : {first, next}) {
    // If the import matched, both records are the same asset and it is looked at twice. If not, a
    // first asset whose file was rewritten must by now have a refreshed digest.
    const std::string kept =
        lib.scalar("SELECT digest FROM lumenarch_aux_file_digests WHERE asset_id = '" + a.id + "'");
    auto now = core::external::file_fingerprint(*a.store_path);
    ASSERT_TRUE(now);
    EXPECT_EQ(kept, *now) << a.id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Digests, ExactDuplicate,
    ::testing::Values(DuplicateCase{"identical bytes", 1, std::nullopt, false, 1, true},
                      DuplicateCase{"same size, other bytes", 1, std::nullopt, false, 2, false},
                      DuplicateCase{"stored file changed to other bytes", 1, 3, false, 1, false},
                      DuplicateCase{"stored file changed to the new bytes", 1, 2, false, 2, true},
                      DuplicateCase{"no digest table, identical bytes", 1, std::nullopt, true, 1, true},
                      DuplicateCase{"no digest table, other bytes", 1, std::nullopt, true, 2, false}));

}  // namespace

TEST(ImportFileTest, DigestsGoWithTheirAssetAndTheFirstStoredCopyAnswers) {
  TestLibrary lib;
  write_file(lib.src("a.bmp"), bmp_of(5));
  // Two stored copies of one picture (results are filed without a duplicate test).
  auto one = core::ingest::ingest_generated_image(lib.paths(), lib.db(), lib.src("a.bmp"), std::nullopt, "generated");
  auto two = core::ingest::ingest_generated_image(lib.paths(), lib.db(), lib.src("a.bmp"), std::nullopt, "generated");
  ASSERT_TRUE(one && two);
  // Both copies match byte for byte, so this fixes which one answers: the one stored first.
  EXPECT_EQ(import_ok(lib, lib.src("a.bmp")).id, one->id);
  const std::string kept_of = "SELECT COUNT(*) FROM lumenarch_aux_file_digests WHERE asset_id = '";
  EXPECT_EQ(lib.count(kept_of + one->id + "'"), 1);

  ASSERT_TRUE(core::library::delete_asset_record(lib.db(), lib.paths().root, one->id));
  EXPECT_EQ(lib.count(kept_of + one->id + "'"), 0);
  // The second copy has its own file, which deleting the first must not touch, so it takes over as
  // the answer.
  EXPECT_EQ(import_ok(lib, lib.src("a.bmp")).id, two->id);
  EXPECT_EQ(lib.count(kept_of + two->id + "'"), 1);
  // The paths are changed by plain SQL, without a library call, and the digests must go all the
  // same: a digest describes the file at the old path and says nothing about the new one.
  ASSERT_TRUE(lib.db().lock()->execute_batch("UPDATE assets SET store_path = store_path || '.moved'"));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM lumenarch_aux_file_digests"), 0);
}
