/*
 * Exercises the file helpers on real files in temporary folders: renaming, atomic writes, copying,
 * opening, private folders, path comparison and the folder walk. Failures are told apart by errno
 * through io_code, and names_in lists a folder to show that no temporary file stays behind. Steps
 * within a test build on each other, since later calls act on the files that earlier ones left.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "support/test_support.hpp"

namespace fs = lumenarch::base::fs;
namespace stdfs = std::filesystem;
using namespace lumenarch::testing;

namespace {
// Gives the errno of an Io error. Another kind of error is reported as a test failure without
// ending the test, and a missing io_error gives 0, which matches none of the codes expected here.
int io_code(const lumenarch::AppError& e) {
  EXPECT_TRUE(e.is(lumenarch::AppError::Kind::Io)) << e.display();
  return e.io_error() ? e.io_error()->code : 0;
}

// Sorted because directory_iterator promises no order and the callers compare whole lists.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(Fs, RenameNoReplaceRefusesTakenTarget) {
  TempDir dir;
  write_file(dir / "a", "first");
  write_file(dir / "b", "second");
  auto st = fs::rename_noreplace(dir / "a", dir / "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(io_code(st.error()), EEXIST);
  // Both files must be as before: a plain rename would have replaced b without a word.
  EXPECT_EQ(read_file(dir / "a"), "first");
  EXPECT_EQ(read_file(dir / "b"), "second");

  ASSERT_TRUE(fs::rename_noreplace(dir / "a", dir / "c"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(read_file(dir / "c"), "first");

  auto missing = fs::rename_noreplace(dir / "nope", dir / "d");
  ASSERT_FALSE(missing);
  EXPECT_EQ(io_code(missing.error()), ENOENT);
}

TEST(Fs, AtomicWriteReplacesWholeAndLeavesNoTemp) {
  TempDir dir;
  const auto target = dir / "settings.json";
  // The old text is longer than the new, so a write in place without truncation would leave its
  // tail after "new".
  write_file(target, "old content that is longer");
  ASSERT_TRUE(fs::write_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});

  ASSERT_TRUE(fs::write_atomic(dir / "secret", "s", 0600));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // 255 bytes is the usual limit for one file name on Linux, so a temporary name made by adding to
  // the target's name would be too long to create.
  const std::string long_name(255, 'n');
  ASSERT_TRUE(fs::write_atomic(dir / long_name, "long"));
  EXPECT_EQ(read_file(dir / long_name), "long");
  stdfs::remove(dir / long_name);

  auto bad = fs::write_atomic(dir / "missing" / "x", "y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(io_code(bad.error()), ENOENT);
  EXPECT_EQ(bad.error().display().rfind("io: ", 0), 0u);
}

TEST(Fs, AtomicWriteFailureKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  const auto sub = dir / "ro";
  stdfs::create_directory(sub);
  write_file(sub / "f", "kept");
  ::chmod(sub.c_str(), 0500);
  // With 0500 the folder can be read and entered, but no file can be created or renamed in it,
  // although f itself is writable. The rights are given back before the first ASSERT, since a
  // failed one returns at once and would leave a folder that cannot be emptied.
  auto st = fs::write_atomic(sub / "f", "lost");
  ::chmod(sub.c_str(), 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(io_code(st.error()), EACCES);
  EXPECT_EQ(read_file(sub / "f"), "kept");
  EXPECT_EQ(names_in(sub), std::vector<std::string>{"f"});
}

TEST(Fs, ExclusiveCreateAndCopy) {
  TempDir dir;
  ASSERT_TRUE(fs::write_new_file(dir / "n", "one"));
  auto again = fs::write_new_file(dir / "n", "two");
  ASSERT_FALSE(again);
  EXPECT_EQ(io_code(again.error()), EEXIST);
  EXPECT_EQ(read_file(dir / "n"), "one");
  EXPECT_FALSE(fs::create_exclusive(dir / "n"));

  ::chmod((dir / "n").c_str(), 0640);
  // The rights go along with the bytes: the 0640 just set on the source is expected on the copy.
  ASSERT_TRUE(fs::copy_file(dir / "n", dir / "copy"));
  EXPECT_EQ(read_file(dir / "copy"), "one");
  struct stat st {};
  ::stat((dir / "copy").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  write_file(dir / "other", "other");
  ASSERT_TRUE(fs::copy_file(dir / "other", dir / "copy", fs::CopyMode::Replace));
  EXPECT_EQ(read_file(dir / "copy"), "other");
  // NoReplace meets the file that the Replace copy has just written, so "other" must survive and
  // the listing must show no half-made extra file.
  auto refused = fs::copy_file(dir / "n", dir / "copy", fs::CopyMode::NoReplace);
  ASSERT_FALSE(refused);
  EXPECT_EQ(io_code(refused.error()), EEXIST);
  EXPECT_EQ(read_file(dir / "copy"), "other");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"copy", "n", "other"}));

  auto from_dir = fs::copy_file(dir.path(), dir / "d");
  ASSERT_FALSE(from_dir);
  EXPECT_EQ(io_code(from_dir.error()), EISDIR);
}

TEST(Fs, ReadFile) {
  TempDir dir;
  // The length is given because the literal alone would end at its zero byte: the four bytes are
  // a, 0, b and 0xff.
  const std::string bytes("a\0b\xff", 4);
  write_file(dir / "f", bytes);
  EXPECT_EQ(fs::read_file(dir / "f").value(), bytes);
  EXPECT_EQ(io_code(fs::read_file(dir / "none").error()), ENOENT);
  EXPECT_EQ(io_code(fs::read_file(dir.path()).error()), EISDIR);
}

TEST(Fs, OpenRegularRefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  write_file(dir / "f", "bytes");
  // Nothing opens this pipe for writing, so an ordinary blocking open for reading would not
  // return, and the test would hang instead of fail.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  stdfs::create_symlink(dir / "f", dir / "link");
  stdfs::create_symlink(dir / "pipe", dir / "pipe-link");
  const std::string refused = "io: " + std::string(fs::kNotRegularFile);
  struct Case {
    const char* name;
    fs::FinalLink link;
    int code;             // 0: opens, -1: the not-a-regular-file message
  };
  // The same link opens under Follow and gives ELOOP under Refuse. A followed link is judged by
  // what it leads to, so pipe-link is refused like the pipe itself, and "." stands for the
  // temporary folder.
  for (const Case& c : {Case{"f", fs::FinalLink::Follow, 0}, Case{"link", fs::FinalLink::Follow, 0},
                        Case{"link", fs::FinalLink::Refuse, ELOOP}, Case{"pipe", fs::FinalLink::Follow, -1},
                        Case{"pipe-link", fs::FinalLink::Follow, -1}, Case{".", fs::FinalLink::Follow, EISDIR},
                        Case{"none", fs::FinalLink::Follow, ENOENT}}) {
    auto fd = fs::open_regular(dir / c.name, c.link);
    if (c.code == 0) {
      ASSERT_TRUE(fd) << c.name << ": " << fd.error().display();
      char buf[8];
      EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 5) << c.name;
    } else if (c.code < 0) {
      ASSERT_FALSE(fd) << c.name;
      EXPECT_EQ(fd.error().display(), refused) << c.name;
    } else {
      ASSERT_FALSE(fd) << c.name;
      EXPECT_EQ(io_code(fd.error()), c.code) << c.name;
    }
  }
  // The readers built on it refuse the pipe too instead of waiting for a writer.
  EXPECT_EQ(fs::read_file(dir / "pipe").error().display(), refused);
  EXPECT_EQ(fs::copy_file(dir / "pipe", dir / "copy").error().display(), refused);
  // The source is refused before a target is left behind, not even an empty one.
  EXPECT_FALSE(stdfs::exists(dir / "copy"));
}

TEST(Fs, FoldersAreMadePrivateAndAnOpenOneIsNarrowed) {
  TempDir dir;
  // Keeps the setuid, setgid and sticky bits as well as the permissions. A path that cannot be
  // read gives -1, which equals no mode.
  auto mode = [](const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  ASSERT_TRUE(fs::create_dir_all(dir / "a/b/c"));
  // The folders made on the way must be private too, not just the last one.
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode(dir / p), 0700) << p;
  ASSERT_TRUE(fs::create_dir_all(dir / "a/b/c"));  // there already: fine
  write_file(dir / "file", "x");
  // A file at the end of the path gives EEXIST, while a file in the middle of it gives ENOTDIR.
  EXPECT_EQ(io_code(fs::create_dir_all(dir / "file").error()), EEXIST);
  EXPECT_EQ(io_code(fs::create_dir_all(dir / "file/sub").error()), ENOTDIR);

  ::chmod((dir / "a").c_str(), 0755);
  auto was = fs::make_private_dir(dir / "a");
  ASSERT_TRUE(was);
  // The result is the mode that was replaced, here 0755. It is nullopt when nothing had to be
  // narrowed, both for a folder that was private already and for one just created.
  EXPECT_EQ(*was, std::optional<mode_t>(0755));
  EXPECT_EQ(mode(dir / "a"), 0700);
  auto again = fs::make_private_dir(dir / "a");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
  auto fresh = fs::make_private_dir(dir / "fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, std::nullopt);
  EXPECT_EQ(mode(dir / "fresh"), 0700);
}

TEST(Fs, PathComparisonByComponents) {
  // Paths are compared by their parts without asking the file system: doubled and trailing slashes
  // and an inner "." vanish, but ".." is not resolved, so "/a/../b" is not "/b". A path counts as
  // inside itself, and "/lib/root2" is not inside "/lib/root" although the text begins alike.
  struct Case { const char* a; const char* b; bool same; bool inside; };
  const Case cases[] = {
      {"/lib/root", "/lib/root", true, true},
      {"/lib/root/", "/lib//root", true, true},
      {"/lib/./root/x", "/lib/root", false, true},
      {"/lib/root2", "/lib/root", false, false},
      {"/lib/roo", "/lib/root", false, false},
      {"/lib", "/lib/root", false, false},
      {"lib/root", "/lib/root", false, false},
      {"./a", "a", false, false},
      {"/a/../b", "/b", false, false},
      {"/a/b", "/", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(fs::is_inside(c.a, c.b), c.inside) << c.a << " in " << c.b;
  }
  // The root is a part of its own, which keeps "/lib/root" apart from "lib/root". A "." is dropped
  // except at the start.
  EXPECT_EQ(fs::components("/a//b/./c/"), (std::vector<std::string>{"/", "a", "b", "c"}));
  EXPECT_EQ(fs::components("./a/.."), (std::vector<std::string>{".", "a", ".."}));
}

TEST(Fs, PathsOrderComponentByComponent) {
  struct Case { const char* a; const char* b; int order; };
  const Case cases[] = {
      {"/a/b", "/a/b/c", -1},     // a prefix first
      {"/a/b/c", "/a/b0", -1},    // "b" before "b0", whatever follows
      {"/a/b-c", "/a/b/c", 1},    // '-' sorts before '/' as text, not as a path
      {"/a//b/", "/a/b", 0},
      {"/a/\xc3\xa9", "/a/z", 1}, // bytes compared unsigned
  };
  // Each pair is also compared the other way round and must give the opposite sign, as sorting
  // needs. For the last row, 0xc3 is 195 unsigned and sorts after 'z' (122), but as a signed char
  // it would be -61 and sort before it.
  for (const auto& c : cases) {
    EXPECT_EQ(fs::compare_paths(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(fs::compare_paths(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(Fs, WalkEndsOnLinkLoops) {
  TempDir dir;
  write_file(dir / "a" / "f1", "1");
  write_file(dir / "a" / "b" / "f2", "22");
  stdfs::create_directory_symlink("../..", dir / "a" / "b" / "up");     // back to the root
  stdfs::create_directory_symlink(dir / "a", dir / "alias");            // a second way into a
  stdfs::create_symlink(dir / "gone", dir / "dangling");

  std::map<std::string, fs::WalkEntry> seen;
  std::vector<std::string> errors;
  fs::WalkOptions opts;
  opts.on_error = [&](const stdfs::path& p, const lumenarch::AppError&) { errors.push_back(p.string()); };
  auto st = fs::walk(dir.path(), opts, [&](const fs::WalkEntry& e) {
    // Keyed by the path below the start, so the map gives a sorted list that does not depend on
    // the temporary folder's name.
    seen[e.path.lexically_relative(dir.path()).string()] = e;
    return fs::WalkAction::Continue;
  });
  ASSERT_TRUE(st);
  EXPECT_TRUE(errors.empty());
  std::vector<std::string> paths;
  for (const auto& [k, v] : seen) paths.push_back(k);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "a/b/f2", "a/b/up", "a/f1", "alias", "dangling"}));
  // Both links lead to folders the walk has already met. They are reported with revisit set but
  // not entered, so the list above has no "alias/f1" and nothing below "a/b/up", and the loop
  // ends.
  EXPECT_TRUE(seen["a/b/up"].revisit);
  EXPECT_TRUE(seen["alias"].revisit);
  EXPECT_TRUE(seen["alias"].is_symlink);
  EXPECT_FALSE(seen["a"].revisit);
  EXPECT_TRUE(seen["dangling"].is_symlink);
  // A link to nothing is still an entry, neither file nor folder, and does not count as an error.
  EXPECT_FALSE(seen["dangling"].is_file || seen["dangling"].is_dir);
  EXPECT_EQ(seen["a/b/f2"].size, 2u);
  // The depth is the number of path parts below the start: a, b and f2 make 3.
  EXPECT_EQ(seen["a/b/f2"].depth, 3);

  // Without following links, links are leaves; SkipDir and Stop are honoured.
  std::vector<std::string> shallow;
  opts.follow_links = false;
  ASSERT_TRUE(fs::walk(dir.path(), opts, [&](const fs::WalkEntry& e) {
    shallow.push_back(e.path.filename().string());
    return e.path.filename() == "b" ? fs::WalkAction::SkipDir : fs::WalkAction::Continue;
  }));
  // This list is not sorted by the test, so it also fixes the order: by name, with a folder's
  // content straight after the folder. SkipDir on b keeps f2 and up out, and alias is listed
  // without its content.
  EXPECT_EQ(shallow, (std::vector<std::string>{"a", "b", "f1", "alias", "dangling"}));
  int visits = 0;
  // Stop ends the walk after one entry and still counts as success.
  ASSERT_TRUE(fs::walk(dir.path(), {}, [&](const fs::WalkEntry&) { return ++visits, fs::WalkAction::Stop; }));
  EXPECT_EQ(visits, 1);

  // A start folder that is missing fails the walk itself.
  EXPECT_EQ(io_code(fs::walk(dir / "nope", {}, [](const fs::WalkEntry&) { return fs::WalkAction::Continue; }).error()), ENOENT);
}
