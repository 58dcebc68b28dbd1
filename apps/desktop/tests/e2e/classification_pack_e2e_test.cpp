// The status, stop and embedding-model commands through the bridge: the
// fresh status in full, `installed` following the pack's files, what a stop
// changes, and the two embedding-model commands.
#include <gtest/gtest.h>

#include "support/library_app.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

namespace fs = std::filesystem;
using namespace lumenarch::testing;

// No llama-server on the program's PATH; only the pack's own counts.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

// Spells out the complete answer as text, so a new, missing or reordered field fails the
// comparison as well as a wrong value. The two parameters are the fields these tests change; the
// rest is what a launch reports before any run.
std::string fresh_status(bool installed, bool enabled) {
  return std::string(R"({"supported":true,"installed":)") + (installed ? "true" : "false") +
         R"(,"enabled":)" + (enabled ? "true" : "false") +
         R"(,"busy":false,"phase":"","done":0,"total":0,"failed":0,"download_done":0,)"
         R"("download_total":737504352,"message":"","last_error":"","current_asset":null,"vexo_progress":null,)"
         R"("model":"qwen3.5-0.8b-q4km-f16/b10809/v1","acceleration":"","vector_supported":false,)"
         R"("vector_installed":false})";
}

TEST(ClassificationPackE2E, AFreshStatusFollowsThePackFilesAndTheSwitch) {
  LibraryApp app(kEnv);
  ASSERT_TRUE(app.started()) << app.output();
  EXPECT_EQ(app.call("local_classification_status").json, fresh_status(false, false));

  const fs::path pack = app.app_data() / "local-classification" / "qwen35-08b-b10809-v1";
  executable_script(pack / "runtime-linux" / "llama-server", "exit 0");
  // One byte in each file is enough for `installed` to turn true, so the status goes by the files
  // being there and not by their content.
  for (auto name : {"model.gguf", "mmproj.gguf", "ready.json"}) write_file(pack / name, "x");
  EXPECT_EQ(app.call("local_classification_status").json, fresh_status(true, false));
  // Without ready.json the pack counts as not installed, although the server program and both
  // model files are still in place.
  fs::remove(pack / "ready.json");
  EXPECT_EQ(app.call("local_classification_status").json, fresh_status(false, false));

  ASSERT_TRUE(app.call("local_classification_enable", R"({"enabled":true})").ok);
  EXPECT_EQ(app.call("local_classification_status").json, fresh_status(false, true));
}

TEST(ClassificationPackE2E, AStopClearsTheSwitchAndLeavesTheStatusAlone) {
  LibraryApp app(kEnv);
  ASSERT_TRUE(app.started()) << app.output();
  ASSERT_TRUE(app.call("local_classification_enable", R"({"enabled":true})").ok);
  // Drops what came before the stop, so the check at the end speaks of the stops alone.
  app.take_events();
  // The second pass stops with nothing running and the switch already off, and must give the same
  // answer and the same status.
  for (int i = 0; i < 2; ++i) {
    const Answer stop = app.call("local_classification_stop");
    EXPECT_TRUE(stop.ok) << stop.error;
    EXPECT_EQ(stop.json, "null");
    EXPECT_EQ(app.count("SELECT enabled FROM local_classification_state"), 0);
    EXPECT_EQ(app.call("local_classification_status").json, fresh_status(false, false));
  }
  EXPECT_TRUE(app.take_events().empty());
}

TEST(ClassificationPackE2E, TheEmbeddingModelCannotBeInstalledAndItsFolderCanBeRemoved) {
  LibraryApp app(kEnv);
  ASSERT_TRUE(app.started()) << app.output();
  const Answer install = app.call("local_classification_vector_install");
  EXPECT_FALSE(install.ok);
  // The refusal comes as an ordinary error answer with a message for the user.
  EXPECT_EQ(install.error, "此平台暂无固定的向量模型运行组件，将继续使用内置视觉模型判断");

  const fs::path vector = app.app_data() / "local-classification" / "qwen35-08b-b10809-v1" / "vector";
  write_file(vector / "tokenizer.json", "{}");
  // The first pass removes the folder with its file; the second finds no folder and must succeed
  // all the same.
  for (const char* what : {"with the folder", "without it"}) {
    const Answer removed = app.call("local_classification_vector_uninstall");
    EXPECT_TRUE(removed.ok) << what << ": " << removed.error;
    EXPECT_EQ(removed.json, "null") << what;
    EXPECT_FALSE(fs::exists(vector)) << what;
  }
  // The parent is the model pack's own folder, which has to outlive the removal of the embedding
  // model inside it.
  EXPECT_TRUE(fs::exists(vector.parent_path()));
}

}  // namespace
}  // namespace lumenarch::e2e
