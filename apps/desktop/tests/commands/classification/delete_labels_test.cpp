// Label deletion and the classifier's busy permit: refused while anything
// holds it, held while deleting, and free again after every outcome.
#include <gtest/gtest.h>

#include "commands/classification/labels.hpp"
#include "json/parse.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"
#include "support/table_call.hpp"
#include "workers/classification/classifier.hpp"

namespace lumenarch::commands::classification {
namespace {

using namespace lumenarch::testing;
using workers::classification::LocalClassifier;

struct Fixture {
  TestLibrary lib;
  TestApp app;
  std::shared_ptr<LocalClassifier> classifier = std::make_shared<LocalClassifier>(lib.paths().root / "models");

  Fixture() {
    app.state().manage(lib.handle());
    app.state().manage(classifier);
    lib.exec("INSERT INTO tags (id, name) VALUES ('t', 'one')");
  }
  // The answer body of the command's own body (no dispatcher, so no gate
  // check before it).
  std::string delete_labels(const std::string& args) {
    return send_to_body(app, local_classification_delete_labels, "local_classification_delete_labels",
                        *json::parse(args))
        ->wait()
        .value_or("<no answer>");
  }
};

TEST(DeleteLabels, RefusedWhileThePermitIsHeldAndItIsFreeAfterEveryOutcome) {
  Fixture f;
  {
    auto run = f.classifier->try_acquire();
    ASSERT_TRUE(run);
    EXPECT_EQ(f.delete_labels(R"({"tagIds":["t"]})"),
              R"("err":"已有本地分类或下载任务在运行，请先停止再删除标签")");
    EXPECT_EQ(f.lib.count("SELECT COUNT(*) FROM tags"), 1);
    EXPECT_TRUE(f.app.events_snapshot().empty());
  }

  struct Case {
    const char* what;
    std::string args;
    std::string answer;
    std::size_t events;  // after the call
  };
  const Case cases[] = {
      {"success", R"({"tagIds":["t"]})", R"("ok":null)", 1},
      {"bad arguments", R"({"tagIds":"t"})",
       R"("err":"invalid args `tagIds` for command `local_classification_delete_labels`: invalid type: string \"t\", )"
       R"(expected a sequence")",
       1},
      {"nothing to delete", R"({"tagIds":[]})", R"("ok":null)", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.delete_labels(c.args), c.answer) << c.what;
    EXPECT_EQ(f.app.events_snapshot().size(), c.events) << c.what;
    EXPECT_TRUE(f.classifier->try_acquire()) << c.what;
  }
  EXPECT_EQ(f.lib.count("SELECT COUNT(*) FROM tags"), 0);

  // A failing write (the library is being relocated) gives it back too.
  auto closure = f.lib.db().write_gate().close_for_relocation();
  ASSERT_TRUE(closure);
  EXPECT_EQ(f.delete_labels(R"({"tagIds":["t"]})").substr(0, 7), R"("err":")");
  EXPECT_EQ(f.app.events_snapshot().size(), 2u);
  EXPECT_TRUE(f.classifier->try_acquire());
}

}  // namespace
}  // namespace lumenarch::commands::classification
