// layer_export on a real library: ordinary products, workflow products found
// again by their key, the labels, the refusals, and a failure after the
// ingest that takes the new asset away again.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "core/layers/product_export.hpp"
#include "core/library/paths.hpp"
#include "core/projects/projects.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/images.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"
#include "support/table_call.hpp"

namespace lumenarch::commands::layers {
namespace {

namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;
using namespace lumenarch::testing;

// A recorded event is its name, a space and its payload, which is null here.
const std::string kChanged = "library://assets-changed null";
// Only the message, without the "err" key, because Fixture::error takes it out of the parsed
// answer.
const std::string kInvalid = "分层工程数据无效或超出大小限制";

std::string data_url(const std::string& prefix, const std::string& bytes) {
  return prefix + base::base64::encode(bytes);
}
std::string text(const json::Value& v) { return json::to_string(v); }

const std::string kPng = fx::png(fx::scene(8, 6));
const std::string kPngUrl = data_url("data:image/png;base64,", kPng);

// A document of two layers; `second` is the rest of the second layer's
// members (its visibility and name), `opacity` the background's opacity as
// written.
std::string document(const std::string& second = R"("visible":true,"name":"标题")",
                     const std::string& opacity = "1") {
  // Both layers share one picture. The opacity is pasted in as text so that 1 and 1.0 stay
  // different spellings, which the workflow key depends on.
  return R"({"width":8,"height":6,"schemaVersion":1,"layers":[)"
         R"({"id":"bg","background":true,"visible":true,"x":0,"y":0,"width":8,"height":6,"opacity":)" +
         opacity + R"(,"dataUrl":")" + kPngUrl + R"("},)"
         R"({"id":"t","background":false,"x":1,"y":1,"width":4,"height":2,"opacity":0.5,"dataUrl":")" +
         kPngUrl + R"(",)" + second + "}]}";
}

// Further members go in through extra, which must begin with its own comma. The outer dataUrl is
// the finished picture to be filed, separate from the pictures inside the document's layers.
std::string args(const std::string& doc, const std::string& extra = "", const std::string& url = kPngUrl) {
  return R"({"assetId":"src","document":)" + doc + R"(,"dataUrl":")" + url + "\"" + extra + "}";
}

// Each fixture is a library of its own with one source asset, "src", and two projects, "p" and
// "q". The library is declared before the app and therefore outlives it.
struct Fixture {
  TestLibrary lib;
  TestApp app;

  Fixture() {
    // The command finds the library through the app's managed state, so the paths and the handle
    // have to be registered before the first call.
    app.state().manage(std::make_shared<core::library::LibraryPaths>(lib.paths()));
    app.state().manage(lib.handle());
    lib.add_named_asset("src", "海报", 1);
    for (const char* id : {"p", "q"}) ok(core::projects::insert_project(lib.db(), id, id, "/tmp/ws", id, "user"));
  }

