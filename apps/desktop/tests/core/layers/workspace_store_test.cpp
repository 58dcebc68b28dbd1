// The workspace store on a real library: one file and one row per asset,
// files written whole before the row names them, and rows that point
// anywhere but a workspace file never followed.
#include "core/layers/workspace_store.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "core/layers/workspace_check.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::layers {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::error_text;
using testing::ok;
using testing::TestLibrary;

// Shared by a workspace that fails the check, one over the size limit and a row whose payload is
// no workspace file name.
constexpr std::string_view kInvalid = "分层工程数据无效或超出大小限制";

Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A workspace without a document passes the check whatever else it holds.
const char* const kWorkspace = R"({"zeta": 1, "document": null, "alpha": {"b": 2, "a": [1.0, "文"]}})";
// What a save of `kWorkspace` must leave on disk: keys sorted at every depth, no spaces, 1.0 still
// written with its fraction and the Chinese text unescaped.
const char* const kWorkspaceFile = R"({"alpha":{"a":[1.0,"文"],"b":2},"document":null,"zeta":1})";

std::vector<std::string> layer_files(TestLibrary& lib) {
  std::vector<std::string> names;
  const fs::path folder = lib.paths().root / "layers";
  // The folder appears with the first save, and iterating over a missing one would throw, so
  // before that the answer is an empty list.
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

std::string current_payload(TestLibrary& lib, const std::string& asset) {
  // The asset id is pasted into the SQL, so it must hold no quote. The query expects a single
  // workspace row for the asset, which is what a save leaves.
  return lib.scalar("SELECT payload FROM analyses WHERE kind = 'layer_workspace' AND asset_id = '" + asset + "'");
}

Status save(TestLibrary& lib, std::string_view asset, const Value& ws) {
  return save_workspace(lib.paths().root, lib.db(), asset, ws);
}

TEST(WorkspaceStore, SaveThenLoadAnswersTheValueFromOneCompactFile) {
  TestLibrary lib;
  lib.add_asset("a");
  const Value ws = parse(kWorkspace);
  ok(save(lib, "a", ws));

  const auto files = layer_files(lib);
  // An assertion that ends the test, because the lines below index into the list.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with(".json"));
  // A ULID is 26 characters long, so this is everything in the name before the suffix.
  EXPECT_TRUE(base::ids::is_ulid(files[0].substr(0, 26))) << files[0];
  EXPECT_EQ(testing::read_file(lib.paths().root / "layers" / files[0]), kWorkspaceFile);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses WHERE asset_id = 'a'"), 1);
  // The row stores the bare file name without the folder, so the path is put together from the
  // library root at each load.
  EXPECT_EQ(current_payload(lib, "a"), files[0]);
  const std::string row_id = lib.scalar("SELECT id FROM analyses WHERE asset_id = 'a'");
  EXPECT_TRUE(base::ids::is_ulid(row_id)) << row_id;
  // Row and file each get an id of their own; code must not derive one from the other.
  EXPECT_NE(row_id, files[0].substr(0, 26));
  // The time is stored in seconds, and the 60 leave room for a slow run. No provider is recorded
  // for a workspace.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses WHERE provider IS NULL AND abs(created_at - unixepoch()) < 60"), 1);
  EXPECT_EQ(ok(load_workspace(lib.paths().root, lib.db(), "a")), ws);
  // An asset without a row is not an error: the answer is null, the same as for a saved null.
  EXPECT_EQ(ok(load_workspace(lib.paths().root, lib.db(), "no-workspace")), Value(nullptr));
}

TEST(WorkspaceStore, ASecondSaveLeavesOneRowAndOneFile) {
  TestLibrary lib;
  lib.add_asset("a");
  lib.add_asset("b");
  ok(save(lib, "a", parse(R"({"step":1})")));
  ok(save(lib, "b", parse(R"({"other":true})")));
  // The old name is remembered because the save below writes a new file under a new name instead
  // of overwriting this one. The row can thus name a whole file at all times, and the old file
  // goes once it is replaced.
  const std::string first = current_payload(lib, "a");
  ok(save(lib, "a", parse(R"({"step":2})")));

  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses WHERE kind = 'layer_workspace' AND asset_id = 'a'"), 1);
  EXPECT_NE(current_payload(lib, "a"), first);
  EXPECT_FALSE(fs::exists(lib.paths().root / "layers" / first));
  EXPECT_EQ(layer_files(lib).size(), 2u);  // a's second and b's
  EXPECT_EQ(ok(load_workspace(lib.paths().root, lib.db(), "a")), parse(R"({"step":2})"));
  // The save for a must touch neither the row nor the file of b.
  EXPECT_EQ(ok(load_workspace(lib.paths().root, lib.db(), "b")), parse(R"({"other":true})"));
}

TEST(WorkspaceStore, RefusalsWriteNothing) {
  TestLibrary lib;
  lib.add_asset("a");
  struct Case {
    std::string name;
    std::string asset;
    std::string workspace;
    std::string error;
  };
  // The first case has a workspace that passes and an asset that does not exist, the second the
  // reverse, so each refusal has one cause.
  const std::vector<Case> cases = {
      {"an unknown asset", "ghost", kWorkspace, "原素材已不存在"},
      {"a workspace failing the check", "a", R"({"document":{"width":1}})", std::string(kInvalid)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(save(lib, c.asset, parse(c.workspace))), c.error) << c.name;
  }
  // Not even the folder has been made, so both checks come before the first step that touches the
  // disk.
  EXPECT_FALSE(fs::exists(lib.paths().root / "layers"));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses"), 0);

  // A relocation holds the gate: refused before anything is written.
  auto closure = lib.db().write_gate().close_for_relocation();
  // If the gate did not close, the save below would simply succeed, so the test stops here. Asset
  // and workspace are both valid, which leaves the gate as the only reason to refuse.
  ASSERT_TRUE(closure);
  EXPECT_EQ(error_text(save(lib, "a", parse(kWorkspace))), "素材库正在迁移，暂时不能修改素材库，请在迁移完成后重试");
  EXPECT_FALSE(fs::exists(lib.paths().root / "layers"));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses"), 0);
}

TEST(WorkspaceStore, NullIsSavedAndLoaded) {
  TestLibrary lib;
  lib.add_asset("a");
  ok(save(lib, "a", Value(nullptr)));
  const auto files = layer_files(lib);
  ASSERT_EQ(files.size(), 1u);
  // Loading answers null for an asset without a row too, so only the file shows that the null was
  // really stored.
  EXPECT_EQ(testing::read_file(lib.paths().root / "layers" / files[0]), "null");
  EXPECT_EQ(ok(load_workspace(lib.paths().root, lib.db(), "a")), Value(nullptr));
}

TEST(WorkspaceStore, ARowNamingAnythingButAWorkspaceFileIsNeverFollowed) {
  struct Case {
    std::string name;
    std::string payload;
    fs::path planted;  // relative to the layers folder
  };
  // A real ULID, so that the extra suffix is the only thing wrong with the second name.
  const std::string ulid = base::ids::new_ulid_string();
  const std::vector<Case> cases = {
      {"a parent folder", "../evil.json", "../evil.json"},
      {"a ULID name with a suffix", ulid + ".json.bak", ulid + ".json.bak"},
  };
  for (const auto& c : cases) {
    TestLibrary lib;
    lib.add_asset("a");
    // With the first case this leads out of the layers folder, to evil.json in the library root.
    const fs::path planted = lib.paths().root / "layers" / c.planted;
    // The content would pass the check if it were read, so the refusal below can only come from
    // the name in the row.
    testing::write_file(planted, R"({"document":null})");
    // Put in by hand, since a save writes only names of its own making.
    lib.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('r', 'a', 'layer_workspace', '" +
             c.payload + "', 1)");

    EXPECT_EQ(error_text(load_workspace(lib.paths().root, lib.db(), "a")), kInvalid) << c.name;
    ok(save(lib, "a", parse(kWorkspace)));
    // A save normally removes the file of the row it replaces. A payload that is not a workspace
    // file name must not be used for that either, or the save would delete a file elsewhere in the
    // library.
    EXPECT_EQ(testing::read_file(planted), R"({"document":null})") << c.name;
    EXPECT_TRUE(is_workspace_file_name(current_payload(lib, "a"))) << c.name;
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses"), 1) << c.name;
  }
}

TEST(WorkspaceStore, AFileRemovedBehindItsRowIsAnIoErrorUntilTheNextSave) {
  TestLibrary lib;
  lib.add_asset("a");
  ok(save(lib, "a", parse(kWorkspace)));
  fs::remove(lib.paths().root / "layers" / current_payload(lib, "a"));
  // A row without its file is reported as an error, not as null, so a lost workspace is not
  // mistaken for one that never existed.
  EXPECT_EQ(error_text(load_workspace(lib.paths().root, lib.db(), "a")), "io: No such file or directory (os error 2)");
  // The file this save would clean up is already gone, and that must not make it fail.
  ok(save(lib, "a", parse(R"({"again":1})")));
  EXPECT_EQ(ok(load_workspace(lib.paths().root, lib.db(), "a")), parse(R"({"again":1})"));
}

TEST(WorkspaceStore, LoadRefusesWhatTheFileHolds) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one byte over the limit",
       [](const fs::path& p) {
         // Cuts the saved file to nothing first, so that growing it makes one long hole and takes
         // hardly any disk space.
         testing::write_file(p, "");
         fs::resize_file(p, kMaxWorkspaceBytes + 1);  // sparse: never read
       },
       std::string(kInvalid)},
      {"not JSON", [](const fs::path& p) { testing::write_file(p, "{\"a\":"); },
       "json: EOF while parsing a value at line 1 column 5"},
      {"a workspace failing the check", [](const fs::path& p) { testing::write_file(p, R"({"document":[]})"); },
       std::string(kInvalid)},
  };
  // The save comes first so that the row names a proper workspace file, and only then is the
  // content spoiled under that name. The text that is not JSON has five characters, which is why
  // its error speaks of column 5.
  for (const auto& c : cases) {
    TestLibrary lib;
    lib.add_asset("a");
    ok(save(lib, "a", parse(kWorkspace)));
    c.write(lib.paths().root / "layers" / current_payload(lib, "a"));
    EXPECT_EQ(error_text(load_workspace(lib.paths().root, lib.db(), "a")), c.error) << c.name;
  }
}

