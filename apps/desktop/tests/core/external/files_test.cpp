// External files on a real migrated library with real pictures: the format
// check, fingerprints, previews, reference resolution, and the index,
// references, update and copy operations with their messages, and the
// stamps that spare a listing its reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/fs.hpp"
#include "core/external/assets.hpp"
#include "core/external/files.hpp"
#include "db/write_gate.hpp"
#include "support/images.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::external {
namespace {

namespace stdfs = std::filesystem;
namespace fx = lumenarch::testing::images;
using testing::error_text;
using testing::TestLibrary;
using testing::write_file;

TEST(ExternalFormat, ChecksTheCanonicalFileAndItsExtension) {
  testing::TempDir dir;
  write_file(dir / "PHOTO.JPG", "x");
  write_file(dir / "a.WebP", "x");
  write_file(dir / "a.tiff", "x");
  write_file(dir / "noext", "x");
  write_file(dir / "data.bin", "x");
  // A folder with a picture's extension: it exists, yet gets the unsupported message and not the
  // unavailable one that missing.png gets.
  stdfs::create_directory(dir / "folder.png");
  stdfs::create_symlink(dir / "data.bin", dir / "link.png");
  stdfs::create_symlink(dir / "PHOTO.JPG", dir / "link.bin");
  struct Case {
    const char* name;
    std::string expect;  // "" = passes
  } cases[] = {
      {"PHOTO.JPG", ""},        {"a.WebP", ""},         {"a.tiff", std::string(kUnsupported)},
      {"noext", std::string(kUnsupported)}, {"folder.png", std::string(kUnsupported)},
      {"link.png", std::string(kUnsupported)}, {"link.bin", ""}, {"missing.png", std::string(kUnavailable)},
  };
  for (const auto& c : cases) {
    auto r = check_external_image(dir / c.name);
    if (c.expect.empty()) {
      // The assertion has to stop the test here, because the next line dereferences the result.
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_FALSE(stdfs::is_symlink(*r)) << c.name;
    } else {
      EXPECT_EQ(error_text(r), c.expect) << c.name;
    }
  }
  // The caller gets the target's canonical path, so later steps work with the real file and not
  // with the link's name.
  EXPECT_EQ(*check_external_image(dir / "link.bin"), stdfs::canonical(dir / "PHOTO.JPG"));
}

TEST(ExternalFingerprint, Sha256OfTheWholeContent) {
  testing::TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "abc", "abc");
  // The digest of no bytes at all is a valid fingerprint, so an empty file succeeds and must stay
  // distinct from a file that cannot be read.
  EXPECT_EQ(*file_fingerprint(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*file_fingerprint(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string big(300000, 'q');
  write_file(dir / "big", big);
  // Two names with the same 300000 bytes: equal fingerprints show that the path plays no part in
  // them.
  write_file(dir / "big2", big);
  EXPECT_EQ(*file_fingerprint(dir / "big"), *file_fingerprint(dir / "big2"));
  // A missing file must be an Io error. Hashing nothing instead would yield the empty file's
  // digest and look like a real fingerprint.
  EXPECT_TRUE(file_fingerprint(dir / "nope").error().is(AppError::Kind::Io));
}

// A library and a second temporary directory beside it, so that the pictures made by pic lie
// outside the library's root. Each test builds its own, so no rows or files carry over from one
// test to the next.
struct Outside {
  TestLibrary lib;
  testing::TempDir dir;
  // Writes a PNG under dir and returns its path, creating parent folders so that a name like
  // "shots/a.PNG" works. A different phase gives a different picture at the same dimensions, which
  // is how the tests change content without changing width and height. Calling it again with the
  // same name overwrites the file.
  stdfs::path pic(const std::string& name, float phase = 0, std::uint32_t w = 640, std::uint32_t h = 400) {
    stdfs::path p = dir / name;
    stdfs::create_directories(p.parent_path());
    write_file(p, fx::png(fx::scene(w, h, phase)));
    return p;
  }
};

// The preview's file name depends on the source's path, size and write time. While they stay the
// same the existing file is returned, and a change in one of them leads to another name.
TEST(ExternalPreview, MadeOncePerPathSizeAndTime) {
  Outside o;
  stdfs::path p = o.pic("a.png");
  auto first = external_preview(o.lib.paths().root, p);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(stdfs::path(*first).parent_path() == o.lib.paths().root / "external-previews");
  // The name has a fixed 68 characters, 64 and then 4, where the source's own name "a.png" has 5.
  EXPECT_EQ(stdfs::path(*first).filename().string().size(), 64u + 4u);
  // The write time is noted because an equal path alone would not tell reuse from a second write
  // to the same file.
  auto made = stdfs::last_write_time(*first);
  auto again = external_preview(o.lib.paths().root, p);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(stdfs::last_write_time(*first), made);  // served from the file

  // Only the time changes here, with path and bytes as before. It moves backwards, so the preview
  // has to depend on the time being different and not on it being newer.
  stdfs::last_write_time(p, stdfs::last_write_time(p) - std::chrono::hours(1));
  auto moved = external_preview(o.lib.paths().root, p);
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, *first);
  EXPECT_TRUE(stdfs::exists(*first));  // the older preview stays

  // bad.png passes on its extension and fails only when decoded, which gives a Media error. The
  // absent x.txt is reported as unavailable although .txt is not supported either, so existence is
  // judged before the format.
  write_file(o.dir / "bad.png", "not a picture");
  auto bad = external_preview(o.lib.paths().root, o.dir / "bad.png");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(AppError::Kind::Media)) << bad.error().display();
  EXPECT_EQ(error_text(external_preview(o.lib.paths().root, o.dir / "x.txt")), kUnavailable);
}

TEST(ExternalIndex, RegistersOnceAndRefusesChangedContent) {
  Outside o;
  // The upper-case extension and the subfolder are on purpose: the row must hold the name "a"
  // without its folder, and the extension in lower case as "png".
  stdfs::path p = o.pic("shots/a.PNG");
  stdfs::create_symlink(p, o.dir / "via-link.png");

  auto a = index_external(o.lib.paths(), o.lib.db(), p);
  ASSERT_TRUE(a) << a.error().display();
  // Expected paths are canonical because the row stores the resolved path, and the temporary
  // directory may itself be reached through a link.
  std::string canon = stdfs::canonical(p).string();
  EXPECT_EQ(a->store_path, canon);
  EXPECT_EQ(a->origin_path, canon);
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(a->ext, "png");
  EXPECT_EQ(a->source, "external");
  EXPECT_TRUE(a->library_hidden);
  EXPECT_EQ(a->width, 640);
  EXPECT_EQ(a->height, 400);
  EXPECT_EQ(a->size, static_cast<std::int64_t>(stdfs::file_size(p)));
  // Indexing reads the dimensions and makes a thumbnail, but leaves phash empty. Code that uses
  // the row must cope with that.
  EXPECT_FALSE(a->phash);
  ASSERT_TRUE(a->thumb_path);
  EXPECT_TRUE(stdfs::exists(*a->thumb_path));

  // The same file, directly or through a link: the same asset, nothing new.
  for (stdfs::path again : {p, o.dir / "via-link.png"}) {
    auto b = index_external(o.lib.paths(), o.lib.db(), again);
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(b->id, a->id);
  }
  // Three calls have left one asset and one path. The link has no path row of its own, since it is
  // resolved before the lookup.
  EXPECT_EQ(o.lib.count("SELECT count(*) FROM assets"), 1);
  EXPECT_EQ(o.lib.count("SELECT count(*) FROM external_asset_paths"), 1);

  // Hidden whatever un-hides it.
  o.lib.exec("UPDATE assets SET library_hidden = 0");
  // The update above is plain SQL that goes round the external functions, and the flag still reads
  // back as 1. The rule is therefore kept in the database and does not rely on callers.
  EXPECT_EQ(o.lib.count("SELECT library_hidden FROM assets"), 1);

  // Same path and same 640x400, but phase 2.5 makes other bytes. Both ways of using the reference,
  // indexing it again and resolving its path, must refuse until the change is accepted, each with
  // its own message.
  write_file(p, fx::png(fx::scene(640, 400, 2.5f)));
  EXPECT_EQ(error_text(index_external(o.lib.paths(), o.lib.db(), p)),
            "原图片内容已变化，请在「外部引用」中确认更新后再使用");
  EXPECT_EQ(error_text(resolve_reference_paths({canon}, o.lib.db())), kChangedSinceIndexed);

  // Accepting the change drops the analyses of the old picture.
  o.lib.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('an1', '" + a->id +
             "', 'caption', '{}', 1)");
  // The last argument accepts content that differs from the recorded fingerprint. The asset keeps
  // its id, so existing uses stay valid, and afterwards indexing and resolving work again, as the
  // checks below show.
  auto accepted = update_external(o.lib.paths(), o.lib.db(), a->id, p, true);
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(o.lib.count("SELECT count(*) FROM analyses"), 0);
  EXPECT_EQ(index_external(o.lib.paths(), o.lib.db(), p)->id, a->id);
  EXPECT_EQ(*resolve_reference_paths({canon}, o.lib.db()), std::vector<std::string>{canon});
}

TEST(ExternalIndex, RefusalsTable) {
  Outside o;
  // A valid picture with a supported extension, so its place under the images folder is the only
  // ground for refusing it.
  stdfs::path inside = o.lib.paths().images / "2026/01/x.png";
  stdfs::create_directories(inside.parent_path());
  write_file(inside, fx::png(fx::scene(20, 20)));
  // The text starts with the PNG signature and goes on with junk, so the extension and the first
  // bytes look right and the failure comes from reading the picture itself.
  write_file(o.dir / "broken.png", "\x89PNG\r\n\x1a\n garbage");
  write_file(o.dir / "a.txt", "text");
  struct Case {
    stdfs::path path;
    std::string expect;
  } cases[] = {
      {inside, "这是库内文件，请从素材库引用"},
      {o.dir / "gone.png", std::string(kUnavailable)},
      {o.dir / "a.txt", std::string(kUnsupported)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(index_external(o.lib.paths(), o.lib.db(), c.path)), c.expect);
  // Only the start of the message is fixed. What follows the colon is the reason and is left open.
  std::string broken = error_text(index_external(o.lib.paths(), o.lib.db(), o.dir / "broken.png"));
  EXPECT_TRUE(broken.starts_with("无法读取图片：")) << broken;
  // Four refused calls, three from the table and the broken picture, and still no asset row: a
  // refusal must not leave a half-made reference behind.
  EXPECT_EQ(o.lib.count("SELECT count(*) FROM assets"), 0);
}

TEST(ExternalUpdate, RelocationKeepsEveryPathAndGuardsOwnership) {
  Outside o;
  stdfs::path p = o.pic("a.png");
  stdfs::path other = o.pic("b.png", 4.0f);
  auto a = index_external(o.lib.paths(), o.lib.db(), p);
  auto b = index_external(o.lib.paths(), o.lib.db(), other);
  ASSERT_TRUE(a && b);

  // The copy has the same bytes as the original, so the asset can be moved to it without accepting
  // new content.
  stdfs::path copy = o.dir / "moved/a-copy.png";
  stdfs::create_directories(copy.parent_path());
  stdfs::copy_file(p, copy);
  auto moved = update_external(o.lib.paths(), o.lib.db(), a->id, copy, false);
  ASSERT_TRUE(moved) << moved.error().display();
  std::string copy_text = stdfs::canonical(copy).string();
  EXPECT_EQ(moved->store_path, copy_text);
  // The name comes from the first indexing and is not taken from the new file, which would have
  // made it "a-copy".
  EXPECT_EQ(moved->name, "a");
  // Relocation adds a path row and keeps the old one. Without the old row, a stored reference to
  // the former place could no longer be led to the current file.
  EXPECT_EQ(o.lib.count("SELECT count(*) FROM external_asset_paths WHERE asset_id='" + a->id + "'"), 2);
  // The old path now reads the current one.
  EXPECT_EQ(*resolve_reference_paths({stdfs::canonical(p).string(), "/not/registered.png"}, o.lib.db()),
            (std::vector<std::string>{copy_text, "/not/registered.png"}));

  // This path fails on two counts, as its content differs and it belongs to b. With false as the
  // last argument the content message is given, and only when the content is accepted does the
  // ownership message appear.
  EXPECT_EQ(error_text(update_external(o.lib.paths(), o.lib.db(), a->id, other, false)),
            "图片内容与原引用不同，请选择原图片；修改后的图片需使用「更新引用」");
  // Another asset's path, even with accepted content.
  EXPECT_EQ(error_text(update_external(o.lib.paths(), o.lib.db(), a->id, other, true)), "该路径已用于其他素材引用");
  // The bytes equal those of the original, so the content check has nothing to object to and the
  // location inside the library alone causes the refusal.
  stdfs::path img = o.lib.paths().images / "x.png";
  stdfs::copy_file(p, img);
  EXPECT_EQ(error_text(update_external(o.lib.paths(), o.lib.db(), a->id, img, false)), "重新定位请选择库外原图片");
  // The asset exists but is not an external one. The update looks for an external row, finds none
  // and returns the database error, so a caller cannot turn an ordinary asset into a reference
  // this way.
  o.lib.add_asset("plain");
  auto not_external = update_external(o.lib.paths(), o.lib.db(), "plain", copy, true);
  ASSERT_FALSE(not_external);
  EXPECT_EQ(not_external.error().display(), "db: Query returned no rows");
}

TEST(ExternalCopy, TurnsTheReferenceIntoALibraryAsset) {
  Outside o;
  stdfs::path p = o.pic("a.png");
  // The original bytes are compared twice below, with the copy in the library and with the outside
  // file, which copying must only read.
  std::string before = testing::read_file(p);
  auto a = index_external(o.lib.paths(), o.lib.db(), p);
  ASSERT_TRUE(a);
  // The listing is made per project, so the asset has to be a member before it can appear.
  o.lib.add_project("p1");
  o.lib.add_member("p1", a->id);
  // An external asset without extension is copied as png.
  o.lib.exec("UPDATE assets SET ext = NULL WHERE id = '" + a->id + "'");

  auto refs = list_references(o.lib.db(), "p1");
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].status, "available");