  // The parsed answer: {"ok": …} or {"err": …}.
  json::Value call(const std::string& cmd, const std::string& a) {
    auto answer = send_call(app, cmd, *json::parse(a));
    if (!answer) return json::Value("<not dispatched>");
    // An answer is a bare member, so braces are put around it before parsing. A missing or
    // unreadable answer becomes a readable placeholder instead of a crash.
    auto parsed = json::parse("{" + answer->wait().value_or("\"err\":\"<no answer>\"") + "}");
    return parsed ? *parsed : json::Value("<unparsable answer>");
  }
  // The product's record; fails the test on an error answer.
  json::Value product(const std::string& a) {
    json::Value answer = call("layer_export", a);
    // A non-fatal check, since the fatal kind cannot be used in a function that returns a value.
    // The caller gets null and goes on.
    EXPECT_TRUE(answer.find("ok")) << json::to_string(answer);
    return answer.find("ok") ? answer["ok"] : json::Value();
  }
  std::string error(const std::string& a) {
    json::Value answer = call("layer_export", a);
    // An unexpected success comes back with a marker in front, so it can't equal an expected
    // message and the record shows up in the failure output.
    return answer.find("err") ? answer["err"].as_string() : "<ok> " + json::to_string(answer);
  }
  std::string row(const std::string& id, const std::string& expr) {
    return lib.scalar("SELECT " + expr + " FROM assets WHERE id = " + sql_text(id));
  }
  std::size_t files_in(const std::string& folder) {
    const fs::path dir = lib.paths().root / folder;
    // Folders may not exist until something is written to them, and the iterator would throw on a
    // missing one.
    if (!fs::exists(dir)) return 0;
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  std::int64_t members(const std::string& project) {
    return lib.count("SELECT COUNT(*) FROM project_assets WHERE project_id = " + sql_text(project));
  }
};

TEST(LayerExport, OrdinaryExportsMakeVisibleProductsWithTheirOwnWorkspace) {
  Fixture f;
  const std::string doc = document();
  const json::Value first = f.product(args(doc));
  const json::Value second = f.product(args(doc, R"(,"workflow":false,"projectId":"p")"));
  const std::string a = first["id"].as_string();
  const std::string b = second["id"].as_string();
  // Two ordinary exports of the same document give two assets; only workflow exports are matched
  // with earlier ones.
  ASSERT_NE(a, b);

  for (const json::Value* p : {&first, &second}) {
    const std::string id = (*p)["id"].as_string();
    SCOPED_TRACE(id);
    EXPECT_EQ(text((*p)["name"]), R"("海报-分层编辑")");
    EXPECT_EQ(text((*p)["origin_path"]), "null");
    EXPECT_EQ(text((*p)["library_hidden"]), "false");
    EXPECT_EQ(f.row(id, "name || '|' || source || '|' || library_hidden || '|' || ifnull(origin_path, 'NULL')"),
              "海报-分层编辑|layer-edit|0|NULL");
    // The stored file is the picture from the outer dataUrl, byte for byte.
    EXPECT_EQ(read_file((*p)["store_path"].as_string()), kPng);
    // Its own workspace: the exported document and no pending request.
    const json::Value ws = f.call("layer_workspace_load", R"({"assetId":")" + id + "\"}");
    EXPECT_EQ(text(ws["ok"]), text(*json::parse(R"({"document":)" + doc + R"(,"pending":null})")));
  }
  EXPECT_EQ(f.lib.count("SELECT COUNT(*) FROM analyses WHERE kind = 'workflow_layer_product'"), 0);
  // Only the second export named a project, so it is the only member; the first belongs to none.
  EXPECT_EQ(f.members("p"), 1);
  EXPECT_EQ(f.lib.count("SELECT COUNT(*) FROM project_assets WHERE asset_id = " + sql_text(a)), 0);
  EXPECT_EQ(f.files_in("layers"), 2u);  // the two workspaces; the temporary images are gone
  EXPECT_EQ(f.app.events_snapshot(), (std::vector<std::string>{kChanged, kChanged}));
}

TEST(LayerExport, AWorkflowExportIsFoundAgainBySourceAndDocument) {
  Fixture f;
  const std::string doc = document();
  const json::Value made = f.product(args(doc, R"(,"workflow":true,"projectId":"p")"));
  const std::string id = made["id"].as_string();
  EXPECT_EQ(text(made["name"]), R"("海报-分层产物")");  // the background is the first visible layer
  EXPECT_EQ(text(made["library_hidden"]), "true");
  EXPECT_EQ(f.row(id, "library_hidden"), "1");
  const std::string compact = json::to_string(*json::parse(doc));
  // The key is the SHA-256 of the source id, a zero byte and the compact document. The zero byte
  // marks where the id ends, so an id and a document cannot run together into the same text as
  // another pair. It has to be appended as a char, because a string literal "\0" would add
  // nothing.
  EXPECT_EQ(f.lib.scalar("SELECT payload FROM analyses WHERE kind = 'workflow_layer_product' AND asset_id = " +
                         sql_text(id)),
            base::sha256_hex(std::string("src") + '\0' + compact));
  const std::int64_t assets = f.lib.count("SELECT COUNT(*) FROM assets");

  // The same document spaced and ordered otherwise, for another project.
  const std::string respaced =
      R"({ "layers" : [ { "width":8,"height":6 , "dataUrl":")" + kPngUrl +
      R"(", "opacity":1,"id":"bg","background":true,"y":0,"x":0,"visible":true },)"
      R"( {"name":"标题","visible":true,"dataUrl":")" + kPngUrl +
      R"(","opacity":0.5,"height":2,"width":4,"y":1,"x":1,"background":false,"id":"t"} ],)"
      R"( "schemaVersion" : 1, "height":6, "width" : 8 })";
  const json::Value again = f.product(args(respaced, R"(,"workflow":true,"projectId":"q")"));
  // Compacting sorts the keys and drops the spaces, so this text gives the same key and the
  // existing asset is returned.
  EXPECT_EQ(text(again), text(made));
  EXPECT_EQ(f.lib.count("SELECT COUNT(*) FROM assets"), assets);
  // No second asset is made, but the found one joins project "q" as well as "p".
  EXPECT_EQ(f.lib.count("SELECT COUNT(*) FROM project_assets WHERE asset_id = " + sql_text(id)), 2);

  // 1.0 where the first had 1 is another document.
  const json::Value other = f.product(args(document(R"("visible":true,"name":"标题")", "1.0"),
                                           R"(,"workflow":true,"projectId":"p")"));
  // The key is made from text, and the compact form keeps a number as it was written, so equal
  // values in different spellings do not match.
  EXPECT_NE(text(other["id"]), text(made["id"]));
  EXPECT_EQ(f.lib.count("SELECT COUNT(DISTINCT payload) FROM analyses WHERE kind = 'workflow_layer_product'"), 2);
  // Three calls give three events: the export that found an existing product announces a change
  // too, as it altered a project's members.
  EXPECT_EQ(f.app.events_snapshot(), (std::vector<std::string>{kChanged, kChanged, kChanged}));
}

