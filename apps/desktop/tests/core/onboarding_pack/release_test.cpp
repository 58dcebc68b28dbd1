// Releasing the sample pack into a folder of the user: a verified copy put
// in place, an intact one left alone, anything else kept as a backup, and
// no temporary folder left behind whatever happens.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/onboarding_pack/onboarding_pack.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::onboarding_pack {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::read_file;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;

// The tests copy this folder and compare against it but never write into it, so it is both the
// starting material and the expected result.
const fs::path kCommitted = fs::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/resources/onboarding-v0917";

// Returns a sorted set because directory iteration has no defined order; it looks one level deep
// and yields names without paths, so two folders can be compared.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Every path under `root` with its modification time.
std::map<std::string, fs::file_time_type> times_under(const fs::path& root) {
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out[e.path().string()] = e.last_write_time();
  return out;
}

// Checks the form alone: 26 characters, digits and capitals without I, L, O and U. npos means that
// no character outside that alphabet was found.
bool is_ulid(const std::string& s) {
  return s.size() == 26 && s.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ") == std::string::npos;
}

class Release : public ::testing::Test {
 protected:
  // Gives each test its own copy of the pack, free to be damaged. `parent` is deliberately not
  // created, so a first release has to make it, and a refused one can be checked by its absence.
  void SetUp() override {
    fs::create_directories(source);
    fs::copy(kCommitted, source);
  }
  Status release() { return release_pack(source, target); }

  // `tmp` has to stay declared first: the three paths below are initialised from it, in order of
  // declaration.
  TempDir tmp;
  const fs::path source = tmp.path() / "resources" / "onboarding-v0917";
  const fs::path parent = tmp.path() / "Documents" / "Lumenarch";
  const fs::path target = parent / "初始引导";
};

TEST_F(Release, FirstRunCopiesTheVerifiedPackAndLeavesNothingElse) {
  ASSERT_TRUE(release()) << release().error().display();
  // A temporary folder left next to the target would show up as a second name here.
  EXPECT_EQ(names_in(parent), std::set<std::string>{"初始引导"});
  EXPECT_EQ(names_in(target), names_in(kCommitted));
  EXPECT_EQ(names_in(target).size(), 43u);
  // Comparing inside EXPECT_TRUE keeps whole image files out of a failure message; the name tells
  // which one differs.
  for (const std::string& name : names_in(kCommitted))
    EXPECT_TRUE(read_file(target / name) == read_file(kCommitted / name)) << name;
  EXPECT_TRUE(verify(target));
}

TEST_F(Release, AnIntactTargetIsLeftAloneExtraFilesIncluded) {
  ASSERT_TRUE(release());
  write_file(target / "我的笔记.txt", "keep me");
  // Taken after the note is written. Under `parent` the target folder itself is listed too, so
  // adding or removing an entry in it would also change a time.
  const auto before = times_under(parent);
  ASSERT_TRUE(release());
  EXPECT_EQ(times_under(parent), before);
  EXPECT_EQ(read_file(target / "我的笔记.txt"), "keep me");
  EXPECT_EQ(names_in(parent), std::set<std::string>{"初始引导"});
}