  // Copying converts the asset in place: the row keeps its id, store_path moves to a file below
  // the images folder, and source changes from "external" to "imported". Members and other rows
  // that hold the id therefore need no update.
  auto c = copy_into_library(o.lib.paths(), o.lib.db(), a->id);
  ASSERT_TRUE(c) << c.error().display();
  // The flag that could not be cleared on an external asset is off once the source is "imported".
  EXPECT_FALSE(c->library_hidden);
  EXPECT_EQ(c->source, "imported");
  ASSERT_TRUE(c->store_path);
  EXPECT_TRUE(base::fs::is_inside(*c->store_path, o.lib.paths().images));
  // The file is named after the asset's id and not after "a.png", and ".png" fills in for the
  // extension set to NULL above.
  EXPECT_EQ(stdfs::path(*c->store_path).filename(), a->id + ".png");
  EXPECT_EQ(testing::read_file(*c->store_path), before);
  EXPECT_TRUE(stdfs::exists(*c->thumb_path));
  EXPECT_EQ(testing::read_file(p), before);  // the outside file is untouched
  // origin_path still names the outside file, while store_path has moved on to the copy.
  EXPECT_EQ(c->origin_path, stdfs::canonical(p).string());

  // The membership is still there, but the asset is no longer an external reference, so the
  // project's list is empty.
  EXPECT_TRUE(list_references(o.lib.db(), "p1")->empty());
  // The whole record is compared, so a repeated call may not change a single field that the
  // comparison covers.
  EXPECT_EQ(*copy_into_library(o.lib.paths(), o.lib.db(), a->id), *c);  // again: unchanged
  // Indexing the old outside path finds the copied asset while the content still matches, instead
  // of creating a second one.
  EXPECT_EQ(index_external(o.lib.paths(), o.lib.db(), p)->id, a->id);
  // The old path resolves to the copy, even after the outside file changed.
  write_file(p, fx::png(fx::scene(640, 400, 3.0f)));
  EXPECT_EQ(*resolve_reference_paths({stdfs::canonical(p).string()}, o.lib.db()),
            std::vector<std::string>{*c->store_path});
  // The library copy and the outside file now differ, so the path can neither stand for the old
  // asset nor be registered as a new one. The message differs from the one for a reference that
  // was never copied.
  EXPECT_EQ(error_text(index_external(o.lib.paths(), o.lib.db(), p)),
            "此路径已有转存素材，但原图片已变化；请通过导入创建新素材，或将新图片另存后引用");
  EXPECT_EQ(error_text(copy_into_library(o.lib.paths(), o.lib.db(), "nope")), "素材不存在");
}