TEST(LayerExport, AProductWhoseFileWasRemovedIsMadeAnew) {
  Fixture f;
  const std::string a = args(document(), R"(,"workflow":true,"projectId":"p")");
  const json::Value first = f.product(a);
  // Only the file goes; the asset's row and its workflow link stay, so the key still leads to a
  // record without a picture.
  fs::remove(first["store_path"].as_string());
  // Older by a minute, so the order of the two links is plain.
  f.lib.exec("UPDATE analyses SET created_at = created_at - 60 WHERE kind = 'workflow_layer_product'");

  const json::Value second = f.product(a);
  EXPECT_NE(text(second["id"]), text(first["id"]));
  // The old link is not cleaned up, so two links now share one key and the lookup must choose
  // between them.
  EXPECT_EQ(f.lib.count("SELECT COUNT(*) FROM analyses WHERE kind = 'workflow_layer_product'"), 2);
  const std::string key = core::layers::workflow_key("src", *json::parse(document()));
  // The newer link has to win. Otherwise each later export would meet the missing file again and
  // make yet another product.
  auto found = core::layers::find_layer_product(f.lib.db(), key);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, second["id"].as_string());
  // With its file in place, the second product is reused from here on.
  EXPECT_EQ(text(f.product(a)["id"]), text(second["id"]));
}