TEST_F(Release, ATargetThatIsNotAnIntactPackMovesToABackup) {
  struct Case {
    const char* what;
    void (*spoil)(const fs::path& target);
  };
  const Case cases[] = {
      {"edited sample", [](const fs::path& t) { write_file(t / "asset-001.png", "painted over"); }},
      {"removed sample", [](const fs::path& t) { fs::remove(t / "thumb-007.jpg"); }},
      {"other manifest", [](const fs::path& t) { write_file(t / std::string(kManifestName), "{}\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's backup as well; otherwise the count of two names below would be
    // wrong.
    fs::remove_all(parent);
    ASSERT_TRUE(release());
    c.spoil(target);
    // An extra file alone does not cause a backup, as the test above shows. Here it marks the
    // user's folder, so the backup can be told from the fresh copy.
    write_file(target / "extra.txt", "mine");
    const std::set<std::string> spoiled = names_in(target);
    ASSERT_TRUE(release()) << release().error().display();
    EXPECT_TRUE(verify(target));
    EXPECT_FALSE(fs::exists(target / "extra.txt"));  // the fresh copy has only the pack
    const std::set<std::string> names = names_in(parent);
    ASSERT_EQ(names.size(), 2u);
    // One of the two names is the target, so the other is the backup, whichever way they sort.
    const std::string backup = *names.rbegin() == "初始引导" ? *names.begin() : *names.rbegin();
    ASSERT_TRUE(backup.starts_with("初始引导-备份-")) << backup;
    EXPECT_TRUE(is_ulid(backup.substr(std::string("初始引导-备份-").size()))) << backup;
    EXPECT_EQ(names_in(parent / backup), spoiled);
    EXPECT_EQ(read_file(parent / backup / "extra.txt"), "mine");
  }
}

TEST_F(Release, ADamagedResourceCopyFailsWithItsVerificationAndWritesNothing) {
  struct Case {
    void (*damage)(const fs::path& source);
    std::string error;
  };
  const Case cases[] = {
      {[](const fs::path& s) { write_file(s / "asset-002.png", "x"); },
       std::string(kFileDamaged) + "asset-002.png"},
      {[](const fs::path& s) { write_file(s / std::string(kManifestName), "{}"); }, std::string(kVersionMismatch)},
  };
  for (const Case& c : cases) {
    // Each case starts from a whole pack again, so that damage does not add up and the error
    // belongs to one change.
    fs::remove_all(source);
    fs::create_directories(source);
    fs::copy(kCommitted, source);
    c.damage(source);
    auto r = release();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_FALSE(fs::exists(parent));
  }
  // A file that is missing altogether is reported as a read error, not as a damaged file.
  fs::remove_all(source);
  fs::create_directories(source);
  fs::copy(kCommitted, source);
  fs::remove(source / "thumb-003.jpg");
  auto r = release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("io: ")) << r.error().display();
  EXPECT_FALSE(fs::exists(parent));
}

TEST_F(Release, AFailedCopyLeavesNoTemporaryFolderAndTheTargetAsItWas) {
  // A parent so deep that the manifest's path in the temporary folder is
  // longer than the system takes, while every sample's still fits: the
  // copy fails at its last file.
  fs::path deep = tmp.path();
  // The sum is 4032 + 13 + 26 + 26 = 4097 bytes for the manifest, over the limit of 4095. A sample
  // such as "/asset-001.png" needs 14 bytes, giving 4085, which still fits.
  const std::size_t want = 4032;  // + "/.onboarding-" + ULID + "/lumenarch-onboarding.json" > 4095
  while (deep.string().size() < want) {
    // One byte is kept back for the separator that /= adds, and 200 keeps each folder name below
    // the usual limit of 255 bytes.
    const std::size_t left = want - deep.string().size() - 1;
    deep /= std::string(std::min<std::size_t>(left, 200), 'd');
  }
  ASSERT_EQ(deep.string().size(), want);
  const fs::path deep_target = deep / "初始引导";
  fs::create_directories(deep_target);
  write_file(deep_target / "old.txt", "old");
  auto r = release_pack(source, deep_target);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("io: ")) << r.error().display();
  EXPECT_EQ(names_in(deep), std::set<std::string>{"初始引导"});
  EXPECT_EQ(names_in(deep_target), std::set<std::string>{"old.txt"});
}

TEST_F(Release, ATargetWithoutAParentIsRefused) {
  // A bare relative name has an empty parent path, so there is no folder to put a temporary copy
  // beside it.
  auto r = release_pack(source, fs::path("初始引导"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kInvalidTarget);
}

}  // namespace
}  // namespace lumenarch::core::onboarding_pack