TEST(ExternalCopy, ChangedOrMissingFilesAndAClosedGate) {
  Outside o;
  stdfs::path p = o.pic("a.png");
  stdfs::path q = o.pic("b.png", 5.0f);
  auto a = index_external(o.lib.paths(), o.lib.db(), p);
  auto b = index_external(o.lib.paths(), o.lib.db(), q);
  ASSERT_TRUE(a && b);
  o.lib.add_project("p1");
  o.lib.add_member("p1", a->id);
  o.lib.add_member("p1", b->id);
  // The two references break in different ways: a's file gets other content, and b's file is
  // removed.
  write_file(p, fx::png(fx::scene(640, 400, 1.5f)));
  stdfs::remove(q);
  auto refs = list_references(o.lib.db(), "p1");
  ASSERT_TRUE(refs);
  // Keyed by id, because the listing sorts by state and its order is not that of the setup.
  std::map<std::string, std::string> status;
  for (auto& r : *refs) status[r.asset.id] = r.status;
  EXPECT_EQ(status[a->id], "changed");
  EXPECT_EQ(status[b->id], "missing");
  // An unknown project gives an empty list, not an error.
  EXPECT_TRUE(list_references(o.lib.db(), "no-such-project")->empty());

  // Copying checks the file again and does not rely on the listing above. Both refusals come
  // before anything is left in the images folder, as the file count shows.
  EXPECT_EQ(error_text(copy_into_library(o.lib.paths(), o.lib.db(), a->id)), kChangedSinceIndexed);
  EXPECT_EQ(error_text(copy_into_library(o.lib.paths(), o.lib.db(), b->id)), kUnavailable);
  EXPECT_EQ(o.lib.files_under("images"), 0u);

  // While a relocation holds the gate, writes are refused and nothing is written.
  stdfs::path r = o.pic("c.png", 7.0f);
  {
    // The gate stays closed while this guard lives. The end of the block opens it again, and the
    // same call then succeeds, so the refusal has left nothing that stands in the way.
    auto gate = o.lib.db().write_gate().close_for_relocation();
    ASSERT_TRUE(gate);
    EXPECT_EQ(error_text(index_external(o.lib.paths(), o.lib.db(), r)), db::kRelocatingMessage);
  }
  EXPECT_TRUE(index_external(o.lib.paths(), o.lib.db(), r));
}

