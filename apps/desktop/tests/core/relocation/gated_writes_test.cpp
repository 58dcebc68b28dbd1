// The write functions of core under the library's write gate, called the way
// a background worker calls them: on a thread of their own, with no command
// and no dispatcher in between.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/classification/labels.hpp"
#include "core/classification/store.hpp"
#include "core/classification/tags.hpp"
#include "core/external/assets.hpp"
#include "core/ingest/folder.hpp"
#include "core/ingest/ingest.hpp"
#include "core/library/analyses.hpp"
#include "core/library/asset_edit.hpp"
#include "core/library/assets.hpp"
#include "core/library/colors.hpp"
#include "core/library/folders.hpp"
#include "core/library/presets.hpp"
#include "core/library/project_refresh.hpp"
#include "core/library/prompt_store.hpp"
#include "core/library/prompts.hpp"
#include "core/library/sample_presets.hpp"
#include "core/projects/projects.hpp"
#include "core/relocation/relocation.hpp"
#include "support/images.hpp"
#include "support/test_library.hpp"
#include "db/write_gate.hpp"

namespace lumenarch::core {
namespace {

namespace stdfs = std::filesystem;
using testing::TestLibrary;
using testing::write_file;
namespace fx = lumenarch::testing::images;

// Turns results of different value types into one string, so they fit a single table. A write that
// got through shows as "<ok>" and cannot be taken for a refusal.
std::string err_of(const auto& r) { return r ? std::string("<ok>") : r.error().display(); }

// Every file under the library root but the database's own.
std::set<std::string> library_files(const TestLibrary& l) {
  std::set<std::string> out;
  for (auto& e : stdfs::recursive_directory_iterator(l.paths().root)) {
    // The prefix test also skips library.db-wal and library.db-shm, which SQLite may touch on its
    // own account.
    if (!e.is_regular_file() || e.path().filename().string().starts_with("library.db")) continue;
    // Relative names in a set make the before and after lists comparable whatever order the folder
    // walk gives.
    out.insert(e.path().lexically_relative(l.paths().root).string());
  }
  return out;
}

// Rows changed through the library's connection since it was opened.
std::int64_t changed_rows(TestLibrary& l) { return l.count("SELECT total_changes()"); }

// Rows and files are laid out while the gate is open, then the gate is closed and the writers run
// one after another. They must answer with the relocating message, and the row counter, the asset
// count and the file list must stand where they stood at the closing.
TEST(GatedWrites, BackgroundWritesAreRefusedWhileARelocationHoldsTheGateAndWriteNothing) {
  TestLibrary l;
  testing::TempDir outside;
  // Callers pass a different phase for each picture. The parent folder is made first, since
  // "drop/inside.png" lies in a folder that does not exist yet.
  auto picture = [&](const std::string& name, float phase) {
    stdfs::path p = outside / name;
    stdfs::create_directories(p.parent_path());
    write_file(p, fx::png(fx::scene(64, 48, phase)));
    return p;
  };
  const stdfs::path fresh = picture("fresh.png", 1.0f);
  // parent_path() turns the picture just written into the folder drop, which import_folder is
  // given further down.
  const stdfs::path folder = picture("drop/inside.png", 2.0f).parent_path();
  const stdfs::path sample = picture("preset-03.png", 3.0f);
  const std::string bytes = fx::png(fx::scene(64, 48, 4.0f));
  const stdfs::path ref = picture("ref.png", 5.0f);
  // Has to happen before the gate closes: update_external and copy_into_library below need the id
  // of a file that is already indexed.
  auto external = external::index_external(l.paths(), l.db(), ref);
  ASSERT_TRUE(external) << external.error().display();
  // From here on the rows that the writers name are put in place: asset a, project p1, analysis
  // cap, folder f, collection c and so on. With them present, a refusal cannot be blamed on a
  // missing row.
  l.add_asset("a", ", colors", ", '[\"#d92424\"]'");
  l.add_project("p1");
  l.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('cap', 'a', 'caption', "
         "'{\"sections\":[]}', 1)");
  l.exec("INSERT INTO folders (id, name, kind, created_at) VALUES ('f', 'f', 'folder', 1), "
         "('c', 'c', 'collection', 1)");
  l.exec("INSERT INTO asset_collections (asset_id, folder_id, created_at) VALUES ('a', 'c', 1)");
  l.exec("INSERT INTO presets (id, name, body, created_at, updated_at) VALUES ('pr', 'n', 'b', 1, 1)");
  l.exec("INSERT INTO prompts (id, body, created_at, updated_at) VALUES ('q', 'b', 1, 1)");
  l.exec("INSERT INTO asset_prompts (asset_id, prompt_id, role) VALUES ('a', 'q', 'main')");
  l.exec("INSERT INTO tags (id, name) VALUES ('t', 't'); INSERT INTO local_label_jobs VALUES ('t')");

  // The closure lives until the end of the test and keeps the gate shut that long. Letting it go
  // earlier would open the gate again.
  auto closure = l.db().write_gate().close_for_relocation();
  ASSERT_TRUE(closure);
  // Taken after the setup, so its inserts do not count. total_changes() also shows writes that
  // cancel out: an insert followed by a delete of the same asset leaves the asset count as it was
  // but raises this number by 2.
  const std::int64_t rows = changed_rows(l);
  const std::int64_t assets = l.count("SELECT COUNT(*) FROM assets");
  const std::set<std::string> files = library_files(l);

  db::DbState& db = l.db();
  const auto& paths = l.paths();
  const std::vector<std::string> ids{"a"};
  const std::vector<stdfs::path> workspace{fresh};
  records::AssetRecord record;
  record.id = "new";
  record.name = "new";
  // The name is used in the failure message alone. The calls are stored, not made, so nothing runs
  // before the loop below starts it on a thread. Captures are by reference, which is sound because
  // the table is used up within this test. A new write function that passes the gate gets its line
  // here.
  const std::vector<std::pair<std::string, std::function<std::string()>>> writes = {
      {"import_file", [&] { return err_of(ingest::import_file(paths, db, fresh, false)); }},
      {"ingest_generated_image",
       [&] { return err_of(ingest::ingest_generated_image(paths, db, fresh, std::nullopt, "worker")); }},
      {"import_fetched_media",
       [&] {
         // The span borrows the string's memory and copies nothing; bytes outlives the call.
         auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
         return err_of(ingest::import_fetched_media(paths, db, span, "https://x/y.png", std::nullopt,
                                                     std::nullopt, "extension"));
       }},
      {"refresh_project_files", [&] { return err_of(library::refresh_project_files(db, paths, "p1", workspace)); }},
      {"insert_asset", [&] { return err_of(library::insert_asset(db, record)); }},
      {"apply_builtin_preset", [&] { return err_of(library::apply_builtin_preset(db, sample, record)); }},
      {"delete_asset_record", [&] { return err_of(library::delete_asset_record(db, "/nowhere", "a")); }},
      {"rename_asset", [&] { return err_of(library::rename_asset(db, "a", "b")); }},
      {"apply_auto_name", [&] { return err_of(library::apply_auto_name(db, "a", "b")); }},
      {"move_assets_to_folder", [&] { return err_of(library::move_assets_to_folder(db, ids, "f")); }},
      {"insert_analysis",
       [&] { return err_of(library::insert_analysis(db, {"an", "a", "caption", "{}", std::nullopt})); }},
      {"delete_analysis", [&] { return err_of(library::delete_analysis(db, "cap")); }},
      {"update_caption_sections", [&] { return err_of(library::update_caption_sections(db, "cap", {})); }},
      {"replace_asset_colors", [&] { return err_of(library::replace_asset_colors(db, "a", {"red"})); }},
      {"create_folder", [&] { return err_of(library::create_folder(db, "f2", "f2", std::nullopt)); }},
      {"create_smart_folder", [&] { return err_of(library::create_smart_folder(db, "s", "s", "tag:x")); }},
      {"create_collection", [&] { return err_of(library::create_collection(db, "c2", "c2")); }},
      {"rename_folder", [&] { return err_of(library::rename_folder(db, "f", "g")); }},
      {"delete_folder", [&] { return err_of(library::delete_folder(db, "f")); }},
      {"add_asset_to_collection", [&] { return err_of(library::add_asset_to_collection(db, "a", "c")); }},
      {"remove_asset_from_collection",
       [&] { return err_of(library::remove_asset_from_collection(db, "a", "c")); }},
      {"create_preset", [&] { return err_of(library::create_preset(db, "pr2", "n", "b")); }},
      {"update_preset", [&] { return err_of(library::update_preset(db, "pr", "m", "c")); }},
      {"delete_preset", [&] { return err_of(library::delete_preset(db, "pr")); }},
      {"create_prompt",
       [&] { return err_of(library::create_prompt(db, "q2", std::nullopt, "b", std::nullopt, std::nullopt)); }},
      {"update_prompt", [&] { return err_of(library::update_prompt(db, "q", std::nullopt, "c")); }},
      {"delete_prompt", [&] { return err_of(library::delete_prompt(db, "q")); }},
      {"link_prompt", [&] { return err_of(library::link_prompt(db, "a", "q", "ref")); }},
      {"unlink_prompt", [&] { return err_of(library::unlink_prompt(db, "a", "q")); }},
      {"upsert_generation_conversation",
       [&] { return err_of(library::upsert_generation_conversation(db, "s1", "c1")); }},
      {"set_asset_tags_manual",
       [&] { return err_of(classification::set_asset_tags_manual(db, "a", std::vector<std::string>{"x"}, "manual")); }},
      {"store_judgement",
       [&] { return err_of(classification::store_judgement(db, "a", 0, {"d", {"x"}, {}}, true, {}, "m", {})); }},
      {"save_label", [&] { return err_of(classification::save_label(db, std::nullopt, "x", "", true)); }},
      {"delete_labels", [&] { return err_of(classification::delete_labels(db, std::vector<std::string>{"t"})); }},
      {"mark_examples", [&] { return err_of(classification::mark_examples(db, "t", ids, false)); }},
      {"set_enabled", [&] { return err_of(classification::set_enabled(db, true)); }},
      {"finish_label_job", [&] { return err_of(classification::finish_label_job(db, "t", 0)); }},
      {"add_assets", [&] { return err_of(projects::add_assets(db, "p1", ids)); }},
      {"index_external", [&] { return err_of(external::index_external(paths, db, fresh)); }},
      {"update_external", [&] { return err_of(external::update_external(paths, db, external->id, ref, true)); }},
      {"copy_into_library", [&] { return err_of(external::copy_into_library(paths, db, external->id)); }},
  };
  for (const auto& [name, write] : writes) {
    std::string answer;
    // A new thread for each write means that nothing bound to the test's own thread, such as a
    // lock or a pass it holds, can let the write through.
    std::thread worker([&] { answer = write(); });
    // Joining before answer is read is what makes the plain string fine to share between the two
    // threads.
    worker.join();
    // EXPECT rather than ASSERT, so that one writer that slips through does not hide the result of
    // those after it.
    EXPECT_EQ(answer, db::kRelocatingMessage) << name;
  }
  // The two that never fail give up without writing or reporting.
  std::size_t imported = 99;
  // Counts progress reports. A rebuild that is turned away at the gate must not report even its
  // start.
  int reports = 0;
  std::thread worker([&] {
    imported = ingest::import_folder(paths, db, folder).size();
    library::recompute_colors([&](const library::ColorRebuildProgress&) { ++reports; }, db);
  });
  worker.join();
  // The value started at 99, so 0 shows that the call came back with an empty list although the
  // folder holds a picture.
  EXPECT_EQ(imported, 0u);
  EXPECT_EQ(reports, 0);

  // The three checks complement one another: changed rows of any table, the number of assets, and
  // files left in the library by a writer that stored its file before asking the gate.
  EXPECT_EQ(changed_rows(l), rows);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM assets"), assets);
  // Names are compared, not contents, so this finds added and removed files.
  EXPECT_EQ(library_files(l), files);
}

// A closure taken while a write runs returns only once the write has ended,
// and the relocation's copy then holds all of it.
TEST(GatedWrites, ARelocationWaitsForTheColourRebuildInFlightAndCopiesIt) {
  TestLibrary l;
  testing::TempDir dest;
  // Two colours on each of three assets give the 6 rows expected in the copy at the end.
  for (const char* id : {"a", "b", "c"}) l.add_asset(id, ", colors", ", '[\"#d92424\",\"#1a1a1a\"]'");

  // m guards started and release, the two flags by which the test thread and the rebuild thread
  // hand over to each other.
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  std::thread rebuild([&] {
    // The progress callback runs inside recompute_colors. Blocking in it therefore stops the
    // rebuild midway, with its hold on the gate still in place.
    library::recompute_colors(
        [&](const library::ColorRebuildProgress& p) {
          // The first report, with done at 0, is the one that blocks; later ones pass straight
          // through.
          if (p.done != 0) return;
          std::unique_lock lock(m);
          started = true;
          cv.notify_all();
          // wait() gives up m while it sleeps, so the test thread can see started. The predicate
          // covers a spurious wake-up and a release that was set before the wait began.
          cv.wait(lock, [&] { return release; });
        },
        l.db());
  });
  {
    std::unique_lock lock(m);
    // Without this wait the relocation could reach the gate before the rebuild and close it at
    // once.
    cv.wait(lock, [&] { return started; });
  }

  // Atomic because the test thread reads it while the relocation thread may be setting it. moved
  // needs no such care, as it is read after the join.
  std::atomic<bool> closed{false};
  // Starts as a failure, so that a refused closure shows up below as "not run" rather than as a
  // move that worked.
  Result<std::string> moved = fail(AppError::other("not run"));
  std::thread relocation([&] {
    // The closure stays in scope to the end of the lambda, so the gate is shut during the whole
    // copy.
    auto closure = l.db().write_gate().close_for_relocation();
    closed = true;
    if (closure) moved = relocation::relocate_library(l.paths(), (dest / "moved").string(), l.db(), nullptr);
  });
  // Gives the other thread time to reach the gate. A slow start cannot fail the test by mistake,
  // since closed is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed);  // the rebuild holds it
  // The rebuild stands at its first report and has stored no colours yet. A copy made now would
  // miss all 6 rows.
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM asset_colors"), 0);
  {
    std::lock_guard lock(m);
    // Set under m, so that the change cannot fall between the waiter's check of the flag and its
    // going to sleep, where the notification would be lost.
    release = true;
  }
  cv.notify_all();
  // The rebuild has to end first, because the relocation waits for it. Both joins come before the
  // next ASSERT: leaving the test with a thread still joinable would end the program.
  rebuild.join();
  relocation.join();
  ASSERT_TRUE(moved) << moved.error().display();

  // The count is made in the copied database, opened from the path that the move returned, and not
  // in the source library.
  auto copy = db::open_state(stdfs::path(*moved) / "library.db");
  ASSERT_TRUE(copy);
  auto n = (*copy)->lock()->query_row("SELECT COUNT(*) FROM asset_colors", [](db::Row r) { return r.get_i64(0); });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6);  // red and black for each of the three
}

}  // namespace
}  // namespace lumenarch::core
