// The project deletion command in process: the active project after either
// mode, and a leftover deletion that cannot be settled stopping a new one.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "core/library/paths.hpp"
#include "core/projects/active_project.hpp"
#include "json/parse.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"
#include "support/table_call.hpp"

namespace lumenarch::commands::projects {
namespace {

namespace fs = std::filesystem;
using namespace lumenarch::testing;

// delete_project is sent through the command dispatch against a test library, then the answer, the
// active project, the emitted events and the stored data are compared. Fixture puts the library
// and the active project into the app's state and plants the data; call turns a reply into a JSON
// object. For the exclusive mode, delete_args first asks project_delete_impact for a confirmation,
// so it has to run before the deletion. A successful deletion emits these two events in this
// order, a refused one none.
const std::vector<std::string> kBothEvents = {"projects://changed null", "library://assets-changed null"};

// Projects p and q; asset "a" only in p, with its stored file and thumbnail.
struct Fixture {
  // The library is declared before the app, so the app, which holds a handle to it, is destroyed
  // first.
  TestLibrary lib;
  TestApp app;
  std::shared_ptr<core::projects::ActiveProject> active = std::make_shared<core::projects::ActiveProject>();

  Fixture() {
    app.state().manage(std::make_shared<core::library::LibraryPaths>(lib.paths()));
    app.state().manage(lib.handle());
    // The test keeps its own shared pointer to the active project, so it can set and read the same
    // object the command uses.
    app.state().manage(active);
    lib.add_project("p");
    lib.add_project("q");
    write_file(lib.paths().images / "a.png", "stored a");
    write_file(lib.paths().thumbnails / "a.jpg", "thumb a");
    // The second argument adds column names and the third their values, in the same order. The row
    // records the same paths that were written above, which ties the files to the asset.
    lib.add_asset("a", ", ext, store_path, thumb_path",
                  ", 'png', " + sql_text((lib.paths().images / "a.png").string()) + ", " +
                      sql_text((lib.paths().thumbnails / "a.jpg").string()));
    lib.add_member("p", "a");
  }

