// The projects store on a real migrated library: the list order, archived
// projects, the visible member count, and the edges of the membership writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/projects/active_project.hpp"
#include "core/projects/projects.hpp"
#include "support/results.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::projects {
namespace {

using namespace lumenarch::testing;

// A project row with the given times (opened, created) and archive time.
void seed_project(TestLibrary& lib, const std::string& id, int opened, int created, const std::string& archived = "NULL") {
  // The archive time is spliced in as SQL text, so the default becomes a real NULL and "40" a
  // number. The key is built from the id, so distinct ids never collide on it. An id containing a
  // quote would break the statement.
  lib.exec("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at, updated_at, last_opened_at, "
           "archived_at, kind) VALUES ('" + id + "', 'name " + id + "', '/w/" + id + "', 'key " + id + "', " +
           std::to_string(created) + ", 7, " + std::to_string(opened) + ", " + archived + ", 'user')");
}

// Keeps the order the store returned, so callers can compare ordering as well as membership.
std::vector<std::string> listed_ids(TestLibrary& lib) {
  std::vector<std::string> ids;
  for (const auto& p : ok(list_projects(lib.db()))) ids.push_back(p.id);
  return ids;
}

TEST(ProjectsStore, ListOrderArchivedAndVisibleCount) {
  TestLibrary lib;
  seed_project(lib, "a", 10, 5);
  seed_project(lib, "b", 10, 5);
  seed_project(lib, "c", 10, 6);
  seed_project(lib, "d", 20, 1);
  seed_project(lib, "e", 30, 9, "40");
  // The latest opened comes first, so d (20) leads. The other three tie at 10, where c wins by its
  // creation time of 6 against 5. a and b tie on both times and come out with b first, the reverse
  // of their insertion. e, opened at 30, would lead if it were not archived.
  EXPECT_EQ(listed_ids(lib), (std::vector<std::string>{"d", "c", "b", "a"}));

  // Archived: left out of the list, read by id with its time.
  auto archived = ok(get_project(lib.db(), "e"));
  // Stops the test here if the project was not found, since the next line dereferences the
  // optional.
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->archived_at, 40);
  EXPECT_FALSE(ok(get_project(lib.db(), "nope")));

