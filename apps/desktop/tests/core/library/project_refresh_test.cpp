// Refresh of a project's workspace files: unknown files are imported with
// the duplicate check and joined to the project.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/library/project_refresh.hpp"
#include "support/images.hpp"
#include "support/test_library.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;
using core::library::refresh_project_files;

class ProjectRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The membership rows that a refresh writes need a project to belong to; p1 is the one the
    // first test joins to.
    lib.exec("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) "
             "VALUES ('p1', 'P', '/w', 'k', 1)");
  }
  // Tests pass a different phase for each picture that must count as new, since equal content is
  // taken as a duplicate.
  fs::path picture(const std::string& name, float phase) {
    fs::path p = lib.src(name);
    write_file(p, fx::png(fx::scene(64, 48, phase)));
    return p;
  }
  TestLibrary lib;
};

TEST_F(ProjectRefresh, ImportsUnknownFilesOnceAndJoinsThemToTheProject) {
  const fs::path one = picture("one.png", 0.0f);
  const fs::path two = picture("two.png", 1.5f);
  const fs::path same_as_one = lib.src("copy-of-one.png");
  // Same bytes under another path: the path is unknown, so only the duplicate check can tie it to
  // the asset of one.
  fs::copy_file(one, same_as_one);
  const fs::path known = picture("known.png", 3.0f);
  lib.exec("INSERT INTO assets (id, name, origin_path) VALUES ('old', 'known', '" + known.string() + "')");
  // The file is never written. It stands second in the list, so the imports after it show that one
  // failed file does not stop the rest.
  const fs::path missing = lib.src("missing.png");

  log::Capture capture;
  std::vector<fs::path> files{one, missing, two, same_as_one, known};
  auto r = refresh_project_files(lib.db(), lib.paths(), "p1", files);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->imported.size(), 2u);  // the copy of one is the same asset
  EXPECT_EQ(r->new_memberships, 2);
  // Three assets are the row 'old' plus one and two. A known file is skipped, so 'old' does not
  // join the project either.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 3);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets WHERE project_id = 'p1'"), 2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets WHERE asset_id = 'old'"), 0);
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("refresh ingest failed for " + missing.string() + ": ") != std::string::npos;
  }));

  // Again: the two imported files are known now; the copy comes back as the
  // existing asset, already a member.
  r = refresh_project_files(lib.db(), lib.paths(), "p1", files);
  ASSERT_TRUE(r);
  // imported names the assets the files led to, not new rows: the copy's own path is still in no
  // origin_path, so it is tried again.
  ASSERT_EQ(r->imported.size(), 1u);
  EXPECT_EQ(r->new_memberships, 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 3);
}

TEST_F(ProjectRefresh, AllKnownFilesNeverTouchTheProject) {
  const fs::path known = picture("known.png", 0.5f);
  lib.exec("INSERT INTO assets (id, name, origin_path) VALUES ('old', 'known', '" + known.string() + "')");
  // The project does not exist, yet the call succeeds, because with nothing to import there is
  // nothing to join.
  auto r = refresh_project_files(lib.db(), lib.paths(), "no-such-project", std::vector<fs::path>{known});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->imported.empty());
  EXPECT_EQ(r->new_memberships, 0);
}

TEST_F(ProjectRefresh, ExternalOriginsDoNotCountAndAMissingProjectKeepsTheImports) {
  const fs::path outside = picture("outside.png", 2.0f);
  // The row has the file's path as its origin, but its external_assets entry keeps that path from
  // counting as known, so the file is imported.
  lib.exec("INSERT INTO assets (id, name, origin_path, store_path, library_hidden) VALUES ('ext', 'outside', '" +
           outside.string() + "', '" + outside.string() + "', 1);"
           "INSERT INTO external_assets (asset_id, fingerprint) VALUES ('ext', 'f')");
  auto r = refresh_project_files(lib.db(), lib.paths(), "gone", std::vector<fs::path>{outside});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "not found: project gone");
  // The join fails after the import, and the new asset stays: one row besides 'ext'.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE id <> 'ext'"), 1);
}

}  // namespace
}  // namespace lumenarch::testing