TEST(LayerExport, TheWorkflowLabelIsTheFirstVisibleLayersTextName) {
  struct Case {
    std::string name;
    std::string second;  // the second layer's visibility and name
    bool background_visible;
    std::string product;
  };
  // The label comes from the first visible layer only. A visible background, a missing name, a
  // name that is not text and no visible layer at all each fall back to the general label.
  const std::vector<Case> cases = {
      {"a hidden background is skipped", R"("visible":true,"name":"标题")", false, "海报-标题"},
      {"the visible background comes first", R"("visible":true,"name":"标题")", true, "海报-分层产物"},
      {"no name", R"("visible":true)", false, "海报-分层产物"},
      {"a name that is not text", R"("visible":true,"name":7)", false, "海报-分层产物"},
      {"no visible layer", R"("visible":false,"name":"标题")", false, "海报-分层产物"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh library for each case keeps a product of an earlier case from being found again with
    // its old name.
    Fixture f;
    std::string doc = document(c.second);
    // find() returns the first match, which is the background's, and 14 is the length of
    // "visible":true with its quotes. The second layer keeps its own setting.
    if (!c.background_visible) doc.replace(doc.find(R"("visible":true)"), 14, R"("visible":false)");
    EXPECT_EQ(text(f.product(args(doc, R"(,"workflow":true,"projectId":"p")"))["name"]), text(json::Value(c.product)));
  }
}

TEST(LayerExport, AJpegDataUrlIsFiledAsItsOwnBytes) {
  Fixture f;
  const std::string jpeg = fx::jpeg(fx::scene(8, 6), 90);
  const json::Value p = f.product(args(document(), "", data_url("data:image/jpeg;base64,", jpeg)));
  // The picture is not converted, so the JPEG bytes are kept even though the extension says png.
  EXPECT_EQ(read_file(p["store_path"].as_string()), jpeg);
  EXPECT_EQ(text(p["ext"]), R"("png")");  // named as the temporary file was
  // Just the workspace remains; the temporary image was removed after the ingest.
  EXPECT_EQ(f.files_in("layers"), 1u);
}

TEST(LayerExport, RefusalsWriteNothingAndAnnounceNothing) {
  struct Case {
    std::string name;
    std::string args;
    std::string error;
  };
  // The first case has a bad document and a bad picture as well, yet reports the missing source,
  // so the source is checked first. The last one has a proper PNG prefix, but its bytes are only
  // the start of a GIF.
  const std::vector<Case> cases = {
      {"an unknown source", R"({"assetId":"ghost","document":null,"dataUrl":"x"})", "原素材已不存在"},
      {"a deleted project", args(document(), R"(,"projectId":"q")"), "目标项目已不存在"},
      {"a document failing the check", args(R"({"width":8})"), kInvalid},
      {"a workflow export without a project", args(document(), R"(,"workflow":true)"), "工作流产物必须归属画板"},
      {"a workflow export of a bad picture", args(document(), R"(,"workflow":true,"projectId":"p")", "data:x"),
       kInvalid},
      {"a picture that is not an image", args(document(), "", data_url("data:image/png;base64,", "GIF89a")),
       kInvalid},
  };
  // All the refusals share one library, so the counts after the loop cover them together. The one
  // asset left is the source.
  Fixture f;
  f.lib.exec("DELETE FROM projects WHERE id = 'q'");
  for (const Case& c : cases) EXPECT_EQ(f.error(c.args), c.error) << c.name;
  EXPECT_EQ(f.lib.count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(f.lib.count("SELECT COUNT(*) FROM analyses"), 0);
  EXPECT_EQ(f.lib.count("SELECT COUNT(*) FROM project_assets"), 0);
  EXPECT_EQ(f.files_in("layers"), 0u);
  EXPECT_TRUE(f.app.events_snapshot().empty());
}

// Writes past `bytes` fail with EFBIG instead of raising a signal.
class FileSizeLimit {
 public:
  // Past the limit the system sends SIGXFSZ, which ends the process by default; with the signal
  // ignored, the write returns EFBIG. Only the soft limit is lowered, so an unprivileged process
  // can raise it again afterwards.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // The limit is restored before the signal handler. The other order would leave a moment in which
  // a large write could end the process.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(LayerExport, ATemporaryImageThatCannotBeWrittenIsRemoved) {
  Fixture f;
  const std::string large = fx::png(fx::photo(64, 48, 1));
  // Makes sure the picture is well past the 1024 bytes allowed below, so the write has to fail
  // partway.
  ASSERT_GT(large.size(), 4096u);
  {
    // The limit holds for the whole process, database files included, so it lives only as long as
    // this one call.
    FileSizeLimit limit(1024);
    EXPECT_EQ(f.error(args(document(), "", data_url("data:image/png;base64,", large))),
              "io: File too large (os error 27)");
  }
  EXPECT_EQ(f.files_in("layers"), 0u);
  EXPECT_EQ(f.lib.count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_TRUE(f.app.events_snapshot().empty());
}

TEST(LayerExport, AFailureAfterTheIngestLeavesNoAssetAndNoFile) {
  struct Case {
    std::string name;
    std::string trigger;  // makes one step after the ingest fail
    std::string extra;
  };
  // Each trigger stops a different step. The second looks at the kind so that other rows in
  // analyses can still be inserted, and its extra members turn the call into a workflow export,
  // without which no such link is written.
  const std::vector<Case> cases = {
      {"the rename", "BEFORE UPDATE ON assets BEGIN SELECT RAISE(ABORT, 'refused'); END", ""},
      {"the workflow link",
       "BEFORE INSERT ON analyses WHEN NEW.kind = 'workflow_layer_product' BEGIN SELECT RAISE(ABORT, 'refused'); END",
       R"(,"workflow":true,"projectId":"p")"},
      {"the membership", "BEFORE INSERT ON project_assets BEGIN SELECT RAISE(ABORT, 'refused'); END",
       R"(,"projectId":"p")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.lib.exec("CREATE TRIGGER refuse_step " + c.trigger);
    // The trigger's own message reaches the caller, so undoing the ingest does not hide the
    // original error.
    EXPECT_EQ(f.error(args(document(), c.extra)), "db: refused");
    // The new asset's row is gone and only the source remains. The folder counts below show that
    // its picture, thumbnail and workspace went with it.
    EXPECT_EQ(f.lib.count("SELECT COUNT(*) FROM assets"), 1);
    EXPECT_EQ(f.lib.count("SELECT COUNT(*) FROM analyses"), 0);
    EXPECT_EQ(f.files_in("images"), 0u);
    EXPECT_EQ(f.files_in("thumbnails"), 0u);
    EXPECT_EQ(f.files_in("layers"), 0u);
    // The change is announced only after a complete export, so a listener never hears of an asset
    // that was taken back.
    EXPECT_TRUE(f.app.events_snapshot().empty());
  }
}

}  // namespace
}  // namespace lumenarch::commands::layers
