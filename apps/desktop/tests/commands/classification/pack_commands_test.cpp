// The stop and embedding-model removal commands against the classifier
// itself: a stop that reaches the run even when the database refuses the
// switch, and a removal that waits for no run.
#include <gtest/gtest.h>

#include "commands/classification/pack.hpp"
#include "json/parse.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"
#include "support/test_support.hpp"
#include "support/table_call.hpp"
#include "workers/classification/classifier.hpp"

namespace lumenarch::commands::classification {
namespace {

using namespace lumenarch::testing;
using workers::classification::LocalClassifier;

// The classifier is registered as the same shared pointer the fixture keeps, so a test can hold
// the permit or read the stop flag on the object the command body works with. `lib` has to stay
// declared before `classifier`, whose initializer reads the library's paths.
struct Fixture {
  TestLibrary lib;
  TestApp app;
  std::shared_ptr<LocalClassifier> classifier = std::make_shared<LocalClassifier>(lib.paths().root / "models");

  Fixture() {
    app.state().manage(lib.handle());
    app.state().manage(classifier);
  }
  // Calls a command body directly with an empty argument object and waits for its answer; a
  // missing answer becomes a text that no expectation matches.
  std::string call(void (*body)(shell::CommandCall), const char* cmd) {
    return send_to_body(app, body, cmd, json::Value::object())->wait().value_or("<no answer>");
  }
};

TEST(ClassificationStop, TheRunStopsEvenWhenTheSwitchCannotBeWritten) {
  Fixture f;
  // Starts from 1 so that the 0 read back below proves the command wrote the switch.
  f.lib.exec("UPDATE local_classification_state SET enabled = 1");
  auto run = f.classifier->begin_run();
  EXPECT_EQ(f.call(local_classification_stop, "local_classification_stop"), R"("ok":null)");
  EXPECT_TRUE(f.classifier->stop_requested());
  EXPECT_EQ(run.reason(), std::optional<std::string>(workers::classification::kStopRequested));
  // The query selects the column itself, so `count` gives the switch's value here, not a number of
  // rows.
  EXPECT_EQ(f.lib.count("SELECT enabled FROM local_classification_state"), 0);

  auto next = f.classifier->begin_run();
  // Without the table the switch cannot be stored: the answer is a database error, yet the new run
  // must still be given a reason to stop.
  f.lib.exec("DROP TABLE local_classification_state");
  const std::string answer = f.call(local_classification_stop, "local_classification_stop");
  EXPECT_TRUE(answer.starts_with(R"("err":"db: )")) << answer;
  EXPECT_TRUE(f.classifier->stop_requested());
  EXPECT_TRUE(next.reason());
  EXPECT_TRUE(f.app.events_snapshot().empty());
}

TEST(VectorUninstall, RemovesTheFolderIfAnyAndIsRefusedWhileThePermitIsHeld) {
  Fixture f;
  const auto vector = f.classifier->model_dir() / "vector";
  write_file(vector / "graph.onnx", "g");
  {
    // Held only to the end of this block; if it lived longer, the removals in the loop below would
    // be refused too.
    auto busy = f.classifier->try_acquire();
    EXPECT_EQ(f.call(local_classification_vector_uninstall, "local_classification_vector_uninstall"),
              R"("err":"已有本地分类或下载任务在运行，请先停止再卸载")");
    EXPECT_TRUE(std::filesystem::exists(vector / "graph.onnx"));
  }
  // The first pass deletes the folder and the second finds none, and both must answer ok.
  for (const char* what : {"with the folder", "without it"}) {
    EXPECT_EQ(f.call(local_classification_vector_uninstall, "local_classification_vector_uninstall"),
              R"("ok":null)")
        << what;
    EXPECT_FALSE(std::filesystem::exists(vector)) << what;
    // The permit taken here is a temporary that is dropped with the statement, so the next pass
    // can acquire it again.
    EXPECT_TRUE(f.classifier->try_acquire()) << what;
  }
  EXPECT_TRUE(f.app.events_snapshot().empty());
}

}  // namespace
}  // namespace lumenarch::commands::classification