  // Hidden members are members but are not counted.
  lib.add_asset("v");
  lib.add_asset("h", ", library_hidden", ", 1");
  lib.add_member("a", "v");
  lib.add_member("a", "h");
  auto a = ok(get_project(lib.db(), "a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->asset_count, 1);
  EXPECT_EQ(a->name, "name a");
  EXPECT_EQ(a->workspace_path, "/w/a");
  EXPECT_EQ(a->kind, "user");
  // The seed's INSERT leaves title_source out, so this value does not come from the test data.
  EXPECT_EQ(a->title_source, "manual");
  EXPECT_EQ(a->created_at, 5);
  EXPECT_EQ(a->updated_at, 7);
  EXPECT_EQ(a->last_opened_at, 10);
  EXPECT_FALSE(a->archived_at);
  // A project with no members must still be found, with a count of 0.
  EXPECT_EQ(ok(get_project(lib.db(), "b"))->asset_count, 0);
  // Only the asset's flag changes. The membership row of h was there all along, so the count goes
  // from 1 to 2 without a membership write.
  lib.exec("UPDATE assets SET library_hidden = 0 WHERE id = 'h'");
  EXPECT_EQ(ok(get_project(lib.db(), "a"))->asset_count, 2);

  // A NULL time fails the read, and the whole list with it.
  lib.exec("UPDATE projects SET updated_at = NULL WHERE id = 'c'");
  EXPECT_THAT(list_projects(lib.db()), FailsWith("db: Invalid column type Null at index: 6, name: updated_at"));
  EXPECT_THAT(get_project(lib.db(), "c"), FailsWith("db: Invalid column type Null at index: 6, name: updated_at"));
}

TEST(ProjectsStore, InsertStartsManualWithEqualTimesAndRefusesASecondKey) {
  TestLibrary lib;
  ok(insert_project(lib.db(), "p1", "One", "/w/one", "/w/one", "user"));
  auto p = ok(get_project(lib.db(), "p1"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->title_source, "manual");
  EXPECT_EQ(p->kind, "user");
  // Exact equality needs one time shared by all three columns; separate clock readings could
  // differ.
  EXPECT_EQ(p->created_at, p->updated_at);
  EXPECT_EQ(p->created_at, p->last_opened_at);
  EXPECT_GT(p->created_at, 1600000000);
  EXPECT_EQ(lib.scalar("SELECT workspace_key FROM projects WHERE id = 'p1'"), "/w/one");

  // Id and path are new here, so only the repeated key can cause the refusal.
  EXPECT_THAT(insert_project(lib.db(), "p2", "Two", "/w/two", "/w/one", "user"),
              FailsWith("db: UNIQUE constraint failed: projects.workspace_key"));
  // This time path and key are new and only the id repeats. The row count and name below show that
  // the refused insert did not overwrite the first project.
  EXPECT_THAT(insert_project(lib.db(), "p1", "Again", "/w/x", "/w/x", "blank"),
              FailsWith("db: UNIQUE constraint failed: projects.id"));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(lib.scalar("SELECT name FROM projects"), "One");
}

TEST(ProjectsStore, MembershipWrites) {
  TestLibrary lib;
  seed_project(lib, "p", 1, 1);
  lib.add_asset("a");
  lib.add_asset("b");
  lib.add_asset("c");
  lib.add_member("p", "c");  // created_at 1

  using Ids = std::vector<std::string>;
  // Cases run in order on one library, so members_after is a running total and reordering the rows
  // changes the expected numbers.
  struct Case {
    const char* what;
    std::string project;
    Ids ids;
    std::string outcome;  // the count, or the error text
    std::int64_t members_after;
  };
  // The total starts at 1 because c is already a member. "ghost" sits between two valid ids, so an
  // insert of a that came before the failure must be undone too. In {a, a, c} only the first a is
  // new, giving a count of 1 and a total of 2.
  const std::vector<Case> adds = {
      {"empty list", "p", {}, "0", 1},
      {"unknown project", "nope", {"a"}, "not found: project nope", 1},
      {"unknown project, empty list", "nope", {}, "not found: project nope", 1},
      {"a foreign key failure leaves nothing", "p", {"a", "ghost", "b"}, "db: FOREIGN KEY constraint failed", 1},
      {"repeats count once, members count 0", "p", {"a", "a", "c"}, "1", 2},
      {"already members", "p", {"a", "c"}, "0", 2},
  };
  for (const Case& c : adds) {
    auto r = add_assets(lib.db(), c.project, c.ids);
    // Folds success and failure into one string, so a single column can expect either a count or
    // an error text.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().display(), c.outcome) << c.what;
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets"), c.members_after) << c.what;
  }
  // c was added again by two cases above, yet keeps its first time: an existing membership is
  // skipped, not replaced.
  EXPECT_EQ(lib.scalar("SELECT created_at FROM project_assets WHERE asset_id = 'c'"), "1");

  // Unlike adding, removing from an unknown project answers 0 instead of an error. The last case
  // takes away the two members the adds left, so it has to stay last.
  const std::vector<Case> removes = {
      {"unknown project", "nope", {"a"}, "0", 2},
      {"not members", "p", {"b", "ghost"}, "0", 2},
      {"empty list", "p", {}, "0", 2},
      {"members, one repeated", "p", {"a", "a", "c"}, "2", 0},
  };
  for (const Case& c : removes) {
    auto r = remove_assets(lib.db(), c.project, c.ids);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().display(), c.outcome) << c.what;
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets"), c.members_after) << c.what;
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 3);  // the assets stay
}

TEST(ActiveProjectSlot, StartsEmptyAndReplaces) {
  ActiveProject slot;
  EXPECT_FALSE(active_project_id(slot));
  set_active_project_id(slot, "p1");
  set_active_project_id(slot, "p2");
  // Comparing the optional with a string also fails cleanly if the slot is empty.
  EXPECT_EQ(active_project_id(slot), "p2");
  set_active_project_id(slot, std::nullopt);
  EXPECT_FALSE(active_project_id(slot));
}

}  // namespace
}  // namespace lumenarch::core::projects
