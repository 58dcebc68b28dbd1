// PSD files written where the user chose: what is refused before anything is
// written, and a target that is replaced whole or left as it was.
#include "core/layers/psd_export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "support/results.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::layers {
namespace {

namespace fs = std::filesystem;
using testing::error_text;

// Every refused path gets this one text, whatever rule it broke, so the path table only has to
// compare against a single constant.
constexpr std::string_view kPathMessage = "请选择有效的 .psd 文件保存路径";

// A file of `size` bytes that starts like a PSD of version `version`.
std::string psd_bytes(std::size_t size, char version = 1) {
  // The length 5 is passed because the literal ends in a NUL byte, which a plain C string
  // conversion would drop. That NUL and the version byte after it form the big-endian 16-bit
  // version of a PSD header.
  std::string s = std::string("8BPS\x00", 5) + version;
  // The filler only pads up to `size`; a size below 6 would cut into the signature and version
  // instead.
  s.resize(size, '\x07');
  return s;
}
std::string psd_base64(std::size_t size, char version = 1) { return base::base64::encode(psd_bytes(size, version)); }

// Hidden temporary files of an export left in `folder`.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    // Only the folder itself is searched, not its subfolders, so a temporary file counts here only
    // if it lies beside the target.
    const std::string name = e.path().filename().string();
    if (name.starts_with(".lumenarch-export-")) names.push_back(name);
  }
  return names;
}

TEST(PsdExport, PathsAreCheckedBeforeAnythingElse) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  testing::write_file(d / "file.txt", "x");
  struct Case {
    std::string path;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {(d / "a.psd").string(), true},
      {(d / "b.PSD").string(), true},
      {(d / "c.PsD").string(), true},
      {(d / ".x.psd").string(), true},
      {(d / "a.psd.bak").string(), false},
      {(d / ".psd").string(), false},
      {(d / "psd").string(), false},
      {"a.psd", false},
      {"./a.psd", false},
      {(d / "missing" / "a.psd").string(), false},
      {(d / "file.txt" / "a.psd").string(), false},
      {(d / "a.psd/").string(), false},
      {"", false},
  };
  // Accepted cases write real files that stay for the later ones. When the path with the trailing
  // slash is tried, a.psd already exists as a file, so the slash form still does not exist and the
  // check on refused paths holds.
  for (const auto& c : cases) {
    // 26 bytes is the smallest content the export takes, as the next test shows, so only the path
    // can decide the result here.
    EXPECT_EQ(error_text(write_psd(c.path, psd_base64(26))), c.accepted ? "<ok>" : kPathMessage) << c.path;
    if (!c.accepted) {
      EXPECT_FALSE(fs::exists(c.path)) << c.path;
    }
  }
  EXPECT_TRUE(leftovers(d).empty());
}

TEST(PsdExport, ContentRefusals) {
  testing::TempDir dir;
  const std::string target = (dir.path() / "out.psd").string();
  // Far too large to decode; only the length matters to the first rule, and
  // a text of the limit's length goes on to the decoding.
  std::string long_text(kMaxPsdBase64Chars + 1, '!');
  struct Case {
    std::string name;
    // A view, so the text of the limit's length is not copied per case; whatever it points at must
    // outlive the table.
    std::string_view base64;
    std::string error;
  };
  // These need names because the cases hold only views of them; a temporary string in the table
  // would be gone before the loop reads it.
  const std::string header_25 = psd_base64(25), header_26 = psd_base64(26), version_2 = psd_base64(26, 2),
                    not_psd = base::base64::encode(std::string(64, 'P'));
  // In QR== the two characters carry 12 bits for one byte. The R is 17, binary 010001, so its last
  // four bits are not zero and strict decoding refuses it. An empty text does decode, to no bytes,
  // and so gets the data message instead of the encoding one.
  const std::vector<Case> cases = {
      {"one character over the limit", long_text, "PSD 超出 256 MB 导出限制"},
      {"exactly the limit", std::string_view(long_text).substr(0, kMaxPsdBase64Chars), "PSD 编码无效"},
      {"abc", "abc", "PSD 编码无效"},
      {"unused bits set", "QR==", "PSD 编码无效"},
      {"25 bytes", header_25, "PSD 数据无效或超出导出限制"},
      {"26 bytes", header_26, "<ok>"},
      {"version 2", version_2, "PSD 数据无效或超出导出限制"},
      {"no signature", not_psd, "PSD 数据无效或超出导出限制"},
      {"nothing", "", "PSD 数据无效或超出导出限制"},
  };
  for (const auto& c : cases) {
    // Each case starts without a target; otherwise the file of the 26-byte case would still be
    // there when the refusals after it are checked.
    fs::remove(target);
    EXPECT_EQ(error_text(write_psd(target, c.base64)), c.error) << c.name;
    EXPECT_EQ(fs::exists(target), c.error == "<ok>") << c.name;
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(PsdExport, AnExistingTargetIsReplacedWhole) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "out.psd";
  // The old content is longer than the new 100 bytes, so writing over it in place without
  // truncating would leave a tail of o's and fail the comparison.
  testing::write_file(target, std::string(4096, 'o'));
  testing::ok(write_psd(target.string(), psd_base64(100)));
  EXPECT_EQ(testing::read_file(target), psd_bytes(100));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(PsdExport, AFailingRenameLeavesTheTargetUntouched) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "taken.psd";
  // The name ends in .psd and its parent exists, so the path check lets it through; the failure
  // comes only when a file is renamed onto a directory, which Linux answers with error 21.
  fs::create_directory(target);
  testing::write_file(target / "inside", "kept");
  EXPECT_EQ(error_text(write_psd(target.string(), psd_base64(26))), "io: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(testing::read_file(target / "inside"), "kept");
  // The temporary file has been written by the time the rename fails, so the export has to remove
  // it on this way out too.
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

}  // namespace
}  // namespace lumenarch::core::layers
