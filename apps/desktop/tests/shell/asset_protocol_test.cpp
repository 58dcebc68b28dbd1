/*
 * Tests the steps of answering an asset request: reading the Range header, decoding the path,
 * choosing a content type, and resolving the path against an AssetScope. The first three are
 * checked on plain strings. The resolve tests build a temporary tree, allow folders or single
 * files, and compare the status for direct names, links and missing files. The last one also
 * bounds the time that requests take when thousands of files are allowed.
 */
#include "shell/asset_protocol.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "support/test_support.hpp"

namespace lumenarch::shell::asset_protocol {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One header for a file of `size` bytes. Both ends of `range` are inclusive, and it counts only
// when the header is Satisfiable.
struct RangeCase {
  std::string name;
  std::string header;
  std::uint64_t size;
  RangeRead read;
  ByteRange range;
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeTest, Reads) {
  const RangeCase& c = GetParam();
  // Starts at values that no case expects, so a bound that parse_range left unwritten would show.
  ByteRange got{99, 99};
  ASSERT_EQ(parse_range(c.header, c.size, got), c.read);
  if (c.read == RangeRead::Satisfiable) {
    EXPECT_EQ(got.first, c.range.first);
    EXPECT_EQ(got.last, c.range.last);
  }
}

// A file of 10 bytes has positions 0 to 9. "bytes=-3" starts at 10 - 3 = 7, "bytes=-30" is held at
// 0, and "bytes=8-100" ends at 9. A start at or past the size is Unsatisfiable, which for an empty
// file includes 0. A header that is malformed, backwards or lists several ranges reads as None,
// the same as no header.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeTest,
    ::testing::Values(RangeCase{"Closed", "bytes=2-5", 10, RangeRead::Satisfiable, {2, 5}},
                      RangeCase{"OpenEnded", "bytes=4-", 10, RangeRead::Satisfiable, {4, 9}},
                      RangeCase{"LastBytes", "bytes=-3", 10, RangeRead::Satisfiable, {7, 9}},
                      RangeCase{"MoreLastBytesThanTheFile", "bytes=-30", 10, RangeRead::Satisfiable, {0, 9}},
                      RangeCase{"EndPastTheFileIsCut", "bytes=8-100", 10, RangeRead::Satisfiable, {8, 9}},
                      RangeCase{"StartPastTheFile", "bytes=10-", 10, RangeRead::Unsatisfiable, {}},
                      RangeCase{"EmptyFile", "bytes=0-", 0, RangeRead::Unsatisfiable, {}},
                      RangeCase{"NoHeader", "", 10, RangeRead::None, {}},
                      RangeCase{"OtherUnit", "items=0-1", 10, RangeRead::None, {}},
                      RangeCase{"SeveralRangesServeTheWholeFile", "bytes=0-1,4-5", 10, RangeRead::None, {}},
                      RangeCase{"Backwards", "bytes=5-2", 10, RangeRead::None, {}},
                      RangeCase{"NotANumber", "bytes=a-2", 10, RangeRead::None, {}}),
    [](const ::testing::TestParamInfo<RangeCase>& i) { return i.param.name; });

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnesAndNul) {
  // Decoding works byte by byte: the last three escapes together form one UTF-8 character.
  EXPECT_EQ(percent_decode("%2Fa%20b%E6%88%91"), std::optional<std::string>("/a b\xe6\x88\x91"));
  EXPECT_EQ(percent_decode("/plain"), std::optional<std::string>("/plain"));
  EXPECT_EQ(percent_decode("%2"), std::nullopt);
  EXPECT_EQ(percent_decode("%zz"), std::nullopt);
  // A NUL inside a path would end it early for C calls, so the name that was checked and the name
  // that is opened could differ.
  EXPECT_EQ(percent_decode("a%00b"), std::nullopt);
}

TEST(ContentType, ByExtensionWhateverItsCase) {
  EXPECT_EQ(content_type_for("/a/b.PNG"), "image/png");
  EXPECT_EQ(content_type_for("/v.mp4"), "video/mp4");
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  // Only the last extension counts, and an unknown one falls back to plain bytes.
  EXPECT_EQ(content_type_for("/x.tar.unknown"), "application/octet-stream");
  // The dot belongs to a folder's name, so the file itself has no extension.
  EXPECT_EQ(content_type_for("/dir.d/noext"), "application/octet-stream");
}

struct ResolveCase {
  std::string name;
  std::string request;  // "$IN" is the allowed folder, "$OUT" a folder beside it
  int status;
};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

