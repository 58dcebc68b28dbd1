// Library relocation through the real program: the move with its progress
// events, the restart that repairs and cleans the default location, and a
// move killed in the middle of its copy.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

namespace stdfs = std::filesystem;
namespace fx = lumenarch::testing::images;

// One bridge connection whose calls answer with the whole reply object.
struct Session {
  explicit Session(const stdfs::path& socket) : client(socket) {}
  BridgeClient client;
  // Every event taken from the client so far is kept here, so progress() returns the full history
  // each time it is called.
  std::vector<Event> events;

  // Waits up to 60 seconds, since a move answers only when it is done. A missing reply fails the
  // test and, like an unparsable one, yields a null value.
  json::Value call(const std::string& cmd, const std::string& args = "{}") {
    auto line = client.call(cmd, args, 60s);
    if (!line) {
      // The ASSERT macros return without a value and cannot be used in a function that returns
      // one, so the failure is recorded and a null handed back.
      ADD_FAILURE() << "no reply to " << cmd;
      return json::Value();
    }
    auto v = json::parse(*line);
    return v ? std::move(*v) : json::Value();
  }
  std::vector<std::string> progress() {
    for (auto& e : client.take_events()) events.push_back(std::move(e));
    std::vector<std::string> out;
    for (auto& e : events) {
      if (e.name != "library://migrate-progress") continue;
      auto p = json::parse(e.payload);
      if (!p) continue;
      // One entry reads like "copy 1/1": stage, then done and total.
      out.push_back((*p)["stage"].as_string() + " " + std::to_string((*p)["done"].as_unsigned()) + "/" +
                    std::to_string((*p)["total"].as_unsigned()));
    }
    return out;
  }
};

std::string ok_text(const json::Value& reply) {
  if (!reply["ok"].is_string()) {
    ADD_FAILURE() << "not a text answer: " << json::to_json_string(reply);
    return {};
  }
  return reply["ok"].as_string();
}

// The folder outlives a single run of the program, so a second start finds the same data and the
// same socket path.
struct Home {
  lumenarch::testing::TempDir dir;
  stdfs::path socket() const { return dir / "b.sock"; }
  stdfs::path app_data() const { return lumenarch::testing::app_data(dir.path()); }
};