// The stamp a listing trusts, as the table holds it: "size:mtime_ns", "-:-" for unknown.
std::string stored_stamp(TestLibrary& lib, const std::string& id) {
  // Joining with NULL gives NULL in SQL, so each column needs its own coalesce. Otherwise one
  // unknown part would wipe out the whole text.
  return lib.scalar("SELECT coalesce(confirmed_size, '-') || ':' || coalesce(confirmed_mtime_ns, '-') "
                    "FROM external_assets WHERE asset_id = '" + id + "'");
}

// The file's present size and time in the format of stored_stamp, so the two compare as strings. A
// 70-byte file at 1 s and 5 ns gives "70:1000000005". A file that cannot be read gives "gone",
// which no stored stamp can equal.
std::string stamp_on_disk(const stdfs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return "gone";
  return std::to_string(st.st_size) + ":" + std::to_string(std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
}

// Sets only the modification time, and UTIME_OMIT leaves the access time alone. The value is split
// into seconds and a remainder, so 5'000'000'017 becomes 5 s and 17 ns. It must not be negative,
// since the remainder would then fall outside the valid range.
void set_mtime(const stdfs::path& p, std::int64_t ns) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// One byte other, the length kept.
void flip_a_byte(const stdfs::path& p) {
  std::string bytes = testing::read_file(p);
  // XOR with a constant other than zero always changes the byte, and a second flip would restore
  // it. The file must not be empty, or there is no byte to change.
  bytes[bytes.size() / 2] ^= 0x5a;
  write_file(p, bytes);
}

// Each file indexed with a time an hour old, so indexing records its stamp,
// then changed as the case says and listed once: the state, and the stamp
// the next listing will trust.
TEST(ExternalReferences, StatesFromTheConfirmedStampOrTheContent) {
  Outside o;
  o.lib.add_project("p1");
  // Nanoseconds since the epoch, a little less than an hour back. The listing compares times to
  // the nanosecond, so the offset adds digits below the second that a coarser stored value would
  // lose.
  const std::int64_t hour_ago =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      std::int64_t{3600} * 1'000'000'000 + 123'456'789;
  // Five seconds and 17 ns after hour_ago: different from the indexed time, but still old enough
  // to be recorded as a new stamp.
  const std::int64_t later = hour_ago + 5'000'000'017;
  // Kept expects the stamp noted right after indexing. OnDisk expects the file's present one,
  // which the listing stores only after reading the content and finding it equal.
  enum class After { Kept, OnDisk };  // the stamp stored after the listing
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&, const std::string& id)> change;
    const char* status;
    After stamp;
  } cases[] = {
      {"unchanged", [](auto&, auto&) {}, "available", After::Kept},
      {"touched, same content", [&](auto& p, auto&) { set_mtime(p, later); }, "available", After::OnDisk},
      {"rewritten with other content and size",
       [&](auto& p, auto&) {
         // If both pictures happened to have the same size, this case would silently become the
         // next one, so the difference is asserted.
         const auto before = stdfs::file_size(p);
         write_file(p, fx::png(fx::scene(48, 30, 9.0f)));
         ASSERT_NE(stdfs::file_size(p), before);
         set_mtime(p, later);
       },
       "changed", After::Kept},
      {"same size, other content, new time",
       [&](auto& p, auto&) {
         // The size still matches, so it is the new time alone that makes the listing read the
         // file and find the other content.
         flip_a_byte(p);
         set_mtime(p, later);
       },
       "changed", After::Kept},
      {"deleted", [](auto& p, auto&) { stdfs::remove(p); }, "missing", After::Kept},
      {"unknown stamp from an old row",
       [&](auto&, auto& id) {
         // With both columns NULL there is nothing to trust, so the listing reads the file, finds
         // it equal and fills in the stamp.
         o.lib.exec("UPDATE external_assets SET confirmed_size = NULL, confirmed_mtime_ns = NULL WHERE asset_id = '" +
                    id + "'");
       },
       "available", After::OnDisk},
      // Trusted by its stamp: the cost of not reading every file.
      {"rewritten keeping size and time",
       [&](auto& p, auto&) {
         flip_a_byte(p);
         set_mtime(p, hour_ago);
       },
       "available", After::Kept},
      // Read and matched, but a time this fresh cannot vouch for the next write.
      {"rewritten just now with the same bytes", [](auto& p, auto&) { write_file(p, testing::read_file(p)); },
       "available", After::Kept},
  };
  // The listing has its own order, so each entry is led back to its case by id. The pointers stay
  // valid because the table lives until the end of the test.
  std::map<std::string, const Case*> of;
  std::map<std::string, stdfs::path> file;
  std::map<std::string, std::string> indexed_stamp;
  int n = 0;
  for (const Case& c : cases) {
    stdfs::path p = o.pic("refs/" + std::to_string(n) + ".png", 0.5f * static_cast<float>(n), 64, 40);
    ++n;
    // The time must be set before indexing. A file written just now would be too fresh for its
    // stamp to be recorded, and the check below would fail.
    set_mtime(p, hour_ago);
    auto a = index_external(o.lib.paths(), o.lib.db(), p);
    ASSERT_TRUE(a) << c.name << ": " << a.error().display();
    o.lib.add_member("p1", a->id);
    ASSERT_EQ(stored_stamp(o.lib, a->id), stamp_on_disk(p)) << c.name;
    of[a->id] = &c;
    file[a->id] = p;
    // Read before the change is applied, since one case clears the stored stamp.
    indexed_stamp[a->id] = stored_stamp(o.lib, a->id);
    c.change(p, a->id);
  }
  auto refs = list_references(o.lib.db(), "p1");
  ASSERT_TRUE(refs) << refs.error().display();
  ASSERT_EQ(refs->size(), std::size(cases));
  std::string trusted_id;
  for (const ReferenceEntry& r : *refs) {
    const Case& c = *of.at(r.asset.id);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The expected path is put together from the canonical folder and the file name, because the
    // deleted case has no file left to resolve.
    EXPECT_EQ(r.asset.store_path, (stdfs::canonical(file[r.asset.id].parent_path()) / file[r.asset.id].filename()).string())
        << c.name;
    const std::string after = stored_stamp(o.lib, r.asset.id);
    switch (c.stamp) {
      case After::Kept: EXPECT_EQ(after, indexed_stamp[r.asset.id]) << c.name; break;
      case After::OnDisk: EXPECT_EQ(after, stamp_on_disk(file[r.asset.id])) << c.name; break;
    }
    // Kept for the checks after the loop, which use the one file whose content changed while its
    // stamp did not.
    if (std::string_view(c.name) == "rewritten keeping size and time") trusted_id = r.asset.id;
  }
  // A real read still compares the content.
  EXPECT_EQ(error_text(copy_into_library(o.lib.paths(), o.lib.db(), trusted_id)), kChangedSinceIndexed);
  // Accepting a change vouches for the file as it is now.
  auto accepted = update_external(o.lib.paths(), o.lib.db(), trusted_id, file[trusted_id], true);
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(stored_stamp(o.lib, trusted_id), stamp_on_disk(file[trusted_id]));
}