  // The parsed answer: {"ok": …} or {"err": …}.
  json::Value call(const std::string& cmd, const std::string& args) {
    // The recorded body is a bare "ok":… or "err":… pair, so braces are put around it to make it
    // an object. A missing answer is turned into an err pair; a command that was not dispatched or
    // a body that does not parse comes back as a plain string.
    auto answer = send_call(app, cmd, *json::parse(args));
    if (!answer) return json::Value("<not dispatched>");
    auto parsed = json::parse("{" + answer->wait().value_or("\"err\":\"<no answer>\"") + "}");
    return parsed ? *parsed : json::Value("<unparsable answer>");
  }
  std::string confirmation() {
    return call("project_delete_impact", R"({"projectId":"p"})")["ok"]["physical"]["confirmation"].as_string();
  }
  std::string delete_args(const std::string& mode) {
    // The keep mode takes no confirmation, so the impact command is not called for it.
    if (mode == "keep") return R"({"projectId":"p","mode":"keep"})";
    return R"({"projectId":"p","mode":"delete_exclusive","confirmation":")" + confirmation() + "\"}";
  }
  // Both the rows and the files are checked, since a deletion that stopped halfway could have
  // removed just one kind.
  bool untouched() {
    return lib.count("SELECT COUNT(*) FROM projects") == 2 && lib.count("SELECT COUNT(*) FROM project_assets") == 1 &&
           lib.count("SELECT COUNT(*) FROM assets") == 1 && fs::exists(lib.paths().images / "a.png") &&
           fs::exists(lib.paths().thumbnails / "a.jpg");
  }
};

TEST(DeleteProjectCommand, ClearsTheActiveProjectOnlyWhenItWasTheDeletedOne) {
  struct Case {
    std::string mode;
    std::optional<std::string> before;
    bool running;  // a queued job of p makes the deletion fail
    std::optional<std::string> after;
  };
  // Deleting p clears the active project if that was p, leaves q alone and copes with none being
  // set. In the two running rows the deletion fails and p must stay active.
  for (const Case& c : std::vector<Case>{
           {"keep", "p", false, std::nullopt},
           {"keep", "q", false, "q"},
           {"keep", std::nullopt, false, std::nullopt},
           {"delete_exclusive", "p", false, std::nullopt},
           {"delete_exclusive", "q", false, "q"},
           {"keep", "p", true, "p"},
           {"delete_exclusive", "p", true, "p"},
       }) {
    SCOPED_TRACE(c.mode + " " + c.before.value_or("-") + (c.running ? " running" : ""));
    Fixture f;
    f.active->set(c.before);
    if (c.running) {
      // The job is queued before delete_args runs, so the confirmation is requested with the job
      // already in place.
      f.lib.exec("INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) "
                 "VALUES ('j', 'g', '{}', 'queued', 1, 'p')");
    }
    const std::string args = f.delete_args(c.mode);
    const json::Value answer = f.call("delete_project", args);
    EXPECT_EQ(answer.find("ok") != nullptr, !c.running) << json::to_string(answer);
    EXPECT_EQ(f.active->get(), c.after);
    // The full event list is compared, so asking for the impact beforehand must not emit anything
    // either.
    EXPECT_EQ(f.app.events_snapshot(), c.running ? std::vector<std::string>{} : kBothEvents);
    EXPECT_EQ(f.lib.count("SELECT COUNT(*) FROM projects WHERE id = 'p'"), c.running ? 1 : 0);
  }
}

// An earlier deletion's leftovers that recovery refuses to settle stop the
// new deletion in either mode before anything is deleted.
TEST(DeleteProjectCommand, AnUnsettledEarlierDeletionStopsANewOne) {
  // plant is a plain function pointer, so the lambdas in the rows cannot capture and receive the
  // fixture as their argument.
  struct Leftover {
    std::string what;
    void (*plant)(Fixture&);
    std::string answer;
  };
  const std::vector<Leftover> leftovers = {
      {"a manifest whose operation is no id",
       [](Fixture& f) {
         // The leftover names the project "gone" and not p, yet it must still stop the deletion of
         // p.
         write_file(f.lib.paths().root / ".project-deletions/x.json",
                    R"({"project":"gone","operation":"not-an-id","files":[]})");
       },
       "删除恢复记录无效"},
      {"a linked staging folder",
       [](Fixture& f) {
         fs::create_directories(f.lib.paths().root / "elsewhere");
         // An existing folder has to go first, because creating a symlink fails when its path is
         // taken. The link's target is a real directory, so the link itself is what gets refused.
         fs::remove_all(f.lib.paths().root / ".project-deletions");
         fs::create_directory_symlink(f.lib.paths().root / "elsewhere", f.lib.paths().root / ".project-deletions");
       },
       "删除恢复目录不安全"},
  };
  for (const Leftover& l : leftovers) {
    for (const std::string mode : {"keep", "delete_exclusive"}) {
      SCOPED_TRACE(l.what + ", " + mode);
      Fixture f;
      f.active->set("p");
      const std::string args = f.delete_args(mode);  // confirmed before the leftover appears
      l.plant(f);
      const json::Value answer = f.call("delete_project", args);
      const json::Value* error = answer.find("err");
      // If the deletion unexpectedly succeeds, the whole answer is compared instead, so the
      // failure message shows it.
      EXPECT_EQ(error ? error->as_string() : json::to_string(answer), l.answer);
      EXPECT_TRUE(f.untouched());
      EXPECT_EQ(f.active->get(), std::optional<std::string>("p"));
      EXPECT_TRUE(f.app.events_snapshot().empty());
    }
  }
}

}  // namespace
}  // namespace lumenarch::commands::projects