// A text workspace of exactly `bytes` bytes of JSON.
Value text_of_length(std::size_t bytes) { return Value(std::string(bytes - 2, 'x')); }

TEST(WorkspaceStore, TheSizeLimitIsTheJsonText) {
  TestLibrary lib;
  lib.add_asset("a");
  // The two quotes of a JSON text count towards the limit, so the helper takes them off the number
  // of x's. A workspace that is plain text passes every other rule, which leaves the size as the
  // only reason to refuse.
  EXPECT_EQ(error_text(save(lib, "a", text_of_length(kMaxWorkspaceBytes + 1))), kInvalid);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses"), 0);
  ok(save(lib, "a", text_of_length(kMaxWorkspaceBytes)));
  // Exactly the limit is allowed, and the file is no longer than the JSON text: not even a line
  // break is added at its end.
  EXPECT_EQ(fs::file_size(lib.paths().root / "layers" / current_payload(lib, "a")), kMaxWorkspaceBytes);
}

TEST(WorkspaceStore, AssetIdsListAnAssetOnce) {
  TestLibrary lib;
  for (const char* id : {"a", "b", "c"}) lib.add_asset(id);
  // Asset a has two workspace rows, which saving would not leave behind, and c has only a row of
  // another kind. The payloads are no file names, so the listing cannot depend on them.
  lib.exec(
      "INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES "
      "('1', 'a', 'layer_workspace', 'x', 1), ('2', 'a', 'layer_workspace', 'y', 2), "
      "('3', 'b', 'layer_workspace', 'z', 3), ('4', 'c', 'caption', '{}', 4)");
  auto ids = ok(workspace_asset_ids(lib.db()));
  // Sorted here so that the test does not rest on the order in which the ids come.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

TEST(WorkspaceStore, AFailedRowSwitchRemovesItsNewFile) {
  TestLibrary lib;
  lib.add_asset("a");
  ok(save(lib, "a", parse(kWorkspace)));
  const std::string kept = current_payload(lib, "a");
  // Makes the insert of the new row fail. By then the new file is already on disk, which is the
  // state the save has to clean up.
  lib.exec(
      "CREATE TRIGGER refuse_switch BEFORE INSERT ON analyses WHEN NEW.kind = 'layer_workspace' "
      "BEGIN SELECT RAISE(ABORT, 'switch refused'); END");
  EXPECT_EQ(error_text(save(lib, "a", parse(R"({"second":1})"))), "db: switch refused");
  // Only the first file is left: the new one was removed, and the old one must not be deleted
  // before the switch has succeeded, since the row still names it.
  EXPECT_EQ(layer_files(lib), std::vector<std::string>{kept});
  EXPECT_EQ(current_payload(lib, "a"), kept);
  EXPECT_EQ(ok(load_workspace(lib.paths().root, lib.db(), "a")), parse(kWorkspace));
}

// Lowers the file size limit of this process for one scope; writes past it
// fail with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default this signal ends the process when a write passes the limit. It has to be ignored
    // before the limit is lowered, and the write then fails with an error that the save can
    // report.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    // Only the soft limit is lowered. A process without privileges may raise that again up to the
    // hard limit but could not raise a lowered hard limit, so the destructor depends on the latter
    // staying as it was.
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    // Undone in the opposite order: the signal stays ignored until the old limit is back.
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(WorkspaceStore, AFailedWriteRemovesItsPartialFile) {
  TestLibrary lib;
  lib.add_asset("a");
  ok(save(lib, "a", parse(kWorkspace)));
  const std::string kept = current_payload(lib, "a");
  {
    // The limit holds for each file the process writes, so it must end with this block, before the
    // checks below. Of the 4096 bytes the first 1024 still fit, so the failing save can leave part
    // of a file behind.
    FileSizeLimit limit(1024);
    EXPECT_EQ(error_text(save(lib, "a", text_of_length(4096))), "io: File too large (os error 27)");
  }
  // The row was never switched, so the first workspace must still be the current one, with no
  // partial file beside it.
  EXPECT_EQ(layer_files(lib), std::vector<std::string>{kept});
  EXPECT_EQ(current_payload(lib, "a"), kept);
}

TEST(WorkspaceFileName, OnlyUlidNamesWithTheJsonSuffix) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // ULIDs use an alphabet without I, L, O and U, so names ending in one of these are refused in
  // either case, while other letters may be lower case. The suffix is compared exactly, so .JSON
  // is refused. The rest are one character short, have something after the suffix, or hold a path.
  const std::vector<Case> cases = {
      {"01HZX3R8E7Q9V5M2K4T6W8Y0AB.json", true},
      {"01hzx3r8e7q9v5m2k4t6w8y0ab.json", true},
      {"01HZX3R8E7Q9V5M2K4T6W8Y0AI.json", false},
      {"01HZX3R8E7Q9V5M2K4T6W8Y0Al.json", false},
      {"01HZX3R8E7Q9V5M2K4T6W8Y0AO.json", false},
      {"01HZX3R8E7Q9V5M2K4T6W8Y0Au.json", false},
      {"01HZX3R8E7Q9V5M2K4T6W8Y0A.json", false},
      {"01HZX3R8E7Q9V5M2K4T6W8Y0AB.JSON", false},
      {"01HZX3R8E7Q9V5M2K4T6W8Y0AB.jsonx", false},
      {"../HZX3R8E7Q9V5M2K4T6W8Y0AB.json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_workspace_file_name(c.name), c.accepted) << c.name;
}

}  // namespace
}  // namespace lumenarch::core::layers