// The order the list shows: missing, changed, then the rest, each by the
// interface's name order (Chinese first, by pinyin, numbers as numbers)
// and id; any page is a slice of it.
TEST(ExternalReferences, PagesInTheOrderTheListShows) {
  Outside o;
  o.lib.add_project("p1");
  struct Ref {
    const char* name;
    const char* status;
  } refs[] = {{"图10", "available"}, {"图2", "available"}, {"图2", "changed"}, {"封面", "missing"},
              {"图2", "available"}, {"a", "changed"},        {"图1", "missing"}};
  std::map<std::string, std::string> name_of;
  int n = 0;
  for (const Ref& r : refs) {
    stdfs::path p = o.pic("page/" + std::to_string(n) + ".png", 0.7f * static_cast<float>(n), 64, 40);
    // n already counts this row here, so the check for 2 further down picks the second row, an
    // available 图2.
    ++n;
    auto a = index_external(o.lib.paths(), o.lib.db(), p);
    ASSERT_TRUE(a) << a.error().display();
    o.lib.exec("UPDATE assets SET name = '" + std::string(r.name) + "' WHERE id = '" + a->id + "'");
    o.lib.add_member("p1", a->id);
    // The states are made on the files and not in the rows, so the listing has to find them out by
    // itself.
    if (std::string_view(r.status) == "missing") stdfs::remove(p);
    if (std::string_view(r.status) == "changed") flip_a_byte(p);
    name_of[a->id] = r.name;
    // One reference whose asset an import took over: listed all the same.
    if (n == 2) o.lib.exec("UPDATE assets SET source = 'imported' WHERE id = '" + a->id + "'");
  }
  // A limit of -1 means no limit, so this call returns all seven entries, and the pages below are
  // compared with it.
  auto whole = list_references_page(o.lib.db(), "p1", 0, -1);
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->count, 7);
  EXPECT_EQ(whole->missing, 2);
  EXPECT_EQ(whole->changed, 2);
  // Ids are made at indexing and not known beforehand, so entries are compared by state and name.
  // 图2 comes before 图10 because 2 is less than 10, although as plain text "10" sorts first.
  std::vector<std::string> shown;
  for (const auto& e : whole->entries) shown.push_back(e.status + " " + e.asset.name);
  EXPECT_EQ(shown, (std::vector<std::string>{"missing 封面", "missing 图1", "changed 图2", "changed a", "available 图2",
                                             "available 图2", "available 图10"}));
  EXPECT_LT(whole->entries[4].asset.id, whole->entries[5].asset.id);  // a tie in names goes by id

  // With seven entries, offset 6 and limit 3 leave one, and offsets 7 and 50 give an empty page
  // without an error. Offset -4 counts as 0, and limit -1 from offset 2 gives the remaining five.
  struct Page {
    std::int64_t offset, limit;
    std::size_t first, size;  // the slice of the whole list expected
  } pages[] = {{0, 3, 0, 3}, {3, 3, 3, 3}, {6, 3, 6, 1}, {7, 3, 7, 0}, {50, 3, 7, 0}, {-4, 2, 0, 2}, {2, -1, 2, 5}};
  for (const Page& pg : pages) {
    auto page = list_references_page(o.lib.db(), "p1", pg.offset, pg.limit);
    ASSERT_TRUE(page);
    // The totals describe the whole list whichever page is asked for, even one past its end.
    EXPECT_EQ(page->count, 7) << pg.offset << "+" << pg.limit;
    EXPECT_EQ(page->missing, 2) << pg.offset << "+" << pg.limit;
    ASSERT_EQ(page->entries.size(), pg.size) << pg.offset << "+" << pg.limit;
    for (std::size_t i = 0; i < pg.size; ++i)
      EXPECT_EQ(page->entries[i].asset.id, whole->entries[pg.first + i].asset.id) << pg.offset << "+" << pg.limit;
  }
  // What the listing keeps between pages does not outlive a change of the rows.
  const std::string last = whole->entries[6].asset.id, gone = whole->entries[5].asset.id;
  // The last entry, 图10, becomes 图0 and so moves ahead of the remaining 图2, while the entry at
  // index 5 leaves the project. That makes six entries: offset 4 returns 图0 first and then 图2.
  o.lib.exec("UPDATE assets SET name = '图0' WHERE id = '" + last + "'");
  o.lib.exec("DELETE FROM project_assets WHERE asset_id = '" + gone + "'");
  auto after = list_references_page(o.lib.db(), "p1", 4, -1);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->count, 6);
  ASSERT_EQ(after->entries.size(), 2u);
  EXPECT_EQ(after->entries[0].asset.id, last);
  EXPECT_EQ(after->entries[0].asset.name, "图0");

  auto none = list_references_page(o.lib.db(), "no-such-project", 0, 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->count, 0);
  EXPECT_TRUE(none->entries.empty());
}

}  // namespace
}  // namespace lumenarch::core::external