// Slashes inside the path are escaped as well: "/tmp/a.png" becomes "/%2Ftmp%2Fa.png".
std::string encoded(const std::string& path) {
  std::string out = "/";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

TEST_P(ResolveTest, Answers) {
  TempDir t;
  fs::path in = t / "data", out = t / "other";
  // Five bytes, the size that the check at the end of the test expects.
  testing::write_file(in / "thumbs" / "a.png", "12345");
  testing::write_file(out / "secret.txt", "s");
  fs::create_symlink(out / "secret.txt", in / "link-out.txt");
  fs::create_symlink(in / "thumbs" / "a.png", in / "link-in.png");
  fs::create_directories(in / "folder");
  AssetScope scope;
  ASSERT_TRUE(scope.allow_directory(in));
  std::string path = GetParam().request;
  for (auto [key, value] : {std::pair{"$IN", in}, std::pair{"$OUT", out}}) {
    if (path.starts_with(key)) path = value.string() + path.substr(3);
  }
  Resolved r = resolve(scope, encoded(path));
  EXPECT_EQ(r.status, GetParam().status);
  // Holds for the link inside the folder too: the size must be that of the file it leads to, not
  // of the link.
  if (r.status == 200) {
    EXPECT_EQ(r.size, 5u);
  }
}

// Leaving the folder gives 403, whether by a link or by "..". Inside it, a name that is missing or
// is a folder gives 404. A missing name outside still gives 403, so being outside counts before
// being absent.
INSTANTIATE_TEST_SUITE_P(Cases, ResolveTest,
                         ::testing::Values(ResolveCase{"AFileInside", "$IN/thumbs/a.png", 200},
                                           ResolveCase{"ALinkStayingInside", "$IN/link-in.png", 200},
                                           ResolveCase{"AFileOutside", "$OUT/secret.txt", 403},
                                           ResolveCase{"ALinkLeaving", "$IN/link-out.txt", 403},
                                           ResolveCase{"DotDotLeaving", "$IN/thumbs/../../other/secret.txt", 403},
                                           ResolveCase{"AMissingFileInside", "$IN/thumbs/none.png", 404},
                                           ResolveCase{"AFolderInside", "$IN/folder", 404},
                                           ResolveCase{"AMissingFileOutside", "$OUT/none", 403}),
                         [](const ::testing::TestParamInfo<ResolveCase>& i) { return i.param.name; });

// Here the path's own leading slash is the only one, while encoded() puts another in front. A
// request for "/" alone names no file and gives 404.
TEST(Resolve, TakesAnUnencodedPathToo) {
  TempDir t;
  testing::write_file(t / "a.txt", "xy");
  AssetScope scope;
  ASSERT_TRUE(scope.allow_directory(t.path()));
  EXPECT_EQ(resolve(scope, (t / "a.txt").string()).status, 200);
  EXPECT_EQ(resolve(scope, "/").status, 404);
}

// Single allowed files beside the folder: named, or reached through a link
// in the folder, but never a file that is neither.
TEST(Resolve, SingleAllowedFilesByNameOrThroughALink) {
  TempDir t;
  const fs::path in = t / "data", out = t / "outside";
  testing::write_file(out / "kept.png", "12345");
  // Same content and size as kept.png, so nothing but its place in the scope can tell the two
  // apart.
  testing::write_file(out / "other.png", "12345");
  fs::create_directories(in);
  // Both links lie in the allowed folder, so their own names pass. The answer must depend on
  // whether the file they lead to is allowed.
  fs::create_symlink(out / "kept.png", in / "to-kept.png");
  fs::create_symlink(out / "other.png", in / "to-other.png");
  AssetScope scope;
  ASSERT_TRUE(scope.allow_directory(in));
  ASSERT_TRUE(scope.allow_file(out / "kept.png"));
  const struct {
    const char* name;
    fs::path request;
    int status;
  } cases[] = {
      {"the allowed file by its name", out / "kept.png", 200},
      {"the allowed file through a link in the folder", in / "to-kept.png", 200},
      {"a file beside it through a link in the folder", in / "to-other.png", 403},
      {"a file beside it by its name", out / "other.png", 403},
  };
  // The case name goes into the failure message, as the loop would otherwise not show which
  // request failed.
  for (const auto& c : cases) EXPECT_EQ(resolve(scope, encoded(c.request.string())).status, c.status) << c.name;
}

// A library that refers to thousands of files outside it: a picture in the
// library folder, or one of those files, is found without looking up every
// allowed file on disk (before, each request looked up all of them).
TEST(Resolve, ThousandsOfAllowedFilesCostARequestNoLookUpOfEach) {
  TempDir t;
  // The many nested folders make each look-up of a referenced file on disk cost more, which widens
  // the gap that the time limit has to detect.
  const fs::path in = t / "library", deep = t / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "h";
  testing::write_file(in / "thumb.png", "12345");
  AssetScope scope;
  ASSERT_TRUE(scope.allow_directory(in));
  constexpr int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i) {
    testing::write_file(deep / fmt::format("ref-{}.png", i), "12345");
    ASSERT_TRUE(scope.allow_file(deep / fmt::format("ref-{}.png", i)));
  }
  // The clock starts after the files are written and allowed, so only the requests are measured.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(resolve(scope, encoded((in / "thumb.png").string())).status, 200);
    // The step of 37 spreads the requests over the allowed files. The highest index is 99 * 37 =
    // 3663, below kFiles, so each one names a file that exists.
    ASSERT_EQ(resolve(scope, encoded((deep / fmt::format("ref-{}.png", i * 37)).string())).status, 200);
  }
  // 200 requests that each looked up 5,000 files of nine folders deep took
  // seconds; without those look-ups they take about a millisecond.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
}  // namespace lumenarch::shell::asset_protocol