TEST(RelocationE2E, MoveThenRestartRepairsAndCleans) {
  Home home;
  lumenarch::testing::TempDir elsewhere;
  // Declared after both temporary folders, so the program object is destroyed before they are.
  DesktopInstance app(home.dir.path(), home.socket());
  ASSERT_TRUE(app.wait_for_output("bridge listening on " + home.socket().string())) << app.output();
  Session s(home.socket());

  // A library asset with a stored file and a thumbnail, and a layer file.
  stdfs::path pic = elsewhere / "a.png";
  write_file(pic, fx::png(fx::scene(200, 120)));
  auto indexed = s.call("external_files_index", R"({"path":)" + json_text(pic) + "}");
  ASSERT_TRUE(indexed["ok"].is_object()) << json::to_json_string(indexed);
  std::string id = indexed["ok"]["id"].as_string();
  // Indexing leaves the picture where it is; this copies it into the library. The returned path
  // lies under the default location and is used below for the seeded row and for finding the moved
  // file.
  auto copied = s.call("external_files_copy", R"({"assetId":")" + id + R"("})");
  ASSERT_TRUE(copied["ok"].is_object()) << json::to_json_string(copied);
  std::string stored = copied["ok"]["store_path"].as_string();
  // Written to disk with no database row, so it shows that the move goes by folder contents and
  // not just by records.
  write_file(home.app_data() / "layers/doc/l1.png", "layer");

  stdfs::path target = elsewhere / "moved";
  auto moved = s.call("migrate_library_root", R"({"newRoot":)" + json_text(target) + "}");
  ASSERT_TRUE(moved["ok"].is_null()) << json::to_json_string(moved);
  // Each folder opens with 0/0 and then counts its copies, here one file each. The database comes
  // last, so a copy cut short has no library.db.
  EXPECT_EQ(s.progress(), (std::vector<std::string>{"images 0/0", "copy 1/1", "layers 0/0", "copy 1/1",
                                                     "thumbnails 0/0", "copy 1/1", "db 0/0"}));
  // The running program keeps the old library, and refuses writes to it.
  EXPECT_EQ(ok_text(s.call("library_root")), home.app_data().string());
  write_file(elsewhere / "b.png", fx::png(fx::scene(50, 50, 2.0f)));
  auto late = s.call("external_files_index", R"({"path":)" + json_text(elsewhere / "b.png") + "}");
  EXPECT_EQ(late["err"].as_string(), "素材库已迁移到新位置，请重启应用后继续");
  // Every library write is refused until the restart; reads still answer.
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
           {"create_folder", R"({"name":"late"})"},
           {"import_files", R"({"paths":[)" + json_text(pic) + "]}"},
           {"set_asset_tags", R"({"assetId":")" + id + R"(","tags":["x"]})"},
       }) {
    EXPECT_EQ(s.call(cmd, args)["err"].as_string(), "素材库已迁移到新位置，请重启应用后继续") << cmd;
  }
  EXPECT_TRUE(s.call("list_folders")["ok"].is_array());
  // A second move is refused like any other write.
  auto again = s.call("migrate_library_root", R"({"newRoot":)" + json_text(elsewhere / "other") + "}");
  EXPECT_EQ(again["err"].as_string(), "素材库已迁移到新位置，请重启应用后继续");
  EXPECT_TRUE(stdfs::exists(home.app_data() / "library-relocated.json"));

  // A row of the copy that still names the default location gets repaired.
  {
    // Opens the moved database directly from the test. The block closes it again before the
    // program restarts on it.
    auto copy = db::open_state(target / "library.db");
    ASSERT_TRUE(copy);
    auto conn = (*copy)->lock();
    ASSERT_TRUE(conn->execute("INSERT INTO assets (id, name, created_at, store_path) VALUES ('SEEDED', 's', 1, ?1)",
                              stored));
  }

  // Sent without waiting, because call() would sit out its full timeout and fail the test.
  s.client.send_line(R"({"id":500,"cmd":"restart_app"})");  // never answered: the program starts again
  // The output still holds the line from the first start, so the second occurrence is awaited;
  // waiting for one would return at once.
  ASSERT_TRUE(app.wait_for_output("bridge listening on " + home.socket().string(), 2)) << app.output();
  // Exactly 1 is the seeded row. The picture's own row was already rewritten during the move and
  // must not be counted.
  EXPECT_EQ(app.count_output("repaired 1 migrated library path records"), 1) << app.output();
  EXPECT_EQ(app.count_output("library at " + target.string() + " ;"), 1) << app.output();
  // The -wal and -shm files belong to SQLite and have to go together with the database.
  for (const char* gone : {"images", "layers", "thumbnails", "library.db", "library.db-wal", "library.db-shm",
                           "library-relocated.json"}) {
    EXPECT_FALSE(stdfs::exists(home.app_data() / gone)) << gone;
  }
  // The settings stay in the default location, since they are where the next start learns of the
  // new library root.
  EXPECT_TRUE(stdfs::exists(home.app_data() / "settings.json"));

  // The old connection ended with the old process, so a new one is needed.
  Session after(home.socket());
  EXPECT_EQ(ok_text(after.call("library_root")), target.string());
  // The path inside the library is the same in both places, so it leads to the file under the new
  // root.
  std::string rel = stdfs::path(stored).lexically_relative(home.app_data()).string();
  EXPECT_EQ(lumenarch::testing::read_file(target / rel), lumenarch::testing::read_file(pic));
  EXPECT_TRUE(stdfs::exists(target / "layers/doc/l1.png"));
  auto db = db::open_state(target / "library.db");
  ASSERT_TRUE(db);
  auto seeded = (*db)->lock()->query_row("SELECT store_path FROM assets WHERE id='SEEDED'",
                                        [](db::Row r) { return r.get_text(0); });
  EXPECT_EQ(*seeded, (target / rel).string());
}

