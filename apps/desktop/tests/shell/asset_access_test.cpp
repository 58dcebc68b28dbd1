/*
 * Checks which files open_media hands out and which it answers with 403 or 404. The fixture lays
 * out a library and a home folder on disk, then allows two media folders and two single files in
 * an AssetScope. Each case sends one percent-encoded path through open_media against that tree. A
 * 200 must come with a descriptor that yields exactly the expected bytes, and another answer in
 * the table must come without one.
 */
#include "shell/asset_access.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>

#include <fmt/format.h>

#include "support/test_support.hpp"

namespace lumenarch::shell::asset_access {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Escapes the path's own slashes too, so the request has a single literal slash at its start: "/a
// b" becomes "/%2Fa%20b".
std::string encoded(const std::string& path) {
  std::string out = "/";
  // Unsigned, because std::isalnum is undefined for negative values and a negative byte would not
  // format as two hex digits.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A library as the program lays it out, with what a page must never read
// beside its media folders.
class MediaAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = t / "lib";
    home = t / "home";
    testing::write_file(lib / "thumbnails" / "ab" / "key.jpg", "thumb");
    testing::write_file(lib / "images" / "2026" / "01" / "a.png", "image");
    testing::write_file(lib / "images" / "2026" / "01" / "clip.mp4", "video");
    testing::write_file(lib / "library.db", "SQLite format 3");
    testing::write_file(lib / "library.db-wal", "wal");
    testing::write_file(lib / "settings.json", "{}");
    testing::write_file(lib / "source-browser" / "cookies.sqlite", "cookies");
    testing::write_file(lib / "images" / "notes.txt", "text among the images");
    testing::write_file(home / ".ssh" / "id_ed25519.png", "private key");
    testing::write_file(home / "Pictures" / "outside.png", "indexed outside");
    testing::write_file(home / "Pictures" / "twice.png", "indexed, two names");
    // A hard link has no target to resolve: by path it is an ordinary image in an allowed folder.
    // What sets it apart is the link count of 2 on the file itself.
    fs::create_hard_link(home / ".ssh" / "id_ed25519.png", lib / "images" / "linked.png");
    // This gives twice.png a link count of 2 as well. It was allowed by name, so it must still
    // open, while its second name must not.
    fs::create_hard_link(home / "Pictures" / "twice.png", home / "Pictures" / "twice-again.png");
    fs::create_symlink(home / ".ssh" / "id_ed25519.png", lib / "images" / "sym-out.png");
    fs::create_symlink(lib / "library.db", lib / "images" / "db.png");
    fs::create_symlink(lib / "images" / "2026" / "01" / "a.png", lib / "thumbnails" / "sym-in.png");
    // A plain open of a pipe for reading waits for a writer, and there is none here, so code that
    // did that would hang this suite.
    ASSERT_EQ(::mkfifo((lib / "images" / "pipe.png").c_str(), 0600), 0);
    ASSERT_TRUE(scope.allow_directory(lib / "images"));
    ASSERT_TRUE(scope.allow_directory(lib / "thumbnails"));
    ASSERT_TRUE(scope.allow_file(home / "Pictures" / "outside.png"));
    ASSERT_TRUE(scope.allow_file(home / "Pictures" / "twice.png"));
  }
  // The temporary folder is unknown when the case table is built, so paths carry a prefix that is
  // filled in here. Joining as text keeps "." and ".." components as written, which the dot cases
  // depend on.
  std::string expand(std::string p) const {
    for (auto [key, value] : {std::pair{"$LIB", lib}, std::pair{"$HOME", home}})
      if (p.starts_with(key)) p = value.string() + p.substr(std::string_view(key).size());
    return p;
  }

  TempDir t;
  fs::path lib, home;
  AssetScope scope;
};

// One request and the answer it must get. The path starts with a prefix that expand() replaces.
struct AccessCase {
  std::string name;
  std::string path;
  int status;
  std::string body;  // when 200
};
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

// Adds the case table to the fixture, so that plain TEST_F tests can use the same tree.
class MediaAccessCases : public MediaAccessTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(MediaAccessCases, Answers) {
  const AccessCase& c = GetParam();
  Opened o = open_media(scope, encoded(expand(c.path)));
  ASSERT_EQ(o.status, c.status);
  if (c.status != 200) {
    EXPECT_FALSE(o.fd);
    return;
  }
  ASSERT_TRUE(o.fd);
  EXPECT_EQ(o.size, c.body.size());
  // Room for one byte more than expected, so a longer file shows as a difference instead of being
  // cut to fit: for "thumb" 6 bytes are asked for and 5 must come.
  std::string got(c.body.size() + 1, '\0');
  got.resize(static_cast<size_t>(::pread(o.fd.get(), got.data(), got.size(), 0)));
  EXPECT_EQ(got, c.body);
  // Never inherited by a child.
  EXPECT_TRUE(::fcntl(o.fd.get(), F_GETFD) & FD_CLOEXEC);
}

// A path with a dot component is refused even where it would end at an allowed file:
// DotDotStayingInside leads to the same thumbnail as the first case. 404 is for allowed places
// that hold no regular file.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaAccessCases,
    ::testing::Values(AccessCase{"AThumbnail", "$LIB/thumbnails/ab/key.jpg", 200, "thumb"},
                      AccessCase{"AStoredImage", "$LIB/images/2026/01/a.png", 200, "image"},
                      AccessCase{"AStoredVideo", "$LIB/images/2026/01/clip.mp4", 200, "video"},
                      AccessCase{"ALinkBetweenMediaFolders", "$LIB/thumbnails/sym-in.png", 200, "image"},
                      AccessCase{"AnIndexedOutsideFile", "$HOME/Pictures/outside.png", 200, "indexed outside"},
                      AccessCase{"AnIndexedFileWithTwoNames", "$HOME/Pictures/twice.png", 200, "indexed, two names"},
                      AccessCase{"TheDatabase", "$LIB/library.db", 403, ""},
                      AccessCase{"TheDatabaseJournal", "$LIB/library.db-wal", 403, ""},
                      AccessCase{"TheSettings", "$LIB/settings.json", 403, ""},
                      AccessCase{"TheCookieStore", "$LIB/source-browser/cookies.sqlite", 403, ""},
                      AccessCase{"TextInAMediaFolder", "$LIB/images/notes.txt", 403, ""},
                      AccessCase{"AHardLinkToAFileOutside", "$LIB/images/linked.png", 403, ""},
                      AccessCase{"ASymlinkOut", "$LIB/images/sym-out.png", 403, ""},
                      AccessCase{"AMediaNamedLinkToTheDatabase", "$LIB/images/db.png", 403, ""},
                      AccessCase{"APipe", "$LIB/images/pipe.png", 404, ""},
                      AccessCase{"DotDotOut", "$LIB/images/../../home/.ssh/id_ed25519.png", 403, ""},
                      AccessCase{"DotDotStayingInside", "$LIB/images/../thumbnails/ab/key.jpg", 403, ""},
                      AccessCase{"ADotComponent", "$LIB/images/./2026/01/a.png", 403, ""},
                      AccessCase{"TheOtherNameOfAnIndexedFile", "$HOME/Pictures/twice-again.png", 403, ""},
                      AccessCase{"AMissingThumbnail", "$LIB/thumbnails/ab/none.jpg", 404, ""}),
    [](const ::testing::TestParamInfo<AccessCase>& i) { return i.param.name; });

// Binding creates the socket's file, so this needs a live descriptor and cannot be a row in the
// table.
TEST_F(MediaAccessTest, ASocketInAMediaFolderIsRefused) {
  fs::path sock = lib / "images" / "s.png";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, since the terminating NUL must fit as well. A long temporary folder fails here
  // instead of letting strcpy write past sun_path.
  ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_NE(open_media(scope, encoded(sock.string())).status, 200);
  ::close(fd);
}

}  // namespace
}  // namespace lumenarch::shell::asset_access