TEST(RelocationE2E, KilledMidCopyLeavesTheDefaultLibraryIntact) {
  Home home;
  lumenarch::testing::TempDir elsewhere;
  // Enough files that the kill lands while copying is still under way. They exist before the
  // program starts and have no database rows.
  const int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) {
    write_file(home.app_data() / "images/2026/01" / fmt::format("F{}.png", i), std::string(4096, 'p'));
  }
  stdfs::path target = elsewhere / "moved";
  {
    // This block ends the first instance before the second one takes over the same home and
    // socket.
    DesktopInstance app(home.dir.path(), home.socket());
    ASSERT_TRUE(app.wait_for_output("bridge listening on " + home.socket().string())) << app.output();
    Session s(home.socket());
    stdfs::path pic = elsewhere / "a.png";
    write_file(pic, fx::png(fx::scene(64, 64)));
    ASSERT_TRUE(s.call("external_files_index", R"({"path":)" + json_text(pic) + "}")["ok"].is_object());

    // Sent without waiting for the answer, because the move must still be running when the process
    // is killed.
    s.client.send_line(R"({"id":99,"cmd":"migrate_library_root","args":{"newRoot":)" + json_text(target) + "}}");
    bool copying = false;
    // Reads raw lines until the first copy progress appears, which proves the copy has begun.
    // Silence for 30 seconds fails the test.
    while (!copying) {
      auto line = s.client.read_line(30s);
      ASSERT_TRUE(line) << "no copy progress";
      copying = line->find("\"stage\":\"copy\"") != std::string::npos;
    }
    ::kill(app.pid(), SIGKILL);
    // SIGKILL leaves the program no chance to tidy up. Waiting for the exit makes sure the folders
    // no longer change while they are counted.
    ASSERT_TRUE(app.wait_exit());
  }
  EXPECT_FALSE(stdfs::exists(target / "library.db"));
  std::size_t copied = 0;
  // Each regular file adds 1. The iterator throws if the target is missing, so the copy must at
  // least have created it.
  for (auto& e : stdfs::recursive_directory_iterator(target)) copied += e.is_regular_file();
  EXPECT_LT(copied, static_cast<std::size_t>(kFiles)) << "killed before the copy ended";
  // The setting is written only after a finished copy.
  if (stdfs::exists(home.app_data() / "settings.json")) {
    // "moved" is the last part of the target path, so finding it would mean the new root was saved
    // too early.
    auto settings = lumenarch::testing::read_file(home.app_data() / "settings.json");
    EXPECT_EQ(settings.find("moved"), std::string::npos) << settings;
  }
  // Without this marker the next start has no finished move to clean up after, and the default
  // library stays in use.
  EXPECT_FALSE(stdfs::exists(home.app_data() / "library-relocated.json"));

  DesktopInstance app(home.dir.path(), home.socket());
  ASSERT_TRUE(app.wait_for_output("bridge listening on " + home.socket().string())) << app.output();
  EXPECT_EQ(app.count_output("library at " + home.app_data().string() + " ;"), 1) << app.output();
  Session s(home.socket());
  EXPECT_EQ(ok_text(s.call("library_root")), home.app_data().string());
  EXPECT_TRUE(ok_text(s.call("db_health")).starts_with("tables="));
  std::size_t kept = 0;
  for (auto& e : stdfs::recursive_directory_iterator(home.app_data() / "images")) kept += e.is_regular_file();
  // All 3000 originals must remain, however many had been copied.
  EXPECT_EQ(kept, static_cast<std::size_t>(kFiles));
  auto db = db::open_state(home.app_data() / "library.db");
  ASSERT_TRUE(db);
  // The one row is the picture indexed before the move began.
  EXPECT_EQ(*(*db)->lock()->query_row("SELECT count(*) FROM assets", [](db::Row r) { return r.get_i64(0); }), 1);
  // The library can move again once the partial copy is cleared away.
  stdfs::remove_all(target);
  auto moved = s.call("migrate_library_root", R"({"newRoot":)" + json_text(target) + "}");
  EXPECT_TRUE(moved["ok"].is_null()) << json::to_json_string(moved);
}

// Here the root changes through the settings alone, with no move, so nothing has been copied. The
// restart must follow the setting yet leave the default library in place.
TEST(RelocationE2E, LibraryRootSetThroughTheSettingsDeletesNothing) {
  Home home;
  lumenarch::testing::TempDir elsewhere;
  stdfs::path folder = elsewhere / "never-received-the-library";
  stdfs::create_directories(folder);
  DesktopInstance app(home.dir.path(), home.socket());
  ASSERT_TRUE(app.wait_for_output("bridge listening on " + home.socket().string())) << app.output();
  {
    Session s(home.socket());
    stdfs::path pic = elsewhere / "a.png";
    write_file(pic, fx::png(fx::scene(64, 64)));
    auto indexed = s.call("external_files_index", R"({"path":)" + json_text(pic) + "}");
    ASSERT_TRUE(indexed["ok"].is_object());
    // Gives the default library a stored file and a thumbnail, so there is something that could be
    // lost.
    ASSERT_TRUE(s.call("external_files_copy", R"({"assetId":")" + indexed["ok"]["id"].as_string() + R"("})")["ok"]
                    .is_object());
    auto settings = s.call("get_settings");
    ASSERT_TRUE(settings["ok"].is_object()) << json::to_json_string(settings);
    // The settings are sent back whole with a single key replaced, so the other values stay as the
    // program gave them.
    json::Value next = settings["ok"];
    next.as_object().insert_or_assign("library_root", json::Value(folder.string()));
    auto saved = s.call("update_settings", "{\"settings\":" + json::to_json_string(next) + "}");
    ASSERT_TRUE(saved["ok"].is_null()) << json::to_json_string(saved);
    s.client.send_line(R"({"id":500,"cmd":"restart_app"})");
  }
  ASSERT_TRUE(app.wait_for_output("bridge listening on " + home.socket().string(), 2)) << app.output();
  EXPECT_EQ(app.count_output("library at " + folder.string() + " ;"), 1) << app.output();
  // The same kinds of entries are removed after a real move; here they must survive.
  for (const char* kept : {"images", "thumbnails", "library.db"}) {
    EXPECT_TRUE(stdfs::exists(home.app_data() / kept)) << kept;
  }
  auto db = db::open_state(home.app_data() / "library.db");
  ASSERT_TRUE(db);
  // Reads the default database, not the new one: its row must still lead to a stored file that
  // exists.
  auto stored = (*db)->lock()->query_row("SELECT store_path FROM assets", [](db::Row r) { return r.get_text(0); });
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stdfs::exists(*stored));
}

}  // namespace
}  // namespace lumenarch::e2e
